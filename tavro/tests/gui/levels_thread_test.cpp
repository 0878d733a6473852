// "tavro-levels" on a real library.db: what the window is sent, in which
// batches, and how fast a stop ends it.

#include "gui/workers/levels.h"

#include "gui/messages/message.h"
#include "library/db/measurements.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavro::gui::workers {
namespace {

using namespace std::chrono_literals;
namespace library = tavro_core::library;
using Clock = std::chrono::steady_clock;

class LevelsThread : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    music_ = tmp_ / "music";
    std::filesystem::create_directories(music_);
    lib_ = tavro_test::insert_library(db_, music_.string(), 1);
  }

  void TearDown() override {
    stop_->store(true);
    if (thread_) {
      EXPECT_TRUE(thread_->join_for(5s));
    }
  }

  // `count` copies of one file made by `make` (a sox or ffmpeg command that
  // writes "$OUT").
  void add_tracks(int count, const std::string& make) {
    const auto first = tmp_ / "first.flac";
    const std::string command = "OUT='" + first.string() + "'; " + make + " >/dev/null 2>&1";
    ASSERT_EQ(tavro_test::run(command), 0) << command;
    add_copies(lib_, music_, first, count);
  }

  // Tagged files: their loudness comes from the tag, without a decode.
  void add_tagged(int count) {
    add_tracks(count,
               "sox -r 22050 -n -c 1 \"$OUT.plain.flac\" synth 1 sine 440 && ffmpeg -nostdin -y -i \"$OUT.plain.flac\" "
               "-metadata REPLAYGAIN_TRACK_GAIN='-3.00 dB' \"$OUT\"");
  }

  void start(LevelsTiming timing) {
    auto [tx, rx] = tavro_core::base::channel<Message>();
    rx_ = std::move(rx);
    auto thread = tavro_core::persist::WorkerThread::start(
        "tavro-levels", [db = tmp_ / "library.db", sender = GuiSender(tx, nullptr), stop = stop_, timing] {
          levels_thread(db, sender, stop, timing);
        });
    ASSERT_TRUE(thread) << thread.error();
    thread_.emplace(std::move(*thread));
  }

  // The "remaining" counts of the tables sent within `window`.
  std::vector<std::uint64_t> remaining_within(std::chrono::milliseconds window) {
    std::vector<std::uint64_t> out;
    const auto until = Clock::now() + window;
    while (Clock::now() < until) {
      auto m = rx_->recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!m) continue;
      const auto* levels = message_as<msg::LevelsProgress>(*m);
      EXPECT_NE(levels, nullptr) << "message " << message_number(*m);
      if (!levels) continue;
      EXPECT_NE(levels->levels, nullptr);
      last_table_ = levels->levels;
      out.push_back(levels->remaining);
    }
    return out;
  }

  std::filesystem::path music_;
  std::int64_t lib_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<tavro_core::base::Receiver<Message>> rx_;
  std::optional<tavro_core::persist::WorkerThread> thread_;
  tavro_core::engine::SharedLevels last_table_;
};

TEST_F(LevelsThread, NothingToMeasurePublishesOnceUntilTheTableChanges) {
  start({.idle = 40ms, .step = 10ms, .publish_every = 30000ms});
  EXPECT_EQ(remaining_within(800ms), (std::vector<std::uint64_t>{0}));
  ASSERT_NE(last_table_, nullptr);
  EXPECT_TRUE(last_table_->empty());

  // Another program added and measured a track, in one go so the thread
  // never sees it pending: the next wake-up sends the new table.
  tavro_test::exec_ok(db_, "BEGIN IMMEDIATE");
  add_tagged(1);
  const auto tracks = library::loudness_to_measure(db_, 10);
  ASSERT_TRUE(tracks && tracks->size() == 1);
  ASSERT_TRUE(library::store_loudness(db_, tracks->front(), library::Level{-2.5f, 0.5f},
                                      library::LoudnessSource::Measured));
  tavro_test::exec_ok(db_, "COMMIT");
  EXPECT_EQ(remaining_within(800ms), (std::vector<std::uint64_t>{0}));
  ASSERT_NE(last_table_, nullptr);
  ASSERT_EQ(last_table_->size(), 1u);
  EXPECT_FLOAT_EQ(last_table_->begin()->second.gain_db, -2.5f);
  EXPECT_EQ(last_table_->begin()->first, music_ / "song0.flac");
}

TEST_F(LevelsThread, MeasuresInBatchesOfTen) {
  add_tagged(35);
  // A table after every batch shows the batches: 35 - 10 - 10 - 10 - 5.
  start({.idle = 40ms, .step = 10ms, .publish_every = 0ms});
  EXPECT_EQ(remaining_within(3000ms), (std::vector<std::uint64_t>{25, 15, 5, 0}));
  ASSERT_NE(last_table_, nullptr);
  EXPECT_EQ(last_table_->size(), 35u);
  EXPECT_EQ(library::loudness_pending_count(db_).value(), 0u);
}

TEST_F(LevelsThread, WhileMeasuringTheWindowGetsTheFirstTableAndThenTheLast) {
  add_tagged(35);
  start({.idle = 40ms, .step = 10ms, .publish_every = 30000ms});
  EXPECT_EQ(remaining_within(3000ms), (std::vector<std::uint64_t>{25, 0}));
}

TEST_F(LevelsThread, AStopDuringALongFileEndsTheThreadAtOnce) {
  // Fifteen minutes (of silence, quick to make): far longer to measure than
  // the test waits. The bound on the join is a busy machine's, not a measure
  // of speed: a thread that went on would have stored the file.
  add_tracks(1, "ffmpeg -nostdin -f lavfi -i anullsrc=r=44100:cl=stereo -t 900 -y \"$OUT\"");
  start({});
  std::this_thread::sleep_for(400ms);
  stop_->store(true);
  ASSERT_TRUE(thread_->join_for(5s));
  thread_.reset();
  // Nothing was stored for the file cut short, and no table was sent.
  EXPECT_EQ(library::loudness_pending_count(db_).value(), 1u);
  EXPECT_TRUE(remaining_within(50ms).empty());
}

TEST_F(LevelsThread, EndsWhenTheWindowIsGone) {
  start({.idle = 40ms, .step = 10ms, .publish_every = 30000ms});
  rx_.reset();
  ASSERT_TRUE(thread_->join_for(2s));
  thread_.reset();
}

TEST_F(LevelsThread, ADatabaseThatCannotOpenEndsTheThread) {
  auto [tx, rx] = tavro_core::base::channel<Message>();
  testing::internal::CaptureStderr();
  // A folder where the file should be.
  const auto folder = tmp_ / "not-a-db";
  std::filesystem::create_directories(folder);
  levels_thread(folder, GuiSender(tx, nullptr), stop_, {});
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("tavro: volume levelling: ", 0), 0u) << err;
  EXPECT_FALSE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace tavro::gui::workers
