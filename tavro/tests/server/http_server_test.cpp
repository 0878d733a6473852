#include "server/http_server.h"

#include "config/socket_address.h"
#include "server/routes.h"
#include "server/serve/router.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

#include <fmt/core.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <thread>

namespace tavro::server {
namespace {

using tavro_test::HttpClient;
using tavro_test::LogCapture;
using tavro_test::RawClient;
using tavro_test::TempDir;
using tavro_test::TestServer;

Response text(std::string body, unsigned status = 200) {
  Response r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

// A state with a real configuration file and database, as serve builds it.
struct StateFixture {
  StateFixture() {
    tavro_test::write_file(config_path(), good_config);
    auto live = tavro_core::config::LiveConfig::load(config_path());
    if (!live) throw std::runtime_error(live.error().message());
    state.config = *live;
    auto db = tavro_core::library::open_db(tmp / "library.db");
    if (!db) throw std::runtime_error("open_db");
    auto pool = DbPool::open(std::move(db->db), tmp / "library.db", 1);
    if (!pool) throw std::runtime_error("DbPool::open");
    state.db = std::move(*pool);
    state.logins = std::make_shared<tavro_core::library::users::LoginCache>(std::chrono::seconds(300));
    state.scanning = std::make_shared<std::atomic<bool>>(false);
    state.started = std::chrono::steady_clock::now();
  }
  std::filesystem::path config_path() const { return tmp / "server.toml"; }

  const std::string good_config = "[server]\nlisten = \"127.0.0.1:4747\"\n";
  TempDir tmp;
  ServerState state;
};

TEST(HttpServer, HealthAnswersItsFiveKeysAndFollowsTheConfigRejection) {
  StateFixture f;
  TestServer server(build_router(f.state));
  HttpClient client;

  auto answer = client.get(server.url("/health"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers["content-type"], "application/json");
  EXPECT_EQ(answer.body, R"({"app":"tavro","config":"ok","status":"ok","uptime_secs":0,"version":"1.0.0-beta.1"})");

  // A bad edit is rejected and reported; the next good one clears it.
  tavro_test::write_file(f.config_path(), "[server]\nlisten = 5\n");
  // The first round sees the edit, the next loads it.
  ASSERT_EQ(f.state.config->check(), tavro_core::config::LiveConfig::Check::Settling);
  ASSERT_EQ(f.state.config->check(), tavro_core::config::LiveConfig::Check::Rejected);
  answer = client.get(server.url("/health"));
  EXPECT_NE(answer.body.find(R"("config":"last edit rejected")"), std::string::npos) << answer.body;

  tavro_test::write_file(f.config_path(), f.good_config + "# edited\n");
  // The first round sees the edit, the next loads it.
  ASSERT_EQ(f.state.config->check(), tavro_core::config::LiveConfig::Check::Settling);
  ASSERT_EQ(f.state.config->check(), tavro_core::config::LiveConfig::Check::Reloaded);
  answer = client.get(server.url("/health"));
  EXPECT_NE(answer.body.find(R"("config":"ok")"), std::string::npos) << answer.body;
}

TEST(HttpServer, UptimeCountsFromTheStateStart) {
  StateFixture f;
  f.state.started -= std::chrono::seconds(3605);
  const auto answer = health_handler(f.state, std::chrono::steady_clock::now());
  EXPECT_EQ(answer.body, R"({"app":"tavro","config":"ok","status":"ok","uptime_secs":3605,"version":"1.0.0-beta.1"})");
  // A clock that reads earlier than the start gives 0.
  EXPECT_NE(health_handler(f.state, f.state.started - std::chrono::seconds(9)).body.find(R"("uptime_secs":0)"),
            std::string::npos);
}

TEST(HttpServer, HeadWrongMethodsAndUnknownPaths) {
  StateFixture f;
  TestServer server(build_router(f.state));
  HttpClient client;
  const auto get = client.get(server.url("/health"));

  auto head = client.request("HEAD", server.url("/health"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size()));

  for (const auto* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto wrong = client.request(method, server.url("/health"), "x=1");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.headers["allow"], "GET, HEAD");
  }
  for (const auto* path : {"/nowhere", "/rest/", "/health/x", "/"}) {
    SCOPED_TRACE(path);
    auto missing = client.get(server.url(path));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers["content-type"], "application/json");
    EXPECT_EQ(missing.body, R"({"error":"not found"})");
  }
}

TEST(HttpServer, EveryRequestIsLoggedWithoutItsQuery) {
  StateFixture f;
  LogCapture logs;
  TestServer server(build_router(f.state));
  HttpClient client;
  EXPECT_EQ(client.get(server.url("/nowhere?u=anna&p=secret")).status, 404);
  EXPECT_EQ(client.request("POST", server.url("/health"), "a").status, 405);
  ASSERT_TRUE(logs.wait_for("GET /nowhere 404 "));
  ASSERT_TRUE(logs.wait_for("POST /health 405 "));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    if (line.find("GET /nowhere 404") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("INFO tavro::server: GET /nowhere 404 ")) << line;
      EXPECT_TRUE(line.ends_with(" ms")) << line;
    }
  }
  const auto lines = logs.lines();
  const bool listening = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l == "INFO tavro::server: listening on " + server.url("") + " (config test.toml)";
  });
  EXPECT_TRUE(listening);
}

