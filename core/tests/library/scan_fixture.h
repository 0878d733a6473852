#pragma once
// A library in a per-test folder, tagged FLAC files to copy into it, and the
// views of the tracks table that the scan tests compare.

#include "library/scan/scan.h"

#include "support/library_fixture.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_test {

struct TrackView {
  std::int64_t id = 0;
  std::string rel_path;
  std::string title;
  std::optional<std::string> artist;
  std::string group_artist;
  std::int64_t added_at = 0;
  std::int64_t mtime_ns = 0;
};

// The counts of a report, compared as a whole.
struct Counts {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t removed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t untagged = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};
Counts counts(const tavro_core::library::scan::ScanReport& report);
void PrintTo(const Counts& c, std::ostream* os);

class ScanTest : public LibraryTest {
 protected:
  // Tagged fixtures, made once: "one" (One / Artist / Album, track 1),
  // "plain" (no tags), "a_hits" and "b_hits" (artists A and B, album Hits),
  // "x_hits" (artist A, album artist X, album Hits).
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // A library row for a folder of tmp_ (the folder is made).
  std::int64_t add_library(const std::string& name);

  // Copies a fixture to root/rel, making folders.
  void place(std::string_view fixture, const std::string& rel) const;
  // A file of junk bytes: its tags cannot be read.
  void place_junk(const std::string& rel) const;
  std::filesystem::path at(const std::string& rel) const { return root_ / rel; }

  // Scans the test's library (or another) and expects success.
  tavro_core::library::scan::ScanReport scan(
      tavro_core::library::scan::FolderLinks links = tavro_core::library::scan::FolderLinks::Follow);
  tavro_core::library::scan::ScanReport scan(std::int64_t library_id, const std::filesystem::path& root);

  // The library's rows, by relative path.
  std::vector<TrackView> tracks(std::int64_t library_id);
  std::vector<TrackView> tracks() { return tracks(lib_); }
  // The row of `rel`; a test failure and an empty view when there is none.
  TrackView track(const std::string& rel);
  std::vector<std::string> rel_paths(std::int64_t library_id);
  std::vector<std::string> rel_paths() { return rel_paths(lib_); }

  std::filesystem::path root_;
  std::int64_t lib_ = 0;
  std::atomic<bool> stop_{false};
};

// Makes file permissions bind a test that runs as root: clears
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the calling thread's
// effective set (threads it starts afterwards inherit that) and raises them
// again when it goes. Does nothing for other users.
class PermissionsBind {
 public:
  PermissionsBind();
  ~PermissionsBind();
  PermissionsBind(const PermissionsBind&) = delete;
  PermissionsBind& operator=(const PermissionsBind&) = delete;

 private:
  bool lowered_ = false;
};

// Sets a file's or folder's mode back when it goes, so the folder can be
// removed after a test that took permissions away.
class ModeRestore {
 public:
  ModeRestore(std::filesystem::path path, std::filesystem::perms mode);
  ~ModeRestore();
  ModeRestore(const ModeRestore&) = delete;
  ModeRestore& operator=(const ModeRestore&) = delete;

 private:
  std::filesystem::path path_;
  std::filesystem::perms saved_;
};

}  // namespace tavro_test
