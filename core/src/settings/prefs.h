#pragma once
// The window application's preferences, "config.toml": the model, the loader
// that never fails (an unusable file is set aside and the defaults hold), and
// the writer with its fixed layout and header. Comments and unknown keys are
// not kept: each save writes the whole file anew.

#include "base/web_address.h"
#include "config/document.h"
#include "settings/eq_settings.h"
#include "settings/persist.h"
#include "settings/play_modes.h"

#include <array>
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

// One of the user's own equaliser presets; every key is required in the file.
struct EqPreset {
  std::string name;
  float preamp_db = 0.0f;
  std::array<float, autoeq::EQ_BANDS> gains_db{};

  friend bool operator==(const EqPreset&, const EqPreset&) = default;
};

// ReplayGain and track-change settings (table `playback`).
struct PlaybackPrefs {
  ReplayGainMode replay_gain = ReplayGainMode::Off;
  float replay_gain_preamp_db = 0.0f;  // -15 ... +15 after loading
  bool prevent_clipping = true;
  Transition transition = Transition::Gapless;
  float transition_secs = 2.0f;  // length of the gap or crossfade; 0.5 ... 3 after loading
  bool count_plays = true;       // a play counts after half the track

  friend bool operator==(const PlaybackPrefs&, const PlaybackPrefs&) = default;
};

// The members are in the order of the file's keys (tables apart).
struct Prefs {
  std::uint32_t version = 1;  // read and written back unchanged; nothing checks it
  std::vector<std::filesystem::path> roots;  // music folders, in the user's order
  std::optional<std::string> eq_preset;      // name of the preset last chosen
  EqSettings eq;
  std::vector<EqPreset> eq_presets;
  PlaybackPrefs playback;
  std::uint32_t rescan_minutes = 30;  // timed rescan of the music folders; 0 is off
  std::uint32_t server_cache_gb = 5;  // limit of the songs downloaded from a server
  bool auto_eq = false;
  bool lyrics_online = true;
  bool info_online = true;
  float ui_scale = 1.0f;
  // Where the online lookups go ([lookups]); written only when not the public services.
  base::WebServices lookups;

  friend bool operator==(const Prefs&, const Prefs&) = default;
};

inline constexpr std::string_view kPrefsHeader =
    "# Tavro preferences. Edit while Tavro is closed. Changes made in the app rewrite this\n"
    "# file (comments are not kept).\n";

// The value of an exact, case-sensitive word; any other word is refused with
// "unknown variant `Crossfade`, expected one of `gapless`, `gap`, `crossfade`".
std::expected<Transition, std::string> match_transition(std::string_view word);
std::expected<ReplayGainMode, std::string> match_replay_gain(std::string_view word);
std::expected<RepeatMode, std::string> match_repeat(std::string_view word);

// One enumerated value of a file: its word as a string, or a table whose only
// key is the word and whose value is an empty table or an empty array.
std::expected<Transition, config::DocumentError> deserialize_transition(const config::TomlValue& value);
std::expected<ReplayGainMode, config::DocumentError> deserialize_replay_gain(const config::TomlValue& value);
std::expected<RepeatMode, config::DocumentError> deserialize_repeat(const config::TomlValue& value);

// Maps a parsed document onto Prefs: every key optional (a missing one keeps
// its default, key by key), unknown keys skipped at every level, a preset
// without `name`, `preamp_db` or `gains_db` refused, `gains_db` needing at
// least ten numbers (the first ten are used). The error is the one-line
// reason a notice carries. No repairs here.
std::expected<Prefs, std::string> deserialize_prefs(const config::TomlValue& document);

// Never fails. A missing file gives the defaults and no notice; a file that
// cannot be read, parsed or mapped gives the defaults for every key and is
// moved aside (".bad"), and the notice says why and where it went. The result
// is repaired either way: `eq` through EqSettings::clamped and each preset's
// values through clamp_eq_db; `replay_gain_preamp_db` 0 when not finite, else
// -15 ... +15; `transition_secs` 2 when not finite, else 0.5 ... 3; a
// `ui_scale` that is not finite or outside (0, 10] becomes 1.
std::pair<Prefs, std::optional<ResetNotice>> load_prefs(const std::filesystem::path& path);

// The file's text: the header, the top-level keys, then [eq], one
// [[eq_presets]] per preset and [playback]. A music folder that is not UTF-8
// fails with "path contains invalid UTF-8 characters" (base::TomlWriteErrc).
std::expected<std::string, std::error_code> render_prefs(const Prefs& prefs);

// Renders and writes the file whole; on any failure nothing is written and
// the file on disk stays as it was.
[[nodiscard]] std::expected<void, std::error_code> save_prefs(const std::filesystem::path& path,
                                                              const Prefs& prefs);

// The engine's transition setting: no length for gapless; for gap and
// crossfade `transition_secs` (repaired as on loading) in whole nanoseconds,
// rounded to the nearest.
TransitionSetting transition_setting(const PlaybackPrefs& playback);

}  // namespace tavro_core::persist