TEST(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  StateFixture f;
  TestServer server(build_router(f.state));
  HttpClient client;
  EXPECT_EQ(client.get(server.url("/health")).connects, 1);
  EXPECT_EQ(client.get(server.url("/nowhere")).connects, 0);
  EXPECT_EQ(client.get(server.url("/health")).connects, 0);

  RawClient raw(server.port());
  ASSERT_TRUE(raw.connected);
  raw.send_text("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto both = raw.read_all();
  EXPECT_EQ(both.find("HTTP/1.1 200 OK"), 0u) << both;
  EXPECT_NE(both.find("HTTP/1.1 404 Not Found"), std::string::npos) << both;
}

TEST(HttpServer, LongUrlsPassTooLongHeadersAndBodiesAreRefused) {
  Router router;
  router.add({.path = "/small", .handler = [](const Request& r) { return text(std::to_string(r.body.size())); },
              .body_limit = 1024});
  router.set_fallback([](const Request& r) { return text(std::to_string(r.query ? r.query->size() : 0), 404); });
  TestServer server(std::move(router));
  HttpClient client;

  // A playlist of thousands of ids in one URL.
  const std::string long_query(100 * 1024, 'a');
  auto answer = client.get(server.url("/x?" + long_query));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, std::to_string(long_query.size()));
  answer = client.get(server.url("/x?" + std::string(300 * 1024, 'a')));
  EXPECT_EQ(answer.status, 431);

  EXPECT_EQ(client.request("POST", server.url("/small"), std::string(1024, 'b')).body, "1024");
  EXPECT_EQ(client.request("POST", server.url("/small"), std::string(1025, 'b')).status, 413);
  // The refused body is not taken for a next request.
  EXPECT_EQ(client.request("POST", server.url("/small"), "ok").body, "2");
}

