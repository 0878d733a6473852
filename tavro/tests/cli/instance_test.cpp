// The hand-over as a start of the window sees it: the instance file, the
// request it sends and the answer it takes, against a stand-in window on
// 127.0.0.1, and the built program's first steps.

#include "cli/instance.h"

#include "base/text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

namespace tavro::cli::instance {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavro_test::ScopedEnv;
using tavro_test::TempDir;

// Reads back the port the kernel gave a socket and turns it from network to host byte order. It
// serves a listener bound to port 0 as well as the local end of a connected client, which the
// owner test needs.
std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  return ntohs(address.sin_port);
}

// The port is left at zero, so the kernel picks a free one and tests running side by side do not
// collide; callers ask port_of for it. From listen on, the kernel completes connections by itself,
// even if nobody calls accept. The caller owns the descriptor and closes it.
int bound_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// A port where nothing listens (bound once, then closed).
std::uint16_t closed_port() {
  const int fd = bound_listener();
  const auto port = port_of(fd);
  ::close(fd);
  return port;
}

// A stand-in for a running window: records each request (up to its empty
// line or the end of the stream) and answers every one with `answer`.
class StandInWindow {
 public:
  // The thread starts in the body, once every member is constructed, because serve() uses the stop
  // flag, the mutex and the list at once.
  explicit StandInWindow(std::string answer) : answer_(std::move(answer)), fd_(bound_listener()) {
    port_ = port_of(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: raise the flag, wait for the thread, then close. Closing first would leave
  // serve() polling a descriptor number that could already belong to another socket.
  ~StandInWindow() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, since the serving thread may append at the same time.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait bounds how long a raised stop flag goes unnoticed, and with it the
      // destructor's join.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buffer[4096];
      // One client that never ends its request may hold the thread for about two seconds, no
      // longer.
      const auto until = Clock::now() + 2s;
      // Searches everything received so far, because the two line feeds may arrive in separate
      // reads.
      while (got.find("\n\n") == std::string::npos && Clock::now() < until) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        // A closed or failed stream ends the reading, but what came before it is still recorded,
        // even when that is nothing.
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the answer goes out, so a test whose client has already received its
        // answer finds the request in the list.
        std::lock_guard lock(mutex_);
        requests_.push_back(got);
      }
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_;
  std::uint16_t port_ = 0;
  // Written by the destructing thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(InstanceContact, ParsesPortBlankToken) {
  struct Case {
    std::string text;
    // An empty port marks a text that must be refused; its token is then not compared.
    std::optional<std::uint16_t> port;
    std::string token;
  };
  // Surrounding whitespace and a plus sign are dropped, so "  +80 tok \n" gives 80 and "tok". Only
  // the first blank after the port separates: "80 a b" keeps "a b" as the token. 65535 is the last
  // port taken and 65536 is refused, while 0 passes the parser.
  const std::vector<Case> cases = {
      {"5000 abc", 5000, "abc"},
      {"  +80 tok \n", 80, "tok"},
      {"65535 t", 65535, "t"},
      {"0 t", 0, "t"},
      {"007 t", 7, "t"},
      {"80 a b", 80, "a b"},
      {"5000abc", std::nullopt, ""},  // no blank
      {"5000", std::nullopt, ""},
      {"65536 t", std::nullopt, ""},
      {"-1 t", std::nullopt, ""},
      {"99999999999999999999 t", std::nullopt, ""},
      {"+ t", std::nullopt, ""},
      {"8o t", std::nullopt, ""},
      {" t", std::nullopt, ""},
      {"80 a\nb", std::nullopt, ""},  // would break the request's lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_contact(c.text);
    ASSERT_EQ(got.has_value(), c.port.has_value());
    // Both sides are empty here, so there is nothing to dereference below.
    if (!got) continue;
    EXPECT_EQ(got->port, *c.port);
    EXPECT_EQ(got->token, c.token);
  }
}

TEST(InstanceAnswer, OnlyOkTrimmedIsAccepted) {
  // Whitespace is trimmed at both ends, a lone carriage return included.
  for (const char* yes : {"ok\n", "ok", " ok\r\n", " ok\r", "\tok  \n"}) EXPECT_TRUE(accepts(yes)) << yes;
  // What remains must be exactly "ok": case counts, and neither a longer word nor a repeated one
  // will do.
  for (const char* no : {"OK\n", "Ok\n", "", "\n", "ok ok\n", "okay\n", "no\n"}) EXPECT_FALSE(accepts(no)) << no;
}

TEST(InstanceRequest, PathsAreAbsoluteAndMustFitTheLines) {
  const auto cwd = std::filesystem::current_path();
  // Relative names are joined to the current folder without being tidied: "../c.flac" keeps its
  // dots. A path that is already absolute passes unchanged.
  const auto paths = hand_over_paths({"a.flac", "/music/b.flac", "../c.flac"});
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (std::vector<std::string>{(cwd / "a.flac").string(), "/music/b.flac", (cwd / "../c.flac").string()}));
  // A line feed inside a name would read as two paths in the request, which holds one path per
  // line.
  EXPECT_EQ(hand_over_paths({"/music/a\nb.flac"}), std::nullopt);
  // One bad path refuses the whole list, even after a good one. The byte 0xff never occurs in
  // valid UTF-8.
  EXPECT_EQ(hand_over_paths({"/music/ok.flac", "/music/\xff.flac"}), std::nullopt);
  // No files is a valid, empty list, distinct from a refusal; request_text turns it into "show".
  EXPECT_EQ(hand_over_paths({}), std::vector<std::string>{});

