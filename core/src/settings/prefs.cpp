/*
 * Maps the preferences file onto `Prefs` and back. Loading parses the document, lets read_prefs
 * and its readers fill a default-constructed model key by key, and then repairs numbers out of
 * range. A value of the wrong type fails the whole file, except in the `lookups` table, where it
 * costs that key alone. Saving renders the complete text before it is handed on for writing. The
 * key arrays tie the halves together: the readers pick a field by a key's position, while
 * render_prefs spells the same keys out, so a new key needs both.
 */
#include "settings/prefs.h"

#include "base/log.h"
#include "base/toml_writer.h"
#include "settings/toml_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tavro_core::persist {
namespace {

using config::store;

constexpr std::string_view kTarget = "tavro_core::settings";

constexpr std::size_t kBands = autoeq::EQ_BANDS;

// The position of a key is the case number in read_prefs: `version` is 0, `lookups` is 12.
// Inserting one anywhere but at the end shifts the later cases.
constexpr std::array<std::string_view, 13> kPrefsKeys = {
    "version",        "roots",   "eq_preset",     "eq",          "eq_presets", "playback", "rescan_minutes",
    "server_cache_gb", "auto_eq", "lyrics_online", "info_online", "ui_scale",  "lookups"};
// In the order of the `fields` array in read_lookups, which is indexed by a key's position here.
constexpr std::array<std::string_view, 4> kLookupsKeys = {"musicbrainz_url", "wikidata_url", "wikipedia_url",
                                                          "lrclib_url"};
constexpr std::array<std::string_view, 3> kEqKeys = {"enabled", "preamp_db", "gains_db"};
constexpr std::array<std::string_view, 3> kPresetKeys = {"name", "preamp_db", "gains_db"};
// Positions in kPresetKeys, not counts: all three keys must be present, so a preset that lacks
// `gains_db` is refused rather than filled with zeros.
constexpr std::array<std::size_t, 3> kPresetRequired = {0, 1, 2};
constexpr std::array<std::string_view, 6> kPlaybackKeys = {
    "replay_gain", "replay_gain_preamp_db", "prevent_clipping", "transition", "transition_secs", "count_plays"};

// `from_word` alone decides the match; `modes` serves only to list the accepted words in the
// error. Those come from the same `word` functions the file is written with, so message and file
// agree.
template <typename Mode, std::size_t N, typename FromWord>
std::expected<Mode, std::string> match_word(const std::array<Mode, N>& modes, FromWord&& from_word,
                                            std::string_view text) {
  if (auto mode = from_word(text)) return *mode;
  std::array<std::string_view, N> words{};
  std::transform(modes.begin(), modes.end(), words.begin(), [](Mode m) { return word(m); });
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, config::expected_keys(words)));
}

// At least ten numbers, of which the first ten are taken.
Read<std::array<float, kBands>> read_gains(const TomlValue& value) {
  constexpr std::string_view kExpected = "an array of length 10";
  if (value.kind != TomlValue::Kind::Array) return std::unexpected(config::invalid_type(value, kExpected));
  std::array<float, kBands> gains{};
  const std::size_t count = value.items.size();
  // Stops at the tenth item, so in a list of twelve the last two are not even checked to be
  // numbers. A shorter list is read to its end, and a wrong type in it is reported ahead of the
  // length.
  for (std::size_t i = 0; i < std::min(count, kBands); ++i) {
    auto gain = read_f32(value.items[i]);
    if (!gain) return std::unexpected(std::move(gain.error()));
    gains[i] = *gain;
  }
  // Eight numbers give "invalid length 8, expected an array of length 10"; the gains read so far
  // are dropped, not padded.
  if (count < kBands) {
    return std::unexpected(
        DocumentError{fmt::format("invalid length {}, expected {}", count, kExpected), {}, value.span});
  }
  return gains;
}

Read<EqSettings> read_eq(const TomlValue& value) {
  // No list of required keys is passed, so an absent key keeps its value from `EqSettings{}`. Case
  // numbers are positions in kEqKeys.
  return read_model(value, "struct EqSettings", kEqKeys, EqSettings{},
                    [](EqSettings& eq, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
                      switch (index) {
                        case 0: return store(eq.enabled, config::read_bool(v));
                        case 1: return store(eq.preamp_db, read_f32(v));
                        case 2: return store(eq.gains_db, read_gains(v));
                      }
                      return std::nullopt;
                    });
}

Read<EqPreset> read_preset(const TomlValue& value) {
  return read_model(
      value, "struct EqPreset", kPresetKeys, EqPreset{},
      [](EqPreset& preset, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
        switch (index) {
          case 0: return store(preset.name, config::read_string(v));
          case 1: return store(preset.preamp_db, read_f32(v));
          case 2: return store(preset.gains_db, read_gains(v));
        }
        return std::nullopt;
      },
      kPresetRequired);
}

