/*
 * Works through a queue of files, one at a time, and sends one summary per run. A run starts with
 * the first waiting file, takes in jobs that arrive meanwhile, and ends when the queue is empty or
 * a stop applies. Each file needs a client, a successful stat and a usable remote path before it
 * is sent, and songs the local mirror already shows are skipped. The stop mark is read between
 * files and from the progress callbacks during a send.
 */
#include "gui/workers/upload_worker.h"

#include "base/numbers.h"
#include "base/text.h"
#include "library/db/db.h"
#include "remote/client.h"
#include "remote/upload_client.h"
#include "tags/tags.h"
#include "upload/upload.h"

#include <fmt/core.h>

#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <exception>

namespace tavro::gui {

namespace fs = std::filesystem;
namespace remote = tavro_core::remote;

// With 2 uploaded, 1 existed and 3 known the text is "Upload done: 2 uploaded, 4 already on the
// server"; with nothing counted it is just "Upload done".
std::string upload_status_text(const UploadOutcome& outcome) {
  std::vector<std::string> parts;
  if (outcome.uploaded != 0) parts.push_back(fmt::format("{} uploaded", outcome.uploaded));
  const std::uint64_t already = tavro_core::base::sat_add(outcome.existed, outcome.known);
  if (already != 0) parts.push_back(fmt::format("{} already on the server", already));
  if (!outcome.failures.empty()) {
    // Only the first failure is spelled out; with three, the text ends in "(and 2 more)".
    std::string failed = outcome.failures[0].first + " not uploaded: " + outcome.failures[0].second;
    if (outcome.failures.size() > 1) failed += fmt::format(" (and {} more)", outcome.failures.size() - 1);
    parts.push_back(std::move(failed));
  }
  std::string text = outcome.stopped ? "Upload stopped" : "Upload done";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? ": " : ", ") + parts[i];
  return text;
}

