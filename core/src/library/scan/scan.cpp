// Scanning one library: walk, change test, removals, reading by worker
// threads, batched writes and regrouping.
//
// Threads: the scan runs on its caller's thread, which alone uses the
// database. Up to eight "tavro-scan" workers share the work list (read-only)
// and an atomic next index; each turns files into rows with read_file and
// sends them over a bounded channel to the scanning thread. They stop at the
// end of the list, when the caller's stop flag is set, when the scan-local
// `failed` flag is set after a write failed, or when the channel's receiver
// is closed. They are always joined before the reading step ends.

#include "library/scan/scan.h"

#include "base/channel.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/thread.h"
#include "library/db/paths.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

namespace tavro_core::library::scan {
namespace {

constexpr std::string_view kTarget = "tavro_core::library::scan";
constexpr std::size_t kBatchRows = 200;
constexpr std::size_t kMaxWorkers = 8;
// Room for a few batches, so the workers keep reading while a batch commits.
constexpr std::size_t kChannelRows = 4 * kBatchRows;
constexpr auto kProgressEvery = std::chrono::milliseconds(200);
// How many pages the log may hold while the scan writes its batches (64 MiB
// at the default page size), instead of SQLite's 1,000.
constexpr int kScanCheckpointPages = 16'384;
constexpr std::int64_t kKeptLogBytes = 4 << 20;

struct Stamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::size_t row = 0;  // index into the loaded rows
};
// The library's rows by relative path; the keys view the strings of the
// loaded rows.
using KnownRows = std::unordered_map<std::string_view, Stamp>;
using FileRef = const std::pair<const std::string, FileEntry>*;
using Folders = std::unordered_set<std::string>;

void progress(const Progress& on_progress, std::uint64_t done, std::uint64_t total) {
  if (on_progress) on_progress(done, total);
}

void add_unreadable(ScanReport& report, std::filesystem::path path) {
  if (std::find(report.unreadable.begin(), report.unreadable.end(), path) == report.unreadable.end()) {
    report.unreadable.push_back(std::move(path));
  }
}

// True when the folder can be listed and has no entry at all, hidden ones
// included.
bool holds_nothing(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::directory_iterator it(folder, ec);
  return !ec && it == std::filesystem::directory_iterator();
}

// Copies the log into the database file rarely while it lives, and once
// when it ends, then gives the connection its own setting back. Every copy
// writes each page changed since the last one and syncs both files, and the
// batches of a first scan rewrite the same index pages over and over: at
// the default of 1,000 pages a large library paid for that every few
// batches, and more a row the larger its file.
class FewerCheckpoints {
 public:
  explicit FewerCheckpoints(LibraryDb& db) : db_(db) {
    auto stmt = db.prepare_uncached("PRAGMA wal_autocheckpoint");
    if (!stmt) return;
    auto row = stmt->step();
    if (!row || !*row) return;
    auto pages = stmt->i64(0);
    if (!pages || *pages <= 0) return;  // the connection's checkpoints are off: left so
    kept_ = static_cast<int>(std::min<std::int64_t>(*pages, std::numeric_limits<int>::max()));
    sqlite3_wal_autocheckpoint(db.handle(), std::max(*kept_, kScanCheckpointPages));
  }
  ~FewerCheckpoints() {
    if (!kept_) return;
    sqlite3_wal_autocheckpoint(db_.handle(), *kept_);
    // The log grown by the scan would otherwise keep its size on disk while
    // any connection is open: the next restart of it by this connection
    // cuts it back to what SQLite's own checkpoints keep.
    (void)db_.exec("PRAGMA journal_size_limit = " + std::to_string(kKeptLogBytes));
    // Readers of older pages are not waited for: they leave the rest to the
    // next checkpoint.
    const int rc = sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      log::warn(kTarget, "cannot copy the log into the database: {}", sqlite3_errstr(rc));
    }
  }
  FewerCheckpoints(const FewerCheckpoints&) = delete;
  FewerCheckpoints& operator=(const FewerCheckpoints&) = delete;

 private:
  LibraryDb& db_;
  std::optional<int> kept_;  // none: the setting was left alone
};