Read<PlaybackPrefs> read_playback(const TomlValue& value) {
  return read_model(value, "struct PlaybackPrefs", kPlaybackKeys, PlaybackPrefs{},
                    [](PlaybackPrefs& p, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
                      switch (index) {
                        case 0: return store(p.replay_gain, deserialize_replay_gain(v));
                        case 1: return store(p.replay_gain_preamp_db, read_f32(v));
                        case 2: return store(p.prevent_clipping, config::read_bool(v));
                        case 3: return store(p.transition, deserialize_transition(v));
                        case 4: return store(p.transition_secs, read_f32(v));
                        case 5: return store(p.count_plays, config::read_bool(v));
                      }
                      return std::nullopt;
                    });
}

// A service's address, checked as every address the program takes.
Read<std::string> read_address(const TomlValue& value) {
  auto text = config::read_string(value);
  if (!text) return text;
  auto checked = base::check_web_address(*text);
  if (!checked) return std::unexpected(DocumentError{checked.error(), {}, value.span});
  return std::move(*checked);
}

// The table never makes the file unusable: a value that is not an address
// takes that key's default and is said on standard error, so the music
// folders and every other setting stay as written.
base::WebServices read_lookups(const TomlValue& value) {
  base::WebServices services;
  const auto refused = [](DocumentError error, std::vector<std::string> key_path, std::string_view instead) {
    error.key_path = std::move(key_path);
    log::warn(kTarget, "config.toml: {}; {} instead", reason_text(error), instead);
  };
  if (value.kind != TomlValue::Kind::Table) {
    refused(config::invalid_type(value, "a table of addresses"), {"lookups"}, "the public services are used");
    return services;
  }
  const std::array<std::string*, 4> fields = {&services.musicbrainz_url, &services.wikidata_url,
                                              &services.wikipedia_url, &services.lrclib_url};
  for (const auto& entry : value.entries) {
    const auto key = std::find(kLookupsKeys.begin(), kLookupsKeys.end(), entry.key);
    if (key == kLookupsKeys.end()) continue;
    std::string& field = *fields[static_cast<std::size_t>(key - kLookupsKeys.begin())];
    auto address = read_address(entry.value);
    if (address) {
      field = std::move(*address);
    } else {
      // `field` has not been assigned on this path, so the message names the address that stays in
      // force. Later keys are still read.
      refused(std::move(address.error()), {"lookups", entry.key}, fmt::format("{} is used", field));
    }
  }
  return services;
}

Read<Prefs> read_prefs(const TomlValue& document) {
  return read_model(
      document, "struct Prefs", kPrefsKeys, Prefs{},
      [](Prefs& p, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
        switch (index) {
          case 0: return store(p.version, config::read_u32(v));
          case 1: return store(p.roots, config::read_list<std::filesystem::path>(v, config::read_path));
          case 2: return store(p.eq_preset, config::read_string(v));
          case 3: return store(p.eq, read_eq(v));
          case 4: return store(p.eq_presets, config::read_list<EqPreset>(v, read_preset));
          case 5: return store(p.playback, read_playback(v));
          case 6: return store(p.rescan_minutes, config::read_u32(v));
          case 7: return store(p.server_cache_gb, config::read_u32(v));
          case 8: return store(p.auto_eq, config::read_bool(v));
          case 9: return store(p.lyrics_online, config::read_bool(v));
          case 10: return store(p.info_online, config::read_bool(v));
          case 11: return store(p.ui_scale, read_f32(v));
          // No `store` here: read_lookups returns plain services and reports its own refusals, so
          // this key cannot fail the document.
          case 12:
            p.lookups = read_lookups(v);
            return std::nullopt;
        }
        return std::nullopt;
      });
}

float repaired_transition_secs(float secs) {
  // Tested first because the clamp would pass NaN through. Infinity also takes the default 2 and
  // not the limit 3; finite values are clamped, so 0.2 becomes 0.5 and 10 becomes 3.
  if (!std::isfinite(secs)) return 2.0f;
  return std::clamp(secs, 0.5f, 3.0f);
}

void repair(Prefs& prefs) {
  prefs.eq = prefs.eq.clamped();
  for (EqPreset& preset : prefs.eq_presets) {
    preset.preamp_db = clamp_eq_db(preset.preamp_db);
    for (float& gain : preset.gains_db) gain = clamp_eq_db(gain);
  }
  float& preamp = prefs.playback.replay_gain_preamp_db;
  // Infinity and NaN become 0, not a limit; a finite 20 becomes 15.
  preamp = std::isfinite(preamp) ? std::clamp(preamp, -15.0f, 15.0f) : 0.0f;
  prefs.playback.transition_secs = repaired_transition_secs(prefs.playback.transition_secs);
  // The window clamps the scale to its own range; only values no clamp can
  // mend (NaN) or that no user chose are reset here.
  if (!std::isfinite(prefs.ui_scale) || prefs.ui_scale <= 0.0f || prefs.ui_scale > 10.0f) prefs.ui_scale = 1.0f;
}

}  // namespace

std::expected<Transition, std::string> match_transition(std::string_view word) {
  return match_word(kTransitions, transition_from_word, word);
}

