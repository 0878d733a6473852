/*
 * Runs queued jobs on a set of threads and sends their answers to the window. run() puts a job
 * into a channel, a waiting thread takes it, and run_one() sends its answer or a failure status.
 * Threads may start before the sender exists: they share an optional that set_sender() fills,
 * which must happen before the first run().
 */
#include "gui/runtime/jobs.h"

#include "base/log.h"
#include "gui/messages/message.h"

#include <cassert>
#include <exception>
#include <memory>

namespace tavro::gui {

namespace {

thread_local const GuiSender* running_sender = nullptr;

void run_one(const GuiSender& sender, Job& job) {
  running_sender = &sender;
  // Clears the pointer on every way out, once the handlers below are done.
  struct Reset {
    ~Reset() { running_sender = nullptr; }
  } reset;
  try {
    if (auto answer = job.run()) sender.send(std::move(*answer));
  } catch (const std::exception& e) {
    sender.send(msg::Status{job.name + " failed: " + e.what()});
  } catch (...) {
    sender.send(msg::Status{job.name + " failed"});
  }
}

}  // namespace

const GuiSender* job_sender() { return running_sender; }

JobPool::JobPool(GuiSender sender, int threads) : JobPool(threads) { set_sender(std::move(sender)); }

JobPool::JobPool(int threads) {
  auto [tx, rx] = tavro_core::base::channel<Job>();
  jobs_ = std::move(tx);
  auto shared = std::make_shared<tavro_core::base::Receiver<Job>>(std::move(rx));
  // The receiver is shared by the threads; its mutex orders the takes.
  for (int i = 0; i < threads; ++i) {
    // Copies the shared pointers, not the pool's address, so a sender set later is still seen
    // here.
    auto started = tavro_core::base::NamedThread::start("gui-task", [shared, sender = sender_] {
      while (auto job = shared->recv()) run_one(**sender, *job);
    });
    if (started) threads_.push_back(std::move(*started));
    else tavro_core::log::error("tavro::gui", "cannot start task thread: {}", started.error());
  }
}

JobPool::~JobPool() {
  // Closing the queue ends the threads' recv() loops; joining first would wait for ever.
  jobs_.reset();
  for (auto& t : threads_) t.join();
}

void JobPool::set_sender(GuiSender sender) {
  assert(!*sender_);
  *sender_ = std::move(sender);
}

void JobPool::run(Job job) {
  assert(*sender_);
  if (threads_.empty()) {
    // Without a thread the job cannot run; say so rather than lose it quietly.
    tavro_core::log::error("tavro::gui", "task dropped, no task thread: {}", job.name);
    return;
  }
  if (jobs_) jobs_->send(std::move(job));
}

}  // namespace tavro::gui
