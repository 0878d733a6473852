#include "config/live.h"

#include "base/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tavro_core::config {
namespace {

using namespace std::chrono_literals;

struct Record {
  log::Level level;
  std::string message;
  std::string thread;
};

// Captures the records of the watcher's target; restores the console logger on exit.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      if (target != "tavro_core::config::live") return;
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mutex_);
        records_.push_back({level, std::string(message), name});
      }
      changed_.notify_all();
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Waits (bounded, so a broken watcher fails instead of hanging) until `count` records arrived.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return records_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;  // protects records_
  std::condition_variable changed_;
  std::vector<Record> records_;
};

class LiveConfigTest : public ::testing::Test {
 protected:
  // Each edit gets a later modification time than the last, so the watcher
  // sees it however coarse the file system's clock is; it is renamed into
  // place so the watcher never sees half an edit.
  void edit(std::string_view text) {
    const auto next = tmp / "next.toml";
    tavro_test::write_file(next, text);
    stamp += 10s;
    std::filesystem::last_write_time(next, stamp);
    std::filesystem::rename(next, path);
  }
  void touch() {
    stamp += 10s;
    std::filesystem::last_write_time(path, stamp);
  }
  // The watcher's rounds over a finished edit: one sees it, the next loads it.
  LiveConfig::Check settle(LiveConfig& live) {
    EXPECT_EQ(live.check(), LiveConfig::Check::Settling);
    return live.check();
  }

  tavro_test::TempDir tmp;
  std::filesystem::path path = tmp / "server.toml";
  std::filesystem::file_time_type stamp = std::filesystem::file_time_type::clock::now();
  LogCapture log;
};

TEST_F(LiveConfigTest, FirstLoadFailureBuildsNothing) {
  edit("[limits]\nstreams_per_user = 0\n");
  const auto live = LiveConfig::load(path);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().message(), "invalid config " + path.string() + ": limits.streams_per_user must be 1 to 3");
}

TEST_F(LiveConfigTest, KeepsTheLastGoodConfigurationAcrossEdits) {
  edit("[limits]\nstreams_per_user = 1\n");
  auto loaded = LiveConfig::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  LiveConfig& live = **loaded;
  const std::shared_ptr<const ServerConfig> reader = live.current();
  EXPECT_EQ(live.check(), LiveConfig::Check::Unchanged);

  const std::string rejected = "invalid config " + path.string() + ": limits.streams_per_user must be 1 to 3";
  edit("[limits]\nstreams_per_user = 9\n");
  EXPECT_EQ(settle(live), LiveConfig::Check::Rejected);
  EXPECT_EQ(live.last_rejection(), rejected);
  EXPECT_EQ(live.current()->limits.streams_per_user, 1u);
  // A rejected edit is tried once, not every round.
  EXPECT_EQ(live.check(), LiveConfig::Check::Unchanged);

  edit("[limits]\nstreams_per_user = 3\n");
  EXPECT_EQ(settle(live), LiveConfig::Check::Reloaded);
  EXPECT_EQ(live.last_rejection(), std::nullopt);
  EXPECT_EQ(live.current()->limits.streams_per_user, 3u);
  EXPECT_EQ(reader->limits.streams_per_user, 1u);  // the old snapshot is untouched

  // Only the modification time changed: the same content is loaded again.
  touch();
  EXPECT_EQ(settle(live), LiveConfig::Check::Reloaded);

  // Removed: one rejection with the read error; back again: one reload.
  std::filesystem::remove(path);
  EXPECT_EQ(settle(live), LiveConfig::Check::Rejected);
  EXPECT_EQ(live.last_rejection(), "cannot read config " + path.string() + ": No such file or directory");
  EXPECT_EQ(live.check(), LiveConfig::Check::Unchanged);
  edit("[limits]\nstreams_per_user = 2\n");
  EXPECT_EQ(settle(live), LiveConfig::Check::Reloaded);
  EXPECT_EQ(live.current()->limits.streams_per_user, 2u);

  const auto records = log.records();
  const std::vector<std::pair<log::Level, std::string>> expected = {
      {log::Level::Error, "config reload rejected, keeping last good config: " + rejected},
      {log::Level::Info, "config reloaded: " + path.string()},
      {log::Level::Info, "config reloaded: " + path.string()},
      {log::Level::Error, "config reload rejected, keeping last good config: cannot read config " + path.string() +
                              ": No such file or directory"},
      {log::Level::Info, "config reloaded: " + path.string()},
  };
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].level, expected[i].first);
    EXPECT_EQ(records[i].message, expected[i].second);
  }
}

