/*
 * Starts outside programs with posix_spawnp and collects their exit codes. Both start and
 * run_capture go through spawn, which gives the child an empty standard input. run_capture adds a
 * pipe for the output and waits by itself, while a child from start has to go to reap_later, or it
 * stays a zombie once it ends.
 */
#include "gui/platform/child_process.h"

#include "base/thread.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tavro::gui::child {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The pointers refer into argv's own strings, so argv must outlive the result; the extra slot
// holds the null that ends an argument vector.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts the child with `out_fd` (when not -1) as its standard output and
// `close_fd` closed in it.
std::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv, int out_fd, int close_fd) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  auto args = c_args(argv);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno.
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::unexpected(std::error_code(failed, std::generic_category()));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::expected<pid_t, std::error_code> start(const std::vector<std::string>& argv) { return spawn(argv, -1, -1); }

void reap_later(pid_t pid) {
  auto waiter = tavro_core::base::NamedThread::start("tavro-reap", [pid] { (void)wait_exit(pid); });
  if (waiter) waiter->detach();
}

std::expected<Finished, std::error_code> run_capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  // The child writes to fds[1]; the parent closes its own copy straight after, since read reports
  // the end only when no write end is left open.
  auto pid = spawn(argv, fds[1], fds[0]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  Finished done;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) done.out.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);
  // The wait comes after the pipe is drained: a child with more output than the pipe holds would
  // block in its write and never exit.
  done.exit_code = wait_exit(*pid);
  return done;
}

}  // namespace tavro::gui::child
