#include "base/thread.h"

#include "base/log.h"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace tavro_core::base {

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() > kMax && name.starts_with("tavro-")) name.remove_prefix(6);
  return std::string(name.substr(0, kMax));
}

void set_current_thread_name(std::string_view name) {
  const std::string os_name = os_thread_name(name);
  // The name is only a debugging aid; a refusal changes nothing else.
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

namespace {

// A handle dropped on its own thread (its owner went away from inside it)
// cannot join itself, and a joinable std::thread that is destroyed or
// overwritten terminates the program: let that thread run on detached.
void join_or_detach(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join_or_detach(thread_);
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() { join_or_detach(thread_); }

void NamedThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void NamedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

std::expected<NamedThread, std::string> NamedThread::start(std::string name, std::function<void()> body) {
  NamedThread handle;
  handle.name_ = name;
  try {
    handle.thread_ = std::thread([name = std::move(name), body = std::move(body)] {
      set_current_thread_name(name);
      try {
        body();
      } catch (const std::exception& e) {
        log::error("tavro_core::thread", "thread {} failed: {}", name, e.what());
      } catch (...) {
        log::error("tavro_core::thread", "thread {} failed", name);
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return handle;
}

}  // namespace tavro_core::base
