#pragma once
// What every worker of the window shares: how a thread is started and named,
// the line printed when it cannot start, the set of threads the window waits
// for when it closes, the library thread's handle, and the small callbacks
// the start-up installs (the song cache's availability test, the saver's
// error report).
//
// Threads: start_worker and WorkerSet run on the window thread; the stop
// flags are atomics read by the workers.

#include "base/channel.h"
#include "gui/platform/hand_over.h"
#include "gui/runtime/sender.h"
#include "gui/workers/commands.h"
#include "gui/workers/library.h"
#include "player/player.h"
#include "settings/saver.h"
#include "settings/worker_handle.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::gui {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Starts a named thread or gives the system's reason. Tests put in one that
// fails for a chosen name.
using SpawnFn = std::function<std::expected<tavro_core::persist::WorkerThread, std::string>(
    std::string name, std::function<void()> body)>;

// The system's thread start.
SpawnFn default_spawn();

// The lines printed when a worker cannot start, each followed by the reason.
namespace start_failure {
inline constexpr std::string_view bridge = "tavro: cannot start GUI event thread: ";
inline constexpr std::string_view instance = "tavro: cannot start the single-instance thread: ";
inline constexpr std::string_view library = "tavro: cannot start library thread: ";
inline constexpr std::string_view lyrics = "tavro: cannot start lyrics thread: ";
inline constexpr std::string_view meta = "tavro: cannot start metadata thread: ";
inline constexpr std::string_view info = "tavro: cannot start info thread: ";
inline constexpr std::string_view levels = "tavro: cannot start volume levelling: ";
inline constexpr std::string_view fetch = "tavro: cannot start fetch thread: ";
inline constexpr std::string_view upload = "tavro: cannot start the upload thread: ";
}  // namespace start_failure

// Writes `line` and the reason to standard error as one line.
void report_start_failure(std::string_view line, const std::string& reason);

// The workers the window waits for when it closes (all but the engine and
// the saver, which have handles of their own). Each worker ends when its
// channel closes or its stop flag is set; destroying the set sets every flag
// and then joins every thread against one shared deadline, letting go of a
// worker still busy (inside a network call) when it passes.
class WorkerSet {
 public:
  WorkerSet() = default;
  WorkerSet(WorkerSet&&) noexcept = default;
  WorkerSet& operator=(WorkerSet&& other) noexcept;
  ~WorkerSet() { join_all(); }

  void keep(tavro_core::persist::WorkerThread thread);
  void keep_flag(StopFlag flag);
  // Sets the flags, then joins; true when every thread ended in time.
  bool join_all(std::chrono::milliseconds limit = kJoinLimit);
  std::size_t size() const { return threads_.size(); }

  static constexpr std::chrono::milliseconds kJoinLimit{2000};

 private:
  std::vector<tavro_core::persist::WorkerThread> threads_;
  std::vector<StopFlag> flags_;
};

// Starts a worker through `spawn`; when it cannot start, prints `failure`
// with the reason and gives false. A started thread joins `set`.
bool start_worker(const SpawnFn& spawn, WorkerSet& set, std::string name, std::string_view failure,
                  std::function<void()> body);

// The library thread's link as the window holds it: its request sender and
// its stop flag. Dropping it sets the flag, then drops the sender.
class LibraryHandle {
 public:
  LibraryHandle(tavro_core::base::Sender<LibraryRequest> sender, StopFlag stop)
      : sender_(std::move(sender)), stop_(std::move(stop)) {}
  LibraryHandle(LibraryHandle&&) noexcept = default;
  LibraryHandle& operator=(LibraryHandle&& other) noexcept;
  ~LibraryHandle() { stop(); }

  // False when the worker has ended (its receiver is gone).
  bool send(LibraryRequest request) const;
  void stop();

 private:
  tavro_core::base::Sender<LibraryRequest> sender_;
  StopFlag stop_;
};

// What the library thread is started with, and what starting it gives.
using LibraryThreadInputs = workers::LibraryThreadInputs;
using LibraryLink = workers::LibraryLink;
using workers::spawn_library_thread;
// What starts the library thread: spawn_library_thread, or a test's own.
using LibraryStarter = std::function<std::expected<LibraryLink, std::string>(LibraryThreadInputs)>;

// The hand-over listener the program's entry bound before the window: the
// listening socket and the token a second start must present.
using HandOverListener = HandOver;

// What starts "tavro-levels" (measures the loudness of the library's songs
// until the flag is set) and "tavro-instance" (takes the files a second
// start hands over); the reason when it cannot start.
using LevelsStarter = std::function<std::expected<tavro_core::persist::WorkerThread, std::string>(
    std::filesystem::path db_path, GuiSender gui, StopFlag stop)>;
using InstanceStarter = std::function<std::expected<tavro_core::persist::WorkerThread, std::string>(
    HandOverListener listener, GuiSender gui, StopFlag stop)>;

// Whether a path lies inside a folder, comparing whole components.
bool path_in_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The player's availability test with a song cache folder: a path inside it
// is available only when it names an existing file that is not a folder; any
// other path always is.
tavro_core::player::Availability cache_availability(std::filesystem::path cache_folder);

// The saver's error callback: prints "tavro: cannot save session: " with the
// error and sends Status "Cannot save session: " with it (a failed send is
// ignored).
tavro_core::persist::SaveErrorCallback saver_error_report(GuiSender sender);

}  // namespace tavro::gui
