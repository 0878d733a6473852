/*
 * Follows tracks through two measurements, loudness first and features second. A track is fetched
 * as a PendingTrack carrying its path, time and size, and results are stored against that stamp. A
 * result, even an empty or failed one, ends the waiting; a changed stamp starts it again. Features
 * wait until the loudness of the current file is settled. The readers return usable, current data,
 * while the stats also take in rows that have gone stale.
 */
#include "library/db/measurements.h"

#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavro_core::library {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;

class Measurements : public tavro_test::LibraryTest {
 protected:
  // The base must run first, since it provides the database that these inserts use. The mirror
  // differs from the local library by its server name, which keeps its tracks out of the pending
  // lists.
  void SetUp() override {
    LibraryTest::SetUp();
    local_ = insert_library(db_, "/m", 1);
    mirror_ = insert_library(db_, "/cache/home", 1, std::string("home"));
  }

  // The fixed time of 7 and the size make up the stamp that decides whether a stored result still
  // fits the file.
  std::int64_t track(std::int64_t library, const std::string& rel, std::int64_t size = 100, bool playable = true) {
    auto r = row(library, rel, rel, "Someone");
    r.size = size;
    r.mtime_ns = 7;
    r.playable = playable;
    return insert_track(db_, r);
  }

  static std::vector<std::int64_t> ids(const std::vector<PendingTrack>& list) {
    std::vector<std::int64_t> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
  }

  // Works only while the track still waits for loudness, so take the PendingTrack before storing a
  // level. A missing track fails the test but does not stop it: the caller goes on with an empty
  // PendingTrack.
  PendingTrack pending_one(std::int64_t id) {
    const auto list = loudness_to_measure(db_, 1000).value();
    for (const auto& p : list) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << "track " << id << " is not pending";
    return {};
  }

  // The assertion leaves this helper, not the test that called it, so later lines still run after
  // a failed store.
  void store_level(const PendingTrack& p, std::optional<Level> level, LoudnessSource source) {
    auto s = store_loudness(db_, p, level, source);
    ASSERT_TRUE(s.has_value()) << to_string(s.error());
  }

  static FeatureBlob blob(std::uint8_t fill) {
    FeatureBlob b;
    b.bytes.fill(fill);
    return b;
  }

  std::int64_t local_ = 0;
  std::int64_t mirror_ = 0;
};

TEST_F(Measurements, OnlyPlayableLocalTracksArePendingInIdOrder) {
  const auto a = track(local_, "a.flac");
  track(local_, "song.wma", 100, false);
  track(mirror_, "remote.flac");
  const auto b = track(local_, "b.flac");
  const auto c = track(local_, "c.flac");
  // The unplayable and the mirrored track were inserted between these, yet do not use up the
  // limit: 2 gives a and b. A limit of 0 means none, not unlimited.
  EXPECT_EQ(ids(loudness_to_measure(db_, 10).value()), (std::vector<std::int64_t>{a, b, c}));
  EXPECT_EQ(ids(loudness_to_measure(db_, 2).value()), (std::vector<std::int64_t>{a, b}));
  EXPECT_TRUE(loudness_to_measure(db_, 0)->empty());
  EXPECT_EQ(loudness_pending_count(db_).value(), 3u);

  const auto first = loudness_to_measure(db_, 1)->front();
  // The path is the library's root joined with the relative path, followed by time and size.
  EXPECT_EQ(first, (PendingTrack{a, "/m/a.flac", 7, 100}));
  // Nothing is pending for features before its loudness is known.
  EXPECT_TRUE(features_to_measure(db_, 10)->empty());
  EXPECT_EQ(features_pending_count(db_).value(), 0u);
}

TEST_F(Measurements, ATagGainIsALevelAndLeavesFeaturesPending) {
  const auto id = track(local_, "a.flac");
  // A gain from a tag settles the loudness without a peak and without measuring, but it says
  // nothing of the features, which become pending. The value -6.5 is exact in binary, so SQL can
  // compare it for equality.
  store_level(pending_one(id), Level{-6.5f, std::nullopt}, LoudnessSource::Tag);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM loudness WHERE source = 'tag' AND gain_db = -6.5 AND peak IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM features"), 0);
  EXPECT_EQ(loudness_pending_count(db_).value(), 0u);
  EXPECT_EQ(ids(features_to_measure(db_, 10).value()), (std::vector<std::int64_t>{id}));
  EXPECT_EQ(features_pending_count(db_).value(), 1u);
  EXPECT_EQ(loudness_of_tracks(db_)->at(id), (Level{-6.5f, std::nullopt}));
}