// Reads the files of `work` with worker threads and writes their rows in
// batches. Folders of committed rows are added to `dirty`. When the work
// fills more than one batch, the first holds off the full-text merges and
// `held` says what it kept. Gives the error of a failed write, after which
// nothing more was written.
std::optional<DbError> read_changed(LibraryDb& db, std::int64_t library_id, std::span<const FileRef> work,
                                    const KnownRows& known, const std::atomic<bool>& stop, ScanReport& report,
                                    const Progress& on_progress, Folders& dirty, HeldMerges& held) {
  const std::uint64_t total = work.size();
  std::atomic<bool> failed{false};  // scan-local; the caller's flag is never set here
  std::atomic<std::size_t> next{0};
  std::vector<ScannedTrack> batch;
  batch.reserve(kBatchRows);
  Folders batch_folders;
  std::optional<DbError> kept;
  std::uint64_t received = 0;
  auto last_progress = std::chrono::steady_clock::now();

  bool first_batch = true;
  const auto flush = [&] {
    const bool hold = first_batch && work.size() > kBatchRows;
    first_batch = false;
    if (auto s = hold ? write_batch_holding_merges(db, batch, held) : write_batch(db, batch); !s) {
      kept = s.error();
      failed.store(true, std::memory_order_relaxed);
      return false;
    }
    dirty.merge(batch_folders);
    batch_folders.clear();
    return true;
  };
  // False once writing failed: stop receiving.
  const auto take = [&](ScannedTrack row) {
    ++received;
    if (!row.tags_ok) ++report.untagged;
    if (known.contains(row.rel_path)) {
      ++report.updated;
    } else {
      ++report.added;
    }
    batch_folders.emplace(folder_of(row.rel_path));
    batch.push_back(std::move(row));
    if (batch.size() >= kBatchRows && !flush()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress >= kProgressEvery) {
      progress(on_progress, received, total);
      last_progress = now;
    }
    return true;
  };
  const auto ended = [&] { return stop.load(std::memory_order_relaxed) || failed.load(std::memory_order_relaxed); };

  progress(on_progress, 0, total);
  // Declared before the channel, so that on any early exit the receiver is
  // closed (waking workers blocked on a full channel) before they are joined.
  std::vector<base::NamedThread> workers;
  auto [sender, receiver] = base::channel<ScannedTrack>(kChannelRows);
  if (!work.empty()) {
    const std::size_t count = std::min(work.size(), kMaxWorkers);
    for (std::size_t i = 0; i < count; ++i) {
      auto worker = base::NamedThread::start("tavro-scan", [&work, &next, &ended, library_id, tx = sender] {
        while (!ended()) {
          const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
          if (index >= work.size()) return;
          const auto& [rel_path, entry] = *work[index];
          if (tx.send(read_file(library_id, rel_path, entry))) return;  // the receiver is gone
        }
      });
      if (worker) {
        workers.push_back(std::move(*worker));
      } else {
        log::warn(kTarget, "cannot start a scan worker: {}", worker.error());
      }
    }
  }
  // The channel ends when the last worker drops its sender.
  sender = base::Sender<ScannedTrack>();

  if (workers.empty()) {
    // No thread could be started: read on this one.
    for (std::size_t i = next.load(); i < work.size() && !ended(); ++i) {
      if (!take(read_file(library_id, work[i]->first, work[i]->second))) break;
    }
  } else {
    while (auto row = receiver.recv()) {
      if (!take(std::move(*row))) {
        receiver.close();  // wakes workers blocked on a full channel
        break;
      }
    }
    workers.clear();  // joins
  }

  if (!kept && !batch.empty()) flush();
  progress(on_progress, received, total);
  return kept;
}

// Settles the group artists of `folders` and the full-text merges in one
// transaction.
sql::Status regroup(LibraryDb& db, std::int64_t library_id, const Folders& folders, const HeldMerges& held) {
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(txn.error());
  for (const auto& folder : folders) {
    if (auto s = regroup_folder(*txn, library_id, folder); !s) return s;
  }
  // A failure here costs the index its merges, not the group artists.
  if (auto s = db.exec("SAVEPOINT settle_merges"); !s) return s;
  if (auto s = settle_merges(*txn, held); !s) {
    log::warn(kTarget, "cannot merge the full-text indexes after the scan: {}", to_string(s.error()));
    if (auto r = db.exec("ROLLBACK TO settle_merges"); !r) return r;
  }
  if (auto s = db.exec("RELEASE settle_merges"); !s) return s;
  return txn->commit();
}

