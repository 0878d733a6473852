#pragma once
// Rows for library tests, inserted through plain SQL.

#include "library/db/db.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavro_test {

struct TrackRow {
  std::int64_t library_id = 1;
  std::string rel_path;
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::string group_artist;
  std::optional<std::string> artist_sort;
  std::optional<std::string> album_artist_sort;
  std::optional<std::int64_t> track_no;
  std::optional<std::int64_t> disc_no;
  std::optional<std::int64_t> year;
  std::optional<std::string> genre;
  std::optional<std::int64_t> duration_ms;
  std::int64_t added_at = 1;
  std::int64_t size = 100;
  std::int64_t mtime_ns = 0;
  bool playable = true;
  std::string format = "flac";
};

// Inserts the row and returns its id (test failure on error).
std::int64_t insert_track(tavro_core::library::LibraryDb& db, const TrackRow& row);

// A library row; owner absent makes it shared. Returns its id.
std::int64_t insert_library(tavro_core::library::LibraryDb& db, const std::string& root,
                            std::optional<std::int64_t> owner, std::optional<std::string> server = std::nullopt);

void exec_ok(tavro_core::library::LibraryDb& db, const std::string& sql);

}  // namespace tavro_test
