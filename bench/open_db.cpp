// Opening library.db: a new file (all migrations), an existing current one
// (set-up only) and a file of the last release with 100,000 tracks (the
// upgrade that rebuilds the track and playlist tables).

#include "library/db/db.h"
#include "library/db/schema.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Times open_db from three starting points, inside a temporary folder removed after the loop. One
// loop uses a new file name per iteration, one reopens a file made before the clock starts, and
// one copies a prepared older file into place with the clock paused. The opened database is
// destroyed at the end of the loop body, so closing it is timed too. mkdtemp fills in the pattern
// in place, so the returned string is the folder's real name.
std::filesystem::path scratch_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_OpenNewDatabase(benchmark::State& state) {
  const auto folder = scratch_folder();
  int n = 0;
  for (auto _ : state) {
    // Counts up from library-0.db: a repeated name would find the previous iteration's file and
    // time an open without migrations.
    const auto path = folder / ("library-" + std::to_string(n++) + ".db");
    auto opened = tavro_core::library::open_db(path);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OpenNewDatabase)->Unit(benchmark::kMillisecond);

void BM_OpenCurrentDatabase(benchmark::State& state) {
  const auto folder = scratch_folder();
  const auto path = folder / "library.db";
  { auto first = tavro_core::library::open_db(path); }
  for (auto _ : state) {
    auto opened = tavro_core::library::open_db(path);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OpenCurrentDatabase)->Unit(benchmark::kMillisecond);

// A file of schema 15 as the last release left it: 100,000 tracks in 1,000
// folders and 1,000 playlists.
void write_release_file(const std::filesystem::path& path) {
  namespace library = tavro_core::library;
  // A plain connection, because open_db would run every migration and leave nothing to upgrade.
  auto conn = library::sql::Connection::open(path);
  if (!conn) std::abort();
  library::LibraryDb raw(std::move(*conn));
  std::string sql = "BEGIN;";
  for (std::size_t n = 0; n < 15; ++n) sql += std::string(library::MIGRATIONS[n]);
  // Song 1234 becomes 'Artist 234/Album/1234.flac', track 10, year 1994. The number in the path
  // keeps paths unique although artists repeat every 1,000 songs.
  sql +=
      "PRAGMA user_version = 15;"
      "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (1, '/m', '/m', 1, 0);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, artist, album, "
      "group_artist, track_no, year, genre, duration_ms) "
      "SELECT 1, 'Artist ' || (i % 1000) || '/Album/' || i || '.flac', i, 1000 + i, i, 'flac', 1, 'Song ' || i, "
      "'Artist ' || (i % 1000), 'Album ' || (i % 1000), 'Artist ' || (i % 1000), i % 12, 1990 + i % 30, 'Rock', "
      "200000 FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO playlists (user_id, name, created_at, changed_at) SELECT 1, 'List ' || i, i, i FROM n;"
      "COMMIT;";
  if (!raw.exec(sql)) std::abort();
}

void BM_UpgradeReleaseFileOf100kTracks(benchmark::State& state) {
  const auto folder = scratch_folder();
  const auto release = folder / "release.db";
  write_release_file(release);
  const auto path = folder / "library.db";
  for (auto _ : state) {
    state.PauseTiming();
    // The side files go too, or SQLite could apply an old write-ahead log to the fresh copy.
    // Removing an absent file is no error, but copy_file throws if its target still exists.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    std::filesystem::copy_file(release, path);
    state.ResumeTiming();
    auto opened = tavro_core::library::open_db(path);
    // An open that reports a recovery did not measure the plain upgrade, so it counts as failed.
    if (!opened || opened->recovery) state.SkipWithError("upgrade failed");
    benchmark::DoNotOptimize(opened);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_UpgradeReleaseFileOf100kTracks)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