// Whoever wrote the table, a level is read only with a gain to believe,
// and a peak only when it is one.
TEST_F(Measurements, OnlyPlausibleLevelsAreRead) {
  // Gain and peak are kept as SQL text so that values no float can hold, such as 1e39, reach the
  // table. The bound of 30 is itself allowed, and -30.5 is refused even beside a good peak. A bad
  // peak costs just the peak: -3 with a peak of 0 still reads as a level of -3.
  const struct {
    const char* name;
    const char* gain;
    const char* peak;
    std::optional<Level> want;
  } cases[] = {
      {"plain", "-6.5", "0.98", Level{-6.5f, 0.98f}},
      {"at the bound", "30", "NULL", Level{30.0f, std::nullopt}},
      {"beyond it", "-30.5", "0.5", std::nullopt},
      {"+100 dB", "100", "NULL", std::nullopt},
      {"beyond a float", "1e39", "NULL", std::nullopt},
      {"infinite", "1e999", "NULL", std::nullopt},
      {"a peak beyond a float", "-3", "1e39", Level{-3.0f, std::nullopt}},
      {"a peak of 0", "-3", "0", Level{-3.0f, std::nullopt}},
      {"a negative peak", "-3", "-0.5", Level{-3.0f, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db_, "DELETE FROM loudness; DELETE FROM tracks");
    const auto id = track(local_, "a.flac");
    // A good level goes in first, so the row carries the right stamp and the update changes
    // nothing but the numbers. A missing result is then due to the value, not to a stale row.
    store_level(pending_one(id), Level{0.0f, std::nullopt}, LoudnessSource::Measured);
    exec_ok(db_, std::string("UPDATE loudness SET gain_db = ") + c.gain + ", peak = " + c.peak);
    const auto by_track = loudness_of_tracks(db_).value();
    const auto by_path = loudness_by_path(db_).value();
    if (!c.want) {
      EXPECT_TRUE(by_track.empty());
      EXPECT_TRUE(by_path.empty());
      continue;
    }
    ASSERT_EQ(by_track.size(), 1u);
    EXPECT_EQ(by_track.at(id), *c.want);
    EXPECT_EQ(by_path, (Levels{{"/m/a.flac", *c.want}}));
  }
}

TEST_F(Measurements, MeasuredFailedAndEmptyResultsAreAllDone) {
  const auto loud = track(local_, "loud.flac");
  const auto silent = track(local_, "short.flac");
  const auto broken = track(local_, "broken.flac");
  // All three are fetched before the first store, because a track leaves the pending list once its
  // loudness is stored.
  const PendingTrack p_loud = pending_one(loud);
  const PendingTrack p_silent = pending_one(silent);
  const PendingTrack p_broken = pending_one(broken);
  store_level(p_loud, Level{-6.0f, 0.98f}, LoudnessSource::Measured);
  ASSERT_TRUE(store_features(db_, p_loud, blob(1)).has_value());
  // Storing no level still writes a row. Without it the track would be handed out for measuring
  // again and again.
  store_level(p_silent, std::nullopt, LoudnessSource::Measured);
  ASSERT_TRUE(store_features(db_, p_silent, std::nullopt).has_value());
  store_level(p_broken, std::nullopt, LoudnessSource::Failed);
  ASSERT_TRUE(store_features(db_, p_broken, std::nullopt).has_value());

  EXPECT_TRUE(loudness_to_measure(db_, 10)->empty());
  EXPECT_TRUE(features_to_measure(db_, 10)->empty());
  const auto levels = loudness_of_tracks(db_).value();
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels.at(loud), (Level{-6.0f, 0.98f}));  // exactly the stored single-precision values
  EXPECT_EQ(loudness_by_path(db_).value(), (Levels{{"/m/loud.flac", Level{-6.0f, 0.98f}}}));
  const auto features = features_of_tracks(db_).value();
  ASSERT_EQ(features.size(), 1u);
  EXPECT_EQ(features[0].track_id, loud);
  EXPECT_EQ(features[0].features, blob(1));
  EXPECT_EQ(loudness_stats(db_)->rows, 3u);  // failed rows count too
  // Two of the three feature results hold no data and are not counted, while the loudness count
  // takes in rows without a level.
  EXPECT_EQ(features_stats(db_)->rows, 1u);
}

