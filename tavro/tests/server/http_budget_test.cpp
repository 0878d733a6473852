#include "server/host_budget.h"

#include "config/live.h"
#include "library/db/backup.h"
#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/db/users.h"
#include "server/http_server.h"
#include "server/serve/router.h"
#include "server/state.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro::server {
namespace {

using tavro_test::HttpClient;
using tavro_test::RawClient;
using tavro_test::TempDir;
using tavro_test::TestServer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// The most `host` can add as one large holding: what a client that probes
// the server's refusals ends up holding.
std::size_t take_all(HostBudget& budget, const std::string& host) {
  std::size_t got = 0;
  for (std::size_t step = std::size_t{1} << 40; step > 0; step /= 2) {
    HostBudget::Hold hold;
    if (budget.grow(host, hold, step, false)) {
      got += step;  // kept: a holding that stalls
    }
  }
  return got;
}

TEST(HostBudget, LargeHoldingsShareWhatOthersLeaveAndSmallOnesHaveAPartOfTheirOwn) {
  HostBudget budget({.total = 1000, .reserve = 200, .small = 50});
  HostBudget::Hold a;
  // Alone, a host takes half of the shared 800, and no more.
  EXPECT_TRUE(budget.grow("a", a, 400, false));
  EXPECT_FALSE(budget.grow("a", a, 401, false));
  EXPECT_EQ(a.bytes, 400u);
  // Another takes half of what is left.
  HostBudget::Hold b;
  EXPECT_FALSE(budget.grow("b", b, 201, false));
  EXPECT_TRUE(budget.grow("b", b, 200, false));

  struct Case {
    const char* name;
    std::string host;
    std::size_t bytes;
    bool small;
    bool fits;
  };
  // The shared part leaves host c 100: beyond that only small holdings fit,
  // each host at most two small sizes of the reserve.
  const std::vector<Case> cases = {
      {"within the share", "c", 100, false, true},
      {"large beyond the share", "c", 101, false, false},
      {"small beyond the share", "a", 50, true, true},
      {"small, larger than the small size", "a", 51, true, false},
      {"a second small one", "a", 50, true, true},
      {"a third small one of the same host", "a", 1, true, false},
      {"small of another host", "b", 50, true, true},
  };
  std::vector<HostBudget::Hold> kept;
  kept.reserve(cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kept.emplace_back();
    EXPECT_EQ(budget.grow(c.host, kept.back(), c.bytes, c.small), c.fits);
  }
  EXPECT_EQ(budget.in_use(), 400u + 200 + 100 + 150);
  // Host d's share of the shared part is 50: a small holding that grows
  // past what is left of it moves over whole.
  HostBudget::Hold d_large;
  HostBudget::Hold d_small;
  ASSERT_TRUE(budget.grow("d", d_large, 30, false));
  ASSERT_TRUE(budget.grow("d", d_small, 20, true));
  EXPECT_FALSE(d_small.reserved);
  ASSERT_TRUE(budget.grow("d", d_small, 40, true));
  EXPECT_TRUE(d_small.reserved);
  EXPECT_EQ(budget.in_use(), 400u + 200 + 100 + 150 + 30 + 40);
  // What it left of the shared part is there again.
  HostBudget::Hold d_more;
  EXPECT_TRUE(budget.grow("d", d_more, 20, false));

  // Everything given back is room again.
  for (auto* hold : {&d_large, &d_small, &d_more}) budget.release("d", *hold);
  budget.release("a", a);
  budget.release("b", b);
  for (std::size_t i = 0; i < cases.size(); ++i) budget.release(cases[i].host, kept[i]);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_TRUE(budget.grow("a", a, 400, false));
}

TEST(HostBudget, WhereAllowedAHostHoldingNothingMayTakeAllThatIsFree) {
  HostBudget budget({.total = 1000, .reserve = 200, .small = 50, .alone_takes_all = true});
  HostBudget::Hold a;
  HostBudget::Hold b;
  HostBudget::Hold c;
  // While nothing is held, one holding of any size.
  ASSERT_TRUE(budget.grow("a", a, 5000, false));
  EXPECT_FALSE(budget.grow("b", b, 1, false));
  EXPECT_TRUE(budget.grow("b", b, 50, true));
  budget.release("a", a);
  // Past a host's half of the shared 800, but no more than is free there.
  ASSERT_TRUE(budget.grow("a", a, 600, false));
  HostBudget::Hold a_more;
  EXPECT_FALSE(budget.grow("a", a_more, 1, false));
  EXPECT_FALSE(budget.grow("c", c, 201, false));
  EXPECT_TRUE(budget.grow("c", c, 200, false));
}

TEST(HostBudget, HoweverManyHostsHoldLargeBodiesANewHostHasRoomForForms) {
  HostBudget budget({.total = 64 * kMiB, .reserve = 8 * kMiB, .small = 64 * kKiB});
  for (int host = 0; host < 1000; ++host) take_all(budget, fmt::format("10.0.{}.{}", host / 256, host % 256));
  EXPECT_EQ(take_all(budget, "newcomer"), 0u);
  std::vector<HostBudget::Hold> forms(4);
  for (auto& form : forms) EXPECT_TRUE(budget.grow("newcomer", form, 20000, true));
}

// A server of one account, anna, signed in with a device key.
struct SignedInServer {
  explicit SignedInServer(ServeOptions options) {
    const auto config = tmp / "server.toml";
    tavro_test::write_file(config, "[server]\nlisten = \"127.0.0.1:4747\"\ndata_dir = \"data\"\n\n"
                                   "[[users]]\nname = \"anna\"\nadmin = true\n");
    auto live = tavro_core::config::LiveConfig::load(config);
    if (!live) throw std::runtime_error(live.error().message());
    const auto db_path = tavro_core::backup::server_db_path(*(*live)->current(), config);
    if (!db_path) throw std::runtime_error(db_path.error());
    auto opened = tavro_core::library::open_db(*db_path);
    if (!opened) throw std::runtime_error("open_db");
    if (!tavro_core::library::sync_server_accounts(opened->db, *(*live)->current())) {
      throw std::runtime_error("sync_server_accounts");
    }
    auto made = tavro_core::library::users::create_key(opened->db, "anna", "Test phone");
    if (!made) throw std::runtime_error("create_key");
    key = made->key;
    auto pool = DbPool::open(std::move(opened->db), *db_path, 1);
    if (!pool) throw std::runtime_error("DbPool::open");
    state.config = *live;
    state.db = std::move(*pool);
    state.logins = std::make_shared<tavro_core::library::users::LoginCache>(std::chrono::seconds(300));
    state.scanning = std::make_shared<std::atomic<bool>>(false);
    state.started = steady_clock::now();
    // One I/O thread: an answer on a new connection shows that the bytes
    // read before it have been handled.
    server.emplace(build_router(state), std::move(options), RuntimeOptions{1, 2, 2});
  }

