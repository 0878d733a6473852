// The built program's `play`, with SDL's disk driver capturing the sound:
// with standard input from /dev/null, and under a pseudo-terminal driven by
// keys. Every wait is on output or the exit, with generous bounded time-outs.

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavro_test::TempDir;

// A running `tavro play`; its standard error is read from `fd`.
class Program {
 public:
  // With `pty` the program runs on a pseudo-terminal (standard input and
  // error both); otherwise standard input is /dev/null and standard error a pipe.
  // With `ignore_hangup` the program starts with SIGHUP ignored, as under
  // nohup. With `background` it runs as a shell's job started with "&": in a
  // process group of its own that is not the terminal's foreground group,
  // under a stand-in for the shell that ends with its status (or with 99
  // when the job is stopped).
  Program(const std::vector<std::string>& args, const std::filesystem::path& cwd, const std::filesystem::path& capture,
          bool pty, bool ignore_hangup = false, bool background = false) {
    std::vector<std::string> copies = {TAVRO_PROGRAM, "play"};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto child_setup = [&] {
      // As from an interactive shell, whatever the test runner ignores.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGHUP, ignore_hangup ? SIG_IGN : SIG_DFL);
      ::setenv("SDL_AUDIODRIVER", "disk", 1);
      ::setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    };
    if (pty) {
      struct winsize size {24, 100, 0, 0};
      pid_ = ::forkpty(&fd_, nullptr, nullptr, &size);
      if (pid_ == 0) {
        child_setup();
        if (background) {
          const pid_t job = ::fork();
          if (job == 0) {
            ::setpgid(0, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
          }
          ::setpgid(job, job);
          int status = 0;
          while (::waitpid(job, &status, WUNTRACED) < 0) {
          }
          if (WIFSTOPPED(status)) {
            ::kill(job, SIGKILL);
            ::_exit(99);
          }
          ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 98);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
    } else {
      int err[2];
      if (::pipe(err) != 0) return;
      pid_ = ::fork();
      if (pid_ == 0) {
        child_setup();
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      ::close(err[1]);
      fd_ = err[0];
    }
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view keys) { ASSERT_EQ(::write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // Reads until `text` appears after `from`; returns its end, or npos.
  std::size_t wait_for(std::string_view text, std::size_t from = 0, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto at = out_.find(text, from); at != std::string::npos) return at + text.size();
      if (!read_some(deadline)) return std::string::npos;
    }
  }

  // Waits for the exit (reading on); the exit status, or -1.
  int wait_exit(std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
        while (read_some(std::chrono::steady_clock::now() + 200ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      if (!read_some(std::chrono::steady_clock::now() + 50ms)) std::this_thread::sleep_for(10ms);
    }
  }

  const std::string& out() const { return out_; }
  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }
  // Closes the master side of the pseudo-terminal: the terminal hangs up.
  void hang_up() {
    ::close(fd_);
    fd_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The signal that ended the program, or 0.
  int term_signal() const { return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) {
      std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + 10ms));
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    out_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
};

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// a.flac, dir/b.wav, dir/sub/c.flac and list.m3u8 naming d.ogg, each
// `seconds` long.
struct Music {
  explicit Music(int seconds) {
    const std::string synth = " synth " + std::to_string(seconds) + " sine ";
    const auto make = [&](const std::string& file, int hz) {
      std::filesystem::create_directories((dir.path() / file).parent_path());
      return tavro_test::run("sox -q -n -r 44100 -c 2 '" + (dir.path() / file).string() + "'" + synth +
                             std::to_string(hz) + " 2>/dev/null") == 0;
    };
    ok = make("a.flac", 440) && make("dir/b.wav", 550) && make("dir/sub/c.flac", 660) && make("d.ogg", 770);
    tavro_test::write_file(dir / "list.m3u8", "#EXTM3U\nd.ogg\n");
  }
  std::filesystem::path capture() const { return dir / "out.raw"; }
  TempDir dir;
  bool ok = false;
};

TEST(PlayProgram, WithoutATerminalPlaysToTheEnd) {
  Music music(1);
  ASSERT_TRUE(music.ok);
  Program play({"a.flac", "dir/", "list.m3u8", "--crossfade", "0.5"}, music.dir.path(), music.capture(), false);
  EXPECT_EQ(play.wait_exit(), 0) << play.out();
  const auto& out = play.out();
  EXPECT_EQ(out.find("space pause"), std::string::npos);  // no key help without a terminal
  EXPECT_EQ(out.find("vol "), std::string::npos);         // nor a status line
  // Plain lines: the codes that redraw a status line are for a terminal only.
  EXPECT_EQ(out.find_first_of("\r\x1b"), std::string::npos) << out;
  EXPECT_NE(out.find("[1/4] " + (music.dir / "a.flac").string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[2/4] " + (music.dir / "dir/b.wav").string()), std::string::npos) << out;
  EXPECT_NE(out.find("[3/4] " + (music.dir / "dir/sub/c.flac").string()), std::string::npos) << out;
  EXPECT_NE(out.find("[4/4] " + (music.dir / "d.ogg").string()), std::string::npos) << out;
  EXPECT_NE(out.find("  output 44100 Hz 2 ch\n"), std::string::npos) << out;
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(music.capture(), ec), 44100u * 2 * 4) << "the sound reached the device";
}

TEST(PlayProgram, MissingAndDamagedFilesAreSkippedAndFail) {
  Music music(1);
  ASSERT_TRUE(music.ok);
  tavro_test::write_file(music.dir / "broken.flac", "not audio at all");
  Program play({"missing.flac", "broken.flac", "notes.txt"}, music.dir.path(), music.capture(), false);
  EXPECT_EQ(play.wait_exit(), 1) << play.out();
  EXPECT_NE(play.out().find("tavro: skipping: " + (music.dir / "missing.flac").string() + ": No such file"),
            std::string::npos)
      << play.out();
  EXPECT_NE(play.out().find("tavro: skipping: " + (music.dir / "broken.flac").string()), std::string::npos)
      << play.out();
  EXPECT_EQ(play.out().find("notes.txt"), std::string::npos);  // never queued

  // One good file among missing ones still ends well, and the counter counts
  // the files there are.
  Program mixed({"missing.flac", "a.flac", "gone.flac", "d.ogg"}, music.dir.path(), music.capture(), false);
  EXPECT_EQ(mixed.wait_exit(), 0) << mixed.out();
  EXPECT_NE(mixed.out().find("[1/2] " + (music.dir / "a.flac").string() + "\n"), std::string::npos) << mixed.out();
  EXPECT_NE(mixed.out().find("[2/2] " + (music.dir / "d.ogg").string() + "\n"), std::string::npos) << mixed.out();
}

// The path of a library this test process maps, found by part of its name.
std::filesystem::path mapped_library(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(name, slash) != std::string::npos) return line.substr(slash);
  }
  return {};
}

// SDL is opened only when the sound output is: a library by its name that is
// not SDL (the loader looks in LD_LIBRARY_PATH first) ends the player with a
// text naming it.
TEST(PlayProgram, AnUnusableSdlIsAnErrorTextNotACrash) {
  Music music(1);
  ASSERT_TRUE(music.ok);
  const auto stand_in = mapped_library("libsqlite3.so");
  ASSERT_FALSE(stand_in.empty());
  TempDir libs;
  std::filesystem::copy_file(stand_in, libs / "libSDL2-2.0.so.0");
  tavro_test::ScopedEnv env;
  env.set("LD_LIBRARY_PATH", libs.path().string());
  Program play({"a.flac"}, music.dir.path(), music.capture(), false);
  EXPECT_EQ(play.wait_exit(), 1) << play.out();
  EXPECT_NE(play.out().find("libSDL2-2.0.so.0 lacks SDL_"), std::string::npos) << play.out();
}

// A title that holds terminal sequences (set the window title, clear the
// screen) and a file name with one are shown escaped, at a terminal and
// through a pipe alike.
TEST(PlayProgram, TextFromTagsAndPathsIsEscaped) {
  Music music(1);
  ASSERT_TRUE(music.ok);
  ASSERT_EQ(tavro_test::run("cd '" + music.dir.path().string() +
                            "' && ffmpeg -nostdin -v error -y -i a.flac -metadata \"title=$(printf '\\033]0;owned\\007 "
                            "\\033[2J')\" -metadata album=\"$(printf 'Disc\\033[1A')\" tagged.flac"),
            0);
  const std::string odd = "odd\x1b[2J.flac";
  const std::string escaped_title = "\\u{1b}]0;owned\\u{07} \\u{1b}[2J";
  for (const bool pty : {false, true}) {
    SCOPED_TRACE(pty ? "at a terminal" : "through a pipe");
    Program play({"tagged.flac", odd}, music.dir.path(), music.capture(), pty);
    if (pty) {
      ASSERT_NE(play.wait_for("  > "), std::string::npos) << play.out();
      play.send("q");
    }
    EXPECT_EQ(play.wait_exit(), 0) << play.out();
    const auto& out = play.out();
    EXPECT_NE(out.find("[1/1] " + escaped_title), std::string::npos) << out;
    EXPECT_NE(out.find("  Disc\\u{1b}[1A"), std::string::npos) << out;
    EXPECT_NE(out.find("tavro: skipping: " + (music.dir / "odd\\u{1b}[2J.flac").string()), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b]"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[1A"), std::string::npos) << out;
    if (!pty) {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
  }
}

// A freshly opened output plays the file's first samples as they are: no
// fade-in at the start.
TEST(PlayProgram, TheFirstFramesAreTheFilesOwn) {
  Music music(1);
  ASSERT_TRUE(music.ok);
  // A tone that starts at its peak, so its first sample is not zero.
  ASSERT_EQ(tavro_test::run("cd '" + music.dir.path().string() +
                            "' && sox -q -n -r 44100 -c 2 -b 16 peak.flac synth 1 sine 440 0 25 gain -6 && "
                            "sox peak.flac -t f32 peak.raw"),
            0);
  const auto read_floats = [](const std::filesystem::path& file) {
    const std::string bytes = tavro_test::read_file(file);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  };
  Program play({"peak.flac"}, music.dir.path(), music.capture(), false);
  EXPECT_EQ(play.wait_exit(), 0) << play.out();
  const auto file = read_floats(music.dir / "peak.raw");
  const auto played = read_floats(music.capture());
  ASSERT_GT(file.size(), 4000u);
  ASSERT_NE(file[0], 0.0f);
  const auto first = std::find_if(played.begin(), played.end(), [](float x) { return x != 0.0f; });
  ASSERT_NE(first, played.end()) << "nothing was played";
  const auto at = static_cast<std::size_t>(first - played.begin());
  ASSERT_GE(played.size() - at, 4000u);
  for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ(played[at + i], file[i]) << "sample " << i;
}

TEST(PlayProgram, KeysUnderATerminal) {
  Music music(20);
  ASSERT_TRUE(music.ok);
  Program play({"a.flac", "dir/", "list.m3u8", "--crossfade", "2", "--shuffle", "--repeat", "all"}, music.dir.path(),
               music.capture(), true);
  auto at = play.wait_for("space pause · ←/→ seek 5s · n/p next/prev · +/- volume · q quit\r\n");
  ASSERT_NE(at, std::string::npos) << play.out();
  at = play.wait_for("/4] ", at);
  ASSERT_NE(at, std::string::npos) << play.out();
  at = play.wait_for("  > 0:0", at);
  ASSERT_NE(at, std::string::npos) << play.out();

  const struct {
    const char* keys;
    const char* shows;
  } steps[] = {
      {" ", "\r\x1b[2K  || "},         // pause
      {" ", "\r\x1b[2K  > "},          // resume
      {"-", "vol 95%"},                // volume down
      {"+", "vol 100%"},               // and up
      {"\x1b[B", "vol 95%"},           // down arrow (CSI)
      {"\x1bOA", "vol 100%"},          // up arrow (SS3)
      {"=", "vol 100%"},               // stays at the top
      {"\x1b[C", "seek"},              // seek forward 5 s
      {"Q", "vol 100%"},               // upper case: ignored
      {"n", "/4] "},                   // next track
      {"p", "/4] "},                   // back within 3 s: the one before
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.keys);
    const std::size_t before = play.out().size();
    play.send(step.keys);
    if (std::string_view(step.shows) == "seek") {
      // From the first seconds to at least 0:05.
      at = std::string::npos;
      for (int round = 0; round < 30 && at == std::string::npos; ++round) {
        for (const char* shown : {" > 0:05 ", " > 0:06 ", " > 0:07 ", " > 0:08 ", " > 0:09 "}) {
          at = std::min(at, play.out().find(shown, before));
        }
        if (at == std::string::npos) play.wait_for("vol", play.out().size(), 1s);
      }
    } else {
      at = play.wait_for(step.shows, before);
    }
    ASSERT_NE(at, std::string::npos) << play.out().substr(before);
  }
  // The status line keeps being redrawn.
  const std::size_t redraws = count(play.out(), "\r\x1b[2K  >");
  ASSERT_NE(play.wait_for("\r\x1b[2K  >", play.out().size()), std::string::npos);
  EXPECT_GT(count(play.out(), "\r\x1b[2K  >"), redraws);

