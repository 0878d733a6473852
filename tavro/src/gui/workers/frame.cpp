/*
 * Starts workers through a replaceable spawn function and keeps those that started in a WorkerSet,
 * which raises every stop flag before it waits for the threads. LibraryHandle stops its own thread
 * differently, with a flag followed by a request that wakes it. Both stop what they hold before a
 * move assignment replaces it. The remaining functions build callbacks for the song cache's
 * availability test and for failed session saves.
 */
#include "gui/workers/frame.h"

#include "gui/messages/message.h"

#include <cstdio>
#include <system_error>
#include <utility>

namespace tavro::gui {

namespace fs = std::filesystem;
using tavro_core::persist::WorkerThread;

SpawnFn default_spawn() {
  return [](std::string name, std::function<void()> body) { return WorkerThread::start(std::move(name), std::move(body)); };
}

void report_start_failure(std::string_view line, const std::string& reason) {
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(line.size()), line.data(), reason.c_str());
}

WorkerSet& WorkerSet::operator=(WorkerSet&& other) noexcept {
  if (this != &other) {
    join_all();
    threads_ = std::move(other.threads_);
    flags_ = std::move(other.flags_);
  }
  return *this;
}

void WorkerSet::keep(WorkerThread thread) { threads_.push_back(std::move(thread)); }
void WorkerSet::keep_flag(StopFlag flag) {
  // Null flags are dropped here because join_all dereferences each one unchecked.
  if (flag) flags_.push_back(std::move(flag));
}

bool WorkerSet::join_all(std::chrono::milliseconds limit) {
  // Every flag is set before the wait, so the workers wind down together within the one limit.
  for (const StopFlag& flag : flags_) flag->store(true);
  flags_.clear();
  const bool all = tavro_core::persist::join_all_for(threads_, limit);
  threads_.clear();
  return all;
}

bool start_worker(const SpawnFn& spawn, WorkerSet& set, std::string name, std::string_view failure,
                  std::function<void()> body) {
  auto started = spawn(std::move(name), std::move(body));
  if (!started) {
    report_start_failure(failure, started.error());
    return false;
  }
  set.keep(std::move(*started));
  return true;
}

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
  if (this != &other) {
    stop();
    sender_ = std::move(other.sender_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

bool LibraryHandle::send(LibraryRequest request) const { return !sender_.send(std::move(request)).has_value(); }

void LibraryHandle::stop() {
  // The flag is null after a first stop or a move, which makes repeated calls and the destructor
  // harmless.
  if (!stop_) return;
  stop_->store(true);
  stop_.reset();
  // The thread keeps a sender of its own for its watcher, so dropping ours
  // never closes its channel: a request wakes it to see the flag (an empty
  // folder is among no roots).
  (void)sender_.send(library::FolderChanged{});
  sender_ = tavro_core::base::Sender<LibraryRequest>();
}

// Compares whole components: /music/cache2/a is not inside /music/cache, while the folder itself
// counts as inside. Nothing is resolved on disk.
bool path_in_folder(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator gives an empty last component: it asks nothing.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

tavro_core::player::Availability cache_availability(fs::path cache_folder) {
  return [folder = std::move(cache_folder)](const fs::path& path) {
    if (!path_in_folder(path, folder)) return true;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A status error counts as unavailable; links are followed.
    return !ec && fs::exists(status) && !fs::is_directory(status);
  };
}

tavro_core::persist::SaveErrorCallback saver_error_report(GuiSender sender) {
  return [sender = std::move(sender)](const std::error_code& error) {
    std::fprintf(stderr, "tavro: cannot save session: %s\n", error.message().c_str());
    (void)sender.send(msg::Status{"Cannot save session: " + error.message()});
  };
}

}  // namespace tavro::gui
