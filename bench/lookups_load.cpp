// The server under clients that ask for song information and lyrics the
// cache does not have yet, while the stood-in web services (on 127.0.0.1)
// answer each request after 2 s: the latency of ping asked meanwhile, and
// the server's thread count. Then the streaming rate of one large song
// with the look-ahead on and off.
//
//   build/bench/bench/bench_lookups_load [seconds, default 20]
//
// Prints what it measured; targets: ping p95 under 5 ms, threads bounded,
// streaming with the look-ahead within 5% of streaming without it.

#include "ahead/ahead.h"
#include "base/log.h"
#include "config/live.h"
#include "library/db/backup.h"
#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/db/users.h"
#include "library/scan/scan.h"
#include "lookup/client.h"
#include "lookup/lrclib.h"
#include "lookup/web.h"
#include "server/db_pool.h"
#include "server/http_server.h"
#include "server/serve/router.h"
#include "server/state.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace library = tavro_core::library;
namespace lookup = tavro_core::lookup;
using Clock = std::chrono::steady_clock;

constexpr int kSongs = 200;
constexpr int kClients = 8;

// A web service that answers every request after 2 s with "nothing found".
class SlowWeb {
 public:
  // The port is left at 0, so the kernel picks a free one, and getsockname reads it back for
  // base(). The socket is already listening when the constructor returns, so a request that comes
  // before the acceptor thread first runs waits in the queue.
  SlowWeb() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Each connection gets its own thread, so the 2 s wait of one answer delays neither accept
        // nor the other answers: ten requests arriving together end after about 2 s, not 20 s. The
        // descriptor is captured by value because c belongs to one turn of the accept loop, which
        // the detached thread outlives.
        std::thread([c] {
          std::string request;
          char buf[4096];
          while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
          }
          std::this_thread::sleep_for(std::chrono::seconds(2));
          const bool lrclib = request.find("/api/") != std::string::npos;
          const bool artists = request.find("/ws/2/artist") != std::string::npos;
          // The body has to fit the service asked, since they share this one port: a path with
          // /api/ gets an empty array, /ws/2/artist an object with no artists, and everything else
          // an object with no recordings.
          const std::string body = lrclib ? "[]" : artists ? R"({"artists":[]})" : R"({"recordings":[]})";
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          (void)!::write(c, reply.data(), reply.size());
          ::close(c);
        }).detach();
      }
    });
  }
  ~SlowWeb() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown makes the blocked accept fail, which lets the acceptor's loop return and this
    // join end. A std::thread destroyed while still joinable would end the program.
    acceptor_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

std::size_t write_nothing(char*, std::size_t size, std::size_t n, void* counted) {
  *static_cast<std::uint64_t*>(counted) += size * n;
  // libcurl takes a smaller count than it passed as a write error and aborts the transfer.
  return size * n;
}

// One GET on a kept connection; the body's length.
std::uint64_t get(CURL* curl, const std::string& url) {
  // The handle keeps its connection between calls and must stay with one thread at a time. The
  // result code is not looked at: a failed request returns whatever arrived before the failure, 0
  // if nothing did.
  std::uint64_t bytes = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_nothing);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  curl_easy_perform(curl);
  return bytes;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Sorts its own copy. The index is p times the count, rounded down and capped at the last element:
