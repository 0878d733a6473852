#pragma once
// What a later start that handed its files to this window waits for: the
// window takes the request, or every copy of the message goes untaken (a
// closing window refuses it, a window that is gone drops it with its
// channel). Only a taken request is answered "ok"; otherwise the start opens
// its own window with the files, so none are lost at a close.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace tavro::gui {

class HandOverReceipt {
 public:
  // Nobody waits: a request made inside the window, or by a test.
  HandOverReceipt() = default;
  // `answer(taken)` runs once, on whichever thread decides: true at take(),
  // false when the last copy of the receipt goes without it.
  explicit HandOverReceipt(std::function<void(bool taken)> answer)
      : state_(std::make_shared<State>(std::move(answer))) {}

  // The window has the files.
  void take() const {
    if (state_) state_->give(true);
  }

 private:
  struct State {
    explicit State(std::function<void(bool)> a) : answer(std::move(a)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { give(false); }
    void give(bool taken) {
      if (!given.exchange(true) && answer) answer(taken);
    }
    std::function<void(bool)> answer;
    std::atomic<bool> given{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace tavro::gui
