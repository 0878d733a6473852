/*
 * Builds what the scan tests run on: FLAC fixtures encoded once per suite, a library row with its
 * folder for each test, and readers that turn the tracks table into values to compare. A test
 * places files below root_, calls scan, then looks at the counts of the report and at the rows.
 * Two guards, PermissionsBind and ModeRestore, change what the test may access and undo that in
 * their destructors, so they work by scope.
 */
#include "scan_fixture.h"

#include "support/temp_dir.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
using namespace tavro_core::library;

// Returns a reference so that suite set-up and tear-down can replace the pointer. It is null
// outside those two calls, and place() dereferences it without a check.
std::unique_ptr<TempDir>& fixtures() {
  static std::unique_ptr<TempDir> dir;
  return dir;
}

void run_or_throw(const std::string& command) {
  if (run(command) != 0) throw std::runtime_error("fixture command failed: " + command);
}

// Version 3 of the capability calls splits 64-bit sets over two 32-bit entries, so the kernel
// fills two elements and a single one would be overrun. The 0 in the header means the calling
// thread.
struct Caps {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

// Both capabilities have numbers below 32 (1 and 2, so the mask is 6), which puts them in data[0].
constexpr std::uint32_t kDacBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// Reads the current sets first, so that writing them back changes these two effective bits and
// nothing else.
bool set_dac(bool on) {
  Caps caps;
  if (syscall(SYS_capget, &caps.header, caps.data) != 0) return false;
  if (on) {
    // The kernel refuses an effective bit that is not permitted, so the mask is cut down to the
    // permitted ones. Lowering leaves the permitted set alone, which is what makes raising the
    // bits again possible.
    caps.data[0].effective |= kDacBits & caps.data[0].permitted;
  } else {
    caps.data[0].effective &= ~kDacBits;
  }
  return syscall(SYS_capset, &caps.header, caps.data) == 0;
}

}  // namespace

Counts counts(const scan::ScanReport& r) {
  // Filled by position: the fields of Counts all have one type, so a swapped pair would still
  // compile.
  return {r.added, r.updated, r.removed, r.unchanged, r.untagged, r.skipped};
}

// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as
// Counts.
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{added " << c.added << ", updated " << c.updated << ", removed " << c.removed << ", unchanged "
      << c.unchanged << ", untagged " << c.untagged << ", skipped " << c.skipped << "}";
}

void ScanTest::SetUpTestSuite() {
  fixtures() = std::make_unique<TempDir>();
  const std::string d = fixtures()->path().string() + "/";
  run_or_throw("sox -n -b 16 -r 44100 -c 1 " + d + "tone.wav synth 0.1 sine 440");
  // One ffmpeg run for all of them: starting it costs more than encoding.
  run_or_throw("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + d + "tone.wav" +
               " -metadata title=One -metadata artist=Artist -metadata album=Album -metadata track=1 " + d +
               "one.flac -map_metadata -1 " + d + "plain.flac" +
               " -metadata 'title=Song A' -metadata artist=A -metadata album=Hits " + d + "a_hits.flac" +
               " -metadata 'title=Song B' -metadata artist=B -metadata album=Hits " + d + "b_hits.flac" +
               " -metadata 'title=Song X' -metadata artist=A -metadata album=Hits -metadata album_artist=X " + d +
               "x_hits.flac");
}

void ScanTest::TearDownTestSuite() { fixtures().reset(); }

void ScanTest::SetUp() {
  // The base set-up runs first, because add_library works on its database.
  LibraryTest::SetUp();
  root_ = tmp_ / "music";
  lib_ = add_library("music");
}

std::int64_t ScanTest::add_library(const std::string& name) {
  fs::create_directories(tmp_ / name);
  return insert_library(db_, (tmp_ / name).string(), 1);
}

void ScanTest::place(std::string_view fixture, const std::string& rel) const {
  const fs::path to = root_ / rel;
  fs::create_directories(to.parent_path());
  // Placing a fixture on a name already in use replaces the file, so a test can change its
  // contents between two scans.
  fs::copy_file(fixtures()->path() / (std::string(fixture) + ".flac"), to, fs::copy_options::overwrite_existing);
}

