/*
 * Checks the health command from its parts up to the whole program. Two tables cover
 * judge_health_answer, which turns a raw HTTP answer into success or an error text, and
 * health_target, which picks the address to ask. The command tests then write a config naming a
 * port, run the program against it and compare exit status and output. The peer there is either a
 * real TestServer or a OneShotServer, which sends back fixed bytes no matter what was asked.
 */
#include "server/health_check.h"

#include "config/socket_address.h"
#include "server/serve/router.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tavro::server {
namespace {

using tavro_test::TempDir;

TEST(HealthCheck, JudgesTheAnswer) {
  struct Row {
    const char* name;
    std::string answer;
    std::string failure;  // empty: healthy
  };
  // The match is on exact text: the status line must be HTTP/1.1 200 and the member must be
  // written without a space, so the spaced row fails although its JSON means the same. A failure
  // quotes only the first line, which ends at CR or at a bare LF.
  const Row rows[] = {
      {"healthy", "HTTP/1.1 200 OK\r\ncontent-length: 15\r\n\r\n{\"status\":\"ok\"}", ""},
      {"the member anywhere", "HTTP/1.1 200 OK\r\n\r\n{\"app\":\"tavro\",\"status\":\"ok\",\"x\":1}", ""},
      {"spaced member", "HTTP/1.1 200 OK\r\n\r\n{\"status\": \"ok\"}", "unexpected answer: HTTP/1.1 200 OK"},
      {"another status", "HTTP/1.1 503 Service Unavailable\r\n\r\n{\"status\":\"ok\"}",
       "unexpected answer: HTTP/1.1 503 Service Unavailable"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n{\"status\":\"ok\"}", "unexpected answer: HTTP/1.0 200 OK"},
      {"line without CR", "HTTP/1.1 404 Not Found\nx", "unexpected answer: HTTP/1.1 404 Not Found"},
      {"one line only", "garbage", "unexpected answer: garbage"},
      {"nothing", "", "unexpected answer: (nothing)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto judged = judge_health_answer(row.answer);
    // Success is mapped to an empty string so that one comparison covers both outcomes.
    EXPECT_EQ(judged ? std::string() : judged.error(), row.failure);
  }
}

TEST(HealthCheck, AsksLoopbackForAnUnspecifiedAddress) {
  struct Row {
    const char* listen;
    const char* target;
  };
  const Row rows[] = {
      {"0.0.0.0:4747", "127.0.0.1:4747"},
      {"[::]:4747", "[::1]:4747"},
      {"192.168.1.5:80", "192.168.1.5:80"},
      {"[::1]:4747", "[::1]:4747"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.listen);
    const auto listen = tavro_core::config::parse_socket_address(row.listen);
    ASSERT_TRUE(listen);
    EXPECT_EQ(tavro_core::config::to_string(health_target(*listen)), row.target);
  }
}

// Answers one connection with `reply` (after reading the request), then closes.
struct OneShotServer {
  explicit OneShotServer(std::string reply) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and the kernel picks a free port, which getsockname reads back
    // below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    // Started after listen(), so a client can connect as soon as the constructor returns, even
    // before accept() runs. The thread captures this, so the object must stay where it was built.
    thread = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept(fd, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before any client came.
      if (c < 0) return;
      char buffer[4096];
      // TCP may deliver the request in pieces, so it reads until the empty line that ends the
      // head.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept(), which lets join() return. The
  // descriptor is closed only after that, so the thread cannot use a number that has been given to
  // something else.
  ~OneShotServer() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
  // Filled by the thread before it replies, so a test reads it only once the client has finished.
  std::string request;
  std::thread thread;
};

// Each call overwrites the same server.toml, so a returned path is good only until the next call
// with that directory.
std::string config_for(const TempDir& tmp, const std::string& listen) {
  const auto path = tmp / "server.toml";
  tavro_test::write_file(path, "[server]\nlisten = \"" + listen + "\"\n");
  return path.string();
}

TEST(HealthCommand, OkFromARunningServer) {
  TempDir tmp;
  for (const auto* host : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    tavro_test::write_file(tmp / "state.toml", "");
    auto live = tavro_core::config::LiveConfig::load(tmp / "state.toml");
    ASSERT_TRUE(live);
    ServerState state;
    state.config = *live;
    state.started = std::chrono::steady_clock::now();
    // Port 0 lets the system choose; the config for the program is written afterwards with the
    // port actually bound.
    const auto listen = tavro_core::config::parse_socket_address(std::string(host) + ":0");
    tavro_test::TestServer server(build_router(state), {}, {1, 1, 1}, *listen);
    const std::string port = std::to_string(server.port());
    const auto run = tavro_test::run_program({"health", "--config", config_for(tmp, std::string(host) + ":" + port)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ok: http://127.0.0.1:" + port + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(HealthCommand, SaysWhatWentWrong) {
  TempDir tmp;
  {
    OneShotServer busy("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\"}");
    const std::string address = "127.0.0.1:" + std::to_string(busy.port);
    const auto run = tavro_test::run_program({"health", "--config", config_for(tmp, address)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tavro health: http://" + address + ": unexpected answer: HTTP/1.1 503 Service Unavailable\n");
    EXPECT_EQ(busy.request,
              "GET /health HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n");
  }
  {
    // What the peer sends is shown escaped: it cannot drive the terminal.
    OneShotServer odd("HTTP/1.1 502 \x1b]0;owned\x07" "Bad\x1b[2J\r\n\r\n");
    // The reply's literal is split after \x07 because a hex escape takes in every hex digit that
    // follows, and the B and a of Bad are hex digits.
    const std::string address = "127.0.0.1:" + std::to_string(odd.port);
    const auto run = tavro_test::run_program({"health", "--config", config_for(tmp, address)});
    EXPECT_EQ(run.err, "tavro health: http://" + address +
                           ": unexpected answer: HTTP/1.1 502 \\u{1b}]0;owned\\u{07}Bad\\u{1b}[2J\n");
  }
  {
    // Accepts and reads the request, then closes without sending a byte.
    OneShotServer mute("");
    const std::string address = "127.0.0.1:" + std::to_string(mute.port);
    const auto run = tavro_test::run_program({"health", "--config", config_for(tmp, address)});
    EXPECT_EQ(run.err, "tavro health: http://" + address + ": unexpected answer: (nothing)\n");
  }
  {
    std::uint16_t free_port = 0;
    {
      // Lives just long enough to learn a port number; once its destructor has closed the
      // listener, connecting there is refused.
      OneShotServer gone("");
      free_port = gone.port;
    }
    const std::string address = "127.0.0.1:" + std::to_string(free_port);
    const auto run = tavro_test::run_program({"health", "--config", config_for(tmp, address)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tavro health: http://" + address + ": Connection refused\n");
  }
  const auto run = tavro_test::run_program({"health", "--config", (tmp / "none.toml").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "tavro health: cannot read config " + (tmp / "none.toml").string() + ": No such file or directory\n");
}

}  // namespace
}  // namespace tavro::server