// with 200 samples p = 0.95 reads index 190, and p = 1.0 gives 200, which the cap turns into 199,
// the maximum.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  tavro_core::log::set_max_level(tavro_core::log::Level::Warn);  // no line per request
  char dir_template[] = "/tmp/tavro-lookups-bench-XXXXXX";
  const fs::path work = ::mkdtemp(dir_template);
  const fs::path music = work / "music";
  fs::create_directories(music);
  std::printf("making %d songs and one 200 MiB song ...\n", kSongs);
  run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=1 '" + (work / "t.flac").string() + "'");
  // Song i is by artist i % 50, so song 137 belongs to Artist 37. The lyrics requests below build
  // title and artist by the same rule and must change with it.
  for (int i = 0; i < kSongs; ++i) {
    run("ffmpeg -nostdin -loglevel error -y -i '" + (work / "t.flac").string() + "' -metadata title='Song " +
        std::to_string(i) + "' -metadata artist='Artist " + std::to_string(i % 50) + "' -c copy '" +
        (music / ("s" + std::to_string(i) + ".flac")).string() + "'");
  }
  // 1,200 s of 16-bit stereo at 44,100 Hz is 1200 × 44100 × 4 = 211,680,000 bytes, about 202 MiB.
  run("sox -n -r 44100 -c 2 -b 16 '" + (music / "long.wav").string() + "' synth 1200 sine 440 vol 0.5");

  const fs::path config = work / "server.toml";
  std::ofstream(config) << "[server]\nlisten = \"127.0.0.1:0\"\ndata_dir = \"data\"\n\n[backup]\nevery_hours = 0\n\n"
                           "[lookups]\nlyrics = true\ninfo = true\n\n[[users]]\nname = \"bench\"\nadmin = true\n\n"
                           "[[libraries]]\nid = \"music\"\npath = \"" << music.string() << "\"\nowner = \"bench\"\n";
  auto live = tavro_core::config::LiveConfig::load(config);
  if (!live) return 1;
  const auto db_path = tavro_core::backup::server_db_path(*(*live)->current(), config);
  auto opened = library::open_db(*db_path);
  auto libraries = library::sync_server_accounts(opened->db, *(*live)->current());
  const std::atomic<bool> stop{false};
  for (const auto& lib : *libraries) {
    library::scan::ScanReport report;
    (void)library::scan::scan_library(opened->db, lib.id, lib.root, stop, report, {},
                                      library::scan::FolderLinks::InsideRoot);
  }
  const std::string key = library::users::create_key(opened->db, "bench", "Bench")->key;
  std::string long_id;
  {
    // The statement lives in its own block so that it is gone before the connection is moved into
    // the pool. No row or a failed step leaves long_id empty.
    auto stmt = opened->db.prepare("SELECT id FROM tracks WHERE rel_path = 'long.wav'");
    if (stmt && stmt->step().value_or(false)) long_id = std::to_string(stmt->i64(0).value_or(0));
    if (stmt) stmt->reset();
  }

  SlowWeb web;
  const tavro::server::RuntimeOptions runtime_options;
  tavro::server::ServerState state;
  state.config = *live;
  // The pool takes over the connection, so the accounts, the scan, the key and the id query above
  // have to be finished with opened->db by now.
  state.db = *tavro::server::DbPool::open(std::move(opened->db), *db_path, runtime_options.api_threads);
  state.logins = std::make_shared<library::users::LoginCache>(std::chrono::seconds(300));
  state.scanning = std::make_shared<std::atomic<bool>>(false);
  state.started = Clock::now();
  state.lookups = std::make_shared<lookup::LookupClient>(
      std::nullopt, lookup::LookupServices{web.base(), web.base(), web.base(), web.base()});
  state.lyrics = std::make_shared<lookup::LyricsClient>(std::nullopt, web.base());
  auto ahead = tavro_core::ahead::LookAhead::start(*db_path, state.lyrics, state.lookups);
  state.ahead = std::make_shared<const tavro_core::ahead::LookAhead>(std::move(ahead->sender));

  auto runtime = tavro::server::HttpRuntime::start(runtime_options);
  auto serve_stop = std::make_shared<tavro::server::ServeStop>();
  std::promise<std::uint16_t> bound;
  tavro::server::ServeOptions options;
  options.watch_signals = false;
  options.stop = serve_stop;
  // The real port is known only once the server listens, and this callback hands it over through
  // the promise. The get() on its future below holds main until then, so no request goes out too
  // early.
  options.on_listening = [&](const tavro_core::config::SocketAddress& a) { bound.set_value(a.port); };
  const auto router = tavro::server::build_router(state);
  std::thread server([&] {
    (void)tavro::server::serve_http(*runtime, config, {false, {127, 0, 0, 1}, 0}, router, options);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(bound.get_future().get()) + "/rest/";
  const std::string auth = "?f=json&apiKey=" + key;
  curl_global_init(CURL_GLOBAL_ALL);

  // Song ids are the scan's: 1 … kSongs + 1, one of them the long song.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> calls{0};
  const int threads_before = thread_count();
  int threads_most = threads_before;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      CURL* curl = curl_easy_init();
      // Client c starts at song c and steps by 8 modulo 201. As 8 and 201 share no factor, a
      // client that runs long enough comes past every song: client 0 goes 0, 8, … 200, then 208 %
      // 201 = 7.
      for (int i = c; !done; i = (i + kClients) % (kSongs + 1)) {
        get(curl, base + "getSongInfo" + auth + "&id=" + std::to_string(i + 1));
        get(curl, base + "getLyrics" + auth + "&artist=Artist%20" + std::to_string(i % 50) + "&title=Song%20" +
                      std::to_string(i));
        calls += 2;
      }
      curl_easy_cleanup(curl);
    });
  }
  std::vector<double> pings;
  {
    CURL* curl = curl_easy_init();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      const auto t = Clock::now();
      get(curl, base + "ping" + auth);
      // The sample ends before the thread count is read, so reading /proc does not add to the ping
      // time.
      pings.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      threads_most = std::max(threads_most, thread_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    curl_easy_cleanup(curl);
  }
  done = true;
  // A client looks at done only between pairs of calls, so the join waits for the pair under way;
  // calls has its final value afterwards.
  for (auto& t : clients) t.join();
  std::printf("lookups: %d clients, %llu calls in %d s; ping n=%zu median %.2f ms, p95 %.2f ms (target < 5), max %.2f ms\n",
              kClients, static_cast<unsigned long long>(calls.load()), seconds, pings.size(), percentile(pings, 0.5),
              percentile(pings, 0.95), percentile(pings, 1.0));
  std::printf("threads: %d before the load, at most %d during it\n", threads_before, threads_most);

  // Streaming the long song over 4 connections, look-ahead on, then off.
  const auto stream_rate = [&](bool ahead_on) {
    (void)ahead_on;
    std::atomic<std::uint64_t> bytes{0};
    std::vector<std::thread> streams;
    // Half the ping time but at least 5 s: 20 gives 10, 6 gives 5. A download begun before the end
    // runs to completion, so the rate divides by the time up to the last join rather than by the
    // planned length.
    const auto end = Clock::now() + std::chrono::seconds(std::max(5, seconds / 2));
    const auto start = Clock::now();
    for (int c = 0; c < 4; ++c) {
      streams.emplace_back([&] {
        CURL* curl = curl_easy_init();
        while (Clock::now() < end) bytes += get(curl, base + "stream" + auth + "&id=" + long_id);
        curl_easy_cleanup(curl);
      });
    }
    for (auto& t : streams) t.join();
    return static_cast<double>(bytes) / 1048576.0 / std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double with_ahead = stream_rate(true);
  // Off: a configuration without [lookups] queues nothing ahead.
  std::ofstream(config) << "[server]\nlisten = \"127.0.0.1:0\"\ndata_dir = \"data\"\n\n[backup]\nevery_hours = 0\n\n"
                           "[lookups]\nlyrics = false\ninfo = false\n\n[[users]]\nname = \"bench\"\nadmin = true\n\n"
                           "[[libraries]]\nid = \"music\"\npath = \"" << music.string() << "\"\nowner = \"bench\"\n";
  // One round sees the edit, the next loads it.
  (void)state.config->check();
  (void)state.config->check();
  const double without = stream_rate(false);
  std::printf("stream: %.0f MiB/s with the look-ahead, %.0f MiB/s without (%.1f%% less; target < 5%%)\n", with_ahead,
              without, without > 0 ? (without - with_ahead) / without * 100 : 0.0);

  // Signals are not watched, so this request is what makes serve_http return and the join end.
  serve_stop->request();
  server.join();
  fs::remove_all(work);
  // The lookup threads may still sleep on the stand-in; they are not joined.
  std::fflush(stdout);
  // _Exit runs no destructors and need not flush stdio buffers, which is why the folder is removed
  // and the output flushed explicitly first.
  std::_Exit(0);
}
