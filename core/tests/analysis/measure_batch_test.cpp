#include "analysis/measure_batch.h"

#include "library/db/measurements.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavro_core::library {
namespace {

using tavro_test::insert_library;
using tavro_test::insert_track;

class MeasureBatch : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    music_ = tmp_ / "music";
    std::filesystem::create_directories(music_);
    lib_ = insert_library(db_, music_.string(), 1);
  }

  // A track row for a file made by `command` (run in the music folder).
  std::int64_t track(const std::string& name, const std::string& command) {
    if (!command.empty()) {
      EXPECT_EQ(tavro_test::run("cd '" + music_.string() + "' && " + command + " >/dev/null 2>&1"), 0) << command;
    }
    auto r = row(lib_, name, name, "Artist");
    return insert_track(db_, r);
  }

  std::string source_of(std::int64_t id) {
    auto s = db_.prepare("SELECT source FROM loudness WHERE track_id = ?1");
    EXPECT_TRUE(s->bind(1, id).has_value());
    if (!s->step().value()) return "none";
    return s->text(0).value();
  }

  // A batch of a pass of its own, from the first track.
  sql::Result<BatchOutcome> loudness_batch(const std::function<bool()>& keep_going) {
    BatchCursor from_start;
    return measure_loudness_batch(db_, 10, stop_, keep_going, from_start);
  }
  sql::Result<BatchOutcome> features_batch() {
    BatchCursor from_start;
    return measure_features_batch(db_, 10, stop_, [] { return true; }, from_start);
  }

  std::filesystem::path music_;
  std::int64_t lib_ = 0;
  std::atomic<bool> stop_{false};
};

TEST_F(MeasureBatch, LevelsFromTagsDecodesAndFailures) {
  const auto sine = track("sine.flac", "sox -r 44100 -n -c 2 sine.flac synth 3 sine 1000 vol 0.1");
  const auto tagged = track("tagged.flac",
                            "sox -r 44100 -n -c 2 plain.flac synth 3 sine 440 && "
                            "ffmpeg -i plain.flac -metadata REPLAYGAIN_TRACK_GAIN='-6.50 dB' tagged.flac");
  const auto short_one = track("short.flac", "sox -r 44100 -n -c 1 short.flac synth 0.2 sine 440");
  tavro_test::write_file(music_ / "junk.flac", "not audio at all");
  const auto junk = track("junk.flac", "");

  auto out = loudness_batch([] { return true; });
  ASSERT_TRUE(out.has_value()) << to_string(out.error());
  EXPECT_EQ(out->done, 4u);
  EXPECT_FALSE(out->stopped);

  EXPECT_EQ(source_of(sine), "measured");
  EXPECT_EQ(source_of(tagged), "tag");
  EXPECT_EQ(source_of(short_one), "measured");
  EXPECT_EQ(source_of(junk), "failed");

  auto levels = loudness_of_tracks(db_).value();
  ASSERT_TRUE(levels.contains(sine));
  // A full-scale 1 kHz sine in both channels reads about 0 LUFS; at a tenth
  // of it, about -20, so the level is -18 - (-20).
  EXPECT_NEAR(levels[sine].gain_db, 2.0, 0.1);
  ASSERT_TRUE(levels[sine].peak.has_value());
  EXPECT_NEAR(*levels[sine].peak, 0.1, 0.01);
  EXPECT_FLOAT_EQ(levels[tagged].gain_db, -6.5f);
  EXPECT_FALSE(levels.contains(short_one));  // too short for a loudness
  EXPECT_FALSE(levels.contains(junk));

  // Decoded tracks got their features in the same pass; the tag-gain track
  // is what the features batch has left.
  auto todo = features_to_measure(db_, 10).value();
  ASSERT_EQ(todo.size(), 1u);
  EXPECT_EQ(todo[0].id, tagged);
  EXPECT_EQ(loudness_pending_count(db_).value(), 0u);

  auto feats = features_batch();
  ASSERT_TRUE(feats.has_value());
  EXPECT_EQ(feats->done, 1u);
  EXPECT_EQ(features_pending_count(db_).value(), 0u);
  // The sine and the tagged file are long enough for a record; the short and
  // the broken file are stored without one.
  EXPECT_EQ(features_of_tracks(db_)->size(), 2u);
}

