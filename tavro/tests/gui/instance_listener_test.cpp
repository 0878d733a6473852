// "tavro-instance" on a real loopback socket, with a small client of the
// test's own: what is answered, what reaches the window, and how the limits
// keep hostile or idle clients from blocking a real hand-over.

#include "gui/workers/instance.h"

#include "gui/app/app.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

namespace tavro::gui::workers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Paths = std::vector<std::filesystem::path>;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

std::string header() { return "TAVRO1 " + std::string(kToken) + "\n"; }

// A client connection; closed with the object.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // False once the listener has closed its end.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  void end_writing() { ::shutdown(fd_, SHUT_WR); }

  // What the listener sent until it closed (or `limit` passed: then `closed`
  // stays false).
  std::string answer(std::chrono::milliseconds limit = 3000ms) {
    std::string out;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max(left.count(), 1L))) <= 0) continue;
      char buffer[256];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

class InstanceListener : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 64), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    auto [tx, rx] = tavro_core::base::channel<Message>();
    rx_.emplace(std::move(rx));
    auto thread = spawn_instance_thread(HandOver(fd, std::string(kToken)), GuiSender(tx, nullptr), stop_);
    ASSERT_TRUE(thread) << thread.error();
    thread_.emplace(std::move(*thread));
  }

  void TearDown() override {
    stop_->store(true);
    if (thread_) {
      EXPECT_TRUE(thread_->join_for(2s));
    }
  }

  // The window's part: takes the next hand-over it gets within `limit`, if
  // one comes, as a window that is open takes it.
  void take_next(std::chrono::milliseconds limit = 1000ms) {
    if (!rx_) return;
    auto m = rx_->recv_for(limit);
    if (!m) return;
    const auto* files = message_as<msg::FilesFromInstance>(*m);
    EXPECT_NE(files, nullptr) << "message " << message_number(*m);
    if (!files) return;
    files->receipt.take();
    taken_.push_back(files->paths);
  }

  // The next hand-over the window took, if one comes within `limit`.
  std::optional<std::optional<Paths>> handed(std::chrono::milliseconds limit = 1000ms) {
    if (taken_.empty()) take_next(limit);
    if (taken_.empty()) return std::nullopt;
    auto paths = std::move(taken_.front());
    taken_.erase(taken_.begin());
    return paths;
  }

  // One whole request, taken by the window; gives the answer.
  std::string request(std::string_view bytes, bool end = false) {
    Client c(port_);
    EXPECT_TRUE(c.connected());
    c.send(bytes);
    if (end) c.end_writing();
    take_next();
    return c.answer();
  }

  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<tavro_core::base::Receiver<Message>> rx_;
  std::optional<tavro_core::persist::WorkerThread> thread_;
  std::vector<std::optional<Paths>> taken_;  // by take_next, in order
};

TEST_F(InstanceListener, ValidRequestsAreAnsweredAndHandedToTheWindow) {
  struct Case {
    std::string name;
    std::string bytes;
    bool end_writing;
    std::optional<Paths> paths;
  };
  const std::string crlf_header = "TAVRO1 " + std::string(kToken) + "\r\n";
  const std::vector<Case> cases = {
      {"open two paths", header() + "open\n/music/a.flac\n/music/b c.flac\n\n", false,
       Paths{"/music/a.flac", "/music/b c.flac"}},
      {"show", header() + "show\n\n", false, std::nullopt},
      {"show without the empty line", header() + "show\n", false, std::nullopt},
      {"CRLF lines", crlf_header + "open\r\n/music/a.flac\r\n\r\n", false, Paths{"/music/a.flac"}},
      {"CRLF show", crlf_header + "show\r\n", false, std::nullopt},
      {"open then end of stream", header() + "open\n", true, Paths{}},
      {"a last path without a line feed", header() + "open\n/music/a.flac", true, Paths{"/music/a.flac"}},
      {"blanks in a path are kept", header() + "open\n /x \n\n", false, Paths{" /x "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(c.bytes, c.end_writing), "ok\n");
    const auto got = handed();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.paths);
  }
}

TEST_F(InstanceListener, AnythingElseIsClosedWithoutAnswerOrMessage) {
  std::string wrong_token = header();
  wrong_token[7] = wrong_token[7] == '0' ? '1' : '0';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wrong token", wrong_token + "show\n\n"},
      {"trailing space", "TAVRO1 " + std::string(kToken) + " \nshow\n\n"},
      {"lower-case magic", "tavro1 " + std::string(kToken) + "\nshow\n\n"},
      {"short token", "TAVRO1 " + std::string(kToken.substr(1)) + "\nshow\n\n"},
      {"no blank", "TAVRO1\nshow\n\n"},
      {"another command", header() + "play\n/music/a.flac\n\n"},
      {"upper-case command", header() + "SHOW\n\n"},
      {"command with a blank", header() + "show \n\n"},
      {"end before the command", header()},
      {"a path that is not text", header() + "open\n/music/\xff.flac\n\n"},
      {"a token line too long", "TAVRO1 " + std::string(200, 'a') + "\nshow\n\n"},
      {"a path line too long", header() + "open\n/" + std::string(5000, 'a') + "\n\n"},
      {"a request over 4 MiB", [] {
         std::string many = header() + "open\n";
         for (int i = 0; i < 1100; ++i) many += "/" + std::string(3999, 'a') + "\n";
         return many + "\n";
       }()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Client c(port_);
    ASSERT_TRUE(c.connected());
    c.send(bytes);
    c.end_writing();
    EXPECT_EQ(c.answer(), "");
    EXPECT_TRUE(c.closed());
  }
  EXPECT_FALSE(handed(200ms).has_value());
}

