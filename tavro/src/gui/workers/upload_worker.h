#pragma once
// "tavro-upload": sends songs of this computer to the connected server, one
// file at a time, with progress and one summary per run. Started by the
// first upload of a window and kept until the window closes.
//
// Stop: every job carries a number from the window's counter; "Stop"
// stores the highest number sent so far. The thread drops the files of jobs
// up to that number (between files, and during a send by cancelling it) and
// keeps later ones, so a Stop is never lost to a new job nor carried into
// one sent after it.
//
// Threads: the window writes the stop mark, the thread reads it; nothing
// else is shared but the two channels.

#include "base/channel.h"
#include "gui/runtime/sender.h"
#include "remote/server_entry.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro_core::library {
class LibraryDb;
}

namespace tavro::gui {

struct UploadJob {
  std::uint64_t number = 0;  // from 1, in the order the window sent them
  tavro_core::remote::ServerEntry server;
  std::vector<std::filesystem::path> files;
};

// The latest progress of a run.
struct UploadProgressRecord {
  std::string name;         // the file being sent
  std::uint64_t done = 0;   // files handled before it
  std::uint64_t total = 0;  // done + 1 + the files waiting
  float fraction = 0.0f;    // of this file's bytes, 0 … 1
};

// The summary of a run.
struct UploadOutcome {
  std::vector<std::pair<std::string, std::string>> failures;  // file name, error text
  std::uint64_t uploaded = 0;
  std::uint64_t existed = 0;  // the server answered it had the file
  std::uint64_t known = 0;    // the server's mirror here showed the file
  bool stopped = false;
};

// The highest job number a Stop applies to; 0: none.
using UploadStopMark = std::shared_ptr<std::atomic<std::uint64_t>>;

// The window's link to the thread.
struct UploadWorker {
  std::optional<tavro_core::base::Sender<UploadJob>> sender;  // none when the thread could not start
  UploadStopMark stop = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t last_job = 0;  // the number of the last job sent
};

// "Upload done: 1 uploaded, …" for the status line.
std::string upload_status_text(const UploadOutcome& outcome);

namespace workers {

// The job loop: returns when the job channel is closed. Without a database
// the mirror check is skipped.
void upload_songs(tavro_core::library::LibraryDb* db, tavro_core::base::Receiver<UploadJob>& jobs,
                  const UploadStopMark& stop, const GuiSender& gui);
// The thread body: opens its own connection to `db_path` (on failure prints
// "tavro: upload thread: {}" and goes on without), then the loop.
void upload_thread(tavro_core::base::Receiver<UploadJob> jobs, std::filesystem::path db_path, UploadStopMark stop,
                   GuiSender gui);

}  // namespace workers
}  // namespace tavro::gui