  play.send("q");
  EXPECT_EQ(play.wait_exit(), 0) << play.out();
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(music.capture(), ec), 0u);
}

TEST(PlayProgram, LoneEscQuitsEvenWhilePaused) {
  Music music(20);
  ASSERT_TRUE(music.ok);
  Program play({"a.flac"}, music.dir.path(), music.capture(), true);
  ASSERT_NE(play.wait_for("  > "), std::string::npos) << play.out();
  play.send(" ");
  ASSERT_NE(play.wait_for("  || "), std::string::npos) << play.out();
  play.send("\x1b");
  EXPECT_EQ(play.wait_exit(), 0) << play.out();
}

// A kill ends the player as it would end any program. Under a terminal the
// pseudo-terminal's settings are shared by both ends, so the master shows
// what the program left behind.
TEST(PlayProgram, KillingThePlayerEndsItAndRestoresTheTerminal) {
  Music music(20);
  ASSERT_TRUE(music.ok);
  const struct {
    bool pty;
    int sig;
  } cases[] = {{true, SIGTERM}, {true, SIGHUP}, {false, SIGTERM}, {false, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pty " << c.pty << " signal " << c.sig);
    Program play({"a.flac"}, music.dir.path(), music.capture(), c.pty);
    ASSERT_NE(play.wait_for(c.pty ? "  > " : "  output "), std::string::npos) << play.out();
    struct termios during {};
    if (c.pty) {
      ASSERT_EQ(::tcgetattr(play.fd(), &during), 0);
      ASSERT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "raw while playing";
    }
    play.signal(c.sig);
    EXPECT_EQ(play.wait_exit(20s), -1);
    EXPECT_EQ(play.term_signal(), c.sig);
    if (c.pty) {
      struct termios after {};
      ASSERT_EQ(::tcgetattr(play.fd(), &after), 0);
      EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    }
  }
}

// A job sent to the background ("tavro play x &") plays on: the keyboard
// stays the shell's, so the terminal never stops the player.
TEST(PlayProgram, InTheBackgroundItPlaysToTheEnd) {
  Music music(2);
  ASSERT_TRUE(music.ok);
  Program play({"a.flac"}, music.dir.path(), music.capture(), true, false, true);
  EXPECT_EQ(play.wait_exit(), 0) << play.out();
  EXPECT_NE(play.out().find("[1/1] "), std::string::npos) << play.out();
  EXPECT_EQ(play.out().find("space pause"), std::string::npos) << play.out();
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(music.capture(), ec), 0u);
}

// CPU time the process has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
  const std::string stat = tavro_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command's name, which is in parentheses.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);  // utime, stime
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A terminal that hangs up under a player that ignores SIGHUP: the keys end
// but the player does not spin; it goes on waiting 100 ms a turn.
TEST(PlayProgram, AHungUpTerminalEndsTheKeysNotTheWaits) {
  Music music(20);
  ASSERT_TRUE(music.ok);
  Program play({"a.flac"}, music.dir.path(), music.capture(), true, true);
  ASSERT_NE(play.wait_for("  > "), std::string::npos) << play.out();
  play.hang_up();
  std::this_thread::sleep_for(300ms);
  const auto cpu_before = cpu_time(play.pid());
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(600ms);
  const auto used = cpu_time(play.pid()) - cpu_before;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
  // Playing costs a little; spinning on the dead terminal costs a core.
  EXPECT_LT(used.count() * 4, wall.count()) << used.count() << " ms of CPU in " << wall.count() << " ms";
  EXPECT_EQ(::kill(play.pid(), 0), 0) << "still playing";
}

}  // namespace
