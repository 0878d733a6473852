/*
 * Turns one table of the configuration into its section struct. Each reader passes read_struct the
 * key array from sections.h, a section already holding its defaults, and a lambda that stores a
 * single value. The lambda knows the key only by its index in that array, so array order and case
 * numbers must change together. The first refused value ends the table. Ranges and links between
 * settings are not checked here but later, by server_config_problems.
 */
#include "config/sections.h"

#include "config/socket_address.h"

namespace tavro_core::config {
Read<std::size_t> match_server_section_field(const TomlEntry& entry) { return match_field(entry, kServerSectionKeys); }

// Two refusals: the number 4747 fails as a wrong type, while "localhost:4747" is a string but
// fails as bad syntax, since host names are not parsed. The parser gives no reason, so every bad
// string gets the same text at the value's position.
Read<SocketAddress> parse_listen_address(const TomlValue& value) {
  if (value.kind != TomlValue::Kind::String) return std::unexpected(invalid_type(value, "socket address"));
  auto address = parse_socket_address(value.text);
  if (!address) return std::unexpected(DocumentError{"invalid socket address syntax", {}, value.span});
  return *address;
}

Read<ServerSection> visit_server_section(const TomlValue& value) {
  return read_struct(value, "struct ServerSection", kServerSectionKeys, ServerSection{},
                      [](ServerSection& s, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
                        // Index 3 is "sign_in_attempts", the fourth key. Three of these fields
                        // share one type, so a swapped pair of cases would still compile and fill
                        // the wrong setting.
                        switch (index) {
                          case 0: return store(s.listen, parse_listen_address(v));
                          case 1: return store(s.data_dir, read_path(v));
                          case 2: return store(s.rescan_minutes, read_u32(v));
                          case 3: return store(s.sign_in_attempts, read_u32(v));
                          case 4: return store(s.sign_in_window_minutes, read_u32(v));
                        }
                        // No refusal. A key added to the array without a case would end here,
                        // accepted but with its value dropped.
                        return std::nullopt;
                      });
}

Read<TranscodeConfig> visit_transcode(const TomlValue& value) {
  return read_struct(value, "struct TranscodeConfig", kTranscodeKeys, TranscodeConfig{},
                      [](TranscodeConfig& s, std::size_t, const TomlValue& v) {
                        // The index is ignored because the table has one key; a second key needs a
                        // switch here.
                        return store(s.max_concurrent_jobs, read_u32(v));
                      });
}

Read<BackupConfig> visit_backup(const TomlValue& value) {
  return read_struct(value, "struct BackupConfig", kBackupKeys, BackupConfig{},
                      [](BackupConfig& s, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
                        // These follow kBackupKeys, not BackupConfig, where dir is the first
                        // member.
                        switch (index) {
                          case 0: return store(s.every_hours, read_u32(v));
                          case 1: return store(s.keep, read_u32(v));
                          case 2: return store(s.dir, read_path(v));
                        }
                        return std::nullopt;
                      });
}

// The genres come from RadioConfig's own initializer. visit_radio starts from this value, so a
// table with only skip_folders keeps them.
RadioConfig default_skip_lists() { return RadioConfig{}; }

Read<RadioConfig> visit_radio(const TomlValue& value) {
  return read_struct(value, "struct RadioConfig", kRadioKeys, default_skip_lists(),
                      [](RadioConfig& s, std::size_t index, const TomlValue& v) {
                        // Any index but 0 goes to skip_folders, so a third key needs its own
                        // branch.
                        return index == 0 ? store(s.skip_genres, read_string_list(v))
                                          : store(s.skip_folders, read_string_list(v));
                      });
}

Read<LimitsConfig> visit_limits(const TomlValue& value) {
  return read_struct(value, "struct LimitsConfig", kLimitsKeys, LimitsConfig{},
                      [](LimitsConfig& s, std::size_t index, const TomlValue& v) {
                        // Reads any 32-bit value: streams_per_user = 0 passes here and is refused
                        // in validation.
                        return index == 0 ? store(s.streams_per_user, read_u32(v))
                                          : store(s.device_keys_per_user, read_u32(v));
                      });
}

namespace {

// A service's base address without the "/" at its end, which the clients
// would double before their paths; validation checks the rest.
Read<std::string> read_service(const TomlValue& value) {
  auto text = read_string(value);
  // A refusal passes through untouched. The loop removes every trailing slash, so "host/api//"
  // gives "host/api" and "/" gives an empty string.
  if (text) {
    while (text->ends_with('/')) text->pop_back();
  }
  return text;
}

}  // namespace

Read<LookupsConfig> visit_lookups(const TomlValue& value) {
  return read_struct(value, "struct LookupsConfig", kLookupsKeys, LookupsConfig{},
                      [](LookupsConfig& s, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
                        // The four service keys sit directly in the table, though their values
                        // land in the nested services member.
                        switch (index) {
                          case 0: return store(s.lyrics, read_bool(v));
                          case 1: return store(s.info, read_bool(v));
                          case 2: return store(s.contact, read_string(v));
                          case 3: return store(s.services.musicbrainz_url, read_service(v));
                          case 4: return store(s.services.wikidata_url, read_service(v));
                          case 5: return store(s.services.wikipedia_url, read_service(v));
                          case 6: return store(s.services.lrclib_url, read_service(v));
                        }
                        return std::nullopt;
                      });
}

}  // namespace tavro_core::config