TEST(HttpServer, TransferCodingsThatDoNotEndInChunkedAreRefusedAndClosed) {
  Router router;
  router.add({.path = "/small", .handler = [](const Request& r) { return text("got " + r.body); }});
  TestServer server(std::move(router));
  // Each would otherwise be read as no body, and the body as the next request.
  for (const char* coding : {"Transfer-Encoding: xchunked\r\n", "Transfer-Encoding: gzip\r\n",
                             "Transfer-Encoding: chunked, identity\r\n",
                             "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
                             "Transfer-Encoding: gzip\r\nContent-Length: 34\r\n",
                             // a line fold joins a word to the list: no list of codings
                             "Transfer-Encoding: chunked\r\n x\r\n"}) {
    SCOPED_TRACE(coding);
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connected);
    raw.send_text(std::string("POST /small HTTP/1.1\r\nHost: x\r\n") + coding +
                  "\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto answer = raw.read_all();
    EXPECT_EQ(answer.find("HTTP/1.1 400 Bad Request\r\n"), 0u) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;  // closed after it
  }
  // Chunked alone is read as chunked.
  RawClient raw(server.port());
  raw.send_text("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                "2\r\nok\r\n0\r\n\r\n");
  const auto answer = raw.read_all();
  EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\n"), 0u) << answer;
  EXPECT_NE(answer.find("got ok"), std::string::npos) << answer;
}

// Requests the parser cannot take on are answered before the connection is
// closed; what may stand before a request line does not fail it.
TEST(HttpServer, FramingFaultsAreAnsweredThenClosed) {
  Router router;
  router.add({.path = "/small", .handler = [](const Request& r) { return text("got " + r.body); }});
  TestServer server(std::move(router));
  const std::string chunked = "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* answer;  // how the reply begins
    bool closed;         // nothing is read after it
  };
  const std::vector<Case> cases = {
      // a coding the server does not decode, properly framed: the body is
      // not taken as if it were plain
      {"gzip before chunked",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n", true},
      {"chunked named twice",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", true},
      {"chunk size past 64 bits", chunked + "10000000000000000\r\nok\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
       true},
      {"chunk size not hexadecimal", chunked + "zz\r\nok\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
      {"one empty line before the request line", "\r\nGET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", false},
      {"two empty lines before the request line",
       "\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
      {"a lone line feed is no empty line", "\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connected);
    // A request after it would be answered too if the connection were kept.
    raw.send_text(c.request + (c.closed ? "GET /small HTTP/1.1\r\nHost: x\r\n\r\n" : ""));
    const auto answer = raw.read_all();
    EXPECT_EQ(answer.find(c.answer), 0u) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
}

// The server's end of a raw client's connection: this process holds both.
int accepted_end(const RawClient& raw) {
  sockaddr_in local{}, remote{};
  socklen_t size = sizeof local;
  if (::getsockname(raw.fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return -1;
  size = sizeof remote;
  if (::getpeername(raw.fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0) return -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in a{}, b{};
    socklen_t as = sizeof a, bs = sizeof b;
    if (fd == raw.fd || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &as) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &bs) != 0) {
      continue;
    }
    if (a.sin_port == remote.sin_port && a.sin_addr.s_addr == remote.sin_addr.s_addr &&
        b.sin_port == local.sin_port && b.sin_addr.s_addr == local.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// Sends `bytes` one at a time, each once the server has read the one before,
// so that each read of the server's gets one byte.
void send_bytewise(RawClient& raw, std::string_view bytes) {
  int server_end = -1;
  // Connected before the server accepted.
  ASSERT_TRUE(tavro_test::wait_until([&] { return (server_end = accepted_end(raw)) >= 0; }));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    raw.send_text(bytes.substr(i, 1));
    // Arrived (nothing unacknowledged here), then read (nothing unread there).
    ASSERT_TRUE(tavro_test::wait_until([&] {
      int unsent = 0, unread = 0;
      return ::ioctl(raw.fd, SIOCOUTQ, &unsent) == 0 && unsent == 0 &&
             (::ioctl(server_end, FIONREAD, &unread) != 0 || unread == 0);
    }));
  }
}

// Beast 1.81 asserts when a last chunk with nothing before it arrives in
// pieces of fewer than five bytes: such a request is read whole.
TEST(HttpServer, ALastChunkSentAByteAtATimeIsRead) {
  Router router;
  router.add({.path = "/small", .handler = [](const Request& r) { return text("got " + r.body); }});
  TestServer server(std::move(router));
  for (const char* body : {"0\r\n\r\n", "0\r\nX-Check: 1\r\n\r\n", "2\r\nok\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(body);
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connected);
    const int one = 1;
    ::setsockopt(raw.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    raw.send_text("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    send_bytewise(raw, body);
    const auto answer = raw.read_all();
    EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\n"), 0u) << answer;
    EXPECT_NE(answer.find("got "), std::string::npos) << answer;
  }
}

TEST(HttpServer, BodiesShareOneBudgetAndConnectionsAreCapped) {
  Router router;
  router.add({.path = "/small", .handler = [](const Request& r) { return text(std::to_string(r.body.size())); },
              .body_limit = 8000});
  ServeOptions options;
  options.limits.body_budget = 10000;
  // The part every body shares alone: small bodies have no room of their own.
  options.limits.body_reserve = 0;
  options.limits.max_connections = 3;
  options.limits.max_connections_per_host = 2;
  TestServer server(std::move(router), std::move(options));
  HttpClient client;
  const auto post = [&](std::size_t size) {
    return client.request("POST", server.url("/small"), std::string(size, 'b'));
  };
  const std::string head = "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ";

  // A body takes the budget as it arrives, not as its head announces it.
  {
    RawClient announcer(server.port(), "127.0.0.2");
    announcer.send_text(head + "7000\r\n\r\n" + std::string(100, 'a'));
    EXPECT_EQ(post(4000).body, "4000");
    // Alone, a host may hold half of the budget: the rest of its body is refused.
    announcer.send_text(std::string(6900, 'a'));
    const auto refused = announcer.read_all();
    EXPECT_EQ(refused.find("HTTP/1.1 503 Service Unavailable\r\n"), 0u) << refused;
    EXPECT_NE(refused.find("Retry-After: 2\r\n"), std::string::npos) << refused;
  }

  // Another host holds 4,900 bytes: this one may then hold half of the
  // 5,100 left, whatever the sizes of its bodies.
  std::unique_ptr<RawClient> holder;
  const auto hold = [&] {
    holder = std::make_unique<RawClient>(server.port(), "127.0.0.2");
    holder->send_text(head + "5000\r\n\r\n" + std::string(4900, 'a'));
  };
  hold();
  ASSERT_TRUE(tavro_test::wait_until([&] {
    if (post(4000).status == 503) return true;
    // A probe read first leaves the holder less than it sent: the holder
    // was turned away, so it holds anew.
    if (!holder->read_some(20).empty()) hold();
    return false;
  }));
  auto refused = post(4000);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers["retry-after"], "2");
  EXPECT_EQ(post(2500).body, "2500");
  EXPECT_EQ(client.request("POST", server.url("/small"), std::string(10, 'c'), {"Transfer-Encoding: chunked"}).body,
            "10");
  EXPECT_EQ(client.get(server.url("/small")).body, "0");

  holder->send_text(std::string(100, 'a'));
  const auto held = holder->read_all();
  EXPECT_NE(held.find("\r\n\r\n5000"), std::string::npos) << held;
  // Given back: the same body now passes.
  EXPECT_EQ(post(4000).body, "4000");

  // Two connections of this host open (curl's kept one and an idle one): a
  // third is answered at once and closed, while another host's is served.
  RawClient second(server.port());
  ASSERT_TRUE(second.connected);
  RawClient third(server.port());
  const auto full = third.read_all(5000);
  EXPECT_EQ(full.find("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\n"), 0u) << full;
  RawClient other(server.port(), "127.0.0.2");
  ASSERT_TRUE(other.connected);
  // With three open, this host, holding two more than a fourth host, gives
  // one of its waiting connections for the fourth's (the kept-alive one, or
  // `second` when the server has yet to see curl's go back to waiting after
  // its answer, as on a busy machine); then every host holds one, and a
  // fifth host's is refused.
  RawClient fourth(server.port(), "127.0.0.3");
  fourth.send_text("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto made_room = fourth.read_some(5000);
  EXPECT_EQ(made_room.find("HTTP/1.1 200 OK\r\n"), 0u) << made_room;
  RawClient fifth(server.port(), "127.0.0.4");
  const auto all_full = fifth.read_all(5000);
  EXPECT_EQ(all_full.find("HTTP/1.1 503 Service Unavailable\r\n"), 0u) << all_full;
  other.send_text("GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.read_all(5000).find("HTTP/1.1 200 OK"), 0u);
  // Once one closes, a new one of this host is served.
  ::shutdown(second.fd, SHUT_RDWR);
  ASSERT_TRUE(tavro_test::wait_until([&] {
    RawClient next(server.port());
    next.send_text("GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return next.read_all(5000).find("HTTP/1.1 200 OK") == 0;
  }));
}

// Raises this process's soft limit of open descriptors to `wanted` where
// it is lower; false when the hard limit does not allow it.
bool allow_descriptors(rlim_t wanted, std::string& why) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    why = "cannot read the descriptor limit";
    return false;
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted) return true;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) {
    why = fmt::format("needs {} open descriptors; the hard limit is {}", wanted, files.rlim_max);
    return false;
  }
  files.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    why = fmt::format("cannot raise the descriptor limit to {}", wanted);
    return false;
  }
  return true;
}

// Thousands of connections that never send a byte, all from one host, as
// the default limits meet them: another host is served at once.
TEST(HttpServer, IdleConnectionsOfOneHostLeaveRoomForOthers) {
  constexpr int kIdle = 4200;
  // Both ends of every connection are in this process, and the server
  // keeps its own spare descriptors besides.
  std::string why;
  if (!allow_descriptors(2 * kIdle + 512, why)) GTEST_SKIP() << why;
  Router router;
  router.add({.path = "/ping", .handler = [](const Request&) { return text("pong"); }});
  TestServer server(std::move(router));
  std::vector<std::unique_ptr<RawClient>> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->connected) << i;
  }
  // The accept loop takes them in order: once the last is turned away, the
  // server has seen every one.
  const auto last = idle.back()->read_all(20000);
  ASSERT_EQ(last.find("HTTP/1.1 503 Service Unavailable\r\n"), 0u) << last;

  HttpClient other;
  other.send_from("127.0.0.2");
  const auto began = std::chrono::steady_clock::now();
  const auto answer = other.get(server.url("/ping"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_EQ(answer.status, 200) << answer.curl_error;
  EXPECT_EQ(answer.body, "pong");
  RecordProperty("other_host_ping_ms", static_cast<int>(took.count()));
}

TEST(HttpServer, AConnectionThatSendsNothingIsClosedSoon) {
  Router router;
  router.add({.path = "/ping", .handler = [](const Request&) { return text("pong"); }});
  {
    // The default first-byte wait is seconds, far below the keep-alive time.
    TestServer server{Router(router)};
    RawClient silent(server.port());
    ASSERT_TRUE(silent.connected);
    EXPECT_TRUE(silent.closed_within(30000));
  }
  // Once a request came, the connection waits the keep-alive time for the next.
  ServeOptions options;
  options.limits.first_byte_timeout = std::chrono::milliseconds(200);
  TestServer server(std::move(router), std::move(options));
  RawClient kept(server.port());
  kept.send_text("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(kept.read_some(5000).find("HTTP/1.1 200 OK"), 0u);
  EXPECT_FALSE(kept.closed_within(1000));
  kept.send_text("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(kept.read_all().find("pong"), std::string::npos);
  // Closed well before the default wait would have closed it.
  RawClient silent(server.port());
  EXPECT_TRUE(silent.closed_within(4000));
}

TEST(HttpServer, KeptAliveConnectionsWaitLessWhileTheServerIsCrowded) {
  Router router;
  router.add({.path = "/ping", .handler = [](const Request&) { return text("pong"); }});
  ServeOptions options;
  options.limits.max_connections = 8;
  options.limits.max_connections_per_host = 8;
  options.limits.first_byte_timeout = std::chrono::seconds(60);
  options.limits.crowded_idle_timeout = std::chrono::milliseconds(200);
  TestServer server(std::move(router), std::move(options));
  // With room to spare, the keep-alive time holds.
  RawClient roomy(server.port());
  roomy.send_text("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(roomy.read_some(5000).find("HTTP/1.1 200 OK"), 0u);
  EXPECT_FALSE(roomy.closed_within(1000));
  // Three quarters of the room taken (accepted in order, so before the next).
  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < 5; ++i) others.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2"));
  RawClient kept(server.port());
  kept.send_text("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(kept.read_some(5000).find("HTTP/1.1 200 OK"), 0u);
  // Far sooner than the keep-alive time of 75 s.
  EXPECT_TRUE(kept.closed_within(10000));
}

// Connections of 17 hosts kept open as long as the server lets them, each
// reopened when the server closes or refuses it: more than the server has
// room for.
class Flood {
 public:
  enum class Kind {
    Idle,      // one request answered, then kept alive and silent
    Trickle,   // the start of a request head, then nothing more
    Silent,    // never a byte
  };
  Flood(std::uint16_t port, Kind kind, int per_host) : port_(port), kind_(kind) {
    for (int h = 0; h < 17; ++h) {
      for (int i = 0; i < per_host; ++i) held_.push_back({fmt::format("127.0.0.{}", h + 2), nullptr, false});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // Connections refused with 503 so far: the server was full.
  int refused() const { return refused_.load(); }

 private:
  struct Held {
    std::string from;
    std::unique_ptr<RawClient> raw;  // null while it waits to try again
    bool answered = false;           // Idle: its request was answered
    std::chrono::steady_clock::time_point again{};
  };
  void open(Held& h) {
    h.raw = std::make_unique<RawClient>(port_, h.from.c_str());
    h.answered = false;
    if (kind_ == Kind::Idle) h.raw->send_text("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    if (kind_ == Kind::Trickle) h.raw->send_text("GET /ping HTTP/1.1\r\nHo");
  }
  void run() {
    for (auto& h : held_) open(h);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      std::vector<pollfd> fds;
      for (auto& h : held_) {
        if (!h.raw && now >= h.again) open(h);
        fds.push_back({h.raw ? h.raw->fd : -1, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      for (std::size_t i = 0; i < held_.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        auto& h = held_[i];
        char buffer[4096];
        const ssize_t n = ::recv(h.raw->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        const std::string_view got(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0 && got.starts_with("HTTP/1.1 200") && !h.answered) {
          h.answered = true;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Closed: at once again; refused: again soon, so the refusals do
        // not take all of a processor.
        h.raw.reset();
        h.again = now;
        if (got.starts_with("HTTP/1.1 503")) {
          ++refused_;
          h.again = now + std::chrono::milliseconds(20);
        }
      }
    }
  }
  std::uint16_t port_;
  Kind kind_;
  std::vector<Held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

// A server full of connections that wait, trickle or send nothing, from
// many hosts, still takes a new host's request: one of a host holding the
// most makes room.
TEST(HttpServer, AFullServerMakesRoomForANewHost) {
  Router router;
  router.add({.path = "/ping", .handler = [](const Request&) { return text("pong"); }});
  struct Case {
    const char* name;
    Flood::Kind kind;
  };
  const std::vector<Case> cases = {
      {"idle kept-alive connections", Flood::Kind::Idle},
      {"trickled heads", Flood::Kind::Trickle},
      {"silent connections", Flood::Kind::Silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions options;
    options.limits.max_connections = 64;
    options.limits.max_connections_per_host = 4;
    TestServer server(Router(router), options);
    Flood flood(server.port(), c.kind, 4);
    ASSERT_TRUE(tavro_test::wait_until([&] { return flood.refused() > 0; }));
    for (int i = 0; i < 5; ++i) {
      HttpClient client;
      client.send_from("127.0.0.100");
      const auto answer = client.get(server.url("/ping"));
      EXPECT_EQ(answer.status, 200) << i << ": " << answer.curl_error;
      EXPECT_EQ(answer.body, "pong");
    }
  }
}

TEST(HttpServer, BlockedApiMethodsHoldUpNeitherIoNorFiles) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  Router router;
  router.add({.path = "/api", .runs = Runs::Api, .handler = [&](const Request&) {
                ++waiting;
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return release; });
                return text("api");
              }});
  router.add({.path = "/file", .runs = Runs::Files, .handler = [](const Request&) { return text("file"); }});
  router.add({.path = "/inline", .handler = [](const Request&) { return text("inline"); }});
  // One API thread, so a second API request queues behind the first.
  TestServer server(std::move(router), {}, {2, 1, 1});

  std::thread first([&] { HttpClient().get(server.url("/api")); });
  std::thread second([&] { HttpClient().get(server.url("/api")); });
  ASSERT_TRUE(tavro_test::wait_until([&] { return waiting.load() == 1; }));
  HttpClient client;
  EXPECT_EQ(client.get(server.url("/file")).body, "file");
  EXPECT_EQ(client.get(server.url("/inline")).body, "inline");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(waiting.load(), 2);
}

// A body of `size` bytes, `byte` repeated, read in pieces of at most 1000.
struct RepeatSource : BodySource {
  RepeatSource(std::uint64_t size, char byte, std::uint64_t fail_at = UINT64_MAX)
      : left(size), byte(byte), fail_at(fail_at) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    if (sent >= fail_at) return std::unexpected(std::string("disk gone"));
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left, buffer.size(), 1000}));
    std::fill_n(buffer.data(), n, byte);
    left -= n;
    sent += n;
    return n;
  }
  std::uint64_t left;
  char byte;
  std::uint64_t fail_at;
  std::uint64_t sent = 0;
};

TEST(HttpServer, StreamedAnswersAreSentWholeAndCutWhenTheSourceFails) {
  Router router;
  router.add({.path = "/song", .runs = Runs::Api, .handler = [](const Request&) {
                // Resolved on the API pool, opened on the file pool.
                Response pending;
                pending.then_on_files = [] {
                  Response r;
                  r.content_type = "audio/flac";
                  r.stream = std::make_shared<RepeatSource>(1'000'000, 'x');
                  r.stream_length = 1'000'000;
                  return r;
                };
                return pending;
              }});
  router.add({.path = "/broken", .handler = [](const Request&) {
                Response r;
                r.stream = std::make_shared<RepeatSource>(500'000, 'y', 200'000);
                r.stream_length = 500'000;
                return r;
              }});
  TestServer server(std::move(router));
  HttpClient client;
  auto song = client.get(server.url("/song"));
  EXPECT_EQ(song.status, 200);
  EXPECT_EQ(song.headers["content-type"], "audio/flac");
  EXPECT_EQ(song.body, std::string(1'000'000, 'x'));
  auto head = client.request("HEAD", server.url("/song"));
  EXPECT_EQ(head.headers["content-length"], "1000000");
  EXPECT_EQ(head.body, "");

  const auto broken = client.get(server.url("/broken"));
  EXPECT_FALSE(broken.curl_error.empty());  // the announced length was never met
  EXPECT_LT(broken.body.size(), 500'000u);
}

// Collects a streamed body and answers with what it got.
struct Collector : BodyReceiver {
  explicit Collector(std::shared_ptr<std::string> into, std::size_t refuse_after = SIZE_MAX)
      : into(std::move(into)), refuse_after(refuse_after) {}
  bool write(std::span<const char> piece) override {
    into->append(piece.data(), piece.size());
    return into->size() <= refuse_after;
  }
  Response finish(BodyEnd end) override {
    switch (end) {
      case BodyEnd::Complete: return text(std::to_string(into->size()));
      case BodyEnd::Stalled: return text("the upload stalled", 408);
      case BodyEnd::Interrupted: return text("the upload was interrupted", 400);
      case BodyEnd::Refused: return text("refused", 507);
    }
    return text("?", 500);
  }
  std::shared_ptr<std::string> into;
  std::size_t refuse_after;
};

TEST(HttpServer, StreamedBodiesArriveInOrderOrEndAsTheReceiverSays) {
  auto got = std::make_shared<std::string>();
  std::atomic<int> begun{0};
  Router router;
  router.add({.path = "/up",
              .methods = {"PUT", "POST"},
              .streamed = {.begin =
                               [&](const Request& r) -> std::expected<std::unique_ptr<BodyReceiver>, Response> {
                                 ++begun;
                                 got->clear();
                                 if (r.query == "deny") return std::unexpected(text("no library", 403));
                                 const std::size_t refuse = r.query == "small" ? 100'000 : SIZE_MAX;
                                 return std::make_unique<Collector>(got, refuse);
                               },
                           .stall_timeout = std::chrono::milliseconds(300)}});
  TestServer server(std::move(router));
  HttpClient client;

  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  auto answer = client.request("PUT", server.url("/up"), body);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, std::to_string(body.size()));
  EXPECT_TRUE(*got == body);

  answer = client.request("POST", server.url("/up?deny"), body);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, "no library");
  EXPECT_LT(got->size(), 1u);

  answer = client.request("PUT", server.url("/up?small"), body);
  EXPECT_EQ(answer.status, 507);
  EXPECT_LT(got->size(), body.size());

  EXPECT_EQ(client.get(server.url("/up")).status, 405);
  EXPECT_EQ(begun.load(), 3);

  // A client that goes quiet half-way.
  RawClient raw(server.port());
  raw.send_text("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  const auto stalled = raw.read_all();
  EXPECT_EQ(stalled.find("HTTP/1.1 408 "), 0u) << stalled;
  EXPECT_EQ(*got, "0123456789");
}

// Serves `path` as a file body; the query "START-LENGTH" picks the bytes
// (LENGTH may run past the file's end to announce more than it holds).
Router file_router(const std::filesystem::path& path) {
  Router router;
  router.add({.path = "/file", .runs = Runs::Files, .handler = [path](const Request& r) {
                Response response;
                const std::string query = r.query.value_or("0-0");
                const auto dash = query.find('-');
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) return text("cannot open", 500);
                response.content_type = "audio/flac";
                response.file = std::make_shared<FileBody>(
                    FileBody{tavro_core::library::OpenFile(fd), std::stoull(query.substr(0, dash))});
                response.stream_length = std::stoull(query.substr(dash + 1));
                return response;
              }});
  router.add({.path = "/inline", .handler = [](const Request&) { return text("inline"); }});
  return router;
}

// Bytes that differ from one offset to the next, so a piece sent from the
// wrong place shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

// How many descriptors of this process are open on `path`.
std::size_t open_descriptors(const std::filesystem::path& path) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == path) ++n;
  }
  return n;
}

TEST(HttpServer, FilesAreSentFromTheirDescriptorsByteForByte) {
  TempDir tmp;
  const auto path = tmp / "song.flac";
  const std::string bytes = pattern(24 * 1024 * 1024 + 123);
  tavro_test::write_file(path, bytes);
  const std::uint64_t size = bytes.size();
  // One I/O thread: the two streams at the end share it.
  TestServer server(file_router(path), {}, {1, 1, 1});
  HttpClient client;

  struct Case {
    const char* name;
    std::uint64_t start, length;
  };
  const std::vector<Case> cases = {
      {"whole file", 0, size},
      {"large range in the middle", 1'234'567, 20 * 1024 * 1024},
      {"last byte", size - 1, 1},
      {"nothing", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = client.get(server.url(fmt::format("/file?{}-{}", c.start, c.length)));
    ASSERT_EQ(answer.status, 200) << answer.curl_error;
    EXPECT_EQ(answer.headers["content-length"], std::to_string(c.length));
    EXPECT_EQ(answer.headers["content-type"], "audio/flac");
    EXPECT_TRUE(answer.body == bytes.substr(c.start, c.length)) << answer.body.size() << " bytes";
  }
  auto head = client.request("HEAD", server.url(fmt::format("/file?0-{}", size)));
  EXPECT_EQ(head.headers["content-length"], std::to_string(size));
  EXPECT_EQ(head.body, "");
  // Kept alive after every one of them.
  const auto again = client.get(server.url("/file?100-1000"));
  EXPECT_EQ(again.connects, 0);
  EXPECT_EQ(again.body, bytes.substr(100, 1000));

  std::string first, second;
  std::thread a([&] { first = HttpClient().get(server.url(fmt::format("/file?0-{}", size))).body; });
  std::thread b([&] { second = HttpClient().get(server.url(fmt::format("/file?7-{}", size - 7))).body; });
  a.join();
  b.join();
  EXPECT_TRUE(first == bytes) << first.size() << " bytes";
  EXPECT_TRUE(second == bytes.substr(7)) << second.size() << " bytes";

  // A file shorter than announced: what it holds, then the connection is closed.
  const auto cut = client.get(server.url(fmt::format("/file?{}-1000", size - 100)));
  EXPECT_FALSE(cut.curl_error.empty());
  EXPECT_EQ(cut.body, bytes.substr(size - 100));
  EXPECT_EQ(client.get(server.url("/inline")).body, "inline");
}

TEST(HttpServer, AFileThatCannotBeSentFromItsDescriptorIsReadAndWritten) {
  // The kernel cannot sendfile from this one, but reads it.
  const std::filesystem::path path = "/proc/self/environ";
  const std::string bytes = tavro_test::read_file(path);
  ASSERT_GT(bytes.size(), 10u);
  TestServer server(file_router(path));
  HttpClient client;
  const auto answer = client.get(server.url(fmt::format("/file?5-{}", bytes.size() - 5)));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, bytes.substr(5));
  EXPECT_EQ(client.get(server.url("/inline")).connects, 0);
}

TEST(HttpServer, AFileClientThatStopsReadingHoldsNeitherTheThreadNorTheFile) {
  TempDir tmp;
  const auto path = tmp / "song.flac";
  // Far more than the socket buffers of both ends hold.
  const std::uint64_t size = 64 * 1024 * 1024;
  tavro_test::write_file(path, std::string(size, 'a'));

  struct Case {
    const char* name;
    std::chrono::milliseconds write_timeout;
    bool disconnect;  // else the client stays connected without reading
  };
  const std::vector<Case> cases = {
      {"gone away", std::chrono::milliseconds(60000), true},
      {"stalled past the write timeout", std::chrono::milliseconds(300), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions options;
    options.limits.write_timeout = c.write_timeout;
    TestServer server(file_router(path), options, {1, 1, 1});
    auto reader = std::make_unique<RawClient>(server.port());
    reader->send_text(fmt::format("GET /file?0-{} HTTP/1.1\r\nHost: x\r\n\r\n", size));
    ASSERT_TRUE(tavro_test::wait_until([&] { return open_descriptors(path) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the socket buffers fill up
    // The one I/O thread still answers others.
    EXPECT_EQ(HttpClient().get(server.url("/inline")).body, "inline");
    if (c.disconnect) reader.reset();
    // The server lets go of the answer and its file.
    EXPECT_TRUE(tavro_test::wait_until([&] { return open_descriptors(path) == 0; }, std::chrono::seconds(10)));
    if (reader) {
      EXPECT_LT(reader->read_all(2000).size(), size);
    }
    EXPECT_TRUE(server.stop(std::chrono::seconds(5)));
  }
}

TEST(HttpServer, PeersAreSeenAsIpv4EvenOnADualStackListener) {
  Router router;
  router.set_fallback([](const Request& r) { return text(tavro_core::config::host_text(r.peer)); });
  TestServer server(std::move(router), {}, {2, 1, 1}, {true, {}, 0});
  HttpClient client;
  const auto answer = client.get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(answer.body, "127.0.0.1");
}

TEST(HttpServer, AnIpv4MappedListenAddressIsShownAsIpv6) {
  LogCapture log;
  tavro_core::config::SocketAddress mapped{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 0};
  Router router;
  router.set_fallback([](const Request& r) { return text(tavro_core::config::host_text(r.peer)); });
  TestServer server(std::move(router), {}, {2, 1, 1}, mapped);
  const std::string line = fmt::format("listening on http://[::ffff:127.0.0.1]:{} (config test.toml)", server.port());
  EXPECT_EQ(log.count(line), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  // Judged as IPv6, not as loopback.
  EXPECT_EQ(log.count("listening on ::ffff:127.0.0.1 without HTTPS"), 1u);
  HttpClient client;
  EXPECT_EQ(client.get(server.url("/")).body, "127.0.0.1");
}

TEST(HttpServer, ABoundPortIsRefusedWithTheSystemsError) {
  TestServer first(Router{});
  auto runtime = HttpRuntime::start({1, 1, 1});
  ASSERT_TRUE(runtime);
  const auto served = serve_http(*runtime, "test.toml", first.bound(), Router{}, ServeOptions{.watch_signals = false, .stop = nullptr, .on_listening = nullptr, .limits = {}});
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), std::errc::address_in_use);
}

TEST(HttpServer, ShutdownLetsAnswersInFlightFinishAndClosesIdleConnections) {
  std::latch entered(1);
  Router router;
  router.add({.path = "/slow", .runs = Runs::Api, .handler = [&](const Request&) {
                entered.count_down();
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                return text("finished");
              }});
  router.set_fallback([](const Request&) { return text("idle"); });
  LogCapture logs;
  TestServer server(std::move(router));

  RawClient idle(server.port());
  idle.send_text("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string slow_body;
  std::thread slow([&] { slow_body = HttpClient().get(server.url("/slow")).body; });
  entered.wait();
  EXPECT_TRUE(server.stop());
  slow.join();
  EXPECT_EQ(slow_body, "finished");
  // The kept-alive connection got its answer, then was closed by the shutdown.
  const auto idle_answer = idle.read_all();
  EXPECT_NE(idle_answer.find("idle"), std::string::npos);
  EXPECT_EQ(logs.count("INFO tavro::server: shutting down"), 1u);
}

TEST(HttpServer, AClientThatStopsReadingCannotHoldTheShutdown) {
  Router router;
  router.set_fallback([](const Request&) {
    Response r;
    r.stream = std::make_shared<RepeatSource>(1'000'000'000, 'z');
    r.stream_length = 1'000'000'000;
    return r;
  });
  ServeOptions options;
  options.limits.drain_timeout = std::chrono::milliseconds(300);
  TestServer server(std::move(router), options);
  RawClient reader(server.port());
  reader.send_text("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the socket buffers fill up
  EXPECT_TRUE(server.stop(std::chrono::seconds(10)));
}

// Beast stores a field's offsets in 16 bits: a longer field name or value,
// in the head or in a chunked body's trailer, is refused before it is
// stored, and the connection's place is given back, so one host sending
// more of them than it may hold open at once is still served afterwards.
TEST(HttpServer, FieldsTooLongToStoreAreRefusedAndGiveBackTheirPlace) {
  auto got = std::make_shared<std::string>();
  Router router;
  router.add({.path = "/small", .handler = [](const Request& r) { return text("got " + r.body); }});
  router.add({.path = "/up",
              .methods = {"PUT"},
              .streamed = {.begin = [&](const Request&) -> std::expected<std::unique_ptr<BodyReceiver>, Response> {
                return std::make_unique<Collector>(got);
              }}});
  TestServer server(std::move(router));
  const std::string value(65534, 'v');
  const std::string chunked = " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"header value", "GET /small HTTP/1.1\r\nHost: x\r\nX-Long: " + value + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"header name", "GET /small HTTP/1.1\r\nHost: x\r\n" + value + ": 1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"trailer value", "POST /small" + chunked + "X-Long: " + value + "\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"trailer of a streamed body", "PUT /up" + chunked + "X-Long: " + value + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  // More than the 256 one host may hold open at once.
  for (int round = 0; round < 75; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RawClient raw(server.port());
      ASSERT_TRUE(raw.connected);
      raw.send_text(c.request);
      const auto answer = raw.read_all();
      ASSERT_EQ(answer.find(c.answer), 0u) << round << ": " << answer.substr(0, 200);
    }
  }
  // One byte shorter is stored.
  {
    HttpClient client;
    const auto stored = client.request("GET", server.url("/small"), {}, {"X-Long: " + value.substr(1)});
    EXPECT_EQ(stored.status, 200) << stored.curl_error;
  }
  // Every place was given back: as many connections as one host may hold
  // are all served at once. The last of them close after their answers, so
  // a place may come back a moment late.
  EXPECT_TRUE(tavro_test::wait_until([&] {
    std::vector<std::unique_ptr<RawClient>> all;
    for (int i = 0; i < 256; ++i) {
      all.push_back(std::make_unique<RawClient>(server.port()));
      all.back()->send_text("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    return std::all_of(all.begin(), all.end(),
                       [](const auto& raw) { return raw->read_some(5000).find("HTTP/1.1 200 OK") == 0; });
  }));
}

}  // namespace
}  // namespace tavro::server
