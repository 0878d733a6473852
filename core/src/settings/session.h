#pragma once
// Where the window's user left off, "state.toml": the model, the loader that
// never fails and repairs what it reads, and the writer. Only the saver
// thread writes the file; the loader runs once before it starts.

#include "config/document.h"
#include "settings/persist.h"
#include "settings/play_modes.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavro_core::persist {

// Size and place of a window, in the window layer's units.
struct WindowState {
  float width = 0.0f;   // required in the file
  float height = 0.0f;  // required in the file
  std::optional<float> x;
  std::optional<float> y;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// The 33 keys of the file, in the order they are declared and written. The
// word keys hold what the window wrote; the window reads unknown words as its
// defaults.
struct SessionState {
  std::uint32_t version = 1;  // the window always writes 1; nothing checks it
  std::vector<std::filesystem::path> queue;
  std::optional<std::size_t> current;  // a position in `queue`
  double position_secs = 0.0;          // in the current entry
  float volume = 1.0f;                 // 0 ... 1
  bool show_remaining = false;
  bool shuffle = false;
  RepeatMode repeat = RepeatMode::Off;
  std::optional<std::filesystem::path> browser_dir;
  std::string side_tab;  // "browse", "library", "eq", "settings"
  std::optional<std::string> queue_name;
  std::optional<std::int64_t> queue_playlist;  // library playlist id
  std::vector<std::size_t> shuffle_order;      // positions in `queue`
  bool queue_play_order = false;
  float vis_height = 140.0f;
  std::string vis_mode;           // "spectrum", "scope"
  std::string vis_spectrum_look;  // "amber", "led", "fire", "neon", "curve", "waterfall"
  std::string vis_scope_look;     // "amber", "phosphor", "dots", "envelope", "split", "vector"
  std::optional<WindowState> window;
  bool mini = false;
  std::optional<WindowState> mini_window;
  bool always_on_top = false;
  std::string lib_scope;  // "all", "local", "server:<name>"
  bool card = false;
  std::string card_layout;  // "left", "right", "top", "bottom"
  float card_split = 0.4f;  // 0.15 ... 0.85
  std::optional<std::filesystem::path> radio_seed;
  bool lyrics = false;
  float lyrics_height = 220.0f;
  float card_vis_share = 0.35f;
  bool card_info = false;
  bool info_pane = false;
  float lyrics_split = 0.6f;

  friend bool operator==(const SessionState&, const SessionState&) = default;
};

inline constexpr std::string_view kSessionHeader = "# Tavro session state. Written by the app; edits are overwritten.\n";

// Maps one window table: `width` and `height` required, `x` and `y`
// optional, other keys skipped.
std::expected<WindowState, config::DocumentError> deserialize_window_state(const config::TomlValue& value);

// Maps a parsed document onto SessionState: keys in any order, unknown keys
// skipped, a missing key at its default; the error is the one-line reason a
// notice carries. No repairs here.
std::expected<SessionState, std::string> deserialize_session(const config::TomlValue& document);

// Never fails. A missing file gives the defaults and no notice; a file that
// cannot be read, parsed or mapped gives the defaults for every key and is
// moved aside (".bad") with the notice. The result is repaired: `current`
// only inside `queue`; `position_secs` 0 when not finite, negative or beyond
// 1e9 s; `volume` 1 when not finite, else 0 ... 1; `vis_height` 140 when not
// finite or negative; `card_split` 0.4 when not finite, then 0.15 ... 0.85;
// `lyrics_height`, `card_vis_share` and `lyrics_split` their defaults when
// not finite; a window whose size is not finite or outside (0, 1e5] is
// absent, and a coordinate not finite or beyond +-1e5 is absent.
std::pair<SessionState, std::optional<ResetNotice>> load_session(const std::filesystem::path& path);

// The file's text: the header, the top-level keys (absent optional keys have
// no line), then [window] and [mini_window] when present. A path in `queue`,
// `browser_dir` or `radio_seed` that is not UTF-8 fails with "path contains
// invalid UTF-8 characters" (base::TomlWriteErrc).
std::expected<std::string, std::error_code> render_session(const SessionState& state);

// Renders and writes the file whole; on any failure nothing is written and
// the previous file stays as it was.
[[nodiscard]] std::expected<void, std::error_code> save_session(const std::filesystem::path& path,
                                                                const SessionState& state);

}  // namespace tavro_core::persist
