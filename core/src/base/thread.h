#pragma once
// Named threads owned by handles that join on destruction.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tavro_core::base {

// Linux keeps 15 bytes of a thread name: a longer name loses its "tavro-"
// prefix ("tavro-config-watch" becomes "config-watch"), then is cut to 15.
std::string os_thread_name(std::string_view name);

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// A thread that carries its name, catches whatever escapes its body (logged
// as an error under `tavro_core::thread`) and is joined when the handle is
// destroyed (or detached, when that happens on the thread itself). Stopping
// it is the owner's business (a flag, a channel, a quit command) before the
// handle goes.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();

  // Starts the thread, or gives the system's reason when it cannot.
  static std::expected<NamedThread, std::string> start(std::string name, std::function<void()> body);

  bool joinable() const { return thread_.joinable(); }
  void join();
  // Lets the thread run on by itself (short-lived workers that report
  // through a channel); the handle is then empty.
  void detach();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::thread thread_;
};

}  // namespace tavro_core::base
