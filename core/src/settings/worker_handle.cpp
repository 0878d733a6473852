/*
 * Runs a body on a named thread and lets its owner wait for the end with a time limit. Both sides
 * hold one Finish record through a shared_ptr, so it outlives whichever side goes first. The
 * thread marks it done as the body ends; an owner that gives up leaves the thread's handle in it.
 */
#include "settings/worker_handle.h"

#include "base/log.h"

#include <algorithm>

namespace tavro_core::persist {

std::expected<WorkerThread, std::string> WorkerThread::start(std::string name, std::function<void()> body) {
  auto finish = std::make_shared<Finish>();
  auto thread = base::NamedThread::start(std::move(name), [finish, body = std::move(body)] {
    // Runs as the body returns or throws (the throw is caught further out).
    struct MarkDone {
      Finish& finish;
      ~MarkDone() {
        std::optional<base::NamedThread> orphan;
        {
          std::lock_guard lock(finish.mutex);
          finish.done = true;
          // Taken out under the lock but destroyed after it is released, when `orphan` leaves
          // scope.
          orphan.swap(finish.orphan);
        }
        finish.ended.notify_all();
        // An owner that gave up left this thread's own handle here; dropped
        // on its own thread it detaches instead of joining.
      }
    } mark{*finish};
    body();
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  WorkerThread out;
  out.finish_ = std::move(finish);
  out.thread_ = std::move(*thread);
  return out;
}

bool WorkerThread::join_for(std::chrono::milliseconds limit) {
  if (!finish_ || !thread_.joinable()) return true;
  if (wake_) wake_();
  std::unique_lock lock(finish_->mutex);
  if (finish_->ended.wait_for(lock, limit, [&] { return finish_->done; })) {
    lock.unlock();
    thread_.join();
    return true;
  }
  log::error("tavro_core::persist", "thread {} did not end within {} ms; not waiting for it", thread_.name(),
             limit.count());
  // The lock is still held after the timeout, so the thread cannot mark itself done before the
  // handle is in place and then miss it.
  finish_->orphan.emplace(std::move(thread_));
  return false;
}

bool join_all_for(std::span<WorkerThread> threads, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  bool all = true;
  for (WorkerThread& thread : threads) {
    // Later threads get what earlier ones left: of 2000 ms, a first wait of 1500 leaves 500. At
    // zero, a thread that has already ended is still joined.
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    if (!thread.join_for(std::chrono::duration_cast<std::chrono::milliseconds>(left))) all = false;
  }
  return all;
}

}  // namespace tavro_core::persist