  // The first line carries the token, the second the command, then comes one path per line. The
  // empty line at the end is what a reader such as StandInWindow waits for.
  EXPECT_EQ(request_text("tok", {"/m/a.flac", "/m/b.flac"}), "TAVRO1 tok\nopen\n/m/a.flac\n/m/b.flac\n\n");
  EXPECT_EQ(request_text("tok", {}), "TAVRO1 tok\nshow\n\n");
}

TEST(InstanceClient, TakesOnlyAnOkAnswer) {
  struct Case {
    std::string answer;
    bool taken;
  };
  // The empty answer is a window that closes without a word. In the last case an "ok" on the
  // second line does not make up for the first.
  for (const auto& c : std::vector<Case>{{"ok\n", true}, {" ok\r\n", true}, {" ok\r", true}, {"OK\n", false},
                                         {"", false}, {"nope\nok\n", false}}) {
    SCOPED_TRACE(c.answer);
    StandInWindow window(c.answer);
    EXPECT_EQ(send_request({window.port(), "tok"}, "TAVRO1 tok\nshow\n\n"), c.taken);
    // A refused request was still sent, and sent exactly once: the client does not retry.
    EXPECT_EQ(window.requests(), std::vector<std::string>{"TAVRO1 tok\nshow\n\n"});
  }
  const auto asked = Clock::now();
  EXPECT_FALSE(send_request({closed_port(), "tok"}, "TAVRO1 tok\nshow\n\n"));
  EXPECT_LT(Clock::now() - asked, 1000ms);  // refused at once, not timed out
}

TEST(InstanceClient, GivesUpOnAWindowThatNeverAnswers) {
  // Accepted by the kernel, never read.
  const int fd = bound_listener();
  const auto asked = Clock::now();
  // The connection succeeds and the request can be sent, so only the 300 ms limit ends the wait
  // for an answer. The check below allows far more than that, to leave room for a slow machine.
  EXPECT_FALSE(send_request({port_of(fd), "tok"}, "TAVRO1 tok\nshow\n\n", 300ms));
  EXPECT_LT(Clock::now() - asked, 2000ms);
  ::close(fd);
}