namespace workers {
namespace {

// One waiting file. It carries its job number and server because files of several jobs, perhaps
// for different servers, wait in the same queue.
struct Item {
  std::uint64_t job = 0;
  std::shared_ptr<const remote::ServerEntry> server;
  fs::path file;
};

void take_job(std::deque<Item>& queue, UploadJob job) {
  auto server = std::make_shared<const remote::ServerEntry>(std::move(job.server));
  for (auto& file : job.files) queue.push_back({job.number, server, std::move(file)});
}

std::string display_name(const fs::path& path) {
  // A path that ends in a slash has no file name, so the whole path is shown.
  if (!path.has_filename()) return tavro_core::text::lossy_utf8(path.string());
  return tavro_core::text::lossy_utf8(path.filename().string());
}

// Job numbers start at 1, so a mark of 0 stops nothing; a mark of 3 stops jobs 1 to 3 and keeps
// job 4.
bool stopped_for(const UploadStopMark& stop, std::uint64_t job) { return job <= stop->load(); }

// Drops the waiting files of the jobs a Stop applies to; later ones stay.
void drop_stopped(std::deque<Item>& queue, const UploadStopMark& stop) {
  std::erase_if(queue, [&](const Item& item) { return stopped_for(stop, item.job); });
}

}  // namespace

void upload_songs(tavro_core::library::LibraryDb* db, tavro_core::base::Receiver<UploadJob>& jobs,
                  const UploadStopMark& stop, const GuiSender& gui) {
  std::deque<Item> queue;
  for (;;) {
    // After a stop the queue may still hold files of later jobs; they start a new run at once,
    // without waiting for another job.
    if (queue.empty()) {
      auto job = jobs.recv();
      if (!job) return;
      take_job(queue, std::move(*job));
    }
    UploadOutcome outcome;
    std::uint64_t done = 0;
    // Holds one client at a time, for the server of the latest file; a file for another server
    // replaces it.
    std::optional<std::pair<std::string, remote::RemoteClient>> cached;
    while (!queue.empty()) {
      while (auto more = jobs.try_recv()) take_job(queue, std::move(*more));
      if (stopped_for(stop, queue.front().job)) {
        outcome.stopped = true;
        drop_stopped(queue, stop);
        break;
      }
      Item item = std::move(queue.front());
      queue.pop_front();
      const std::string name = display_name(item.file);
      // The current file has left the queue already, hence the 1: with 2 done and 4 waiting the
      // total is 7. It grows when a job arrives during the run.
      const std::uint64_t total = done + 1 + queue.size();
      const auto report = [&](float fraction) {
        gui.send(msg::UploadProgress{std::make_shared<const UploadProgressRecord>(
            UploadProgressRecord{name, done, total, fraction})});
      };
      // The texts reach the status line; a server's refusal may hold anything.
      const auto fail = [&](const std::string& text) {
        outcome.failures.emplace_back(name, tavro_core::text::escape_controls(text));
        ++done;
      };
      report(0.0f);

      if (!cached || cached->first != item.server->name) {
        auto client = remote::RemoteClient::create(*item.server);
        if (!client) {
          fail(remote::to_string(client.error()));
          continue;
        }
        cached.emplace(item.server->name, std::move(*client));
      }
      struct stat st {};
      if (::stat(item.file.c_str(), &st) != 0) {
        fail(remote::to_string(remote::RemoteError::file(item.file, std::error_code(errno, std::system_category()))));
        continue;
      }
      const auto size = static_cast<std::uint64_t>(st.st_size);
      std::optional<tavro_core::tags::TrackTags> tags;
      if (auto read = tavro_core::tags::read_tags(item.file)) tags = std::move(*read);
      // The mirror check needs a title, so a file without one in its tags goes by its name without
      // the extension.
      const std::string title =
          tags && tags->title ? *tags->title : tavro_core::text::lossy_utf8(item.file.stem().string());
      if (db) {
        // A failed query counts as not known, so the file is sent and the server decides.
        auto known = db->server_has_song(item.server->name, size, title, item.file.filename().string());
        if (known && *known) {
          ++outcome.known;
          ++done;
          continue;
        }
      }
      const auto rel = tavro_core::upload::remote_path_for(item.file, tags);
      if (!rel) {
        fail(fmt::format("{}: no usable file name", tavro_core::text::lossy_utf8(item.file.string())));
        continue;
      }
      const std::uint64_t job = item.job;
      // The second callback lets a stop cancel a send under way. It tests this file's own job
      // number, so a stop for earlier jobs leaves the send alone.
      auto progress = remote::throttled_progress(
          size, [&](double fraction) { report(size == 0 ? 0.0f : static_cast<float>(fraction)); },
          [&] { return stopped_for(stop, job); });
      auto sent = cached->second.upload_file(*rel, item.file, progress);
      if (sent) {
        ++(sent->existed ? outcome.existed : outcome.uploaded);
        ++done;
        continue;
      }
      const remote::RemoteError& error = sent.error();
      // The cancelled file counts neither as done nor as a failure; the summary only says that the
      // run stopped.
      if (error.kind == remote::RemoteErrorKind::Cancelled) {
        outcome.stopped = true;
        drop_stopped(queue, stop);
        break;
      }
      fail(remote::to_string(error));
      // These errors end the run: every waiting file, whatever its job, is dropped, and one entry
      // such as "5 more", "not sent" stands for them all.
      if (error.kind == remote::RemoteErrorKind::BadAddress || error.kind == remote::RemoteErrorKind::Transport) {
        if (!queue.empty()) {
          outcome.failures.emplace_back(fmt::format("{} more", queue.size()), "not sent");
          queue.clear();
        }
      }
    }
    gui.send(msg::UploadFinished{std::make_shared<const UploadOutcome>(std::move(outcome))});
  }
}

void upload_thread(tavro_core::base::Receiver<UploadJob> jobs, fs::path db_path, UploadStopMark stop, GuiSender gui) {
  try {
    std::optional<tavro_core::library::LibraryDb> db;
    if (auto opened = tavro_core::library::open_db(db_path)) {
      db.emplace(std::move(opened->db));
    } else {
      std::fprintf(stderr, "tavro: upload thread: %s\n", tavro_core::library::to_string(opened.error()).c_str());
    }
    upload_songs(db ? &*db : nullptr, jobs, stop, gui);
  } catch (const std::exception& e) {
    // An exception leaving a thread's body would end the whole program, so it is printed here and
    // only the upload loop ends.
    std::fprintf(stderr, "tavro: upload thread: %s\n", tavro_core::text::escape_controls(e.what()).c_str());
  }
}

}  // namespace workers
}  // namespace tavro::gui
