#pragma once
// Readers of the six plain tables of "server.toml": server, transcode,
// backup, radio, limits and lookups. Each takes the table's value and gives
// the section with every absent key at its default, or the first refusal
// (its key path starts below the table's own key).

#include "config/document.h"
#include "config/fields.h"
#include "config/server_config.h"

#include <array>
#include <string_view>

namespace tavro_core::config {

// Keys of each table in declared order (the order refusals list them in).
inline constexpr std::array<std::string_view, 5> kServerSectionKeys = {
    "listen", "data_dir", "rescan_minutes", "sign_in_attempts", "sign_in_window_minutes"};
inline constexpr std::array<std::string_view, 1> kTranscodeKeys = {"max_concurrent_jobs"};
inline constexpr std::array<std::string_view, 3> kBackupKeys = {"every_hours", "keep", "dir"};
inline constexpr std::array<std::string_view, 2> kRadioKeys = {"skip_genres", "skip_folders"};
inline constexpr std::array<std::string_view, 2> kLimitsKeys = {"streams_per_user", "device_keys_per_user"};
inline constexpr std::array<std::string_view, 7> kLookupsKeys = {
    "lyrics", "info", "contact", "musicbrainz_url", "wikidata_url", "wikipedia_url", "lrclib_url"};

Read<std::size_t> match_server_section_field(const TomlEntry& entry);
Read<ServerSection> visit_server_section(const TomlValue& value);
// A string holding an IP address and port; not a string is refused with
// "socket address", an unparsable one with "invalid socket address syntax".
Read<SocketAddress> parse_listen_address(const TomlValue& value);

Read<TranscodeConfig> visit_transcode(const TomlValue& value);
Read<BackupConfig> visit_backup(const TomlValue& value);
Read<RadioConfig> visit_radio(const TomlValue& value);
Read<LimitsConfig> visit_limits(const TomlValue& value);
Read<LookupsConfig> visit_lookups(const TomlValue& value);

// The radio table of an empty file: the nine genres, no folders.
RadioConfig default_skip_lists();

}  // namespace tavro_core::config