  // A signed-in ping as a form body of `size` bytes.
  std::string form(std::size_t size) const {
    std::string body = "apiKey=" + key + "&f=json&pad=";
    body.resize(std::max(size, body.size()), 'p');
    return body;
  }

  // Waits until the server has read every byte clients sent so far.
  void read_all_sent() const {
    ASSERT_TRUE(tavro_test::wait_until([&] { return tavro_test::server_read_everything(server->port()); }));
  }
  // And handled them: the one I/O thread answers a new connection after
  // what it read before.
  void settle() const {
    read_all_sent();
    RawClient probe(server->port());
    probe.send_text("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(probe.read_all().find("HTTP/1.1 200 OK"), 0u);
  }

  TempDir tmp;
  ServerState state;
  std::string key;
  std::optional<TestServer> server;
};

// Anonymous form bodies that announce a byte more than they send: each holds
// what arrived until it is cut.
std::unique_ptr<RawClient> stall_body(std::uint16_t port, const std::string& from, std::size_t bytes) {
  auto client = std::make_unique<RawClient>(port, from.c_str());
  client->send_text(fmt::format("POST /rest/ping HTTP/1.1\r\nHost: x\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n",
                                bytes + 1) +
                    "a=" + std::string(bytes - 2, 'x'));
  return client;
}

TEST(HttpBudget, StalledBodiesOfManyHostsLeaveRoomForSignedInForms) {
  ServeOptions options;
  options.limits.body_budget = 8 * kMiB;
  options.limits.body_reserve = 4 * kMiB;
  // Nothing is cut while the test runs.
  options.limits.body_timeout = milliseconds(600000);
  SignedInServer s(options);
  const auto port = s.server->port();

  // Each host in turn holds as much as it is let: bodies halving in size
  // from the largest a form may be, then four of 20 kB, all stalled, each
  // read before the next is sent.
  std::vector<std::unique_ptr<RawClient>> stalled;
  const auto stall = [&](const std::string& from, std::size_t bytes) {
    stalled.push_back(stall_body(port, from, bytes));
    s.read_all_sent();
  };
  for (int host = 0; host < 24; ++host) {
    const std::string from = fmt::format("127.0.0.{}", 10 + host);
    for (std::size_t bytes = 2 * kMiB - 1; bytes >= 256; bytes = bytes == 2 * kMiB - 1 ? kMiB : bytes / 2) {
      stall(from, bytes);
    }
    for (int i = 0; i < 4; ++i) stall(from, 20000);
  }
  s.settle();
  // The large bodies hold all they may: a new host's large one is refused.
  HttpClient other;
  other.send_from("127.0.0.201");
  const std::vector<std::string> form_type = {"Content-Type: application/x-www-form-urlencoded"};
  EXPECT_EQ(other.request("POST", s.server->url("/rest/ping"), "a=" + std::string(100000, 'x'), form_type).status,
            503);

  // Four signed-in forms at once from another host all pass.
  std::vector<tavro_test::HttpAnswer> answers(4);
  {
    std::vector<std::jthread> posts;
    for (auto& answer : answers) {
      posts.emplace_back([&] {
        HttpClient client;
        client.send_from("127.0.0.200");
        answer = client.request("POST", s.server->url("/rest/ping"), s.form(20000), form_type);
      });
    }
  }
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.curl_error;
    EXPECT_NE(answer.body.find(R"("status":"ok")"), std::string::npos) << answer.body;
  }
  // The first host's first body is still held, unanswered.
  EXPECT_EQ(stalled.front()->peek(1, 0), "");
  EXPECT_FALSE(stalled.front()->closed_within(0));
}

Response text_answer(std::string body) {
  Response r;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

TEST(HttpBudget, ABodyThatStopsArrivingIsAnswered408InTimeForItsSizeAndGivesItsShareBack) {
  Router router;
  router.add({.path = "/echo", .handler = [](const Request& r) { return text_answer(std::to_string(r.body.size())); },
              .body_limit = 200000});
  ServeOptions options;
  options.limits.body_budget = 100000;
  options.limits.body_reserve = 0;
  options.limits.body_timeout = milliseconds(300);
  options.limits.body_min_rate = 100000;
  // One I/O thread: what it read before a request is handled before it.
  TestServer server(std::move(router), options, {1, 1, 1});
  HttpClient client;
  client.send_from("127.0.0.2");
  const auto post = [&](std::size_t size) {
    return client.request("POST", server.url("/echo"), std::string(size, 'b'));
  };

  struct Case {
    const char* name;
    std::string head;  // after the request line
    std::string sent;  // of the body, then nothing more
    milliseconds due;  // the base, and the announced bytes (a chunked body's limit) at the rate
  };
  const std::string body(40000, 'a');
  const std::vector<Case> cases = {
      {"announced a little more than sent", "Content-Length: 40001\r\n", body, milliseconds(300 + 400)},
      {"announced far more", "Content-Length: 150000\r\n", body, milliseconds(300 + 1500)},
      {"chunked", "Transfer-Encoding: chunked\r\n", fmt::format("{:x}\r\n", body.size()) + body + "\r\n",
       milliseconds(300 + 2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient holder(server.port(), "127.0.0.2");
    const auto began = steady_clock::now();
    holder.send_text("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.sent);
    // Held: the host's half of the budget has no room for another such body.
    ASSERT_TRUE(tavro_test::wait_until([&] { return tavro_test::server_read_everything(server.port()); }));
    ASSERT_EQ(post(40000).status, 503);
    const auto answer = holder.read_all(20000);
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began);
    EXPECT_EQ(answer.find("HTTP/1.1 408 Request Timeout\r\n"), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_GE(took, c.due);
    // Given back before the answer left.
    EXPECT_EQ(post(40000).body, "40000");
  }
}

// Asks for `path` and never reads: the answer stays with the server, but
// for what a window of a few KiB takes.
std::unique_ptr<RawClient> never_read(std::uint16_t port, const std::string& from, const std::string& path) {
  auto client = std::make_unique<RawClient>(port, from.c_str(), 4096);
  client->send_text("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return client;
}

TEST(HttpBudget, AnswersNobodyReadsStayWithinTheAnswerBudget) {
  // Larger than the socket buffers take on this side: loopback lets the
  // kernel take megabytes of a client that does not read.
  constexpr std::size_t kAnswer = 6 * kMiB;
  Router router;
  router.add({.path = "/big", .runs = Runs::Api, .handler = [](const Request&) { return text_answer(std::string(kAnswer, 'z')); }});
  router.add({.path = "/ping", .runs = Runs::Api, .handler = [](const Request&) { return text_answer("pong"); }});
  ServeOptions options;
  options.limits.answer_budget = 8 * kAnswer;
  options.limits.answer_reserve = kMiB;
  TestServer server(std::move(router), options);

  std::vector<std::unique_ptr<RawClient>> readers;
  for (int host = 0; host < 8; ++host) {
    for (int i = 0; i < 8; ++i) readers.push_back(never_read(server.port(), fmt::format("127.0.0.{}", 10 + host), "/big"));
  }
  // Each has the start of its answer.
  ASSERT_TRUE(tavro_test::wait_until([&] {
    for (auto& r : readers) {
      if (r->peek(12, 0).size() < 12) return false;
    }
    return true;
  }));
  std::size_t answered = 0;
  for (auto& r : readers) {
    const auto start = r->peek(12, 0);
    EXPECT_TRUE(start == "HTTP/1.1 200" || start == "HTTP/1.1 503") << start;
    if (start == "HTTP/1.1 200") ++answered;
  }
  // Only what the budget holds was answered; the rest were told to come back.
  EXPECT_GE(answered, 1u);
  EXPECT_LE(answered, 8u);

  // Another host is answered meanwhile.
  HttpClient other;
  other.send_from("127.0.0.50");
  const auto ping = other.get(server.url("/ping"));
  EXPECT_EQ(ping.status, 200) << ping.curl_error;
  EXPECT_EQ(ping.body, "pong");

  // Once they are gone, the room comes back.
  readers.clear();
  HttpClient reader;
  reader.send_from("127.0.0.10");
  ASSERT_TRUE(tavro_test::wait_until([&] {
    const auto big = reader.get(server.url("/big"));
    return big.status == 200 && big.body.size() == kAnswer;
  }));
}

}  // namespace
}  // namespace tavro::server