// A listener of this user that answers one blank at a time, each well
// within any wait for a single byte, and "ok" only after 60 of them (three
// seconds at the least). A start bound by one deadline for the whole
// exchange has given up long before that "ok".
TEST(InstanceClient, ADribblingListenerCannotHoldTheStart) {
  const int fd = bound_listener();
  // Tells the dribbler that the client has returned, so it stops early and does not send its "ok".
  std::atomic<bool> done{false};
  std::thread dribbler([&] {
    pollfd p{fd, POLLIN, 0};
    // The limits on the waits in this thread keep the join below from hanging if the client never
    // connects or never finishes.
    if (::poll(&p, 1, 10000) != 1) return;
    const int c = ::accept(fd, nullptr, nullptr);
    // The request is read first: unread bytes would turn the close into a
    // reset that could overtake the "ok".
    std::string got;
    char buffer[512];
    while (got.find("\n\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) != 1) break;
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    // Blanks come about 50 ms apart, so a 300 ms limit renewed at each byte would never run out,
    // and the final "ok" would be taken.
    for (int i = 0; i < 60 && !done; ++i) {
      std::this_thread::sleep_for(50ms);  // the pace of the dribble, not an order of events
      // Once the client has hung up, sending fails with an error; without MSG_NOSIGNAL it could
      // raise SIGPIPE and end the whole test program.
      if (::send(c, " ", 1, MSG_NOSIGNAL) != 1) break;
    }
    if (!done) (void)::send(c, "ok\n", 3, MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 5000) == 1) (void)::recv(c, buffer, sizeof buffer, 0);  // the client's close
    ::close(c);
  });
  EXPECT_FALSE(send_request({port_of(fd), "tok"}, "TAVRO1 tok\nshow\n\n", 300ms));
  // Set before the join, otherwise the test would sit through the rest of the dribble.
  done = true;
  dribbler.join();
  ::close(fd);
}

// Gives each test a temporary home of its own. XDG_CONFIG_HOME is unset because it would take
// precedence over the .config folder below HOME and lead the code to the real user's settings.
class InstanceHome : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.unset("XDG_CONFIG_HOME");
  }
  // Spelled out here rather than asked of instance_path(), so the tests check that function
  // against an independent value. SetUp does not create the folder.
  std::filesystem::path folder() const { return home_ / ".config" / "tavro"; }
  std::filesystem::path file() const { return folder() / "instance"; }

  ScopedEnv env_;
  TempDir home_;
};

TEST_F(InstanceHome, AFreshHomeGetsAPrivateInstanceFileOfPortAndToken) {
  ASSERT_EQ(instance_path(), file());
  auto listener = open_listener();
  ASSERT_TRUE(listener.has_value()) << listener.error();
  // Named in the file only once the window is open.
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(gui::publish_contact(*listener).has_value());
  struct stat info{};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask leaves only the permission bits. The file holds the token, so nobody but its owner
  // may read it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const auto content = tavro_test::read_file(file());
  // The whole text has to match, so even a trailing line feed would fail.
  EXPECT_TRUE(std::regex_match(content, std::regex("[0-9]+ [0-9a-f]{32}"))) << content;
  EXPECT_EQ(content, std::to_string(port_of(listener->socket)) + " " + listener->token);
  EXPECT_EQ(read_contact(file())->token, listener->token);

  // Every start makes a new token.
  auto second = open_listener();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->token, listener->token);
  // Keeps what this publishing returned, for withdraw_contact to be given twice below: first while
  // the file still names the second listener, then after the first listener has named itself
  // again.
  const auto published = gui::publish_contact(*second);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(tavro_test::read_file(file()), std::to_string(port_of(second->socket)) + " " + second->token);

  // A clean close takes the port back, unless a newer window named itself.
  gui::withdraw_contact(*published);
  EXPECT_EQ(tavro_test::read_file(file()), "");
  EXPECT_EQ(read_contact(file()), std::nullopt);
  ASSERT_TRUE(gui::publish_contact(*listener).has_value());
  gui::withdraw_contact(*published);
  EXPECT_EQ(read_contact(file())->token, listener->token);
}

TEST_F(InstanceHome, AWiderConfigFolderIsNarrowed) {
  // The mode of a new folder depends on the umask, so the chmod that follows sets the wide
  // starting point explicitly.
  std::filesystem::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  tavro_test::write_file(folder() / "config.toml", "");
  auto listener = open_listener();
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE(gui::publish_contact(*listener).has_value());
  struct stat info{};
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(InstanceHome, WithoutAHomeThereIsNoListener) {
  // SetUp has already removed XDG_CONFIG_HOME, so no variable is left to derive a config folder
  // from.
  env_.unset("HOME");
  EXPECT_EQ(instance_path(), std::nullopt);
  const auto listener = open_listener();
  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error(), "no config folder");
  EXPECT_FALSE(try_hand_over({"a.flac"}));
}

TEST_F(InstanceHome, OnlyARegularFileOfThisUserIsRead) {
  std::filesystem::create_directories(folder());
  const auto real = home_ / "real";
  // The same text is read successfully from a plain file first, so the refusals below come from
  // the kind or owner of the file, not its content.
  tavro_test::write_file(real, "5000 tok");
  EXPECT_EQ(read_contact(real)->port, 5000);

  std::filesystem::create_symlink(real, file());
  EXPECT_EQ(read_contact(file()), std::nullopt);
  std::filesystem::remove(file());

  std::filesystem::create_directory(file());
  EXPECT_EQ(read_contact(file()), std::nullopt);
  std::filesystem::remove(file());

  tavro_test::write_file(file(), "5000 tok");
  // Giving a file to another user takes root, so this check runs only then.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_contact(file()), std::nullopt);
  }
  EXPECT_EQ(read_contact(home_ / "missing"), std::nullopt);
  // Ten thousand digits can be no port, whichever limit catches them first.
  tavro_test::write_file(real, std::string(10000, '1') + " tok");
  EXPECT_EQ(read_contact(real), std::nullopt);
}