TEST_F(InstanceListener, ASilentClientIsDroppedAndOthersAreServedMeanwhile) {
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  const auto connected = Clock::now();
  // Served while the silent one still waits.
  EXPECT_EQ(request(header() + "show\n\n"), "ok\n");
  EXPECT_TRUE(handed().has_value());
  EXPECT_EQ(silent.answer(4000ms), "");
  EXPECT_TRUE(silent.closed());
  const auto held = Clock::now() - connected;
  EXPECT_GE(held, 1400ms);
  EXPECT_LT(held, 3000ms);
  EXPECT_EQ(request(header() + "open\n/a\n\n"), "ok\n");
  EXPECT_EQ(handed(), std::optional<std::optional<Paths>>(Paths{"/a"}));
}

TEST_F(InstanceListener, AClientThatStallsAfterTheTokenIsDroppedToo) {
  Client slow(port_);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send(header() + "open\n/a\n"));
  EXPECT_EQ(slow.answer(4000ms), "");
  EXPECT_TRUE(slow.closed());
  EXPECT_FALSE(handed(100ms).has_value());
}

TEST_F(InstanceListener, ARequestTrickledInIsCutOffAfterFiveSeconds) {
  Client slow(port_);
  ASSERT_TRUE(slow.connected());
  const auto connected = Clock::now();
  ASSERT_TRUE(slow.send(header() + "open\n"));
  // A path a second: never idle long enough for the read time-out. Each
  // wait ends as soon as the listener closes, so the time held is the
  // listener's, not the time until a later send noticed.
  std::string answered;
  for (int i = 0; i < 8 && !slow.closed(); ++i) {
    answered += slow.answer(1000ms);
    if (!slow.closed() && !slow.send("/a\n")) answered += slow.answer(3000ms);
  }
  EXPECT_EQ(answered, "");
  EXPECT_TRUE(slow.closed());
  const auto held = Clock::now() - connected;
  EXPECT_GE(held, 4500ms);
  EXPECT_LT(held, 7500ms);
  EXPECT_FALSE(handed(100ms).has_value());
}

TEST_F(InstanceListener, ATenMebibyteLineIsCutOffWithoutGrowing) {
  // Sent from one small buffer, so what grows could only be the listener.
  const std::string chunk(64 * 1024, 'a');
  const auto before = resident_kib();
  for (const std::string& start : {std::string(), header() + "open\n/"}) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    c.send(start);
    bool cut_off = false;
    for (int i = 0; i < 160 && !cut_off; ++i) cut_off = !c.send(chunk);
    // The listener closes long before the ten MiB are through.
    EXPECT_TRUE(cut_off);
    EXPECT_EQ(c.answer(), "");
  }
  EXPECT_FALSE(handed(100ms).has_value());
  EXPECT_LT(resident_kib(), before + 2 * 1024);
  EXPECT_EQ(request(header() + "show\n\n"), "ok\n");
}

TEST_F(InstanceListener, SilentClientsDoNotStopARealHandOver) {
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(silent.back()->connected());
  }
  const auto asked = Clock::now();
  EXPECT_EQ(request(header() + "open\n/music/a.flac\n\n"), "ok\n");
  EXPECT_LT(Clock::now() - asked, 1000ms);
  EXPECT_EQ(handed(), std::optional<std::optional<Paths>>(Paths{"/music/a.flac"}));
}

// Eight idle connections take every place, but each has yet to show the
// token: the oldest makes room for a real hand-over, which is served at once.
// Only when all eight have shown it is a ninth turned away.
TEST_F(InstanceListener, IdleConnectionsMakeRoomForARealHandOver) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::this_thread::sleep_for(100ms);  // all eight accepted
  const auto asked = Clock::now();
  EXPECT_EQ(request(header() + "show\n\n"), "ok\n");
  EXPECT_LT(Clock::now() - asked, 1000ms);
  EXPECT_TRUE(handed().has_value());
  // The oldest idle one went for it.
  EXPECT_EQ(idle.front()->answer(500ms), "");
  EXPECT_TRUE(idle.front()->closed());
  idle.clear();

  std::vector<std::unique_ptr<Client>> proven;
  for (int i = 0; i < 8; ++i) {
    proven.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(proven.back()->connected());
    ASSERT_TRUE(proven.back()->send(header() + "open\n/a\n"));
  }
  std::this_thread::sleep_for(200ms);  // all eight read up to their paths
  Client ninth(port_);
  ASSERT_TRUE(ninth.connected());
  ninth.send(header() + "show\n\n");
  EXPECT_EQ(ninth.answer(1000ms), "");
  EXPECT_TRUE(ninth.closed());
  for (auto& c : proven) ASSERT_TRUE(c->send("\n"));
  for (std::size_t i = 0; i < proven.size(); ++i) take_next();
  EXPECT_EQ(taken_.size(), proven.size());
  for (auto& c : proven) EXPECT_EQ(c->answer(), "ok\n");
}

