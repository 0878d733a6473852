#include "cli/user.h"

#include "child.h"
#include "library/db/db.h"
#include "library/db/users.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
namespace users = tavro_core::library::users;

// The parent's end of a pseudo-terminal whose child runs a command line.
class Terminal {
 public:
  // The child runs `args`, then reports whether the terminal has echo and
  // line editing back on.
  explicit Terminal(const std::vector<std::string>& args) {
    std::fflush(nullptr);
    std::cout.flush();
    child_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (child_ == 0) {
      std::signal(SIGPIPE, SIG_IGN);
      const int status = tavro_test::run_command_line(args);
      std::fflush(stdout);
      termios mode{};
      ::tcgetattr(STDIN_FILENO, &mode);
      std::printf("[echo %s]\n", (mode.c_lflag & ECHO) && (mode.c_lflag & ICANON) ? "on" : "off");
      std::fflush(stdout);
      ::_exit(status);
    }
    EXPECT_GT(child_, 0) << "forkpty failed";
  }

  ~Terminal() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until the transcript ends with `text`; false after 20 s without it.
  bool wait_for(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!transcript_.ends_with(text)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads to the end and returns the child's exit status.
  int finish() {
    while (read_some(20000)) {
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& transcript() const { return transcript_; }

 private:
  // False at the end of the child's output (EIO once the child has gone) or on a time-out.
  bool read_some(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[1024];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    transcript_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t child_ = -1;
  std::string transcript_;
};

TEST(PasswordPrompt, ReadsKeysWithoutEchoAndRestoresTheTerminal) {
  struct Row {
    const char* name;
    std::string first;   // typed at the first prompt
    std::string second;  // typed at "Again: "; empty: never asked
    int status;
    std::string tail;                     // what follows the prompts
    std::optional<std::string> password;  // what then verifies
  };
  const std::string set = "Password set for kelda.\r\n";
  const std::vector<Row> rows = {
      {"Enter ends each entry", "correct horse\r", "correct horse\r", 0, set, "correct horse"},
      {"Backspace removes whole characters", "correct horsö\x7f" "e\r", "correct horsXY\x08\x08" "e\r", 0,
       set, "correct horse"},
      {"arrow and function keys are ignored", "correct\x1b[D horse\x1bOP\x1b[15~\r", "correct horse\r", 0, set,
       "correct horse"},
      {"other control keys are ignored", "correct\t horse\x04\r", "correct horse\r", 0, set, "correct horse"},
      {"entries differ", "correct horse\r", "correct horsf\r", 1,
       "tavro: the passwords did not match; nothing changed\r\n", {}},
      {"nine characters", "123456789\r", "123456789\r", 1, "tavro: password too short: at least 10 characters\r\n", {}},
      {"Esc cancels", "corr\x1b", "", 1, "tavro: cancelled\r\n", {}},
      {"Ctrl+C cancels the second entry", "correct horse\r", "corr\x03", 1, "tavro: cancelled\r\n", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tavro_test::TempDir dir;
    tavro_test::write_file(dir / "server.toml", "[server]\ndata_dir = \"data\"\n\n[[users]]\nname = \"kelda\"\nadmin = true\n");

    Terminal terminal({"user", "passwd", "kelda", "--config", (dir / "server.toml").string()});
    ASSERT_TRUE(terminal.wait_for("New password for kelda: ")) << terminal.transcript();
    terminal.type(row.first);
    std::string expected = "New password for kelda: \r\n";
    if (!row.second.empty()) {
      ASSERT_TRUE(terminal.wait_for("Again: ")) << terminal.transcript();
      terminal.type(row.second);
      expected += "Again: \r\n";
    }
    EXPECT_EQ(terminal.finish(), row.status);
    // The whole transcript: nothing typed came back, each prompt ended with
    // a line feed, and the terminal had echo on again afterwards.
    EXPECT_EQ(terminal.transcript(), expected + row.tail + "[echo on]\r\n");

    auto opened = tavro_core::library::open_db(dir / "data" / "library.db");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(users::account_status(opened->db, "kelda").value().has_password, row.password.has_value());
    if (row.password) {
      EXPECT_TRUE(users::verify_password(opened->db, "kelda", *row.password).value());
    }
  }
}

}  // namespace
}  // namespace tavro::cli