TEST_F(InstanceHome, HandsTheFilesToTheWindowTheFileNames) {
  StandInWindow window("ok\n");
  tavro_test::write_file(file(), std::to_string(window.port()) + " 0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(try_hand_over({"/music/a.flac", "/music/b.flac"}));
  EXPECT_TRUE(try_hand_over({}));
  EXPECT_EQ(window.requests(),
            (std::vector<std::string>{"TAVRO1 0123456789abcdef0123456789abcdef\nopen\n/music/a.flac\n/music/b.flac\n\n",
                                      "TAVRO1 0123456789abcdef0123456789abcdef\nshow\n\n"}));

  // A path with a line feed is never tried.
  EXPECT_FALSE(try_hand_over({"/music/a\nb.flac"}));
  // Still the two requests from above, so the refused path did not reach the window.
  EXPECT_EQ(window.requests().size(), 2u);

  // Files that name no port make no attempt either.
  for (const std::string bad : {"noblank", "65536 tok", "-1 tok"}) {
    tavro_test::write_file(file(), bad);
    EXPECT_FALSE(try_hand_over({"/music/a.flac"})) << bad;
  }
  EXPECT_EQ(window.requests().size(), 2u);
}

// --- the built program ---

struct Run {
  // Stays -1 until a run has set it.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program in `folder` with the fixture's HOME and no display.
Run run_program(const TempDir& scratch, const std::filesystem::path& folder, const std::string& args) {
  // The cd makes relative arguments resolve in `folder`. Paths are in single quotes so blanks
  // survive, while `args` is left bare for the shell to split. Leak detection is off so that a
  // sanitizer build does not add its report to the error output or change the exit status.
  const std::string command = "cd '" + folder.string() +
                              "' && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy ASAN_OPTIONS=detect_leaks=0 '" +
                              TAVRO_PROGRAM + "' " + args + " >'" + (scratch / "out").string() + "' 2>'" +
                              (scratch / "err").string() + "'";
  Run run;
  run.status = tavro_test::run(command);
  run.out = tavro_test::read_file(scratch / "out");
  run.err = tavro_test::read_file(scratch / "err");
  return run;
}

TEST_F(InstanceHome, ASecondStartHandsOverAndEndsAtOnce) {
  StandInWindow window("ok\n");
  tavro_test::write_file(file(), std::to_string(window.port()) + " 0123456789abcdef0123456789abcdef");
  const TempDir scratch;
  const auto run = run_program(scratch, scratch.path(), "a.flac");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // The program was given only "a.flac"; the full path shows that it resolved the name against its
  // own working folder before sending.
  EXPECT_EQ(window.requests(), std::vector<std::string>{"TAVRO1 0123456789abcdef0123456789abcdef\nopen\n" +
                                                        (scratch / "a.flac").string() + "\n\n"});
}

TEST_F(InstanceHome, AStaleOrRefusingInstanceLetsTheStartBecomeTheWindow) {
  const TempDir scratch;
  StandInWindow refusing("OK\n");
  // Two ways to fail: nobody listens at the port, or the listener answers "OK", which is not the
  // accepted lower-case form.
  for (const auto port : {closed_port(), refusing.port()}) {
    SCOPED_TRACE(port);
    const std::string named = std::to_string(port) + " 0123456789abcdef0123456789abcdef";
    tavro_test::write_file(file(), named);
    const auto run = run_program(scratch, scratch.path(), "a.flac");
    // This start goes on to its own window, which cannot open here: it
    // never names itself in the file, where no later start could reach it.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("tavro: cannot open the window: ")) << run.err;
    EXPECT_EQ(tavro_test::read_file(file()), named);
  }
  // Only the second round could reach this window, and it asked once.
  EXPECT_EQ(refusing.requests().size(), 1u);
}

// Any local user can bind the port a closed window's file still names. Such
// a listener gets nothing: no token, no command, no paths.
TEST_F(InstanceHome, AListenerOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // The child reports through pipes, as nothing it changes in memory after the fork is seen here:
  // its port first, its byte count at the end.
  int ports[2], heard[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(heard), 0);
  const pid_t other = ::fork();
  // The group is changed before the user, because after setuid has given up root setgid would be
  // refused. The child leaves through _exit, so it does not run the destructors and remove the
  // temporary home the parent still uses.
  if (other == 0) {
    // nobody's listener: tells its port, then how many bytes it was sent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Created after the change of user, so the socket belongs to that user.
    const int fd = bound_listener();
    const std::uint16_t port = port_of(fd);
    (void)!::write(ports[1], &port, sizeof port);
    // Stays 0 if nobody connects, and also if a connection carries no bytes: connecting is
    // allowed, sending is not.
    long got = 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) == 1) {
      const int c = ::accept(fd, nullptr, nullptr);
      char buffer[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        // Two seconds of silence end the count.
        if (::poll(&q, 1, 2000) != 1) break;
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got += n;
        (void)::send(c, "ok\n", 3, MSG_NOSIGNAL);
      }
    }
    (void)!::write(heard[1], &got, sizeof got);
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  std::uint16_t port = 0;
  // Blocks until the child is already listening, so the file written next names a live port.
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  tavro_test::write_file(file(), std::to_string(port) + " 0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(try_hand_over({"/music/private.flac"}));
  long got = -1;
  // Waits for the child to finish counting; a read right after the hand-over could not rule out
  // late bytes otherwise.
  ASSERT_EQ(::read(heard[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got, 0);
  int status = 0;
  ::waitpid(other, &status, 0);
  // Exit status 2 would mean that the child could not change its user, and the test had proved
  // nothing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const int fd : {ports[0], ports[1], heard[0], heard[1]}) ::close(fd);

  // This user's own listener is told apart by the same table.
  StandInWindow own("ok\n");
  tavro_test::write_file(file(), std::to_string(own.port()) + " 0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(try_hand_over({"/music/a.flac"}));
}

TEST(InstanceOwner, TheKernelsTableNamesTheListenersUser) {
  const int fd = bound_listener();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_of(fd));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Nobody accepts this connection: the owner must be found from the handshake the kernel
  // completed alone. Both ports are passed because together they single out one connection.
  EXPECT_EQ(socket_owner(port_of(fd), port_of(client)), ::geteuid());
  // No socket has these two ends.
  EXPECT_EQ(socket_owner(port_of(fd), closed_port()), std::nullopt);
  ::close(client);
  ::close(fd);
}

TEST_F(InstanceHome, BothStartFilesUnreadablePrintOnlyTheSettingsLine) {
  const TempDir scratch;
  // Wherever the session lives, it is unreadable.
  for (const auto& state : {folder() / "state.toml", home_ / ".local" / "state" / "tavro" / "state.toml"}) {
    // The doubled equals sign makes this invalid TOML, as do the unclosed brackets in config.toml
    // below.
    tavro_test::write_file(state, "this is = = not toml");
  }
  tavro_test::write_file(folder() / "config.toml", "[[[");
  const auto run = run_program(scratch, scratch.path(), "");
  EXPECT_EQ(run.status, 1);
  const auto first_line = run.err.substr(0, run.err.find('\n'));
  EXPECT_TRUE(first_line.starts_with("tavro: config.toml unreadable (")) << run.err;
  // The text between the two checked parts is the parser's reason, which is left open so its
  // wording can change.
  EXPECT_NE(first_line.find("); moved to " + (folder() / "config.toml.bad").string()), std::string::npos) << run.err;
  // The unreadable session must not be reported as well, anywhere in the output.
  EXPECT_EQ(run.err.find("saved session"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::exists(folder() / "config.toml.bad"));
}

TEST_F(InstanceHome, AStartWithoutAHomeSaysSoAndStillTriesTheWindow) {
  env_.unset("HOME");
  const TempDir scratch;
  const auto run = run_program(scratch, scratch.path(), "");
  EXPECT_EQ(run.status, 1);
  // This message has to come first; the one about the session may stand anywhere after it.
  EXPECT_TRUE(run.err.starts_with("tavro: single-instance listener unavailable: no config folder\n")) << run.err;
  EXPECT_NE(run.err.find("tavro: no home directory; the session will not be saved\n"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tavro::cli::instance
