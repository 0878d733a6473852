#include "library/scan/scan.h"

#include "scan_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <map>
#include <set>

namespace tavro_core::library::scan {
namespace {

namespace fs = std::filesystem;
using tavro_test::Counts;
using tavro_test::counts;
using tavro_test::ModeRestore;
using tavro_test::PermissionsBind;

class Scan : public tavro_test::ScanTest {
 protected:
  // Moves a file's modification time by `secs`, keeping its size.
  void touch(const std::string& rel, int secs) {
    struct stat st {};
    ASSERT_EQ(::stat(at(rel).c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += secs;
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
  }
};

TEST_F(Scan, CountsWhatChangedBetweenScans) {
  PermissionsBind permissions;
  place("one", "Artist/Album/01 One.flac");
  place("plain", "Artist/Album/02 Plain.flac");
  place("one", "Artist/Album/04 Locked.flac");
  ModeRestore locked(at("Artist/Album/04 Locked.flac"), fs::perms::none);
  place_junk("Loose/old.wma");
  place_junk("Loose/broken.mp3");
  place_junk("notes.txt");
  place_junk("Artist/Album/cover.jpg");
  place("one", ".hidden/secret.flac");
  place_junk("bad\xff name.flac");
  fs::create_symlink(tmp_ / "nowhere.flac", at("dangling.flac"));

  struct Step {
    std::string name;
    std::function<void()> change;
    Counts want;
  };
  const Step steps[] = {
      // The locked file, the WMA and the junk MP3 are indexed without tags;
      // the name that is not UTF-8 and the dangling link are skipped.
      {"first scan", [] {}, {.added = 5, .untagged = 3, .skipped = 2}},
      {"nothing changed", [] {}, {.unchanged = 5, .skipped = 2}},
      {"one gone, one touched, one new",
       [&] {
         fs::remove(at("Loose/old.wma"));
         touch("Artist/Album/01 One.flac", 10);
         place("plain", "Artist/Album/03 New.flac");
       },
       {.added = 1, .updated = 1, .removed = 1, .unchanged = 3, .skipped = 2}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    ScanReport report;
    auto status = scan_library(db_, lib_, root_, stop_, report,
                               [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); });
    ASSERT_TRUE(status.has_value()) << to_string(status.error());
    EXPECT_EQ(counts(report), step.want);
    EXPECT_TRUE(report.unreadable.empty());
    EXPECT_FALSE(report.stopped);
    const std::uint64_t read = step.want.added + step.want.updated;
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, read));
    EXPECT_EQ(calls.back(), std::make_pair(read, read));
  }
  EXPECT_EQ(rel_paths(), (std::vector<std::string>{"Artist/Album/01 One.flac", "Artist/Album/02 Plain.flac",
                                                   "Artist/Album/03 New.flac", "Artist/Album/04 Locked.flac",
                                                   "Loose/broken.mp3"}));
  // Named from its path, since it could not be opened.
  EXPECT_EQ(track("Artist/Album/04 Locked.flac").title, "Locked");
  EXPECT_EQ(track("Artist/Album/01 One.flac").title, "One");
}

// Collects the files (not folders) opened or read inside watched folders.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& root) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    watch(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_directory()) watch(entry.path());
    }
  }
  ~OpenWatch() { ::close(fd_); }

  std::set<std::string> files_opened() {
    std::set<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t pos = 0; pos < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + pos);
        if ((event->mask & IN_ISDIR) == 0 && event->len > 0) names.insert(event->name);
        pos += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  void watch(const fs::path& folder) { EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS), 0); }
  int fd_;
};

TEST_F(Scan, UnchangedRescanOpensNoFile) {
  place("one", "Artist/Album/01 One.flac");
  place("plain", "Artist/Album/02 Plain.flac");
  place("a_hits", "Hits/a.flac");
  place_junk("root.mp3");
  EXPECT_EQ(scan().added, 4u);

  OpenWatch watch(root_);
  const ScanReport again = scan();
  EXPECT_EQ(counts(again), (Counts{.unchanged = 4}));
  EXPECT_EQ(watch.files_opened(), std::set<std::string>{});

  // The watch does see a file being read.
  EXPECT_FALSE(tavro_test::read_file(at("Hits/a.flac")).empty());
  EXPECT_EQ(watch.files_opened(), std::set<std::string>{"a.flac"});
}

