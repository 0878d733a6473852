/*
 * Tests two settings kept per user and track: an equalizer choice stored as JSON text and a lyrics
 * offset in milliseconds. The tests write through the library functions, or with plain SQL where a
 * state is needed that those would not produce, then check both the values read back and the rows
 * left in the tables.
 */
#include "library/users/track_settings.h"

#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavro_core::library {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;

class TrackSettings : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first because the inserts below already use db_. The second user
    // lets tests show that settings of one user leave the other's alone.
    LibraryTest::SetUp();
    exec_ok(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
    const auto lib = insert_library(db_, "/m", 1);
    track_ = insert_track(db_, row(lib, "a.flac", "A", "X"));
    other_ = insert_track(db_, row(lib, "b.flac", "B", "X"));
  }

  static autoeq::EqChoice choice(float preamp, std::optional<std::string> preset = std::nullopt) {
    autoeq::EqChoice c;
    c.preamp_db = preamp;
    // A gain other than zero makes the comparisons after a round trip cover the gain list as well
    // as the preamp.
    c.gains_db[0] = 6;
    c.preset = std::move(preset);
    return c;
  }

  std::int64_t track_ = 0;
  std::int64_t other_ = 0;
};

TEST_F(TrackSettings, StoringTwiceKeepsOneRowWithTheLaterChoice) {
  ASSERT_TRUE(set_eq_choice(db_, UserId::LOCAL, track_, choice(1, "Rock")).has_value());
  // Moves the stamp far into the past. Both stores usually fall within the same second, so without
  // this the check on set_at could not tell a refreshed stamp from an old one.
  exec_ok(db_, "UPDATE eq_choices SET set_at = 5");
  const auto before = now_secs();
  ASSERT_TRUE(set_eq_choice(db_, UserId::LOCAL, track_, choice(2)).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM eq_choices"), 1);
  EXPECT_GE(scalar("SELECT set_at FROM eq_choices"), before);
  // The whole choice is replaced, not merged: the preset "Rock" of the first store must not
  // survive the second.
  EXPECT_EQ(eq_choice(db_, UserId::LOCAL, track_).value(), choice(2));
  // Written without a preset key, and read back without a preset.
  EXPECT_EQ(scalar("SELECT instr(choice, 'preset') FROM eq_choices"), 0);
}

TEST_F(TrackSettings, UnknownTrackStoresNothingAndIsNoError) {
  // SetUp makes only two tracks, so 999 matches none. The calls succeed and leave both tables
  // empty.
  EXPECT_TRUE(set_eq_choice(db_, UserId::LOCAL, 999, choice(1)).has_value());
  EXPECT_TRUE(set_lyrics_offset(db_, UserId::LOCAL, 999, 500).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM eq_choices"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lyrics_offsets"), 0);
}

TEST_F(TrackSettings, UnreadableChoicesAreNoChoice) {
  ASSERT_TRUE(set_eq_choice(db_, UserId::LOCAL, track_, choice(1, "Pop")).has_value());
  // One text that is not JSON, one object without gains and one whose list has only nine gains.
  const char* damaged[] = {
      "not json",
      R"({"preampDb":0})",
      R"({"preampDb":0,"gainsDb":[0,1,2,3,4,5,6,7,8]})",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    // Plain SQL gets the damaged text past set_eq_choice, and OR REPLACE lets each round overwrite
    // the row of the round before.
    auto stmt = db_.prepare_uncached("INSERT OR REPLACE INTO eq_choices VALUES (1, ?1, ?2, 0)");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_all(other_, text).has_value());
    ASSERT_TRUE(stmt->run().has_value());
    EXPECT_EQ(eq_choice(db_, UserId::LOCAL, other_).value(), std::nullopt);
    auto all = eq_choices_of_user(db_, UserId::LOCAL).value();
    // The listing skips the damaged row and still returns the good one, so one bad row does not
    // cost the user the rest.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].track_id, track_);
    EXPECT_EQ(all[0].choice, choice(1, "Pop"));
  }
}

TEST_F(TrackSettings, ClearingTouchesOnlyThatUser) {
  // Nothing to clear is a success with a count of 0.
  EXPECT_EQ(clear_eq_choices(db_, UserId{2}).value(), 0u);
  ASSERT_TRUE(set_eq_choice(db_, UserId::LOCAL, track_, choice(1)).has_value());
  ASSERT_TRUE(set_eq_choice(db_, UserId::LOCAL, other_, choice(1)).has_value());
  // Same track as above but another user: it is neither counted in the 2 nor removed.
  ASSERT_TRUE(set_eq_choice(db_, UserId{2}, track_, choice(3)).has_value());
  EXPECT_EQ(clear_eq_choices(db_, UserId::LOCAL).value(), 2u);
  EXPECT_TRUE(eq_choices_of_user(db_, UserId::LOCAL)->empty());
  EXPECT_EQ(eq_choice(db_, UserId{2}, track_).value(), choice(3));
}

TEST_F(TrackSettings, OffsetsAreClampedAndZeroRemovesTheRow) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t given;
    std::int64_t stored;
    std::int64_t rows;
  };
  // Offsets are held to 60000 either way, so 90000 is stored as 60000 and -75000 as -60000. The
  // two extremes of the type show that clamping does not overflow, for instance by negating the
  // smallest value.
  const Case cases[] = {
      {"within the limit", -250, -250, 1},
      {"above a minute", 90000, 60000, 1},
      {"below minus a minute", -75000, -60000, 1},
      {"largest", kMax, 60000, 1},
      {"smallest", kMin, -60000, 1},
      {"exactly a minute", 60000, 60000, 1},
      {"zero", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an existing row. For zero this proves that the row is deleted, not
    // merely that none is inserted.
    ASSERT_TRUE(set_lyrics_offset(db_, UserId::LOCAL, track_, 1234).has_value());
    ASSERT_TRUE(set_lyrics_offset(db_, UserId::LOCAL, track_, c.given).has_value());
    EXPECT_EQ(lyrics_offset(db_, UserId::LOCAL, track_).value(), c.stored);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM lyrics_offsets"), c.rows);
  }
  // A user without a row reads 0, the same answer as after removal.
  EXPECT_EQ(lyrics_offset(db_, UserId{2}, track_).value(), 0);
}

}  // namespace
}  // namespace tavro_core::library