void ScanTest::place_junk(const std::string& rel) const { write_file(root_ / rel, "not audio at all"); }

scan::ScanReport ScanTest::scan(scan::FolderLinks links) {
  scan::ScanReport report;
  auto status = scan::scan_library(db_, lib_, root_, stop_, report, {}, links);
  // A failed scan is recorded but does not stop the test; the caller still gets the report as far
  // as it was filled.
  EXPECT_TRUE(status.has_value()) << to_string(status.error());
  return report;
}

scan::ScanReport ScanTest::scan(std::int64_t library_id, const fs::path& root) {
  scan::ScanReport report;
  auto status = scan::scan_library(db_, library_id, root, stop_, report, {});
  EXPECT_TRUE(status.has_value()) << to_string(status.error());
  return report;
}

std::vector<TrackView> ScanTest::tracks(std::int64_t library_id) {
  auto stmt = db_.prepare_uncached(
      "SELECT id, rel_path, title, artist, group_artist, added_at, mtime_ns FROM tracks WHERE library_id = ?1");
  EXPECT_TRUE(stmt.has_value());
  if (!stmt || !stmt->bind(1, library_id)) return {};
  // The column numbers follow the SELECT above. The first column that cannot be read ends the
  // whole collection with its error; only artist may be NULL, so only it is read with opt_text.
  auto rows = sql::collect<TrackView>(*stmt, [](const sql::Statement& s) -> sql::Result<TrackView> {
    auto id = s.i64(0);
    if (!id) return std::unexpected(id.error());
    auto rel = s.text(1);
    if (!rel) return std::unexpected(rel.error());
    auto title = s.text(2);
    if (!title) return std::unexpected(title.error());
    auto artist = s.opt_text(3);
    if (!artist) return std::unexpected(artist.error());
    auto group = s.text(4);
    if (!group) return std::unexpected(group.error());
    auto added = s.i64(5);
    if (!added) return std::unexpected(added.error());
    auto mtime = s.i64(6);
    if (!mtime) return std::unexpected(mtime.error());
    return TrackView{*id, *rel, *title, *artist, *group, *added, *mtime};
  });
  EXPECT_TRUE(rows.has_value());
  if (!rows) return {};
  // The SELECT has no ORDER BY, so sorting here is what gives the tests a fixed order, by the
  // bytes of the path.
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
  return *rows;
}

TrackView ScanTest::track(const std::string& rel) {
  for (auto& t : tracks()) {
    if (t.rel_path == rel) return t;
  }
  ADD_FAILURE() << "no row for " << rel;
  return {};
}

std::vector<std::string> ScanTest::rel_paths(std::int64_t library_id) {
  std::vector<std::string> out;
  for (const auto& t : tracks(library_id)) out.push_back(t.rel_path);
  return out;
}

PermissionsBind::PermissionsBind() {
  if (geteuid() != 0) return;
  // Going on with the override in place would let root pass the permission checks a test relies
  // on, so this throws. lowered_ is set only after success, so the destructor raises nothing that
  // was not lowered.
  if (!set_dac(false)) throw std::runtime_error("cannot drop the permission-override capabilities");
  lowered_ = true;
}

PermissionsBind::~PermissionsBind() {
  if (lowered_) (void)set_dac(true);  // a failure only leaves this test thread without the override
}

// path_ is declared before saved_ and so is initialised first; saved_ has to read through path_,
// because the parameter has been moved from. The old mode is taken before the body sets the new
// one.
ModeRestore::ModeRestore(fs::path path, fs::perms mode) : path_(std::move(path)), saved_(fs::status(path_).permissions()) {
  fs::permissions(path_, mode);
}

ModeRestore::~ModeRestore() {
  std::error_code ec;
  // The error_code form does not throw for a filesystem error such as a path the test has removed;
  // an exception leaving a destructor would end the program.
  fs::permissions(path_, saved_, ec);
}

}  // namespace tavro_test
