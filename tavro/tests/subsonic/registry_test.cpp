/*
 * These tests cover the limit on devices that stream at once for one account. track_stream notes a
 * device or refuses it, count_recent and current_streams show what is noted, and
 * stream_limit_message words a refusal. The time is an argument of each call, so expiry is tested
 * with computed times and without waiting. An entry lives for the length of its song plus a
 * minute.
 */
#include "server/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavro::server::registry {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A fixed time well away from the clock's zero, so results do not depend on when the test runs.
const StreamClock::time_point t0 = StreamClock::time_point() + 1000h;

// The length is capped at an hour, taken as five minutes when unknown or negative, and then 60 s
// are added: 240 s give 300 s, 7200 s give 3600 + 60 = 3660 s.
TEST(StreamRegistry, TimeToLiveFollowsTheSongLength) {
  struct Case {
    const char* name;
    std::optional<milliseconds> length;
    StreamClock::duration ttl;
  };
  const std::vector<Case> cases = {
      {"four minutes", milliseconds(240000), 300s},
      {"unknown", std::nullopt, 360s},
      {"negative counts as unknown", milliseconds(-5), 360s},
      {"two hours are capped", milliseconds(7200000), 3660s},
      {"exactly an hour", milliseconds(3600000), 3660s},
      {"a fraction of a second", milliseconds(1500), 61500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream_time_to_live(c.length), c.ttl);
  }
}

TEST(StreamRegistry, LimitOneRefusesASecondDeviceUntilTheFirstExpires) {
  StreamRegistry r;
  ASSERT_TRUE(track_stream(r, "anna", "key:1", "Car", milliseconds(240000), 1, t0));
  const auto refused = track_stream(r, "anna", "key:2", "Phone", milliseconds(1000), 1, t0 + 10s);
  ASSERT_FALSE(refused);
  // The car was noted at t0 for 240 + 60 s, so at t0 + 10 s there are 290 s left, which the
  // message rounds up to 5 minutes.
  EXPECT_EQ(refused.error(), (StreamRefusal{{"Car"}, 290s}));
  EXPECT_EQ(stream_limit_message(refused.error()),
            "Already playing on another device (Car), the most this account allows. Try again in 5 minutes.");
  // A refusal is not noted: only the car plays.
  EXPECT_EQ(count_recent(r, "anna", t0 + 10s), 1u);

  // An entry whose expiry equals now is gone: the phone is accepted and the car dropped.
  ASSERT_TRUE(track_stream(r, "anna", "key:2", "Phone", std::nullopt, 1, t0 + 300s));
  // The phone's song has no known length: 300 s + 360 s gives t0 + 660 s.
  EXPECT_EQ(current_streams(r, "anna", t0 + 300s), (std::vector<StreamEntry>{{"key:2", "Phone", t0 + 660s}}));
  // Other accounts are counted apart.
  EXPECT_TRUE(track_stream(r, "ben", "key:3", "Car", std::nullopt, 1, t0 + 300s));
}

TEST(StreamRegistry, APlayingDeviceIsNeverRefusedAndItsExpiryOnlyMovesForward) {
  StreamRegistry r;
  ASSERT_TRUE(track_stream(r, "anna", "app:x@1", "Old name", milliseconds(3600000), 1, t0));
  // Asked again with a shorter song: accepted, the label is the new one, the expiry stays the later.
  ASSERT_TRUE(track_stream(r, "anna", "app:x@1", "New name", milliseconds(1000), 1, t0 + 10s));
  // The shorter song alone would expire at t0 + 10 s + 61 s. The entry keeps t0 + 3660 s from the
  // first request.
  EXPECT_EQ(current_streams(r, "anna", t0 + 10s), (std::vector<StreamEntry>{{"app:x@1", "New name", t0 + 3660s}}));
  // A longer one moves it forward.
  ASSERT_TRUE(track_stream(r, "anna", "app:x@1", "New name", milliseconds(3600000), 1, t0 + 100s));
  // 100 s + 3600 s + 60 s. The call to at(0) throws on an empty list, so a lost entry fails too.
  EXPECT_EQ(current_streams(r, "anna", t0 + 100s).at(0).expires, t0 + 3760s);
}

TEST(StreamRegistry, ThirdDeviceOverLimitTwoNamesBothInOrder) {
  StreamRegistry r;
  ASSERT_TRUE(track_stream(r, "anna", "key:1", "Car", milliseconds(600000), 2, t0));   // expires t0 + 660 s
  ASSERT_TRUE(track_stream(r, "anna", "key:2", "Phone", milliseconds(60000), 2, t0));  // expires t0 + 120 s
  const auto refused = track_stream(r, "anna", "key:3", "Tablet", std::nullopt, 2, t0 + 75s);
  ASSERT_FALSE(refused);
  // The labels are not sorted by expiry: the car comes first although the phone expires earlier.
  EXPECT_EQ(refused.error().labels, (std::vector<std::string>{"Car", "Phone"}));
  // The wait is for the first place to come free: the phone's expiry at 120 s less the 75 s gone
  // by.
  EXPECT_EQ(refused.error().wait, StreamClock::duration(45s));
  EXPECT_EQ(stream_limit_message(refused.error()),
            "Already playing on 2 devices (Car, Phone), the most this account allows. Try again in 1 minute.");
}

// With no device noted there is no expiry to wait for, so the refusal carries neither labels nor a
// wait.
TEST(StreamRegistry, LimitZeroRefusesEveryNewDevice) {
  StreamRegistry r;
  const auto refused = track_stream(r, "anna", "key:1", "Car", std::nullopt, 0, t0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().labels.empty());
  EXPECT_FALSE(refused.error().wait);
}

TEST(StreamRegistry, MinutesOfTheMessage) {
  struct Case {
    StreamClock::duration wait;
    const char* tail;
  };
  const std::vector<Case> cases = {
      {0s, "1 minute."},     {60s, "1 minute."},      {60900ms, "1 minute."}, {61s, "2 minutes."},
      {120s, "2 minutes."},  {121s, "3 minutes."},    {290s, "5 minutes."},   {3660s, "61 minutes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    const std::string text = stream_limit_message(StreamRefusal{{"Car"}, c.wait});
    EXPECT_TRUE(text.ends_with(std::string("Try again in ") + c.tail)) << text;
  }
  EXPECT_TRUE(stream_limit_message(StreamRefusal{{"A", "B", "C"}, std::nullopt})
                  .starts_with("Already playing on 3 devices (A, B, C), "));
}

}  // namespace
}  // namespace tavro::server::registry