sql::Status scan_rows(LibraryDb& db, std::int64_t library_id, const std::filesystem::path& root,
                      const std::atomic<bool>& stop, ScanReport& report, const Progress& on_progress,
                      FolderLinks links) {
  if (stop.load()) return {};
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    add_unreadable(report, root);
    return {};
  }

  ScanTables tables = new_scan_tables();
  if (links == FolderLinks::InsideRoot) {
    auto canonical = canonical_path(root);
    if (!canonical) {
      add_unreadable(report, root);
      return {};
    }
    tables.inside_root = std::move(*canonical);
  }
  walk_folder(tables, root, "", stop);
  report.skipped += tables.skipped;
  for (const auto& rel : tables.unreadable_folders) add_unreadable(report, rel.empty() ? root : join_rel_path(root, rel));
  if (stop.load()) return {};

  auto rows = existing_tracks(db, library_id);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->empty() && tables.files.empty() && tables.unstatable_files.empty() && holds_nothing(root)) {
    // An unmounted drive leaves an empty mount point: that is not a library
    // whose every file was deleted.
    report.empty.push_back({root, rows->size()});
    return {};
  }
  KnownRows known;
  known.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    known.emplace(row.text, Stamp{row.first, row.second, i});
  }

  // Each file is looked up once: rows whose file was found are marked here.
  std::vector<bool> found(rows->size(), false);
  std::vector<FileRef> work;
  for (const auto& file : tables.files) {
    const auto it = known.find(file.first);
    if (it != known.end()) found[it->second.row] = true;
    if (it != known.end() && it->second.size == base::sat_cast<std::int64_t>(file.second.size) &&
        it->second.mtime_ns == file.second.mtime_ns) {
      ++report.unchanged;
    } else {
      work.push_back(&file);
    }
  }
  // In path order, the rows arrive nearly in the order of the tracks'
  // indexes (path, then artist and album by folder): each batch then writes
  // a few neighbouring index pages instead of a page per row spread over
  // the whole index, a cost that grows with the library.
  std::sort(work.begin(), work.end(), [](FileRef a, FileRef b) { return a->first < b->first; });

  // A row is gone only when its file was not found, its details were not
  // merely unreadable, and no folder above it failed to list.
  Folders dirty;
  std::vector<std::string_view> gone;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const std::string& rel = (*rows)[i].text;
    if (found[i] || tables.unstatable_files.contains(rel)) continue;
    if (std::any_of(tables.unreadable_folders.begin(), tables.unreadable_folders.end(),
                    [&](const std::string& folder) { return is_under(rel, folder); })) {
      continue;
    }
    gone.push_back(rel);
  }
  if (!gone.empty()) {
    auto txn = db.begin_write();
    if (!txn) return std::unexpected(txn.error());
    std::uint64_t deleted = 0;
    for (const auto rel : gone) {
      auto d = delete_track(*txn, library_id, rel);
      if (!d) return std::unexpected(d.error());
      if (*d) ++deleted;
    }
    if (auto c = txn->commit(); !c) return c;
    report.removed += deleted;
    for (const auto rel : gone) dirty.emplace(folder_of(rel));
  }

  std::optional<FewerCheckpoints> window;
  if (!work.empty()) window.emplace(db);
  HeldMerges held;
  const auto kept = read_changed(db, library_id, work, known, stop, report, on_progress, dirty, held);

  // Also after a failed write: committed rows must not keep a provisional
  // group artist that splits a compilation, and a held index is merged.
  // While the log is still copied in rarely: the merge rewrites every page
  // the batches wrote to the indexes.
  if (!dirty.empty()) {
    if (auto s = regroup(db, library_id, dirty, held); !s) {
      if (!kept) return s;
      log::warn(kTarget, "cannot settle group artists after a failed write: {}", to_string(s.error()));
    }
  }
  window.reset();
  if (kept) return std::unexpected(*kept);
  return {};
}

}  // namespace

sql::Status scan_library(LibraryDb& db, std::int64_t library_id, const std::filesystem::path& root,
                         const std::atomic<bool>& stop, ScanReport& report, const Progress& on_progress,
                         FolderLinks links) {
  auto status = scan_rows(db, library_id, root, stop, report, on_progress, links);
  report.stopped = stop.load();
  return status;
}

}  // namespace tavro_core::library::scan
