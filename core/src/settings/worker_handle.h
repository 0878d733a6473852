#pragma once
// The owner's handle of a worker thread fed through a channel: the sender and
// the thread, both optional. Dropping the handle drops the sender, which
// closes the channel and tells the worker to finish, then waits for the
// thread, but only for a bounded time, so a worker stuck on a dead disk
// cannot hold the window's close forever.

#include "base/channel.h"
#include "base/thread.h"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tavro_core::persist {

// A named thread whose end its owner can wait for with a time limit.
class WorkerThread {
 public:
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&&) noexcept = default;
  // Joins without a limit when join_for was never called.
  ~WorkerThread() = default;

  // Starts `body` on a thread called `name`, or gives the system's reason.
  static std::expected<WorkerThread, std::string> start(std::string name, std::function<void()> body);

  // Waits at most `limit` for the body to return (or throw); true when it did
  // and the thread is joined. When the limit passes the thread is let go: it
  // runs on and detaches itself when it ends, and this handle no longer owns
  // it. The wake, when one was set, is called first.
  bool join_for(std::chrono::milliseconds limit);

  // What makes a body that sleeps on descriptors look at its stop flag (it
  // has no timer to do so); called by join_for, from the owner's thread.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

 private:
  // Shared by the owner and the thread. `mutex` protects `done` and `orphan`.
  struct Finish {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;                     // set by the thread as the body ends
    std::optional<base::NamedThread> orphan;  // handed over by a join_for that gave up
  };

  WorkerThread() = default;

  std::shared_ptr<Finish> finish_;
  base::NamedThread thread_;
  std::function<void()> wake_;
};

// Joins each of `threads` within one `limit` for all of them; true when every
// one ended. Those that did not are let go, as join_for does.
bool join_all_for(std::span<WorkerThread> threads, std::chrono::milliseconds limit);

// How long dropping a WorkerHandle waits for its thread.
inline constexpr std::chrono::milliseconds kWorkerJoinLimit{2000};

template <typename T>
class WorkerHandle {
 public:
  WorkerHandle() = default;
  WorkerHandle(std::optional<base::Sender<T>> sender, std::optional<WorkerThread> thread,
               std::chrono::milliseconds join_limit = kWorkerJoinLimit)
      : sender_(std::move(sender)), thread_(std::move(thread)), join_limit_(join_limit) {}
  // A moved-from handle holds nothing (a moved-from optional would still
  // claim a thread).
  WorkerHandle(WorkerHandle&& other) noexcept
      : sender_(std::exchange(other.sender_, std::nullopt)),
        thread_(std::exchange(other.thread_, std::nullopt)),
        join_limit_(other.join_limit_) {}
  WorkerHandle& operator=(WorkerHandle&& other) noexcept {
    if (this != &other) {
      close();
      sender_ = std::exchange(other.sender_, std::nullopt);
      thread_ = std::exchange(other.thread_, std::nullopt);
      join_limit_ = other.join_limit_;
    }
    return *this;
  }
  ~WorkerHandle() { close(); }

  // Queues a message without waiting; false when it was dropped (no sender,
  // or the worker's receiver is gone).
  bool send(T value) const {
    if (!sender_) return false;
    return !sender_->try_send(std::move(value)).has_value();
  }

  bool has_thread() const { return thread_.has_value(); }

  // Drops the sender, then waits for the thread within the join limit.
  // Returns false when the limit passed and the thread was let go.
  bool close() {
    sender_.reset();
    if (!thread_) return true;
    const bool joined = thread_->join_for(join_limit_);
    thread_.reset();
    return joined;
  }

 private:
  std::optional<base::Sender<T>> sender_;
  std::optional<WorkerThread> thread_;
  std::chrono::milliseconds join_limit_ = kWorkerJoinLimit;
};

}  // namespace tavro_core::persist
