// Mirroring a server of 100,000 songs on 127.0.0.1: the server's own HTTP
// server and API in this process over a generated library database, and the
// desktop's side (listing, replacement, merge of stars and plays) on its own
// library.db. Reports the first mirror and an unchanged re-sync, and how many
// track rows the re-sync rewrote (it must be none).

#include "config/live.h"
#include "library/db/backup.h"
#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/db/users.h"
#include "library/mirror/mirror.h"
#include "remote/client.h"
#include "remote/listing.h"
#include "server/db_pool.h"
#include "server/http_server.h"
#include "server/serve/router.h"
#include "server/state.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace tavro_core;
using Clock = std::chrono::steady_clock;

// Runs a complete server and a desktop library in one process and times two mirrors in a row
// between them. The server side writes a config, fills its database, makes a device key and serves
// from a thread on a port the system picks; the client then connects with that port and key. A
// sync lists the songs, fetches the stars, replaces the mirrored rows and merges the user data. A
// trigger on the desktop database counts row updates over both syncs.
constexpr int song_count = 100000;

// Ends the whole process on failure. std::exit does not unwind the callers, so the server thread
// is not joined and the temporary folder stays behind.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_remote_mirror: %s\n", what.c_str());
    std::exit(1);
  }
}

// A server library of `song_count` rows: 2,000 artists, 10 albums each,
// five songs an album; no files behind them (the listing never opens one).
void fill_server(library::LibraryDb& db, std::int64_t library_id) {
  // One transaction for all rows; otherwise SQLite would commit each of the 100,000 inserts by
  // itself.
  check(db.exec("BEGIN").has_value(), "begin");
  // Nine values fill the row: ?5 is used twice, so the artist is also the group artist.
  auto stmt = db.prepare_uncached(
      "INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, artist, album, "
      "group_artist, track_no, year, genre, duration_ms) VALUES (?1, ?2, 1, ?3, 1, 'flac', 1, ?4, ?5, ?6, ?5, ?7, "
      "?8, 'Rock', ?9)");
  check(stmt.has_value(), "prepare");
  for (int i = 0; i < song_count; ++i) {
    // Song 1234 gets artist 24, album 6 and track 5, so its path is "Artist 24/Album 6/5 Song
    // 1234.flac" and its year 1994.
    const int artist = i / 50, album = (i / 5) % 10, track = i % 5 + 1;
    const std::string a = "Artist " + std::to_string(artist);
    const std::string al = "Album " + std::to_string(album);
    const std::string rel = a + "/" + al + "/" + std::to_string(track) + " Song " + std::to_string(i) + ".flac";
    check(stmt->bind_all(library_id, rel, std::int64_t{30'000'000} + i, "Song " + std::to_string(i), a, al, track,
                         1970 + artist % 50, std::int64_t{200'000} + i)
              .has_value(),
          "bind");
    check(stmt->run().has_value(), "insert");
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    stmt->reset();
  }
  check(db.exec("COMMIT").has_value(), "commit");
}

// The serving thread uses this object through `this`, so it has to stay in place until the
// destructor has joined the thread.
struct Server {
  tavro::server::ServerState state;
  std::optional<tavro::server::HttpRuntime> runtime;
  std::shared_ptr<tavro::server::ServeStop> stop = std::make_shared<tavro::server::ServeStop>();
  std::thread thread;
  std::uint16_t port = 0;
  std::string key;

  explicit Server(const fs::path& dir) {
    fs::create_directories(dir / "music");
    const fs::path config = dir / "server.toml";
    std::ofstream(config) << "[server]\nlisten = \"127.0.0.1:0\"\ndata_dir = \"data\"\n\n[backup]\nevery_hours = 0\n\n"
                             "[[users]]\nname = \"bench\"\nadmin = true\n\n[[libraries]]\nid = \"music\"\npath = \""
                          << (dir / "music").string() << "\"\nowner = \"bench\"\n";
    auto live = config::LiveConfig::load(config);
    check(live.has_value(), "config");
    auto db_path = backup::server_db_path(*(*live)->current(), config);
    check(db_path.has_value(), "database path");
    auto opened = library::open_db(*db_path);
    check(opened.has_value(), "open the server's database");
    // Gives the row id of the one configured library, which the generated tracks must refer to.
    auto libraries = library::sync_server_accounts(opened->db, *(*live)->current());
    check(libraries && libraries->size() == 1, "libraries");
    fill_server(opened->db, (*libraries)[0].id);
    auto made = library::users::create_key(opened->db, "bench", "bench");
    check(made.has_value(), "device key");
    key = made->key;
    state.config = *live;
    // The database moves into the pool here, so the tracks and the device key have to be written
    // before this line.
    auto pool = tavro::server::DbPool::open(std::move(opened->db), *db_path, 4);
    check(pool.has_value(), "pool");
    state.db = std::move(*pool);
    state.logins = std::make_shared<library::users::LoginCache>(std::chrono::seconds(300));
    state.scanning = std::make_shared<std::atomic<bool>>(false);
    state.started = Clock::now();
    auto started = tavro::server::HttpRuntime::start({2, 4, 2});
    check(started.has_value(), "run time");
    runtime.emplace(std::move(*started));
    tavro::server::ServeOptions options;
    options.watch_signals = false;
    options.stop = stop;
    // Carries the chosen port from the serving thread to this one. The callback holds the promise
    // by reference, so the wait for it has to stay inside this constructor.
    std::promise<std::uint16_t> bound;
    auto bound_port = bound.get_future();
    options.on_listening = [&bound](const config::SocketAddress& a) { bound.set_value(a.port); };
    // Options and config are copied into the thread because they are locals of the constructor,
    // while the state and run time are members that outlive it.
    thread = std::thread([this, options, config] {
      (void)tavro::server::serve_http(*runtime, config, {false, {127, 0, 0, 1}, 0},
                                      tavro::server::build_router(state), options);
    });
    port = bound_port.get();
  }
  // The stop request comes first, or join would wait for a server that keeps running. Joining here
  // also ends the thread before the members it uses are destroyed.
  ~Server() {
    stop->request();
    thread.join();
  }
};

struct Sync {
  double seconds = 0, list_seconds = 0;
  library::MirrorCounts counts;
};

Sync sync(const remote::RemoteClient& client, library::LibraryDb& desk, const fs::path& root) {
  const auto start = Clock::now();
  auto songs = client.list_songs();
  // The message is built even on success, and error() may only be read on a failure, hence the
  // choice.
  check(songs.has_value(), songs ? "" : remote::to_string(songs.error()));
  const auto listed = Clock::now();
  auto stars = client.starred();
  check(stars.has_value(), "stars");
  auto counts = desk.replace_mirror("bench", root, *songs);
  check(counts.has_value(), "replace");
  // Runs after the replacement, so the listed songs already have their rows when stars and plays
  // are merged.
  check(desk.merge_server_userdata("bench", *songs, *stars, library::now_secs() - 60).has_value(), "merge");
  const auto end = Clock::now();
  // The listing time stops before the stars are fetched; the total covers all four steps.
  return {std::chrono::duration<double>(end - start).count(), std::chrono::duration<double>(listed - start).count(),
          *counts};
}

void BM_MirrorOf100kSongs(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tavro-bench-mirror-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    // The enclosing block closes both databases and joins the server before the folder is deleted.
    Server server(dir / "server");
    auto client = remote::RemoteClient::create(
        {"bench", "http://127.0.0.1:" + std::to_string(server.port), server.key, std::nullopt});
    check(client.has_value(), "client");
    auto opened = library::open_db(dir / "desktop/library.db");
    check(opened.has_value(), "desktop database");
    library::LibraryDb& desk = opened->db;
    // Temporary tables and triggers belong to this connection alone, so the server's writes are
    // not counted. The trigger fires once per updated row, and not for inserts or deletes.
    check(desk.exec("CREATE TEMP TABLE rewrites (n INTEGER); INSERT INTO rewrites VALUES (0); "
                    "CREATE TEMP TRIGGER count_rewrites AFTER UPDATE ON tracks BEGIN "
                    "UPDATE rewrites SET n = n + 1; END;")
              .has_value(),
          "trigger");
    for (auto _ : state) {
      const Sync first = sync(*client, desk, dir / "cache/bench");
      // Same server content and same root as the first sync, so any row updated here is a needless
      // write.
      const Sync again = sync(*client, desk, dir / "cache/bench");
      auto stmt = desk.prepare_uncached("SELECT n FROM temp.rewrites");
      check(stmt && *stmt->step(), "rewrites");
      state.counters["first_s"] = first.seconds;
      state.counters["first_listing_s"] = first.list_seconds;
      state.counters["resync_s"] = again.seconds;
      state.counters["resync_listing_s"] = again.list_seconds;
      state.counters["added"] = static_cast<double>(first.counts.added);
      state.counters["updated"] = static_cast<double>(again.counts.updated);
      state.counters["rows_rewritten"] = static_cast<double>(*stmt->i64(0));
    }
  }
  fs::remove_all(dir);
}

// A single iteration, because the desktop database is made outside the loop: a second pass would
// find it filled, and first_s would then hold the time of a re-sync.
BENCHMARK(BM_MirrorOf100kSongs)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
