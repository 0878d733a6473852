// Browsing queries and search over a library of 100,000 tracks (or
// TAVRO_BENCH_TRACKS, rounded to fifty), against the
// targets: every browsing list under 100 ms, search under 20 ms (medians).
// Each is measured as a repeated call (lists the connection kept) and, for
// the lists a pass over every track gives, as the first call after a write:
// a change of one track row (Cold_*, every kept list is read afresh) and a
// play counted (AfterPlay_*, which leaves the lists kept).
// cache_MB is the connection's own page cache after the runs (the map of
// the file is the system's page cache, shared by every connection);
// faults the minor page faults of one call, the pages the heap had to be
// given again. The heap keeps what it freed, as in `serve`.
//
// The library is made once, in a temporary folder: one music folder of the
// desktop's user, 2,000 artists with four albums each of 12 or 13 tracks,
// every 20th album a compilation filed under "Various Artists" with guest
// artists, titles drawn from a fixed vocabulary. Rows go in through the
// scanner's batch writer in transactions of 200, so the full-text triggers
// and indexes do their usual work.

#include "base/heap.h"
#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/db/paths.h"
#include "library/query/query.h"
#include "library/query/search.h"
#include "library/scan/scan.h"
#include "library/scan/scan_file.h"

#include "sizes.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Before the benchmark library starts its threads.
const bool kHeapKept = (tavro_core::base::keep_freed_heap(), true);

namespace library = tavro_core::library;
namespace query = tavro_core::library::query;
using library::UserId;

constexpr int kAlbumsPerArtist = 4;

