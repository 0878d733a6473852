#pragma once
// The window's pool of two "gui-task" threads. Each job's result goes to the
// window through its sender; an exception that escapes a job becomes a
// status message. Jobs still queued when the pool goes are dropped.

#include "base/channel.h"
#include "base/thread.h"
#include "gui/sender.h"
#include "gui/task.h"

#include <vector>

namespace tavro::gui {

class JobPool {
 public:
  explicit JobPool(GuiSender sender, int threads = 2);
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;
  // Closes the queue and joins the threads (running jobs finish first).
  ~JobPool();

  void run(Job job);

 private:
  std::optional<tavro_core::base::Sender<Job>> jobs_;
  std::vector<tavro_core::base::NamedThread> threads_;
};

// While a pool job runs: its pool's sender, so a job that hands long work
// (a file dialog) to a thread of its own can answer later without holding a
// pool thread. Null on every other thread.
const GuiSender* job_sender();

}  // namespace tavro::gui
