/*
 * Saves whole settings files on a background thread so that disk writes do not hold up the window.
 * The App functions create one SettingsWriter on first use and submit text to it; run takes jobs
 * from the front of the queue and write stores them atomically. Writer and thread share one state
 * block, whose mutex guards the queue and whose single condition variable signals both new work
 * and finished work. If the thread cannot start, submit writes on the caller's thread instead.
 */
#include "gui/actions/settings_writer.h"

#include "base/files.h"
#include "base/log.h"
#include "base/thread.h"
#include "gui/app/app.h"
#include "gui/runtime/sender.h"
#include "settings/prefs.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tavro::gui {

namespace {
constexpr std::chrono::milliseconds kCloseWait{2000};
}

struct SettingsWriter::Shared {
  struct Pending {
    std::filesystem::path target;
    std::string text;
    bool secret = false;
  };
  std::mutex mutex;  // protects the members below
  std::condition_variable changed;
  std::deque<Pending> pending;
  // True while a job has left the queue but is not yet on disk. Without it finish would see an
  // empty queue and report success too early.
  bool writing = false;
  bool stop = false;
  // Set when the thread has left its loop or never started; submit then writes directly and finish
  // returns at once.
  bool ended = false;
  // Filled in before the thread starts and not changed afterwards, so write reads it without the
  // lock.
  std::optional<GuiSender> sender;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || !pending.empty(); });
      // Reached with an empty queue only after stop, so jobs still waiting at that moment are
      // written before the thread ends.
      if (pending.empty()) break;
      Pending job = std::move(pending.front());
      pending.pop_front();
      writing = true;
      // The lock is released for the disk work, so submit and finish can take it meanwhile.
      lock.unlock();
      write(job);
      lock.lock();
      writing = false;
      changed.notify_all();
    }
    ended = true;
    changed.notify_all();
  }

  void write(const Pending& job) {
    tavro_core::files::WriteOptions options;
    if (job.secret) {
      // The file is readable by its owner alone, and folder_mode asks for the same privacy for the
      // folder.
      options.mode = 0600;
      options.folder_mode = 0700;
      options.exact_mode = true;
    }
    const std::error_code failed = tavro_core::files::write_atomically(job.target, job.text, options);
    if (!failed) return;
    const std::string name = job.target.filename().string();
    const std::string reason = failed.message();
    std::fprintf(stderr, "tavro: cannot save %s: %s\n", name.c_str(), reason.c_str());
    // For "Permission denied", "servers.toml" gives "Servers: Permission denied" and "config.toml"
    // gives "Cannot save config.toml: Permission denied".
    const std::string line = job.target.filename() == "servers.toml" ? "Servers: " + reason
                                                                      : "Cannot save " + name + ": " + reason;
    if (sender) sender->send(msg::Status{line});
  }
};

SettingsWriter::SettingsWriter(const GuiSender* sender) : shared_(std::make_shared<Shared>()) {
  if (sender) shared_->sender = *sender;
  auto thread = tavro_core::base::NamedThread::start("tavro-settings", [shared = shared_] { shared->run(); });
  if (!thread) {
    tavro_core::log::warn("tavro::gui", "settings writer did not start: {}", thread.error());
    shared_->ended = true;
    return;
  }
  // The thread holds its own share of the state, so a write stuck on a slow
  // disk cannot hold up the window's end.
  thread->detach();
}

SettingsWriter::~SettingsWriter() {
  // Waits without the lock held, since finish takes the same mutex. If the limit passes, the
  // detached thread still has its share of the state and goes on with the queue.
  finish(kCloseWait);
  std::lock_guard lock(shared_->mutex);
  shared_->stop = true;
  shared_->changed.notify_all();
}

void SettingsWriter::submit(std::filesystem::path target, std::string text, bool secret) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->ended) {
    // Without the thread the write happens here.
    lock.unlock();
    shared_->write({std::move(target), std::move(text), secret});
    return;
  }
  // A replaced text keeps its place: with config and servers waiting, a new config is still
  // written first. A job already being written is no longer in the queue, so newer text for its
  // file is queued behind it.
  for (auto& waiting : shared_->pending) {
    if (waiting.target == target) {
      // The newest text wins; an older one waiting is never written.
      waiting.text = std::move(text);
      waiting.secret = secret;
      return;
    }
  }
  shared_->pending.push_back({std::move(target), std::move(text), secret});
  shared_->changed.notify_all();
}

bool SettingsWriter::finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit,
                                   [&] { return shared_->ended || (shared_->pending.empty() && !shared_->writing); });
}

namespace {
SettingsWriter& writer_of(App& app) {
  if (!app.settings_writer) {
    app.settings_writer = std::make_shared<SettingsWriter>(app.message_sender ? &*app.message_sender : nullptr);
  }
  return *app.settings_writer;
}
}  // namespace

void save_config(App& app) {
  app.config_unsaved = false;
  if (!app.config_path) return;
  auto text = tavro_core::persist::render_prefs(app.prefs);
  if (!text) {
    const std::string reason = text.error().message();
    std::fprintf(stderr, "tavro: cannot save config.toml: %s\n", reason.c_str());
    app.status_text = "Cannot save config.toml: " + reason;
    return;
  }
  writer_of(app).submit(*app.config_path, std::move(*text), false);
}

void write_settings_file(App& app, std::filesystem::path target, std::string text, bool secret) {
  writer_of(app).submit(std::move(target), std::move(text), secret);
}

void finish_settings_writes(App& app) {
  // No writer means nothing was ever submitted, so none is created just to wait for it.
  if (!app.settings_writer) return;
  if (!app.settings_writer->finish(kCloseWait)) std::fputs("tavro: settings were not saved in time\n", stderr);
}

}  // namespace tavro::gui
