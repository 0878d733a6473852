#pragma once
// The pieces of `library` (the command itself is run_library in
// cli/commands.h) that tests and other commands reach.

#include "cli/commands.h"
#include "library/db/db.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tavro_core::library::query {
struct LibraryStats;
}

namespace tavro::cli {

// `library scan` on an open index: the music folders of config.toml brought
// into it, stars followed to moved files, then the summary. The error is the
// line's text after "tavro: ".
std::expected<void, std::string> scan(tavro_core::library::LibraryDb& db, const std::filesystem::path& db_path);

// The index's counts and the "index:" line, on standard output.
void print_index_summary(const tavro_core::library::query::LibraryStats& stats, const std::filesystem::path& db_path);

// A total length as "{} d {} h {} min", "{} h {} min" or "{} min", each part
// truncated.
std::string index_duration(std::int64_t duration_ms);

}  // namespace tavro::cli
