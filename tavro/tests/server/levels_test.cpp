/*
 * Runs the thread that measures loudness and then analyses the sound of each track, on a fixture
 * database whose tracks are copies of one generated file. The fixture starts the thread with waits
 * of milliseconds and shares with it the flag that the indexer would raise during a scan. Tests
 * follow progress through the log and then check the pending counts through their own connection.
 * Tracks are added before the thread starts, so that the first job sees them all at once.
 */
#include "server/levels.h"

#include "library/db/measurements.h"
#include "server_fixture.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

namespace tavro::server::levels {
namespace {

using namespace std::chrono_literals;
namespace library = tavro_core::library;

// The thread on the fixture's database, with waits of milliseconds; stopped
// by the destructor.
class LevelsTest : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    // Has to come first: the temporary directory and the database used below belong to the base
    // class.
    LibraryTest::SetUp();
    music_ = tmp_ / "music";
    std::filesystem::create_directories(music_);
    lib_ = tavro_test::insert_library(db_, music_.string(), 1);
  }

  // `count` tracks, copies of one short tagged file (so loudness comes from
  // the tag and only features need decoding).
  void add_tracks(int count) {
    const auto first = music_ / "song.flac";
    // sox writes a three-second mono tone and ffmpeg makes a tagged version of it. The paths stand
    // in single quotes for the shell, so they must not contain one themselves.
    const std::string make = "sox -r 22050 -n -c 1 '" + (music_ / "plain.flac").string() +
                             "' synth 3 sine 440 && ffmpeg -nostdin -loglevel error -i '" +
                             (music_ / "plain.flac").string() + "' -metadata REPLAYGAIN_TRACK_GAIN='-3.00 dB' '" +
                             first.string() + "'";
    ASSERT_EQ(tavro_test::run(make + " >/dev/null 2>&1"), 0) << make;
    add_copies(lib_, music_, first, count);
  }

  void start(Timing timing) {
    // Everything is captured by value, and the thread gets the database path, so it does not use
    // the fixture's connection.
    auto thread = StoppableThread::start("tavro-levels", [db = tmp_ / "library.db", scanning = scanning_,
                                                          timing](StopFlag stop) {
      levels_thread(db, scanning, std::move(stop), timing);
    });
    ASSERT_TRUE(thread) << thread.error();
    thread_ = std::move(*thread);
  }