TEST_F(Scan, TouchedFileKeepsItsIdAndAddedAt) {
  place("one", "Album/01 One.flac");
  place("plain", "Album/02 Two.flac");
  scan();
  tavro_test::exec_ok(db_, "UPDATE tracks SET added_at = 7");
  const auto before = track("Album/01 One.flac");

  touch("Album/01 One.flac", 100);
  EXPECT_EQ(counts(scan()), (Counts{.updated = 1, .unchanged = 1}));
  const auto after = track("Album/01 One.flac");
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.added_at, 7);
  EXPECT_EQ(after.mtime_ns, before.mtime_ns + 100'000'000'000);
}

// Both full-text indexes answer exactly the rows whose names match, after a
// first scan, a re-scan of a file whose tags changed, the settling of a
// compilation's group artist (which touches no name) and a removal.
TEST_F(Scan, FullTextIndexesFollowScansOfChangedAndRemovedFiles) {
  const auto hits = [&](const std::string& index, const std::string& match) {
    auto stmt = db_.prepare("SELECT t.rel_path FROM tracks t JOIN " + index + " f ON f.rowid = t.id WHERE " + index +
                            " MATCH ?1 ORDER BY 1");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind(1, match).has_value());
    std::vector<std::string> paths;
    while (stmt->step().value_or(false)) paths.push_back(stmt->text(0).value());
    return paths;
  };
  using Paths = std::vector<std::string>;
  const auto expect_hits = [&](const std::string& match, const Paths& want) {
    EXPECT_EQ(hits("tracks_fts", match), want) << match;
    EXPECT_EQ(hits("tracks_words", match), want) << match;
  };
  // One entry in each index for each row, no more.
  const auto expect_one_entry_per_row = [&] {
    const auto rows = scalar("SELECT count(*) FROM tracks");
    EXPECT_EQ(scalar("SELECT count(*) FROM tracks_fts_docsize"), rows);
    EXPECT_EQ(scalar("SELECT count(*) FROM tracks_words"), rows);
    EXPECT_EQ(scalar("SELECT count(*) FROM tracks t JOIN tracks_fts_docsize d ON d.id = t.id"), rows);
  };

  place("one", "Artist/Album/01 One.flac");
  place("a_hits", "Hits/1.flac");
  place("b_hits", "Hits/2.flac");
  EXPECT_EQ(counts(scan()), (Counts{.added = 3}));
  EXPECT_EQ(track("Hits/2.flac").group_artist, "Various Artists");
  expect_one_entry_per_row();
  expect_hits("one", {"Artist/Album/01 One.flac"});
  expect_hits("song", {"Hits/1.flac", "Hits/2.flac"});
  expect_hits("hits", {"Hits/1.flac", "Hits/2.flac"});
  expect_hits("b", {"Hits/2.flac"});
  expect_hits("various", {});

  // New tags in the same file (Song X, artist A, album Hits, album artist X).
  place("x_hits", "Artist/Album/01 One.flac");
  touch("Artist/Album/01 One.flac", 10);
  EXPECT_EQ(counts(scan()), (Counts{.updated = 1, .unchanged = 2}));
  expect_one_entry_per_row();
  expect_hits("one", {});
  expect_hits("x", {"Artist/Album/01 One.flac"});
  expect_hits("hits", {"Artist/Album/01 One.flac", "Hits/1.flac", "Hits/2.flac"});

  fs::remove(at("Hits/2.flac"));
  EXPECT_EQ(counts(scan()), (Counts{.removed = 1, .unchanged = 2}));
  expect_one_entry_per_row();
  expect_hits("b", {});
  expect_hits("song", {"Artist/Album/01 One.flac", "Hits/1.flac"});
}

TEST_F(Scan, RowsBelowUnreadablePlacesAreKept) {
  PermissionsBind permissions;
  place("one", "A/x.flac");
  place("one", "A/Sub/y.flac");
  place("one", "B/z.flac");
  place("one", "C/w.flac");
  EXPECT_EQ(scan().added, 4u);

  ModeRestore closed(at("A"), fs::perms::none);
  fs::remove(at("B/z.flac"));
  // Its details cannot be read any more: skipped, but not gone.
  fs::remove(at("C/w.flac"));
  fs::create_symlink(tmp_ / "nowhere.flac", at("C/w.flac"));

  const ScanReport report = scan();
  EXPECT_EQ(counts(report), (Counts{.removed = 1, .skipped = 1}));
  EXPECT_EQ(report.unreadable, std::vector<fs::path>{at("A")});
  EXPECT_EQ(rel_paths(), (std::vector<std::string>{"A/Sub/y.flac", "A/x.flac", "C/w.flac"}));
}