// The listening socket is bound once: a changed listen is said to wait for
// the next start on every reload until the file agrees again, and a parse
// error's lines are logged as lines.
TEST_F(LiveConfigTest, ReloadTextsForListenAndParseErrors) {
  edit("[server]\nlisten = \"127.0.0.1:4747\"\n");
  auto loaded = LiveConfig::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  LiveConfig& live = **loaded;

  edit("[server]\nlisten = \"127.0.0.1:5000\"\n");
  EXPECT_EQ(settle(live), LiveConfig::Check::Reloaded);
  edit("[server]\nlisten = \"127.0.0.1:5000\"\nrescan_minutes = 5\n");  // still not where it listens
  EXPECT_EQ(settle(live), LiveConfig::Check::Reloaded);
  edit("[server]\nlisten = \"127.0.0.1:4747\"\nrescan_minutes = 5\n");  // as it was: no warning
  EXPECT_EQ(settle(live), LiveConfig::Check::Reloaded);
  edit("[server\nlisten = 1\n");
  EXPECT_EQ(settle(live), LiveConfig::Check::Rejected);
  const auto rejection = live.last_rejection().value_or("");
  ASSERT_NE(rejection.find('\n'), std::string::npos) << rejection;

  const std::string changed =
      "listen changed to 127.0.0.1:5000: it takes effect at the next start; still listening on 127.0.0.1:4747";
  const auto records = log.records();
  ASSERT_GE(records.size(), 6u);
  const std::pair<log::Level, std::string> reloads[] = {
      {log::Level::Info, "config reloaded: " + path.string()}, {log::Level::Warn, changed},
      {log::Level::Info, "config reloaded: " + path.string()}, {log::Level::Warn, changed},
      {log::Level::Info, "config reloaded: " + path.string()},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].level, reloads[i].first);
    EXPECT_EQ(records[i].message, reloads[i].second);
  }
  // Then the rejection: its text, line by line, none of them escaped.
  std::string joined;
  for (std::size_t i = 5; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, log::Level::Error);
    joined += (i == 5 ? "" : "\n") + records[i].message;
  }
  EXPECT_EQ(joined, "config reload rejected, keeping last good config: " + rejection);
}

// An editor's save caught half way, or a file emptied before it is written
// again, once dropped every user and library. A change is loaded only once
// it stayed the same for a whole round, and an empty file not at all.
TEST_F(LiveConfigTest, HalfWrittenAndEmptyFilesAreNotApplied) {
  const std::string full =
      "[server]\nrescan_minutes = 5\n[[users]]\nname = \"anna\"\nadmin = true\n"
      "[[libraries]]\nid = \"music\"\npath = \"/music\"\nowner = \"anna\"\n";
  edit(full);
  auto loaded = LiveConfig::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  LiveConfig& live = **loaded;
  const auto before = live.current();

  // Emptied: seen, then refused.
  tavro_test::write_file(path, "");
  touch();
  EXPECT_EQ(live.check(), LiveConfig::Check::Settling);
  EXPECT_EQ(live.check(), LiveConfig::Check::Rejected);
  EXPECT_EQ(live.last_rejection(), "server.toml is empty");
  // Logged as every other refused reload is.
  const auto records = log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, log::Level::Error);
  EXPECT_EQ(records.back().message, "config reload rejected, keeping last good config: server.toml is empty");
  EXPECT_EQ(live.current(), before);
  EXPECT_EQ(live.check(), LiveConfig::Check::Unchanged);

  // Half written, a valid file of its own: still being written at the next
  // round, so only the whole file is loaded, once.
  tavro_test::write_file(path, full.substr(0, full.find("[[users]]")));
  touch();
  EXPECT_EQ(live.check(), LiveConfig::Check::Settling);
  tavro_test::write_file(path, full.substr(0, full.find("[[libraries]]")));
  touch();
  EXPECT_EQ(live.check(), LiveConfig::Check::Settling);
  tavro_test::write_file(path, full);
  touch();
  EXPECT_EQ(live.check(), LiveConfig::Check::Settling);
  EXPECT_EQ(live.check(), LiveConfig::Check::Reloaded);
  EXPECT_EQ(live.last_rejection(), std::nullopt);
  ASSERT_EQ(live.current()->users.size(), 1u);
  ASSERT_EQ(live.current()->libraries.size(), 1u);
  EXPECT_EQ(live.check(), LiveConfig::Check::Unchanged);

  // The same size and time with other content is a change still in progress.
  tavro_test::write_file(path, "[server]\nrescan_minutes = 6\n");
  touch();
  EXPECT_EQ(live.check(), LiveConfig::Check::Settling);
  tavro_test::write_file(path, "[server]\nrescan_minutes = 7\n");
  std::filesystem::last_write_time(path, stamp);
  EXPECT_EQ(live.check(), LiveConfig::Check::Settling);
  EXPECT_EQ(live.check(), LiveConfig::Check::Reloaded);
  EXPECT_EQ(live.current()->server.rescan_minutes, 7u);

  std::size_t reloads = 0;
  for (const auto& r : log.records()) reloads += r.message.starts_with("config reloaded") ? 1 : 0;
  EXPECT_EQ(reloads, 2u);
}

