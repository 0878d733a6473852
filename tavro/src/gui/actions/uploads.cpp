/*
 * Queues uploads to the connected server on a worker thread that starts with the first request and
 * is then reused. start_upload checks the server and the files, makes sure of the worker and sends
 * it a numbered job. stop_upload publishes the highest number sent so far through a flag shared
 * with the thread, which is why the numbers must keep rising.
 */
#include "gui/actions/uploads.h"

#include "gui/app/app.h"
#include "gui/app/requests.h"
#include "gui/workers/frame.h"
#include "gui/workers/upload_worker.h"
#include "library/db/db.h"

#include <memory>
#include <utility>

namespace tavro::gui {

namespace fs = std::filesystem;
namespace base = tavro_core::base;

namespace {

// Starts "tavro-upload" on the first upload of a window; a worker without
// a sender when it cannot start, so later uploads answer at once.
void ensure_upload_worker(App& app, const fs::path& db_path) {
  if (app.upload_worker || !app.message_sender) return;
  UploadWorker worker;
  auto [tx, rx] = base::channel<UploadJob>();
  // Copies of the start closure share this one receiver, and the thread's body moves it out when
  // it runs.
  auto start = std::make_shared<base::Receiver<UploadJob>>(std::move(rx));
  if (start_worker(default_spawn(), app.workers, "tavro-upload", start_failure::upload,
                   [start, db_path, stop = worker.stop, gui = *app.message_sender] {
                     workers::upload_thread(std::move(*start), db_path, stop, gui);
                   })) {
    worker.sender = std::move(tx);
  }
  app.upload_worker = std::move(worker);
}

}  // namespace

void start_upload(App& app, std::vector<fs::path> files) {
  if (app.servers.empty()) {
    app.status_text = "Connect a server first (Settings)";
    return;
  }
  // A copy taken now, so the job keeps its server even if the list changes later.
  tavro_core::remote::ServerEntry server = app.servers.front();
  if (files.empty()) {
    app.status_text = "Nothing to upload: no songs Tavro plays there";
    return;
  }
  if (!app.upload_worker) {
    const auto db_path = tavro_core::library::default_db_path();
    if (!db_path) {
      app.status_text = "Cannot start uploading";
      return;
    }
    ensure_upload_worker(app, *db_path);
  }
  UploadWorker* worker = app.upload_worker ? &*app.upload_worker : nullptr;
  // The 0 is never sent, as a missing worker ends the call in the next test.
  const std::uint64_t number = worker ? worker->last_job + 1 : 0;
  if (!worker || !send_to_worker(worker->sender, UploadJob{number, std::move(server), std::move(files)})) {
    app.status_text = "Cannot start uploading";
    return;
  }
  // Advanced only after a successful send, so a failed one uses up no number.
  worker->last_job = number;
}

void stop_upload(App& app) {
  // After jobs 1 to 3 the flag holds 3; the next upload gets 4 and is not covered by it.
  if (!app.upload_worker) return;
  // Every job sent so far stops; one sent after this still goes.
  app.upload_worker->stop->store(app.upload_worker->last_job);
}

}  // namespace tavro::gui