// Only a root that holds nothing at all (an unplugged drive's mount point)
// or cannot be read keeps its rows; a readable root with other things left in
// it but no audio lost its files.
TEST_F(Scan, RootThatYieldsNoAudio) {
  enum class Outcome { Unreadable, Empty, Removed };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    Outcome outcome;
  };
  const Case cases[] = {
      {"missing root", [](const fs::path& root) { fs::remove_all(root); }, Outcome::Unreadable},
      {"empty mount point",
       [](const fs::path& root) {
         fs::remove_all(root);
         fs::create_directory(root);
       },
       Outcome::Empty},
      {"only other files left",
       [](const fs::path& root) {
         fs::remove_all(root);
         tavro_test::write_file(root / "readme.txt", "x");
       },
       Outcome::Removed},
      {"only a hidden file left",
       [](const fs::path& root) {
         fs::remove_all(root);
         tavro_test::write_file(root / ".directory", "x");
       },
       Outcome::Removed},
      {"only an empty folder left",
       [](const fs::path& root) {
         fs::remove_all(root);
         fs::create_directories(root / "Album");
       },
       Outcome::Removed},
      {"root is a file now",
       [](const fs::path& root) {
         fs::remove_all(root);
         tavro_test::write_file(root, "x");
       },
       Outcome::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "lib " + c.name;
    const std::int64_t id = add_library(name);
    const fs::path root = tmp_ / name;
    tavro_test::write_file(root / "Album/a.mp3", "junk");
    tavro_test::write_file(root / "b.mp3", "junk");
    EXPECT_EQ(scan(id, root).added, 2u);

    c.change(root);
    const ScanReport report = scan(id, root);
    switch (c.outcome) {
      case Outcome::Unreadable:
        EXPECT_EQ(counts(report), Counts{});
        EXPECT_EQ(report.unreadable, std::vector<fs::path>{root});
        EXPECT_TRUE(report.empty.empty());
        EXPECT_EQ(rel_paths(id), (std::vector<std::string>{"Album/a.mp3", "b.mp3"}));
        break;
      case Outcome::Empty:
        EXPECT_EQ(counts(report), Counts{});
        EXPECT_TRUE(report.unreadable.empty());
        EXPECT_EQ(report.empty, (std::vector<EmptyRoot>{{root, 2}}));
        EXPECT_EQ(rel_paths(id), (std::vector<std::string>{"Album/a.mp3", "b.mp3"}));
        break;
      case Outcome::Removed:
        EXPECT_EQ(counts(report), (Counts{.removed = 2}));
        EXPECT_TRUE(report.unreadable.empty());
        EXPECT_TRUE(report.empty.empty());
        EXPECT_EQ(rel_paths(id), std::vector<std::string>{});
        break;
    }
  }
}

TEST_F(Scan, CompilationsAreFiledUnderVariousArtists) {
  place("a_hits", "Hits/a.flac");
  place("b_hits", "Hits/b.flac");
  place("x_hits", "Pair/x.flac");
  place("b_hits", "Pair/b.flac");
  place_junk("Artist/Album/03 Song.flac");
  place_junk("Album/03 Song.flac");
  scan();
  const std::map<std::string, std::string> want = {
      {"Album/03 Song.flac", "Unknown artist"}, {"Artist/Album/03 Song.flac", "Artist"},
      {"Hits/a.flac", "Various Artists"},       {"Hits/b.flac", "Various Artists"},
      {"Pair/b.flac", "B"},                     {"Pair/x.flac", "X"},
  };
  std::map<std::string, std::string> got;
  for (const auto& t : tracks()) got[t.rel_path] = t.group_artist;
  EXPECT_EQ(got, want);

  // A removal settles its folder again.
  fs::remove(at("Hits/b.flac"));
  EXPECT_EQ(scan().removed, 1u);
  EXPECT_EQ(track("Hits/a.flac").group_artist, "A");
}