// Voluntary context switches of this process's thread called `name`.
std::optional<long> switches_of(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
  }
  return std::nullopt;
}

TEST_F(InstanceListener, AnIdleListenerSleepsUntilSpokenTo) {
  EXPECT_EQ(request(header() + "show\n\n"), "ok\n");
  ASSERT_TRUE(handed().has_value());
  const auto before = switches_of("tavro-instance");
  ASSERT_TRUE(before.has_value());
  std::this_thread::sleep_for(1200ms);
  const auto after = switches_of("tavro-instance");
  ASSERT_TRUE(after.has_value());
  // A timer of a few hundred milliseconds would have woken it several times.
  EXPECT_LE(*after - *before, 1);
  EXPECT_EQ(request(header() + "open\n/a\n\n"), "ok\n");
  EXPECT_EQ(handed(), std::optional<std::optional<Paths>>(Paths{"/a"}));
}

// The start's answer waits for the window, held here by the test's window
// until it decides: "ok" once it takes the files; none when it drops them
// untaken (it is closing), so the start opens its own window with them.
TEST_F(InstanceListener, OkIsAnsweredOnlyOnceTheWindowHasTakenTheFiles) {
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "taken" : "dropped");
    Client c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(header() + "open\n/music/a.flac\n\n"));
    auto m = rx_->recv_for(3000ms);
    ASSERT_TRUE(m.has_value());
    const auto* files = message_as<msg::FilesFromInstance>(*m);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->paths, std::optional<Paths>(Paths{"/music/a.flac"}));
    EXPECT_EQ(c.answer(300ms), "");
    EXPECT_FALSE(c.closed());
    if (takes) {
      files->receipt.take();
    } else {
      m.reset();
    }
    EXPECT_EQ(c.answer(), takes ? "ok\n" : "");
    EXPECT_TRUE(c.closed());
  }
  // The listener goes on.
  EXPECT_EQ(request(header() + "show\n\n"), "ok\n");
  EXPECT_EQ(handed(), std::optional<std::optional<Paths>>(std::optional<Paths>()));
}

TEST_F(InstanceListener, AWindowThatIsGoneAnswersNothingAndTheListenerGoesOn) {
  rx_.reset();
  for (const std::string& bytes : {header() + "show\n\n", header() + "open\n/a\n\n"}) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(bytes));
    EXPECT_EQ(c.answer(), "");
    EXPECT_TRUE(c.closed());
  }
}

TEST_F(InstanceListener, TheStopFlagEndsTheThread) {
  Client idle(port_);
  ASSERT_TRUE(idle.connected());
  stop_->store(true);
  ASSERT_TRUE(thread_->join_for(1000ms));
  thread_.reset();
  // The listener is closed with the thread.
  Client late(port_);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace tavro::gui::workers

namespace tavro::gui {
namespace {

std::vector<WindowOp::Kind> window_ops(const Task& task) {
  std::vector<WindowOp::Kind> out;
  for (const auto& e : task.effects) {
    if (const auto* op = std::get_if<WindowOp>(&e)) out.push_back(op->kind);
  }
  return out;
}

TEST(HandOverArm, AnOpenWindowTakesTheFilesAndAClosingOneRefusesThem) {
  App app = make_app({}, {});
  std::vector<bool> answers;
  const auto receipt = [&] { return HandOverReceipt([&](bool taken) { answers.push_back(taken); }); };
  (void)update(app, msg::FilesFromInstance{std::vector<std::filesystem::path>{"/m/a.flac"}, receipt()});
  EXPECT_EQ(answers, std::vector<bool>{true});
  (void)update(app, msg::CloseRequested{});
  EXPECT_TRUE(update(app, msg::FilesFromInstance{std::vector<std::filesystem::path>{"/m/b.flac"}, receipt()}).empty());
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  // As is the empty state that takes what is left at the close.
  App emptied;
  emptied.closing = true;
  EXPECT_TRUE(update(emptied, msg::FilesFromInstance{std::nullopt, receipt()}).empty());
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false}));
}

TEST(HandOverArm, EitherKindBringsTheWindowToTheFront) {
  App app = make_app({}, {});
  // Before the window's id is known there is nothing to raise.
  EXPECT_TRUE(update(app, msg::FilesFromInstance{std::nullopt}).empty());
  app.window_id = 7;
  const std::vector<WindowOp::Kind> front = {WindowOp::Kind::Restore, WindowOp::Kind::RaiseFocus};
  EXPECT_EQ(window_ops(update(app, msg::FilesFromInstance{std::nullopt})), front);
  EXPECT_EQ(window_ops(update(app, msg::FilesFromInstance{std::vector<std::filesystem::path>{"/m/a.flac"}})), front);
}

}  // namespace
}  // namespace tavro::gui
