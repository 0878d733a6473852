#pragma once
// One message channel for every worker: many senders, one receiver, either
// unbounded or bounded. The channel is disconnected for the receiver once
// every Sender is gone, and for senders once the Receiver is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavro_core::base {

enum class SendError {
  Disconnected,  // the receiver is gone
  Full,          // a bounded channel has no room (try_send only)
};

enum class RecvError {
  Disconnected,  // every sender is gone and nothing is queued
  Empty,         // nothing queued yet (try_recv)
  Timeout,       // nothing arrived in time (recv_for)
};

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;  // protects queue, senders, receiver_alive
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Queues a value; on a bounded channel waits for room. Fails only when the
  // receiver is gone.
  std::optional<SendError> send(T value) const {
    if (!state_) return SendError::Disconnected;
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] {
      return !state_->receiver_alive || state_->capacity == 0 ||
             state_->queue.size() < state_->capacity;
    });
    if (!state_->receiver_alive) return SendError::Disconnected;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return std::nullopt;
  }

  // Queues a value without waiting: Full when a bounded channel has no room.
  std::optional<SendError> try_send(T value) const {
    if (!state_) return SendError::Disconnected;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return SendError::Disconnected;
    if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) return SendError::Full;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return std::nullopt;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Waits for the next value; Disconnected once every sender is gone and the
  // queue is drained.
  std::optional<T> recv(RecvError* why = nullptr) {
    if (!state_) return fail(why, RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock, why);
  }

  // As recv, waiting at most `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, RecvError* why = nullptr) {
    if (!state_) return fail(why, RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    if (!state_->readable.wait_for(lock, timeout,
                                   [&] { return !state_->queue.empty() || state_->senders == 0; })) {
      return fail(why, RecvError::Timeout);
    }
    return take(lock, why);
  }

  // Takes a queued value without waiting.
  std::optional<T> try_recv(RecvError* why = nullptr) {
    if (!state_) return fail(why, RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) {
      return fail(why, state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    }
    return take(lock, why);
  }

  // Drops the receiving end: pending and later sends fail with Disconnected.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_->writable.notify_all();
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static std::optional<T> fail(RecvError* why, RecvError e) {
    if (why) *why = e;
    return std::nullopt;
  }

  std::optional<T> take(std::unique_lock<std::mutex>& lock, RecvError* why) {
    if (state_->queue.empty()) return fail(why, RecvError::Disconnected);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel; capacity 0 makes it unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavro_core::base
