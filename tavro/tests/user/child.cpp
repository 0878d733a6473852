/*
 * Forks the test process, runs one command in the child and gathers its exit status, standard
 * output and standard error in the parent. The input is written and its pipe closed before the
 * fork, so the command reads end of file after the last byte. The parent then drains both output
 * pipes until each is closed, and only afterwards waits for the child.
 */
#include "child.h"

#include "cli/dispatch.h"
#include "cli/grammar.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavro_test {

int run_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"tavro"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto parsed = tavro::cli::parse(argv);
  if (auto* exit = std::get_if<tavro::cli::ParseExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stdout ? stdout : stderr);
    return exit->status;
  }
  return tavro::cli::dispatch(std::move(std::get<tavro::cli::Cli>(parsed)));
}

Outcome run_cli(const std::vector<std::string>& args, std::string_view input,
                const std::optional<std::filesystem::path>& stdout_file) {
  int in[2];
  int out[2];
  int err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  // Small inputs fit the pipe's buffer, so they are written before the child runs.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);

  // Text still buffered here would be copied by the fork and printed a second time when the child
  // flushes.
  std::fflush(nullptr);
  std::cout.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGPIPE, SIG_IGN);  // as main does
    ::dup2(in[0], STDIN_FILENO);
    if (stdout_file) {
      const int fd = ::open(stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) ::_exit(126);
      ::dup2(fd, STDOUT_FILENO);
    } else {
      ::dup2(out[1], STDOUT_FILENO);
    }
    ::dup2(err[1], STDERR_FILENO);
    for (int fd : {in[0], out[0], out[1], err[0], err[1]}) ::close(fd);
    const int status = run_command_line(args);
    // _exit skips the stdio flush, so the command's last output would be lost without these two
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  Outcome outcome;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  while (open_count > 0) {
    // Both pipes are watched at once, since a child blocked on a full one would never finish the
    // other. The 30 seconds apply to each wait, not to the whole run.
    const int ready = ::poll(fds, 2, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "the command did not finish";
      ::kill(child, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips a negative descriptor and sets its revents to 0.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Only a run that was given up still has open descriptors here.
  for (const auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

}  // namespace tavro_test
