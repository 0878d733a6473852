// A fresh cache hit of the song information lookup, against the target of
// under 0.5 ms (median): a library of 100,000 tracks of which 10,000 have
// their song and artist information cached, looked up with a client whose
// fetcher counts requests (it must count none) and refuses every one, so no
// request could reach the web.

#include "info/info.h"
#include "info/info_lookup.h"
#include "library/db/db.h"
#include "library/db/lookup_cache.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace library = tavro_core::library;
namespace info = tavro_core::info;
namespace lookup = tavro_core::lookup;

// Track i gets artist i % 2,000, so each artist has 50 tracks, and the first 10,000 rows name
// every artist five times. The count of artists printed at the end of the setup relies on kCached
// being at least kArtists.
constexpr int kTracks = 100'000;
constexpr int kCached = 10'000;
constexpr int kArtists = 2'000;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_song_info: {}\n", what);
  std::exit(1);
}

class Refusing final : public lookup::HttpFetch {
 public:
  std::expected<lookup::HttpReply, lookup::WebError> fetch(std::string_view, const lookup::QueryPairs&) const override {
    ++count;
    return std::unexpected(lookup::WebError::unreachable("benchmarks ask no web service"));
  }
  // Mutable because fetch is const, and atomic so that calls from several threads would still be
  // counted right.
  mutable std::atomic<int> count{0};
};

struct Setup {
  Setup() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and the
    // folder's name is known only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    folder = pattern;
    auto opened = library::open_db(folder / "library.db");
    if (!opened) fail(to_string(opened.error()));
    db = std::move(opened->db);
    auto txn = db.begin_write();
    if (!txn) fail(to_string(txn.error()));
    // Rows only, with no audio files behind them. i runs from 0 to 99,999 and every column follows
    // from it: i = 12,345 gives 'Artist 345', 'Album 1028' (integer division by 12), the year 2005
    // and 120,000 + 260,055 = 380,055 ms.
    const std::string sql = fmt::format(
        "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (1, 'bench', '/music', 1, 0);"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
        "INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, artist, "
        "album, group_artist, year, duration_ms) "
        "SELECT 1, 'a' || (i % {1}) || '/' || i || '.flac', 1, 1, 1, 'flac', 1, 'Song number ' || i, "
        "'Artist ' || (i % {1}), 'Album ' || (i / 12), 'Artist ' || (i % {1}), 1990 + i % 30, "
        "120000 + (i * 7919) % 300000 FROM n;",
        kTracks, kArtists);
    if (auto s = db.exec(sql); !s) fail(to_string(s.error()));
    if (auto s = txn->commit(); !s) fail(to_string(s.error()));

    auto stmt = db.prepare_uncached("SELECT artist, title, album, year, duration_ms FROM tracks ORDER BY id LIMIT ?1");
    if (!stmt || !stmt->bind(1, kCached)) fail("cannot read the tracks");
    while (true) {
      auto row = stmt->step();
      // Two separate outcomes: an empty result is a failed step and ends the program, while a
      // false value inside it means the rows have run out.
      if (!row) fail(to_string(row.error()));
      if (!*row) break;
      lookup::SongQuery q;
      q.artist = *stmt->text(0);
      q.title = *stmt->text(1);
      q.album = *stmt->opt_text(2);
      q.year = static_cast<std::uint16_t>(*stmt->i64(3));
      q.length_ms = static_cast<std::uint64_t>(*stmt->i64(4));
      songs.push_back(std::move(q));
    }
    tavro_core::DbLookupCache cache(db);
    // One write transaction spans all 20,000 puts, so they are committed together rather than one
    // by one.
    auto fill = db.begin_write();
    if (!fill) fail(to_string(fill.error()));
    for (const lookup::SongQuery& q : songs) {
      info::SongInfo s{1980, std::nullopt, std::nullopt, {"Writer One", "Writer Two"}, {"Producer"},
                       info::Wiki{"A song of some renown, told in a few sentences.", "https://en.wikipedia.org/wiki/X"},
                       "https://musicbrainz.org/recording/11111111-2222-3333-4444-555555555555"};
      cache.put(library::LookupKind::Song, lookup::song_key(q), info::kSongSource, info::write_song_info(s));
      // An artist comes round again every 2,000 songs, so the same information is put five times
      // over.
      info::ArtistInfo a;
      a.name = q.artist;
      a.kind = "Group";
      a.begin = "1970";
      a.members = {{"One", "1970", std::nullopt, true}, {"Two", "1970", "1980", false}};
      a.bio = info::Wiki{"A band.", "https://en.wikipedia.org/wiki/Y"};
      a.musicbrainz_url = "https://musicbrainz.org/artist/x";
      cache.put(library::LookupKind::Artist, lookup::artist_cache_key(q), info::kArtistSource,
                info::write_artist_info(a));
    }
    if (auto s = fill->commit(); !s) fail(to_string(s.error()));
    fmt::print(stderr, "library: {} tracks, {} songs and {} artists cached\n", kTracks, songs.size(), kArtists);
  }
  ~Setup() {
    // Assigning an empty database lets go of the open one before its folder is deleted; as a
    // member it would otherwise live until after this body.
    db = library::LibraryDb();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  std::filesystem::path folder;
  library::LibraryDb db;
  std::vector<lookup::SongQuery> songs;
};

Setup& setup() {
  // Built on the first call and kept until exit, so all repetitions share one filled library.
  static Setup s;
  return s;
}

void BM_FreshCacheHit(benchmark::State& state) {
  Setup& s = setup();
  auto refusing = std::make_unique<Refusing>();
  // The client takes over the fetcher, so this plain pointer is for reading the count and is good
  // only while the client lives.
  Refusing* fetcher = refusing.get();
  lookup::LookupClient client(std::move(refusing), lookup::LookupServices{});
  tavro_core::DbLookupCache cache(s.db);
  // The fixed seed makes each repetition start the same sequence of songs. The distribution
  // includes its upper bound, hence size() - 1.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, s.songs.size() - 1);
  std::size_t found = 0;
  for (auto _ : state) {
    const info::Info result = info::lookup_song_info(s.songs[pick(rng)], cache, &client, std::chrono::seconds(10));
    // A hit counts only when both the song and the artist came back.
    found += result.song && result.artist ? 1 : 0;
    benchmark::DoNotOptimize(result);
  }
  // Checked after the loop, outside the timing.
  if (fetcher->count != 0) fail("a fresh cache hit asked the web");
  if (found != static_cast<std::size_t>(state.iterations())) fail("a cached song was not found");
  state.counters["web_requests"] = fetcher->count.load();
}

}  // namespace

// Only the aggregates of the nine repetitions are printed; the median is the one to hold against
// the target, which is 500 in this unit.
BENCHMARK(BM_FreshCacheHit)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
