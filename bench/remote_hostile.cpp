// The desktop's client against a hostile server on 127.0.0.1 (the real
// HTTP server of this process with scripted answers): song pages that are
// fat, a 429 to a ping with a 60 MB body (and the same with 200), and API
// answers of 11.6 and 12.8 MB made of short strings. Each call runs in a
// child process of its own, so the peak resident size reported is that
// call's (the child's size at the start is given beside it); the server's
// side stays in the parent.

#include "remote/client.h"
#include "remote/listing.h"
#include "server/http_server.h"
#include "server/serve/router.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
namespace remote = tavro_core::remote;
using tavro::server::Request;
using tavro::server::Response;

// Set by the parent before a case: song pages of one 100 KiB title per
// song, else of six texts of 4000 bytes.
std::atomic<bool> g_fat_titles{false};

// Pages served before the listing ends, so the unbounded client stops too.
constexpr std::uint64_t fat_title_pages = 20;
constexpr std::uint64_t fat_field_pages = 60;

std::uint64_t offset_of(const Request& r) {
  const std::string query = r.query.value_or("");
  const auto at = query.find("songOffset=");
  return at == std::string::npos ? 0 : std::stoull(query.substr(at + 11));
}

Response json_answer(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

std::string page(const std::string& songs) {
  return R"({"subsonic-response":{"status":"ok","version":"1.16.1","searchResult3":{"song":[)" + songs + "]}}}";
}

// 500 songs from `offset` on, each with `fields` texts of `bytes` bytes.
std::string fat_page(std::uint64_t offset, int fields, std::size_t bytes) {
  static const char* const names[] = {"title", "path", "artist", "album", "albumArtist", "genre"};
  const std::string text(bytes, 'f');
  std::string songs;
  for (std::uint64_t i = offset; i < offset + remote::song_page; ++i) {
    if (i != offset) songs += ',';
    songs += R"({"id":")" + std::to_string(i) + '"';
    if (fields < 2) songs += R"(,"path":"a/)" + std::to_string(i) + R"(.mp3")";
    for (int f = 0; f < fields; ++f) songs += std::string(",\"") + names[f] + "\":\"" + text + '"';
    songs += '}';
  }
  return page(songs);
}

// A refusal with `bytes` of short strings beside it.
std::string short_strings(std::size_t bytes, bool refusal) {
  std::string out = refusal ? R"({"subsonic-response":{"status":"failed","error":{"code":0,"message":"busy"},"junk":[)"
                            : R"({"subsonic-response":{"status":"ok","junk":[)";
  out.reserve(bytes + 64);
  bool first = true;
  while (out.size() < bytes) {
    out += first ? "\"ab\"" : ",\"ab\"";
    first = false;
  }
  return out + "]}}";
}

Response script(const Request& r) {
  const std::string& path = r.path;
  if (path == "/rest/search3") {
    const std::uint64_t offset = offset_of(r);
    const bool titles = g_fat_titles.load();
    const std::uint64_t pages = titles ? fat_title_pages : fat_field_pages;
    if (offset >= pages * remote::song_page) return json_answer(200, page(""));
    return json_answer(200, titles ? fat_page(offset, 1, 100 * 1024) : fat_page(offset, 6, 4000));
  }
  if (path == "/rest/ping") {
    const bool busy = r.query.value_or("").find("busy=1") != std::string::npos;
    return json_answer(busy ? 429 : 200, short_strings(60'000'000, true));
  }
  if (path == "/rest/getSmall") return json_answer(200, short_strings(11'600'000, false));
  if (path == "/rest/getLarge") return json_answer(200, short_strings(12'800'000, false));
  return json_answer(404, "");
}

struct Server {
  std::optional<tavro::server::HttpRuntime> runtime;
  std::shared_ptr<tavro::server::ServeStop> stop = std::make_shared<tavro::server::ServeStop>();
  std::thread thread;
  std::uint16_t port = 0;

  Server() {
    auto started = tavro::server::HttpRuntime::start({2, 4, 2});
    if (!started) std::exit(1);
    runtime.emplace(std::move(*started));
    tavro::server::Router router;
    router.add({.path = "/rest/", .segment = true, .runs = tavro::server::Runs::Api, .handler = script});
    tavro::server::ServeOptions options;
    options.watch_signals = false;
    options.stop = stop;
    std::promise<std::uint16_t> bound;
    auto bound_port = bound.get_future();
    options.on_listening = [&bound](const tavro_core::config::SocketAddress& a) { bound.set_value(a.port); };
    thread = std::thread([this, options, router = std::move(router)]() mutable {
      (void)tavro::server::serve_http(*runtime, "bench.toml", {false, {127, 0, 0, 1}, 0}, std::move(router), options);
    });
    port = bound_port.get();
  }
  ~Server() {
    stop->request();
    thread.join();
  }
};

std::uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

struct Measured {
  double seconds = 0;
  double start_mb = 0;
  double peak_mb = 0;
  char outcome[160] = {};
};

// Runs `call` in a child; it gives the outcome's text.
Measured in_child(const std::function<std::string()>& call) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Measured m;
    m.start_mb = static_cast<double>(rss_kib()) / 1024.0;
    const auto start = Clock::now();
    const std::string outcome = call();
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    m.peak_mb = static_cast<double>(u.ru_maxrss) / 1024.0;
    std::snprintf(m.outcome, sizeof m.outcome, "%s", outcome.c_str());
    (void)!::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) {
    m = {};
    std::snprintf(m.outcome, sizeof m.outcome, "the child died");
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return m;
}

template <typename T>
std::string outcome_of(const std::expected<T, remote::RemoteError>& got, const std::string& ok) {
  return got ? ok : remote::to_string(got.error());
}

}  // namespace

int main() {
  Server server;
  const auto client = remote::RemoteClient::create({"hostile", "http://127.0.0.1:" + std::to_string(server.port), "k",
                                                    std::nullopt});
  if (!client) return 1;
  struct Case {
    const char* name;
    std::function<std::string()> call;
    bool fat_titles = false;
  };
  const remote::RemoteClient& c = *client;
  const auto list = [&c] {
    auto got = c.list_songs();
    return outcome_of(got, got ? std::to_string(got->size()) + " songs kept" : "");
  };
  const Case cases[] = {
      {"fat pages: 500 songs with a title of 100 KiB, 20 pages", list, true},
      {"fat pages: 500 songs of 6 texts of 4000 bytes, 60 pages", list},
      {"429 to a ping, 60 MB of short strings",
       [&c] { return outcome_of(c.call("ping", {{"busy", "1"}}, {remote::small_reply_limit, {}}), "ok"); }},
      {"200 to a ping, 60 MB of short strings",
       [&c] { return outcome_of(c.call("ping", {}, {remote::small_reply_limit, {}}), "ok"); }},
      {"an answer of 11.6 MB of short strings", [&c] { return outcome_of(c.call("getSmall"), "accepted"); }},
      {"an answer of 12.8 MB of short strings", [&c] { return outcome_of(c.call("getLarge"), "accepted"); }},
  };
  for (const auto& one : cases) {
    g_fat_titles = one.fat_titles;
    const Measured m = in_child(one.call);
    std::printf("%s: %.2f s, peak %.0f MB (child started at %.0f MB): %s\n", one.name, m.seconds, m.peak_mb,
                m.start_mb, m.outcome);
    std::fflush(stdout);
  }
  return 0;
}
