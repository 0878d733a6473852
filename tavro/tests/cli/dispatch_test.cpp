#include "cli/dispatch.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavro::cli {
namespace {

using tavro_test::drain;
using tavro_test::ScopedEnv;

TEST(ServerConfigPath, GivenPathElseTheConfigFolderElseNone) {
  ScopedEnv env;
  env.unset("XDG_CONFIG_HOME");
  env.set("HOME", "/h");
  EXPECT_EQ(server_config_path(std::nullopt), std::filesystem::path("/h/.config/tavro/server.toml"));
  EXPECT_EQ(server_config_path("rel/a.toml"), std::filesystem::path("rel/a.toml"));

  env.set("XDG_CONFIG_HOME", "/c");
  EXPECT_EQ(server_config_path(std::nullopt), std::filesystem::path("/c/tavro/server.toml"));

  env.unset("HOME");
  EXPECT_EQ(server_config_path(std::nullopt), std::nullopt);
  // A given path is used even without any per-user folder, unchecked.
  EXPECT_EQ(server_config_path("/does/not/exist.toml"), std::filesystem::path("/does/not/exist.toml"));
}

// --- the built program ---

struct Outcome {
  bool exited = false;  // false: ended by a signal
  int status = -1;      // exit status, or the signal
  std::string out;
  std::string err;
};

// Runs the program with `args`. With `close_stdout_reader` its standard output
// is a pipe nobody reads any more, as in `tavro ... | head` after head quit.
Outcome run_program(const std::vector<std::string>& args, bool close_stdout_reader = false) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  if (close_stdout_reader) ::close(out[0]);

  std::vector<char*> argv;
  std::string program = TAVRO_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome outcome;
  if (!close_stdout_reader) outcome.out = drain(out[0]);
  outcome.err = drain(err[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  outcome.exited = WIFEXITED(status);
  outcome.status = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return outcome;
}

TEST(Program, ExitStatusesAndStreams) {
  auto outcome = run_program({"--version"});
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "tavro 1.0.0-beta.1\n");
  EXPECT_EQ(outcome.err, "");

  outcome = run_program({"user", "key", "revoke", "kelda", "0x10"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("'0x10'"), std::string::npos) << outcome.err;

  // The window path, with or without files (a command word after a file is
  // a file), opens the window's library. Without a display that can give GL
  // the window cannot open: one clear line, status 1.
  ScopedEnv env;
  env.set("SDL_VIDEODRIVER", "dummy");
  env.set("SDL_AUDIODRIVER", "dummy");
  env.set("ASAN_OPTIONS", "detect_leaks=0");  // the system's libraries keep what they keep
  const tavro_test::TempDir home;
  env.set("HOME", home.path().string());
  env.unset("XDG_CONFIG_HOME");
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a.flac", "play"}}) {
    SCOPED_TRACE(args.size());
    outcome = run_program(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("tavro: cannot open the window: ")) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
}

TEST(Program, AServerCommandWithoutConfigFolderFailsBeforeItsWork) {
  ScopedEnv env;
  env.unset("HOME");
  for (const char* command : {"serve", "backup", "health"}) {
    SCOPED_TRACE(command);
    const auto outcome = run_program({command});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "tavro: no config folder; pass --config\n");
  }
  const auto outcome = run_program({"user", "list"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "tavro: no config folder; pass --config\n");
}

TEST(Program, AReaderThatWentAwayDoesNotKillTheProgram) {
  const auto outcome = run_program({"--help"}, /*close_stdout_reader=*/true);
  EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.status;
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace
}  // namespace tavro::cli