TEST_F(MeasureBatch, StoppingLeavesTracksPending) {
  track("a.flac", "sox -r 44100 -n -c 1 a.flac synth 1 sine 440");
  track("b.flac", "sox -r 44100 -n -c 1 b.flac synth 1 sine 440");

  int asked = 0;
  auto out = loudness_batch([&] { return ++asked < 2; });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->done, 1u);
  EXPECT_TRUE(out->stopped);
  EXPECT_EQ(loudness_pending_count(db_).value(), 1u);

  stop_ = true;  // seen by the decode: nothing is stored for the track
  out = loudness_batch([] { return true; });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->done, 0u);
  EXPECT_TRUE(out->stopped);
  EXPECT_EQ(loudness_pending_count(db_).value(), 1u);

  stop_ = false;
  out = loudness_batch([] { return true; });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->done, 1u);
  EXPECT_EQ(loudness_pending_count(db_).value(), 0u);
  EXPECT_EQ(loudness_batch([] { return true; })->done, 0u);  // nothing left
}

TEST_F(MeasureBatch, ABatchIsStoredInOneWriteAndAFailedWriteStoresNoneOfIt) {
  std::vector<std::int64_t> ids;
  for (const char* name : {"a.flac", "b.flac", "c.flac"}) {
    tavro_test::write_file(music_ / name, "not audio at all");
    ids.push_back(track(name, ""));
  }
  // The second track's row is refused: the whole batch goes with it.
  ASSERT_TRUE(db_.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.loudness WHEN NEW.track_id = " +
                       std::to_string(ids[1]) + " BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  BatchCursor cursor;
  auto failed = measure_loudness_batch(db_, 10, stop_, [] { return true; }, cursor);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(loudness_pending_count(db_).value(), 3u);
  EXPECT_EQ(source_of(ids[0]), "none");
  EXPECT_EQ(cursor.after, 0);

  ASSERT_TRUE(db_.exec("DROP TRIGGER temp.refuse").has_value());
  auto out = measure_loudness_batch(db_, 10, stop_, [] { return true; }, cursor);
  ASSERT_TRUE(out.has_value()) << to_string(out.error());
  EXPECT_EQ(out->done, 3u);
  EXPECT_EQ(cursor.after, ids[2]);
  for (const auto id : ids) EXPECT_EQ(source_of(id), "failed");
}

TEST_F(MeasureBatch, APassReadsOnAfterItsCursorAndComesBackForWhatChangedBehindIt) {
  std::vector<std::int64_t> ids;
  for (const char* name : {"a.flac", "b.flac", "c.flac", "d.flac", "e.flac"}) {
    tavro_test::write_file(music_ / name, "not audio at all");  // quick: each is stored as failed
    ids.push_back(track(name, ""));
  }
  auto pending = [&] {
    std::vector<std::int64_t> out;
    const auto tracks = loudness_to_measure(db_, 10).value();
    for (const auto& t : tracks) out.push_back(t.id);
    return out;
  };
  auto touch = [&](std::int64_t id) {
    auto s = db_.prepare("UPDATE tracks SET mtime_ns = mtime_ns + 1 WHERE id = ?1");
    ASSERT_TRUE(s->bind(1, id).has_value());
    ASSERT_TRUE(s->run().has_value());
  };
  const auto go_on = [] { return true; };

  BatchCursor cursor;
  ASSERT_EQ(measure_loudness_batch(db_, 2, stop_, go_on, cursor)->done, 2u);
  EXPECT_EQ(cursor.after, ids[1]);
  touch(ids[0]);  // behind the cursor: waits for the next pass
  ASSERT_EQ(measure_loudness_batch(db_, 2, stop_, go_on, cursor)->done, 2u);
  EXPECT_EQ(pending(), (std::vector<std::int64_t>{ids[0], ids[4]}));

  // A stop before a track leaves the cursor on the last one stored.
  int asked = 0;
  auto stopped = measure_loudness_batch(db_, 2, stop_, [&] { return ++asked < 1; }, cursor);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(cursor.after, ids[3]);

  ASSERT_EQ(measure_loudness_batch(db_, 2, stop_, go_on, cursor)->done, 1u);  // e, the end of the pass
  EXPECT_EQ(pending(), (std::vector<std::int64_t>{ids[0]}));
  EXPECT_TRUE(loudness_waiting(db_, cursor).value());  // found by a new pass
  ASSERT_EQ(measure_loudness_batch(db_, 2, stop_, go_on, cursor)->done, 1u);
  EXPECT_EQ(cursor.after, ids[0]);
  EXPECT_TRUE(pending().empty());
  // None done is none anywhere, wherever the cursor stood.
  EXPECT_FALSE(loudness_waiting(db_, cursor).value());
  EXPECT_EQ(measure_loudness_batch(db_, 2, stop_, go_on, cursor)->done, 0u);

  // The features pass reads on the same way: the failed files have current
  // levels and stored (empty) features, so only a touched one waits.
  BatchCursor features;
  EXPECT_FALSE(features_waiting(db_, features).value());
}

}  // namespace
}  // namespace tavro_core::library