TEST_F(Measurements, AChangedFileIsPendingAgainLoudnessFirst) {
  const auto id = track(local_, "a.flac");
  const PendingTrack before = pending_one(id);
  store_level(before, Level{-3, std::nullopt}, LoudnessSource::Measured);
  ASSERT_TRUE(store_features(db_, before, blob(2)).has_value());
  const auto stats_before = features_stats(db_).value();

  // The stored results were made for 100 bytes, so at 200 they no longer fit. Features are not
  // offered yet, as they need a loudness for the new size first.
  exec_ok(db_, "UPDATE tracks SET size = 200 WHERE id = " + std::to_string(id));
  EXPECT_EQ(ids(loudness_to_measure(db_, 10).value()), (std::vector<std::int64_t>{id}));
  EXPECT_TRUE(features_to_measure(db_, 10)->empty());
  EXPECT_TRUE(loudness_of_tracks(db_)->empty());
  EXPECT_TRUE(features_of_tracks(db_)->empty());
  EXPECT_EQ(features_stats(db_).value(), stats_before);  // stale rows with data still count

  // Fetched anew, since the earlier one still carries the old size. The store then replaces the
  // stale loudness row instead of adding a second.
  const PendingTrack after = pending_one(id);
  EXPECT_EQ(after.size, 200u);
  store_level(after, Level{-3, std::nullopt}, LoudnessSource::Measured);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM loudness"), 1);
  EXPECT_EQ(ids(features_to_measure(db_, 10).value()), (std::vector<std::int64_t>{id}));

  // Another format version is pending too.
  ASSERT_TRUE(store_features(db_, after, blob(3)).has_value());
  EXPECT_TRUE(features_to_measure(db_, 10)->empty());
  // The version is part of what makes features current, just like the stamp. Rows of another
  // version are not read, and the track waits for features alone; its loudness stays valid.
  exec_ok(db_, "UPDATE features SET version = 2");
  EXPECT_EQ(features_pending_count(db_).value(), 1u);
  EXPECT_TRUE(features_of_tracks(db_)->empty());
}

// The row count and the total are the same before and after, yet the stats differ as a whole.
// Whoever compares them to notice changes must compare the full value, or a rename goes unseen.
TEST_F(Measurements, FingerprintsNoticeARenamedFileMeasuredAlike) {
  const auto old_id = track(local_, "old.flac");
  track(local_, "later.flac");  // so the renamed file's row cannot take the old id back
  const PendingTrack old_file = pending_one(old_id);
  store_level(old_file, Level{-5, 0.5f}, LoudnessSource::Measured);
  ASSERT_TRUE(store_features(db_, old_file, blob(4)).has_value());
  const auto loudness_before = loudness_stats(db_).value();
  const auto features_before = features_stats(db_).value();

  exec_ok(db_, "DELETE FROM tracks WHERE id = " + std::to_string(old_id));
  const auto new_id = track(local_, "new.flac");
  ASSERT_NE(new_id, old_id);
  const PendingTrack new_file = pending_one(new_id);
  store_level(new_file, Level{-5, 0.5f}, LoudnessSource::Measured);
  ASSERT_TRUE(store_features(db_, new_file, blob(4)).has_value());

  const auto loudness_after = loudness_stats(db_).value();
  const auto features_after = features_stats(db_).value();
  EXPECT_EQ(loudness_after.rows, loudness_before.rows);
  EXPECT_EQ(loudness_after.total, loudness_before.total);
  EXPECT_NE(loudness_after, loudness_before);
  EXPECT_EQ(features_after.total, features_before.total);
  EXPECT_NE(features_after, features_before);
}

// A file can vanish between being fetched and being measured. The stores then succeed without
// writing, so a caller need not treat this as a failure.
TEST_F(Measurements, StoresForAVanishedTrackWriteNothing) {
  const auto id = track(local_, "a.flac");
  const PendingTrack p = pending_one(id);
  exec_ok(db_, "DELETE FROM tracks");
  store_level(p, Level{-1, std::nullopt}, LoudnessSource::Measured);
  EXPECT_TRUE(store_features(db_, p, blob(5)).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM loudness"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM features"), 0);
}

TEST_F(Measurements, ReadersOfOddRows) {
  const auto a = track(local_, "a.flac", -5);
  const PendingTrack p = pending_one(a);
  EXPECT_EQ(p.size, 0u);  // a negative stored size reads as 0
  // The PendingTrack says 0 while the row says -5; setting the row to 0 makes the stamps agree, so
  // the stored loudness counts as current.
  exec_ok(db_, "UPDATE tracks SET size = 0");
  store_level(p, Level{-2, std::nullopt}, LoudnessSource::Measured);
  // The time of 7 and the size of 0 match the track, so it is the length of two bytes that keeps
  // this row out. The stats still count it, as they do not look at the length.
  exec_ok(db_, "INSERT INTO features VALUES (" + std::to_string(a) + ", 7, 0, 1, x'0102')");
  EXPECT_TRUE(features_of_tracks(db_)->empty());  // not 188 bytes: skipped
  EXPECT_EQ(features_stats(db_)->rows, 1u);
  // A wrong length skips one row, but a wrong type makes the whole read fail, and the caller gets
  // no features at all.
  exec_ok(db_, "UPDATE features SET data = 'text'");
  EXPECT_FALSE(features_of_tracks(db_).has_value());  // not a blob: fails
}

}  // namespace
}  // namespace tavro_core::library
