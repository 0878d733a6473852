#pragma once
// Which libraries the library pane shows, and its word in "state.toml":
// "all", "local" or "server:" followed by the server's name.

#include <string>
#include <string_view>

namespace tavro::gui {

struct LibraryScope {
  enum class Kind : unsigned char { All, Local, Server };
  Kind kind = Kind::Local;
  std::string server;  // Server only

  friend bool operator==(const LibraryScope&, const LibraryScope&) = default;
};

std::string scope_word(const LibraryScope& scope);
// "all" gives all, "server:" with a name that server, any other word local.
LibraryScope scope_from_word(std::string_view word);

}  // namespace tavro::gui
