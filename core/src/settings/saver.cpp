/*
 * Turns a stream of session snapshots into few writes of the session file, on a thread of its own.
 * spawn_saver makes the channel and starts the thread, run_saver supplies the write step, and
 * coalesce_snapshots decides when that step runs.
 */
#include "settings/saver.h"

#include "base/log.h"

#include <memory>

namespace tavro_core::persist {

void coalesce_snapshots(base::Receiver<SessionState>& snapshots, std::chrono::milliseconds quiet,
                        const std::function<void(const SessionState&)>& write) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    auto first = snapshots.recv();
    if (!first) return;
    SessionState pending = std::move(*first);
    Clock::time_point received = Clock::now();
    for (;;) {
      // With a quiet period of 2000 ms, snapshots received at 0 and 1500 ms lead to one write, at
      // about 3500. Zero is the floor because the deadline may already have passed.
      const auto left = std::max(Clock::duration::zero(), received + quiet - Clock::now());
      base::RecvError why = base::RecvError::Timeout;
      auto newer = snapshots.recv_for(left, &why);
      if (newer) {
        pending = std::move(*newer);
        received = Clock::now();
        continue;
      }
      write(pending);
      // The pending snapshot was written just above, so closing the channel does not lose it.
      // After a timeout the outer loop waits again, without a limit.
      if (why == base::RecvError::Disconnected) return;
      break;
    }
  }
}

void run_saver(const std::filesystem::path& path, base::Receiver<SessionState> snapshots,
               std::chrono::milliseconds quiet, const SaveErrorCallback& on_error) {
  coalesce_snapshots(snapshots, quiet, [&](const SessionState& state) {
    auto saved = save_session(path, state);
    if (!saved && on_error) on_error(saved.error());
  });
}

WorkerHandle<SessionState> spawn_saver(std::filesystem::path path, SaveErrorCallback on_error,
                                       std::chrono::milliseconds quiet) {
  auto [sender, receiver] = base::channel<SessionState>();
  // std::function wants a copyable body; the receiver itself moves once.
  auto shared = std::make_shared<base::Receiver<SessionState>>(std::move(receiver));
  auto thread = WorkerThread::start(
      "tavro-saver", [path = std::move(path), shared = std::move(shared), quiet, on_error = std::move(on_error)] {
        run_saver(path, std::move(*shared), quiet, on_error);
      });
  if (!thread) {
    log::error("tavro_core::persist", "cannot start state saver: {}", thread.error());
    return WorkerHandle<SessionState>(std::move(sender), std::nullopt);
  }
  return WorkerHandle<SessionState>(std::move(sender), std::move(*thread));
}

}  // namespace tavro_core::persist
