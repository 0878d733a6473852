#pragma once
// Scanning music folders: keeps the tracks of one library in step with the
// audio files under its root. Unchanged files (same size and mtime_ns) are
// never opened; new and changed ones are read by up to eight worker threads
// and written by the scanning thread in batches; rows of files that are gone
// are deleted, but never the rows below a folder that could not be read; the
// group artists of every touched folder are settled at the end.

#include "library/db/db.h"
#include "library/db/rows.h"
#include "library/scan/scan_file.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro_core::library {
struct Library;  // library/libraries.h
}

namespace tavro_core::library::scan {

// What one walk of one library's tree fills.
struct ScanTables {
  // Relative paths of folders that could not be listed ("" for the root);
  // a folder can appear more than once.
  std::vector<std::string> unreadable_folders;
  // Every audio file found, by relative path.
  std::unordered_map<std::string, FileEntry> files;
  // Audio files whose details could not be read; their rows are kept.
  std::unordered_set<std::string> unstatable_files;
  // Canonical paths of the folders already walked, so a link back up the
  // tree is walked once.
  std::unordered_set<std::string> visited;
  // Names that are not UTF-8, unstatable files, audio names that are no
  // regular file (pipes, devices), and folders and file links left out by
  // `inside_root`.
  std::uint64_t skipped = 0;
  // When set (a canonical path), a folder is entered and a file taken only
  // when its canonical path lies within it; one reached through a link that
  // leads out is counted in `skipped`.
  std::optional<std::filesystem::path> inside_root;
};

// What a scan over a list of libraries did. The scan adds its counts;
// `relinked` and `elapsed` are the caller's, filled after its relinking.
// A library root that had rows but holds no entry at all: what a mount point
// shows while its drive is away. Its rows were kept.
struct EmptyRoot {
  std::filesystem::path root;
  std::uint64_t kept = 0;  // its tracks left in the index
  friend bool operator==(const EmptyRoot&, const EmptyRoot&) = default;
};

struct ScanReport {
  // Full paths of folders whose rows were left as they were: folders that
  // could not be listed and a root that is missing or not a folder.
  std::vector<std::filesystem::path> unreadable;
  // Roots that are empty, in the order scanned; a root that still holds
  // other files or folders but no audio loses its gone rows as usual.
  std::vector<EmptyRoot> empty;
  std::chrono::steady_clock::duration elapsed{};
  std::uint64_t added = 0;      // files read that had no row
  std::uint64_t updated = 0;    // files read again: size or mtime differed from their row
  std::uint64_t removed = 0;    // rows deleted because their file is gone
  std::uint64_t unchanged = 0;  // files whose size and mtime matched their row
  std::uint64_t untagged = 0;   // files read without readable tags ("wma" included)
  std::uint64_t skipped = 0;    // unreadable names or details
  std::uint64_t relinked = 0;   // stars the caller moved to new locations
  bool stopped = false;         // the caller's stop flag was set when the scan ended
};

// How the walk treats folders reached through links.
enum class FolderLinks {
  Follow,      // desktop libraries: every linked folder is walked (once)
  InsideRoot,  // server libraries: only folders whose canonical path lies under the canonical root
};

// (files read so far, files to read).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Scans one library and adds the counts to `report`. `stop` is the caller's:
// when it is set the walk and the workers end early and what was read is
// still written. A failed write ends this library's scan with the error,
// but the caller's flag is left alone; the rows committed before stay and
// their folders are regrouped all the same. `on_progress` (may be empty) is
// called with (0, n) before reading, at most every 200 ms while reading, and
// once after.
sql::Status scan_library(LibraryDb& db, std::int64_t library_id, const std::filesystem::path& root,
                         const std::atomic<bool>& stop, ScanReport& report, const Progress& on_progress,
                         FolderLinks links = FolderLinks::Follow);

ScanTables new_scan_tables();

// Fills `tables` for `folder` (whose relative path is `rel`, "" for the root)
// and everything below it. Names starting with "." are passed over.
void walk_folder(ScanTables& tables, const std::filesystem::path& folder, std::string_view rel,
                 const std::atomic<bool>& stop);

// The library's rows as (rel_path, size, mtime_ns) in `text`, `first` and
// `second`.
sql::Result<std::vector<TextAndCounts>> existing_tracks(LibraryDb& db, std::int64_t library_id);

// True when a row was deleted.
sql::Result<bool> delete_track(sql::WriteTxn& txn, std::int64_t library_id, std::string_view rel_path);

// Inserts the row, or updates the row of the same library and path (which
// keeps its id and added_at); gives the track id.
sql::Result<std::int64_t> upsert_track(sql::WriteTxn& txn, const ScannedTrack& row);

// Upserts the rows in one transaction and empties the list; on failure
// nothing of it is committed and the list stays as it was.
sql::Status write_batch(LibraryDb& db, std::vector<ScannedTrack>& rows);

// The full-text indexes' merge settings as a large scan found them before
// it held the merges off for its batches.
struct HeldMerges {
  bool held = false;
  // Per index and setting, in a fixed order: the stored value; none when the
  // index had no row for it (it used its default).
  std::vector<std::optional<std::int64_t>> kept;
};

// Holds off both full-text indexes' merges for the batches that follow
// (stored settings, seen by every connection). On failure some may be set;
// the caller rolls back.
sql::Result<HeldMerges> hold_merges(sql::WriteTxn& txn);

// Puts back the settings `held` kept, or, when this scan held nothing, any
// an earlier scan left held; then merges each index so held until no level
// holds as many segments as the index's own merges allow.
sql::Status settle_merges(sql::WriteTxn& txn, const HeldMerges& held);

// Upserts the rows in one transaction that first holds off the full-text
// merges; `held` is what was kept, set only once the transaction committed.
// When holding fails the rows are written with the merges as they were.
sql::Status write_batch_holding_merges(LibraryDb& db, std::vector<ScannedTrack>& rows, HeldMerges& held);

// The rows of the files directly inside `folder` ("" for the root).
sql::Result<std::vector<FolderTrack>> folder_tracks(sql::Connection& db, std::int64_t library_id,
                                                    std::string_view folder);

sql::Status set_group_artist(sql::WriteTxn& txn, std::int64_t track_id, std::string_view group_artist);

// The artist `row` is filed under, given every row of its folder: its album
// artist; "Various Artists" when rows of the folder without an album artist
// share its album under two or more artists; its artist; "Unknown artist".
std::string group_artist_for(const FolderTrack& row, std::span<const FolderTrack> folder);

// Recomputes and stores the group artists of the rows directly inside
// `folder`, writing only those that change.
sql::Status regroup_folder(sql::WriteTxn& txn, std::int64_t library_id, std::string_view folder);

// Indexes one file of `library` (the upload receiver's entry): reads it,
// upserts its row and settles its folder's group artists in one
// transaction. None, without error, when the file is missing, a folder or
// not an audio file.
sql::Result<std::optional<std::int64_t>> index_file(LibraryDb& db, const Library& library, std::string_view rel_path);

// True when `rel_path` lies inside `folder`; the root ("") holds every path.
bool is_under(std::string_view rel_path, std::string_view folder);

// The folder part of a relative path; "" for a file at the root.
std::string_view folder_of(std::string_view rel_path);

}  // namespace tavro_core::library::scan
