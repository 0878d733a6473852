#pragma once
// One server of the desktop's server list ("servers.toml").

#include <optional>
#include <string>

namespace tavro_core::remote {

struct ServerEntry {
  // The server's identity in the library database and its cache folder's name.
  std::string name;
  // The address as normalize_address gave it when the server was added.
  std::string url;
  // The device key of the user's account on the server.
  std::string key;
  // The user's own name for the server; absent when none was given.
  std::optional<std::string> label;

  // The label without surrounding white space, or "Server" when that is empty.
  std::string display_label() const;

  friend bool operator==(const ServerEntry&, const ServerEntry&) = default;
};

}  // namespace tavro_core::remote