// A file renamed into place, or a link switched to another file, with the
// same size and modification time as the one before is still a change.
TEST_F(LiveConfigTest, SeesAnotherFileOfTheSameSizeAndTime) {
  const std::string first = "[limits]\nstreams_per_user = 1\n";
  const std::string second = "[limits]\nstreams_per_user = 2\n";
  const std::string third = "[limits]\nstreams_per_user = 3\n";
  const auto same_time = [&](const std::filesystem::path& file, const std::string& text) {
    tavro_test::write_file(file, text);
    std::filesystem::last_write_time(file, stamp);
  };

  // Renamed over the old file.
  same_time(path, first);
  auto loaded = LiveConfig::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  LiveConfig& live = **loaded;
  same_time(tmp / "next.toml", second);
  std::filesystem::rename(tmp / "next.toml", path);
  EXPECT_EQ(settle(live), LiveConfig::Check::Reloaded);
  EXPECT_EQ(live.current()->limits.streams_per_user, 2u);

  // A link switched from one file to another, as `mv -T` does.
  same_time(tmp / "a.toml", second);
  same_time(tmp / "b.toml", third);
  std::filesystem::create_symlink("a.toml", tmp / "link");
  std::filesystem::rename(tmp / "link", path);
  EXPECT_EQ(settle(live), LiveConfig::Check::Reloaded);
  EXPECT_EQ(live.current()->limits.streams_per_user, 2u);
  std::filesystem::create_symlink("b.toml", tmp / "link");
  std::filesystem::rename(tmp / "link", path);
  EXPECT_EQ(settle(live), LiveConfig::Check::Reloaded);
  EXPECT_EQ(live.current()->limits.streams_per_user, 3u);
  EXPECT_EQ(live.check(), LiveConfig::Check::Unchanged);
}

// Tables nested 20,000 deep once ran the reload off the stack.
TEST_F(LiveConfigTest, DeeplyNestedTablesAreRefusedOnReload) {
  edit("[server]\nrescan_minutes = 3\n");
  auto loaded = LiveConfig::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  LiveConfig& live = **loaded;
  std::string header = "[a";
  for (int i = 1; i < 20'000; ++i) header += ".a";
  edit("[server]\nrescan_minutes = 4\n" + header + "]\n");
  EXPECT_EQ(settle(live), LiveConfig::Check::Rejected);
  const std::string rejection = live.last_rejection().value_or("");
  EXPECT_TRUE(rejection.starts_with("cannot parse config " + path.string() + ": TOML parse error at line 3, column 1"))
      << rejection.substr(0, 200);
  EXPECT_TRUE(rejection.ends_with("tables and arrays nested deeper than 100 levels")) << rejection.substr(0, 200);
  EXPECT_EQ(live.current()->server.rescan_minutes, 3u);
}

TEST_F(LiveConfigTest, WatcherThreadReloadsAndRejects) {
  edit("[server]\nrescan_minutes = 1\n");
  auto loaded = LiveConfig::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  std::shared_ptr<LiveConfig> live = *loaded;
  const auto before = live->current();

  WatchHandle watcher = LiveConfig::watch(live, 5ms);
  ASSERT_TRUE(watcher.running());

  edit("[server]\nrescan_minutes = \"often\"\n");
  ASSERT_TRUE(log.wait_for(1));
  ASSERT_TRUE(live->last_rejection().has_value());
  EXPECT_TRUE(live->last_rejection()->starts_with("cannot parse config " + path.string() + ": TOML parse error at line 2"))
      << *live->last_rejection();
  EXPECT_EQ(live->current(), before);
  // A line of the log for each line of the error.
  const std::string rejection = *live->last_rejection();
  const auto lines = static_cast<std::size_t>(std::count(rejection.begin(), rejection.end(), '\n')) + 1;

  edit("[server]\nrescan_minutes = 7\n");
  ASSERT_TRUE(log.wait_for(lines + 1));
  EXPECT_EQ(live->last_rejection(), std::nullopt);
  EXPECT_EQ(live->current()->server.rescan_minutes, 7u);
  EXPECT_EQ(before->server.rescan_minutes, 1u);

  watcher.stop();
  EXPECT_FALSE(watcher.running());
  const auto records = log.records();
  ASSERT_EQ(records.size(), lines + 1);
  for (std::size_t i = 0; i < lines; ++i) EXPECT_EQ(records[i].level, log::Level::Error);
  EXPECT_EQ(records.back().message, "config reloaded: " + path.string());
  // The checks ran on the watcher, under the name Linux can hold.
  for (const auto& r : records) EXPECT_EQ(r.thread, "config-watch");
}

TEST_F(LiveConfigTest, DroppingTheHandleWakesAWaitingWatcher) {
  edit("");
  auto loaded = LiveConfig::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  {
    // With an hour-long period only the closed channel can end the wait.
    WatchHandle watcher = LiveConfig::watch(*loaded, std::chrono::hours(1));
    ASSERT_TRUE(watcher.running());
  }
  // The thread dropped its reference on the way out.
  EXPECT_EQ(loaded->use_count(), 1);
}

TEST(FileStamp, AbsentWhenUnreadable) {
  tavro_test::TempDir tmp;
  EXPECT_EQ(live::file_stamp(tmp / "none"), std::nullopt);
  tavro_test::write_file(tmp / "f", "12345");
  const auto stamp = live::file_stamp(tmp / "f");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->size, 5u);
  EXPECT_TRUE(stamp->modified.has_value());
}

}  // namespace
}  // namespace tavro_core::config