  std::vector<std::string> levels_lines() const {
    std::vector<std::string> out;
    // Keeps only this module's lines, so tests can compare the complete output, or its absence,
    // without noise from other parts.
    for (const auto& line : logs_.lines()) {
      if (line.find("tavro::server::levels") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // `step` is the slice in which a longer wait sleeps; it bounds how late a raised stop flag is
  // noticed. The remaining fields are the waits for each situation, and progress_every keeps its
  // default.
  static Timing quick() { return {.step = 5ms, .while_scanning = 20ms, .after_failure = 20ms, .when_idle = 20ms}; }

  tavro_test::LogCapture logs_;
  std::filesystem::path music_;
  std::int64_t lib_ = 0;
  ScanningFlag scanning_ = std::make_shared<std::atomic<bool>>(false);
  // Last member, hence destroyed first, while the flag, the log capture and the base class's
  // database still exist.
  StoppableThread thread_;
};

TEST_F(LevelsTest, MeasuresInBatchesOfTwentyThenAnalysesTheSound) {
  add_tracks(45);
  Timing timing = quick();
  timing.progress_every = 0ms;  // a progress line after every batch shows the batches
  start(timing);
  ASSERT_TRUE(logs_.wait_for("radio: all tracks analysed", 120s));
  thread_.stop();

  // 45 tracks make batches of 20, 20 and 5, giving 25, 5 and 0 to go. The exact list also proves
  // the order: analysis starts only after the loudness of every track is done.
  const std::vector<std::string> expected = {
      "INFO tavro::server::levels: levels: measuring loudness of 45 tracks for volume levelling",
      "INFO tavro::server::levels: levels: 20 done, 25 to go",
      "INFO tavro::server::levels: levels: 40 done, 5 to go",
      "INFO tavro::server::levels: levels: 45 done, 0 to go",
      "INFO tavro::server::levels: levels: all tracks done (45 in 0 min)",
      "INFO tavro::server::levels: radio: analysing the sound of 45 tracks",
      "INFO tavro::server::levels: radio: 20 analysed, 25 to go",
      "INFO tavro::server::levels: radio: 40 analysed, 5 to go",
      "INFO tavro::server::levels: radio: 45 analysed, 0 to go",
      "INFO tavro::server::levels: radio: all tracks analysed (45 in 0 min)",
  };
  EXPECT_EQ(levels_lines(), expected);
  EXPECT_EQ(library::loudness_pending_count(db_).value(), 0u);
  EXPECT_EQ(library::features_pending_count(db_).value(), 0u);
  // The pending counts alone would also be 0 if tracks were skipped; 45 rows show that each was
  // given a result.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM loudness"), 45);
}

TEST_F(LevelsTest, WaitsWhileTheIndexerScansAndGoesOnAfter) {
  add_tracks(3);
  // Raised before the start, so the thread has no moment in which it could begin a batch.
  scanning_->store(true);
  start(quick());
  // Several scanning waits pass without any work.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(levels_lines().empty());
  EXPECT_EQ(library::loudness_pending_count(db_).value(), 3u);

  scanning_->store(false);
  ASSERT_TRUE(logs_.wait_for("levels: all tracks done (3 in 0 min)", 60s));
  EXPECT_EQ(library::loudness_pending_count(db_).value(), 0u);
}

TEST_F(LevelsTest, AChangedFileIsMeasuredAgainInANewJob) {
  add_tracks(2);
  start(quick());
  ASSERT_TRUE(logs_.wait_for("radio: all tracks analysed (2 in 0 min)", 60s));
  // The file grows: its loudness row no longer matches the track.
  tavro_test::exec_ok(db_, "UPDATE tracks SET size = size + 1 WHERE rel_path = 'song1.flac'");
  // The new job counts just the outdated track, which is why it says 1 and cannot be confused with
  // the first job's line for 2. Only the database row was altered; the file itself is the same.
  ASSERT_TRUE(logs_.wait_for("levels: all tracks done (1 in 0 min)", 60s));
  EXPECT_EQ(logs_.count("levels: measuring loudness of 1 tracks for volume levelling"), 1u);
}

TEST_F(LevelsTest, AnEmptyLibraryStaysQuietAndStopsPromptly) {
  Timing timing = quick();
  // An idle wait of a minute with steps of 500 ms tells the two apart: a stop that had to sit out
  // the whole wait would far exceed the 10 s limit below.
  timing.when_idle = 60s;
  timing.step = 500ms;
  start(timing);
  // Gives the thread time to find nothing to do and enter the idle wait before it is asked to
  // stop.
  std::this_thread::sleep_for(100ms);
  const auto asked = std::chrono::steady_clock::now();
  thread_.stop();
  // Within one step of the wait, far below the minute of the idle wait.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_TRUE(levels_lines().empty());
}

TEST(Levels, ADatabaseThatCannotBeOpenedEndsTheThread) {
  tavro_test::TempDir tmp;
  tavro_test::LogCapture logs;
  const auto missing = tmp / "none/library.db";
  // Called directly with both flags down, so returning at all shows that the failed open ended it.
  levels_thread(missing, std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false));
  EXPECT_EQ(logs.count("levels: " + missing.string() + ": "), 1u);
  EXPECT_EQ(logs.count("; no volume levelling"), 1u);
}

TEST(Levels, KeepGoingWhileNeitherFlagIsRaised) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto scanning = std::make_shared<std::atomic<bool>>(false);
  // The returned function reads the flags anew on each call, so it follows changes made after it
  // was created. Either flag alone is enough to turn it false, and lowering the flag makes it true
  // again.
  const auto go_on = keep_going(stop, scanning);
  EXPECT_TRUE(go_on());
  scanning->store(true);
  EXPECT_FALSE(go_on());
  scanning->store(false);
  stop->store(true);
  EXPECT_FALSE(go_on());
}

}  // namespace
}  // namespace tavro::server::levels