// 2,000 artists (100,000 tracks), or a fiftieth of TAVRO_BENCH_TRACKS.
int artist_count() {
  static const int n = static_cast<int>(std::max(1L, size_from_env("TAVRO_BENCH_TRACKS", 100'000) / 50));
  return n;
}
constexpr std::size_t kBatch = 200;

const std::array<const char*, 24> kSyllables = {"ka", "lo", "ri", "mu", "sen", "ta", "vel", "no",  "dra", "fi", "ost", "an",
                                                 "bel", "cor", "du", "ex", "gra", "hal", "is", "jor", "ké", "lü", "mø", "ña"};
const std::array<const char*, 12> kGenres = {"Rock", "Jazz", "Pop", "Electronic", "Folk", "Hip Hop",
                                             "Classical", "Soul", "Metal", "Ambient", "Blues", "Reggae"};

class Words {
 public:
  explicit Words(std::uint32_t seed) : rng_(seed) {}

  std::string word() {
    std::string w;
    const int n = 2 + pick(2);
    for (int i = 0; i < n; ++i) w += kSyllables[static_cast<std::size_t>(pick(static_cast<int>(kSyllables.size())))];
    if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  }

  std::string words(int n) {
    std::string out = word();
    for (int i = 1; i < n; ++i) out += ' ' + word();
    return out;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_library_queries: {}\n", what);
  std::exit(1);
}

void write_rows(library::LibraryDb& db, std::vector<library::scan::ScannedTrack>& rows) {
  if (auto s = library::scan::write_batch(db, rows); !s) fail(to_string(s.error()));
}

// What the benchmarks look things up by, taken from the rows made.
struct Probe {
  std::string artist;       // an artist with a guest appearance
  std::string album_group;  // an album's group artist and title
  std::string album_title;
  std::filesystem::path file;  // a file of the library
  std::int64_t track_id = 0;
};

// The album looked up by the probes: one a little past the middle.
int probe_album(int albums) { return albums * 54 / 100; }

class Library {
 public:
  Library() {
    if (const char* reuse = std::getenv("TAVRO_BENCH_DB")) {
      reuse_db(reuse);
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    folder_ = pattern;
    auto opened = library::open_db(folder_ / "library.db");
    if (!opened) fail(to_string(opened.error()));
    db = std::move(opened->db);
    const std::filesystem::path music = folder_ / "music";
    auto libs = library::sync_local_libraries(db, UserId::LOCAL, std::span(&music, 1));
    if (!libs || libs->size() != 1) fail("cannot add the music folder");
    const auto started = std::chrono::steady_clock::now();
    fill(libs->front().id, music);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto stats = query::library_stats(db, UserId::LOCAL);
    if (!stats) fail(to_string(stats.error()));
    fmt::print(stderr, "library: {} tracks, {} albums, {} artists, written in {:.1f} s\n", stats->tracks,
               stats->albums, stats->artists, took);
  }
  // TAVRO_BENCH_KEEP=1 keeps the database for a look with sqlite3 (query
  // plans, timings by hand) or for TAVRO_BENCH_DB=<file>, which measures a
  // kept database again without the minute of writing it (for profiling).
  ~Library() {
    db = library::LibraryDb();
    if (folder_.empty()) return;
    if (std::getenv("TAVRO_BENCH_KEEP") != nullptr) {
      fmt::print(stderr, "kept {}\n", (folder_ / "library.db").string());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  library::LibraryDb db;
  Probe probe;

 private:
  void fill(std::int64_t library_id, const std::filesystem::path& root) {
    Words words(20240917);
    const int n_artists = artist_count();
    std::vector<std::string> artists;
    for (int a = 0; a < n_artists; ++a) {
      std::string name = words.words(1 + words.pick(2));
      if (a % 5 == 0) name = "The " + name;
      artists.push_back(fmt::format("{} {}", name, a));
    }
    std::vector<library::scan::ScannedTrack> batch;
    std::int64_t changed_at = 1'600'000'000;  // one file time per album
    int album_no = 0;
    for (int a = 0; a < n_artists; ++a) {
      for (int k = 0; k < kAlbumsPerArtist; ++k, ++album_no) {
        const bool compilation = album_no % 20 == 0;
        const std::string group = compilation ? "Various Artists" : artists[static_cast<std::size_t>(a)];
        const std::string album = words.words(1 + words.pick(3)) + fmt::format(" {}", album_no);
        const std::uint16_t year = static_cast<std::uint16_t>(1960 + words.pick(64));
        const char* genre = kGenres[static_cast<std::size_t>(words.pick(static_cast<int>(kGenres.size())))];
        const int tracks = 12 + album_no % 2;
        ++changed_at;
        for (int t = 1; t <= tracks; ++t) {
          library::scan::ScannedTrack r;
          r.library_id = library_id;
          r.title = words.words(1 + words.pick(4));
          r.rel_path = fmt::format("{}/{}/{:02} {}.flac", group, album, t, r.title);
          r.mtime_ns = changed_at * 1'000'000'000;
          r.size = 20'000'000 + static_cast<std::uint64_t>(words.pick(30'000'000));
          r.format = "flac";
          r.artist = compilation ? artists[static_cast<std::size_t>(words.pick(n_artists))] : group;
          if (compilation) r.album_artist = group;
          r.album = album;
          r.group_artist = group;
          r.track_no = static_cast<std::uint32_t>(t);
          r.disc_no = 1;
          r.year = year;
          r.genre = genre;
          r.duration_ms = 120'000 + words.pick(300'000);
          if (a % 7 == 0) r.artist_sort = *r.artist + ", sorted";
          if (compilation && probe.artist.empty()) probe.artist = *r.artist;
          if (album_no == probe_album(n_artists * kAlbumsPerArtist) && t == 5) {
            probe.album_group = group;
            probe.album_title = album;
            probe.file = library::join_rel_path(root, r.rel_path);
          }
          batch.push_back(std::move(r));
          if (batch.size() == kBatch) write_rows(db, batch);
        }
      }
    }
    if (!batch.empty()) write_rows(db, batch);
    auto found = query::track_by_path(db, UserId::LOCAL, probe.file);
    if (!found || !*found) fail("the probe file is not indexed");
    probe.track_id = (*found)->id;
  }

  // The probes of fill, found again in a kept database.
  void reuse_db(const std::filesystem::path& file) {
    auto opened = library::open_db(file);
    if (!opened) fail(to_string(opened.error()));
    db = std::move(opened->db);
    auto guest = db.prepare("SELECT artist FROM tracks WHERE group_artist = 'Various Artists' ORDER BY id LIMIT 1");
    if (!guest || !guest->step().value_or(false)) fail("no compilation in the kept database");
    probe.artist = guest->text(0).value_or("");
    auto albums = db.prepare("SELECT COUNT(DISTINCT album) FROM tracks");
    if (!albums || !albums->step().value_or(false)) fail("cannot count the albums of the kept database");
    const int probe_no = probe_album(static_cast<int>(albums->i64(0).value_or(0)));
    auto album = db.prepare(
        fmt::format("SELECT group_artist, album FROM tracks WHERE album LIKE '% {}' AND track_no = 5", probe_no));
    if (!album || !album->step().value_or(false)) fail("no probe album in the kept database");
    probe.album_group = album->text(0).value_or("");
    probe.album_title = album->text(1).value_or("");
    auto tracks = query::album_tracks(db, UserId::LOCAL, probe.album_group, std::optional(probe.album_title));
    if (!tracks || tracks->size() < 5) fail("the probe album has too few tracks");
    probe.file = (*tracks)[4].path;
    probe.track_id = (*tracks)[4].id;
  }

  std::filesystem::path folder_;
};

Library& lib() {
  static Library instance;
  return instance;
}

template <typename T>
std::size_t result_size(const std::vector<T>& v) {
  return v.size();
}
std::size_t result_size(const query::LibraryStats&) { return 1; }
std::size_t result_size(const query::TrackList& l) { return l.size(); }
template <typename T>
std::size_t result_size(const std::optional<T>& v) {
  return v ? 1 : 0;
}
std::size_t result_size(const query::SearchResults& r) { return r.artists.size() + r.albums.size() + r.tracks.size(); }

// What is written before each timed call. The connection keeps its lists
// until a row they read changes: a track row rewritten (the title set to
// itself) makes the call read everything afresh, as the first call after a
// scan does; a play counted (a row of plays, as a scrobble writes) does not.
enum class Before { Nothing, TrackChange, Play };

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

template <typename Fn>
void run(benchmark::State& state, const char* target, Fn fn, Before before = Before::Nothing) {
  auto& l = lib();
  const std::string write =
      before == Before::TrackChange
          ? fmt::format("UPDATE tracks SET title = title WHERE id = {}", l.probe.track_id)
          : "INSERT INTO plays (user_id, library_key, rel_path, count, last_played) VALUES (1, 'bench', 'a.flac', 1, 1) "
            "ON CONFLICT DO UPDATE SET count = count + 1";
  std::size_t rows = 0;
  // Read while the timing is paused (or around the whole loop), so the
  // calls are timed as before; the write's own faults are left out.
  long faults = 0;
  long mark = minor_faults();
  for (auto _ : state) {
    if (before != Before::Nothing) {
      state.PauseTiming();
      faults += minor_faults() - mark;
      if (auto s = l.db.exec(write); !s) {
        state.SkipWithError(to_string(s.error()).c_str());
        return;
      }
      mark = minor_faults();
      state.ResumeTiming();
    }
    auto result = fn(l);
    if (!result) {
      state.SkipWithError(to_string(result.error()).c_str());
      return;
    }
    rows = result_size(*result);
    benchmark::DoNotOptimize(result);
  }
  faults += minor_faults() - mark;
  state.counters["rows"] = static_cast<double>(rows);
  const auto calls = std::max<benchmark::IterationCount>(state.iterations(), 1);
  state.counters["faults"] = static_cast<double>(faults) / static_cast<double>(calls);
  // What the connection holds of its own: its page cache (the map of the
  // file is the system's, shared with every other connection).
  int cache_bytes = 0;
  int highest = 0;
  if (sqlite3_db_status(l.db.handle(), SQLITE_DBSTATUS_CACHE_USED, &cache_bytes, &highest, 0) == SQLITE_OK) {
    state.counters["cache_MB"] = cache_bytes / 1e6;
  }
  state.SetLabel(target);
}

constexpr const char* kBrowse = "target < 100 ms";
constexpr const char* kSearch = "target < 20 ms";

#define TAVRO_LIST(name, target, expr) \
  void name(benchmark::State& state) { run(state, target, [](Library& l) { return expr; }); }

TAVRO_LIST(BM_Albums, kBrowse, query::albums(l.db, UserId::LOCAL, std::nullopt))
TAVRO_LIST(BM_AlbumTracks, kBrowse,
           query::album_tracks(l.db, UserId::LOCAL, l.probe.album_group, std::optional(l.probe.album_title)))
TAVRO_LIST(BM_ArtistAlbums, kBrowse, query::artist_albums(l.db, UserId::LOCAL, l.probe.artist))
TAVRO_LIST(BM_NewestAlbums, kBrowse, query::newest_albums(l.db, UserId::LOCAL, 50))
TAVRO_LIST(BM_AlbumsByName, kBrowse, query::albums_sorted_by_name(l.db, UserId::LOCAL))
TAVRO_LIST(BM_AlbumsByArtist, kBrowse, query::albums_sorted_by_artist(l.db, UserId::LOCAL))
TAVRO_LIST(BM_RandomTracks, kBrowse, query::random_tracks(l.db, UserId::LOCAL, 50))
TAVRO_LIST(BM_AllTracks, kBrowse, query::all_tracks(l.db, UserId::LOCAL))
TAVRO_LIST(BM_Artists, kBrowse, query::artists(l.db, UserId::LOCAL))
TAVRO_LIST(BM_Genres, kBrowse, query::genres(l.db, UserId::LOCAL))
TAVRO_LIST(BM_LibraryStats, kBrowse, query::library_stats(l.db, UserId::LOCAL))
TAVRO_LIST(BM_TrackById, kBrowse, query::track_by_id(l.db, UserId::LOCAL, l.probe.track_id))
TAVRO_LIST(BM_TrackByPath, kBrowse, query::track_by_path(l.db, UserId::LOCAL, l.probe.file))

void BM_Search(benchmark::State& state, const char* text) {
  run(state, kSearch, [text](Library& l) { return query::search(l.db, UserId::LOCAL, text); });
}

// Each list after a track row changed (BM_Cold_*) and after a play was
// counted (BM_AfterPlay_*).
#define TAVRO_AFTER_WRITES(name, target, expr)                                                                 \
  void BM_Cold_##name(benchmark::State& state) {                                                              \
    run(state, target, [](Library& l) { return expr; }, Before::TrackChange);                                 \
  }                                                                                                           \
  void BM_AfterPlay_##name(benchmark::State& state) {                                                         \
    run(state, target, [](Library& l) { return expr; }, Before::Play);                                        \
  }

TAVRO_AFTER_WRITES(Albums, kBrowse, query::albums(l.db, UserId::LOCAL, std::nullopt))
TAVRO_AFTER_WRITES(AlbumsByName, kBrowse, query::albums_sorted_by_name(l.db, UserId::LOCAL))
TAVRO_AFTER_WRITES(Artists, kBrowse, query::artists(l.db, UserId::LOCAL))
TAVRO_AFTER_WRITES(Genres, kBrowse, query::genres(l.db, UserId::LOCAL))
TAVRO_AFTER_WRITES(LibraryStats, kBrowse, query::library_stats(l.db, UserId::LOCAL))
TAVRO_AFTER_WRITES(AllTracks, kBrowse, query::all_tracks(l.db, UserId::LOCAL))
TAVRO_AFTER_WRITES(Search, kSearch, query::search(l.db, UserId::LOCAL, "velno"))
TAVRO_AFTER_WRITES(SearchLetter, kSearch, query::search(l.db, UserId::LOCAL, "g"))

#define TAVRO_REPEAT ->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true)

BENCHMARK(BM_Albums) TAVRO_REPEAT;
BENCHMARK(BM_AlbumTracks) TAVRO_REPEAT;
BENCHMARK(BM_ArtistAlbums) TAVRO_REPEAT;
BENCHMARK(BM_NewestAlbums) TAVRO_REPEAT;
BENCHMARK(BM_AlbumsByName) TAVRO_REPEAT;
BENCHMARK(BM_AlbumsByArtist) TAVRO_REPEAT;
BENCHMARK(BM_RandomTracks) TAVRO_REPEAT;
BENCHMARK(BM_AllTracks) TAVRO_REPEAT;
BENCHMARK(BM_Artists) TAVRO_REPEAT;
BENCHMARK(BM_Genres) TAVRO_REPEAT;
BENCHMARK(BM_LibraryStats) TAVRO_REPEAT;
BENCHMARK(BM_TrackById) TAVRO_REPEAT;
BENCHMARK(BM_TrackByPath) TAVRO_REPEAT;
// One letter, as the first keystroke of a search gives it, a common
// two-letter prefix, a word, two words, and a word nothing has.
BENCHMARK_CAPTURE(BM_Search, letter_g, "g") TAVRO_REPEAT;
BENCHMARK_CAPTURE(BM_Search, letter_k, "k") TAVRO_REPEAT;
BENCHMARK_CAPTURE(BM_Search, word_and_letter, "gradra l") TAVRO_REPEAT;
BENCHMARK_CAPTURE(BM_Search, prefix_ka, "ka") TAVRO_REPEAT;
BENCHMARK_CAPTURE(BM_Search, word_velno, "velno") TAVRO_REPEAT;
BENCHMARK_CAPTURE(BM_Search, two_words, "dra fi") TAVRO_REPEAT;
BENCHMARK_CAPTURE(BM_Search, no_match, "zzyzx") TAVRO_REPEAT;
// A letter the index's tokenizer keeps, typed as it folds: found by the folded words.
BENCHMARK_CAPTURE(BM_Search, folded_mo, "mo") TAVRO_REPEAT;
BENCHMARK_CAPTURE(BM_Search, own_mo, "mø") TAVRO_REPEAT;
// The same after a write: a track row changed (nothing kept from the call
// before) and a play counted (the lists kept).
#define TAVRO_REGISTER_AFTER_WRITES(name) \
  BENCHMARK(BM_Cold_##name) TAVRO_REPEAT; \
  BENCHMARK(BM_AfterPlay_##name) TAVRO_REPEAT;
TAVRO_REGISTER_AFTER_WRITES(Albums)
TAVRO_REGISTER_AFTER_WRITES(AlbumsByName)
TAVRO_REGISTER_AFTER_WRITES(Artists)
TAVRO_REGISTER_AFTER_WRITES(Genres)
TAVRO_REGISTER_AFTER_WRITES(LibraryStats)
TAVRO_REGISTER_AFTER_WRITES(AllTracks)
TAVRO_REGISTER_AFTER_WRITES(Search)
TAVRO_REGISTER_AFTER_WRITES(SearchLetter)

}  // namespace
