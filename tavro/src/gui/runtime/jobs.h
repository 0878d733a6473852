#pragma once
// The window's pool of two "gui-task" threads. Each job's result goes to the
// window through its sender; an exception that escapes a job becomes a
// status message. Jobs still queued when the pool goes are dropped.

#include "base/channel.h"
#include "base/thread.h"
#include "gui/runtime/sender.h"
#include "gui/runtime/task.h"

#include <memory>
#include <optional>
#include <vector>

namespace tavro::gui {

class JobPool {
 public:
  explicit JobPool(GuiSender sender, int threads = 2);
  // Threads now, the sender by set_sender before the first run: the window
  // starts its threads before the start-up, whose channel comes later.
  explicit JobPool(int threads = 2);
  // Once, before the first run.
  void set_sender(GuiSender sender);
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;
  // Closes the queue and joins the threads (running jobs finish first).
  ~JobPool();

  void run(Job job);

 private:
  std::optional<tavro_core::base::Sender<Job>> jobs_;
  // Written before the first job is queued, read by the threads only while
  // they run a job: the queue's lock orders the two.
  std::shared_ptr<std::optional<GuiSender>> sender_ = std::make_shared<std::optional<GuiSender>>();
  std::vector<tavro_core::base::NamedThread> threads_;
};

// While a pool job runs: its pool's sender, so a job that hands long work
// (a file dialog) to a thread of its own can answer later without holding a
// pool thread. Null on every other thread.
const GuiSender* job_sender();

}  // namespace tavro::gui