TEST_F(Scan, LinksPipesAndDevices) {
  place("one", "A/one.flac");
  fs::create_directory_symlink(root_, at("A/up"));  // an ancestor: must not loop
  const fs::path outside = tmp_ / "outside";
  tavro_test::write_file(outside / "o.mp3", "junk");
  tavro_test::write_file(tmp_ / "secret.mp3", "junk");
  fs::create_directory_symlink(outside, at("Out"));
  fs::create_symlink(tmp_ / "secret.mp3", at("A/linked.mp3"));  // a file link that leads out
  fs::create_symlink(at("A/one.flac"), at("A/again.flac"));     // one that stays in
  fs::create_symlink("/dev/zero", at("A/zero.mp3"));
  ASSERT_EQ(::mkfifo(at("A/pipe.flac").c_str(), 0600), 0);

  struct Case {
    std::string name;
    FolderLinks links;
    std::vector<std::string> want;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      // The pipe and the device are no song anywhere.
      {"desktop follows links", FolderLinks::Follow, {"A/again.flac", "A/linked.mp3", "A/one.flac", "Out/o.mp3"}, 2},
      // Out, the link out, the pipe and the device.
      {"server stays inside its root", FolderLinks::InsideRoot, {"A/again.flac", "A/one.flac"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavro_test::exec_ok(db_, "DELETE FROM tracks");
    const ScanReport report = scan(c.links);
    EXPECT_EQ(rel_paths(), c.want);
    EXPECT_EQ(report.skipped, c.skipped);
  }
}

TEST_F(Scan, StopFlagSetBeforeTheScanDoesNothing) {
  place("one", "A/x.flac");
  stop_ = true;
  const ScanReport report = scan();
  EXPECT_EQ(counts(report), Counts{});
  EXPECT_TRUE(report.stopped);
  EXPECT_TRUE(rel_paths().empty());
}

// 450 tagged files in 45 folders, each a compilation of the artists A and B.
class ScanBatches : public tavro_test::ScanTest {
 protected:
  static constexpr int kFolders = 45;
  static constexpr int kPerFolder = 10;

  void SetUp() override {
    ScanTest::SetUp();
    for (int f = 0; f < kFolders; ++f) {
      for (int i = 0; i < kPerFolder; ++i) {
        place(i % 2 == 0 ? "a_hits" : "b_hits", "F" + std::to_string(f) + "/" + std::to_string(i) + ".flac");
      }
    }
  }

  // Every committed row is filed as its committed neighbours say.
  void expect_settled_groups() {
    std::map<std::string, std::set<std::string>> artists;
    const auto all = tracks();
    for (const auto& t : all) artists[std::string(folder_of(t.rel_path))].insert(*t.artist);
    for (const auto& t : all) {
      const auto& seen = artists[std::string(folder_of(t.rel_path))];
      EXPECT_EQ(t.group_artist, seen.size() >= 2 ? "Various Artists" : *t.artist) << t.rel_path;
    }
  }
};

// Inserts into tracks per commit, through SQLite's hooks on the connection.
struct CommitLog {
  explicit CommitLog(sqlite3* db) : db_(db) {
    sqlite3_update_hook(db, &CommitLog::on_update, this);
    sqlite3_commit_hook(db, &CommitLog::on_commit, this);
  }
  ~CommitLog() {
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_commit_hook(db_, nullptr, nullptr);
  }
  static void on_update(void* self, int op, const char*, const char* table, sqlite3_int64) {
    auto* log = static_cast<CommitLog*>(self);
    if (op == SQLITE_INSERT && std::string_view(table) == "tracks") {
      ++log->inserts;
      if (log->on_insert) log->on_insert();
    }
  }
  static int on_commit(void* self) {
    auto* log = static_cast<CommitLog*>(self);
    log->per_commit.push_back(log->inserts);
    log->inserts = 0;
    return 0;
  }
  sqlite3* db_;
  int inserts = 0;
  std::vector<int> per_commit;
  std::function<void()> on_insert;
};

TEST_F(ScanBatches, NewFilesAreWrittenInBatchesOf200) {
  CommitLog log(db_.handle());
  const ScanReport report = scan();
  EXPECT_EQ(report.added, 450u);
  // Three batches, then the group artists.
  EXPECT_EQ(log.per_commit, (std::vector<int>{200, 200, 50, 0}));
  for (const auto& t : tracks()) EXPECT_EQ(t.group_artist, "Various Artists") << t.rel_path;
}

TEST_F(ScanBatches, FailedWriteEndsTheScanButKeepsTheCallersSchedule) {
  // The third batch cannot be written.
  tavro_test::exec_ok(db_,
                      "CREATE TEMP TRIGGER third_batch_fails BEFORE INSERT ON main.tracks "
                      "WHEN (SELECT count(*) FROM main.tracks) >= 400 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ScanReport report;
  auto status = scan_library(db_, lib_, root_, stop_, report, {});
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(to_string(status.error()).find("disk full"), std::string::npos) << to_string(status.error());
  EXPECT_FALSE(stop_.load());
  EXPECT_FALSE(report.stopped);
  // The two committed batches stay, and their folders are settled.
  EXPECT_EQ(tracks().size(), 400u);
  expect_settled_groups();

  tavro_test::exec_ok(db_, "DROP TRIGGER temp.third_batch_fails");
  const ScanReport next = scan();
  EXPECT_EQ(counts(next), (Counts{.added = 50, .unchanged = 400}));
  for (const auto& t : tracks()) EXPECT_EQ(t.group_artist, "Various Artists") << t.rel_path;
}

// The scan copies its log into the database less often while it writes;
// afterwards the connection checkpoints as it did before, whether the scan
// wrote everything or failed part way, and the rows are in the database
// file itself, not only in the log.
TEST_F(ScanBatches, ConnectionKeepsItsCheckpointSettingAndTheLogIsCopiedIn) {
  const auto setting = [&] {
    auto stmt = db_.prepare_uncached("PRAGMA wal_autocheckpoint");
    EXPECT_TRUE(stmt.has_value());
    if (!stmt || !stmt->step().value_or(false)) return std::int64_t{-1};
    return stmt->i64(0).value_or(-1);
  };
  // The rows of the database file without its log, read from a copy of it.
  const auto rows_in_file = [&] {
    const fs::path copy = tmp_.path() / "file-only.db";
    fs::copy_file(sqlite3_db_filename(db_.handle(), "main"), copy, fs::copy_options::overwrite_existing);
    sqlite3* file = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open(copy.c_str(), &file) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(file, "SELECT count(*) FROM tracks", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        n = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(file);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
    return n;
  };
  struct Case {
    int pages;  // the connection's own setting
    bool fails;
  };
  // A setting above the scan's keeps the log uncopied until the scan ends.
  for (const auto [pages, fails] : {Case{7, false}, Case{7, true}, Case{1'000'000, false}, Case{1'000'000, true}}) {
    SCOPED_TRACE(fmt::format("{} pages, {}", pages, fails ? "third batch fails" : "every batch written"));
    tavro_test::exec_ok(db_, "DELETE FROM tracks");
    tavro_test::exec_ok(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    tavro_test::exec_ok(db_, fmt::format("PRAGMA wal_autocheckpoint = {}", pages));
    if (fails) {
      tavro_test::exec_ok(db_,
                          "CREATE TEMP TRIGGER third_batch_fails BEFORE INSERT ON main.tracks WHEN "
                          "(SELECT count(*) FROM main.tracks) >= 400 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    ScanReport report;
    EXPECT_EQ(scan_library(db_, lib_, root_, stop_, report, {}).has_value(), !fails);
    tavro_test::exec_ok(db_, "DROP TRIGGER IF EXISTS temp.third_batch_fails");
    EXPECT_EQ(setting(), pages);
    EXPECT_EQ(rows_in_file(), fails ? 400 : 450);
  }
}

TEST_F(ScanBatches, StoppedScanKeepsWhatItRead) {
  CommitLog log(db_.handle());
  log.on_insert = [&] { stop_ = true; };  // during the first batch's write
  const ScanReport first = scan();
  EXPECT_TRUE(first.stopped);
  EXPECT_GE(first.added, 200u);
  // Every row received was written, and its folder settled.
  EXPECT_EQ(tracks().size(), first.added);
  expect_settled_groups();

  log.on_insert = nullptr;
  stop_ = false;
  const ScanReport second = scan();
  EXPECT_EQ(counts(second), (Counts{.added = 450 - first.added, .unchanged = first.added}));
}


// A scan of several batches holds the full-text indexes' merges off while it
// writes and merges them once at its end. Afterwards each index's settings
// are what they were (a value a scan that ended early left held counts as
// none), the index agrees with the rows and finds each of them, and it is
// merged: seven batches leave at most three segments, not seven.
TEST_F(ScanBatches, FullTextMergesAreHeldForTheBatchesAndPutBackAfter) {
  for (int f = 0; f < 40; ++f) {
    for (int i = 0; i < 20; ++i) place(i % 2 == 0 ? "a_hits" : "b_hits", fmt::format("G{}/{}.flac", f, i));
  }
  constexpr std::size_t kFiles = 450 + 800;  // seven batches
  const std::array<std::string, 2> indexes = {"tracks_fts", "tracks_words"};
  const auto settings = [&](const std::string& index) {
    std::vector<std::string> rows;
    auto stmt = db_.prepare_uncached("SELECT k || '=' || v FROM " + index + "_config ORDER BY k");
    EXPECT_TRUE(stmt.has_value());
    while (stmt && stmt->step().value_or(false)) rows.push_back(stmt->text(0).value_or("?"));
    return rows;
  };
  // Through the index's own command, so the connection reads it too; none
  // takes the row away again.
  const auto store = [&](const std::string& index, const std::string& key, std::optional<int> value) {
    const int defaults = key == "automerge" ? 4 : 16;
    tavro_test::exec_ok(db_, fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('{1}', {2})", index, key,
                                         value.value_or(defaults)));
    if (!value) tavro_test::exec_ok(db_, fmt::format("DELETE FROM {}_config WHERE k = '{}'", index, key));
  };
  const auto matches = [&](const std::string& index) {
    return scalar(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH 'song'", index));
  };
  const auto segments = [&](const std::string& index) {
    return scalar(fmt::format("SELECT count(DISTINCT segid) FROM {}_idx", index));
  };

  struct Case {
    std::string name;
    std::optional<int> automerge, crisismerge;  // stored before the scan
    bool fails;                                 // the third batch cannot be written
    std::vector<std::string> after;             // each index's config afterwards
    bool unreadable = false;  // a stored value the scan cannot read: nothing held, nothing merged
  };
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, std::nullopt, false, {"version=4"}},
      {"defaults, third batch fails", std::nullopt, std::nullopt, true, {"version=4"}},
      {"an automerge of its own", 8, std::nullopt, false, {"automerge=8", "version=4"}},
      {"an automerge of its own, third batch fails", 8, std::nullopt, true, {"automerge=8", "version=4"}},
      {"left held by a scan that ended early", 0, 512, false, {"version=4"}},
      {"a setting that is no number", std::nullopt, std::nullopt, false, {"crisismerge=x", "version=4"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavro_test::exec_ok(db_, "DELETE FROM tracks");
    for (const auto& index : indexes) {
      tavro_test::exec_ok(db_, fmt::format("INSERT INTO {0} ({0}) VALUES ('optimize')", index));
      store(index, "automerge", c.automerge);
      store(index, "crisismerge", c.crisismerge);
      if (c.unreadable) tavro_test::exec_ok(db_, fmt::format("INSERT INTO {}_config VALUES ('crisismerge', 'x')", index));
    }
    if (c.fails) {
      tavro_test::exec_ok(db_,
                          "CREATE TEMP TRIGGER third_batch_fails BEFORE INSERT ON main.tracks WHEN "
                          "(SELECT count(*) FROM main.tracks) >= 400 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    ScanReport report;
    EXPECT_EQ(scan_library(db_, lib_, root_, stop_, report, {}).has_value(), !c.fails);
    tavro_test::exec_ok(db_, "DROP TRIGGER IF EXISTS temp.third_batch_fails");

    const auto written = static_cast<std::int64_t>(c.fails ? 400 : kFiles);
    ASSERT_EQ(static_cast<std::int64_t>(tracks().size()), written);
    expect_settled_groups();
    for (const auto& index : indexes) {
      SCOPED_TRACE(index);
      EXPECT_EQ(settings(index), c.after);
      tavro_test::exec_ok(db_, fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('integrity-check', 1)", index));
      EXPECT_EQ(matches(index), written);
      if (!c.unreadable) EXPECT_LE(segments(index), 3);
    }
  }
}

}  // namespace
}  // namespace tavro_core::library::scan