std::expected<ReplayGainMode, std::string> match_replay_gain(std::string_view word) {
  return match_word(kReplayGainModes, replaygain_mode_from_word, word);
}

std::expected<RepeatMode, std::string> match_repeat(std::string_view word) {
  return match_word(kRepeatModes, repeat_mode_from_word, word);
}

std::expected<Transition, DocumentError> deserialize_transition(const TomlValue& value) {
  return read_enum<Transition>(value, "enum Transition", match_transition);
}

std::expected<ReplayGainMode, DocumentError> deserialize_replay_gain(const TomlValue& value) {
  return read_enum<ReplayGainMode>(value, "enum ReplayGainMode", match_replay_gain);
}

// Used for the session's `repeat`; no key of the preferences holds a repeat mode.
std::expected<RepeatMode, DocumentError> deserialize_repeat(const TomlValue& value) {
  return read_enum<RepeatMode>(value, "enum RepeatMode", match_repeat);
}

std::expected<Prefs, std::string> deserialize_prefs(const TomlValue& document) {
  auto prefs = read_prefs(document);
  if (!prefs) return std::unexpected(reason_text(prefs.error()));
  return std::move(*prefs);
}

std::pair<Prefs, std::optional<ResetNotice>> load_prefs(const std::filesystem::path& path) {
  auto loaded = load_model<Prefs>(path, deserialize_prefs);
  // Runs on a model read from the file and on the defaults alike, so callers get repaired values
  // whichever way loading went. The repaired values are not written back here.
  repair(loaded.first);
  return loaded;
}

std::expected<std::string, std::error_code> render_prefs(const Prefs& prefs) {
  base::TomlWriter out(kPrefsHeader);
  out.unsigned_integer("version", prefs.version);
  out.paths("roots", prefs.roots);
  // Without a chosen preset the key is left out, which loads back as no preset, whereas an empty
  // string would load as a name.
  if (prefs.eq_preset) out.string("eq_preset", *prefs.eq_preset);
  // With presets the key is written as its [[eq_presets]] tables below.
  if (prefs.eq_presets.empty()) out.empty_array("eq_presets");
  out.unsigned_integer("rescan_minutes", prefs.rescan_minutes);
  out.unsigned_integer("server_cache_gb", prefs.server_cache_gb);
  out.boolean("auto_eq", prefs.auto_eq);
  out.boolean("lyrics_online", prefs.lyrics_online);
  out.boolean("info_online", prefs.info_online);
  out.float32("ui_scale", prefs.ui_scale);

  // From this header on, keys belong to the table last opened, so every top-level key has to be
  // written above it.
  out.table("eq");
  out.boolean("enabled", prefs.eq.enabled);
  out.float32("preamp_db", prefs.eq.preamp_db);
  out.float32s("gains_db", prefs.eq.gains_db);

  for (const EqPreset& preset : prefs.eq_presets) {
    out.array_table("eq_presets");
    out.string("name", preset.name);
    out.float32("preamp_db", preset.preamp_db);
    out.float32s("gains_db", preset.gains_db);
  }

  const PlaybackPrefs& playback = prefs.playback;
  out.table("playback");
  out.string("replay_gain", word(playback.replay_gain));
  out.float32("replay_gain_preamp_db", playback.replay_gain_preamp_db);
  out.boolean("prevent_clipping", playback.prevent_clipping);
  out.string("transition", word(playback.transition));
  out.float32("transition_secs", playback.transition_secs);
  out.boolean("count_plays", playback.count_plays);

  // One changed address is enough to write all four, since the comparison is of the whole struct.
  // With the defaults the table is left out, so such a file follows the program's defaults if they
  // change.
  if (prefs.lookups != base::WebServices{}) {
    out.table("lookups");
    out.string("musicbrainz_url", prefs.lookups.musicbrainz_url);
    out.string("wikidata_url", prefs.lookups.wikidata_url);
    out.string("wikipedia_url", prefs.lookups.wikipedia_url);
    out.string("lrclib_url", prefs.lookups.lrclib_url);
  }
  // The writer calls above hand back nothing that is looked at, so a folder path that is not UTF-8
  // shows up as the error of `finish`. The move is there because the writer is used up here.
  return std::move(out).finish();
}

std::expected<void, std::error_code> save_prefs(const std::filesystem::path& path, const Prefs& prefs) {
  return write_rendered(path, render_prefs(prefs));
}

TransitionSetting transition_setting(const PlaybackPrefs& playback) {
  // The stored length is ignored rather than carried along, so two gapless settings compare equal
  // whatever `transition_secs` says.
  if (playback.transition == Transition::Gapless) return {Transition::Gapless, std::chrono::nanoseconds{0}};
  // Repaired again because `playback` may have been changed in memory since loading, and llround
  // needs a finite number. The float is widened before scaling: 2.5 gives exactly 2500000000 ns,
  // while 1.2 gives 1200000048, the nearest float being slightly above 1.2.
  const double secs = repaired_transition_secs(playback.transition_secs);
  return {playback.transition, std::chrono::nanoseconds{std::llround(secs * 1e9)}};
}

}  // namespace tavro_core::persist
