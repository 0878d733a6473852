/*
 * Checks how the bytes on disk, the uploads still running and the finished ones together decide
 * whether one more upload fits a user's quota. The fixture holds one user, a temporary folder and
 * a start time, and its helper asks for room in that folder. Time is passed in as an argument, so
 * the tests move minutes ahead without sleeping. A reservation counts for as long as its guard
 * object lives, which is why some guards are kept in variables and others dropped at once.
 */
#include "server/upload_reservations.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace registry = tavro::server::registry;
namespace upload = tavro_core::upload;
using tavro_core::library::UserId;
using tavro_test::TempDir;
using tavro_test::write_file;
using namespace std::chrono_literals;

class Reservations : public ::testing::Test {
 protected:
  // A folder that holds `used` bytes.
  void fill(std::uint64_t used) { write_file(tmp_ / "up" / "a.mp3", std::string(used, 'x')); }
  // The quota is 1000 bytes and the limit for a single upload 500, so a size of 501 fails whatever
  // the folder holds.
  std::expected<registry::UploadReservation, upload::QuotaError> reserve(std::uint64_t size,
                                                                         registry::UploadClock::time_point at) {
    return uploads_->reserve(user_, 1000, 500, size, tmp_ / "up", at);
  }
  TempDir tmp_;
  std::shared_ptr<registry::UploadReservations> uploads_ = registry::new_upload_reservations();
  UserId user_{7};
  registry::UploadClock::time_point t0_ = registry::UploadClock::now();
};

TEST_F(Reservations, RunningUploadsCountTogether) {
  fill(600);
  // 600 on disk and 400 reserved make exactly 1000, which is still allowed. The guard has to stay
  // alive here, or the next byte would find room.
  auto first = reserve(400, t0_);
  ASSERT_TRUE(first);
  auto second = reserve(1, t0_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (upload::QuotaError{upload::QuotaErrorKind::OverQuota, 1, 0}));
  // Too large is judged before the quota, whatever is left.
  EXPECT_EQ(reserve(501, t0_).error(), (upload::QuotaError{upload::QuotaErrorKind::TooLarge, 501, 500}));
  first = std::move(reserve(0, t0_).value());  // the guard replaced gives its bytes back
  EXPECT_EQ(uploads_->usage(user_), (registry::UploadUsage{600, 0}));
}

TEST_F(Reservations, CommitAddsWhatWasStoredAndEveryEndingReleases) {
  // Nothing was written to the folder, so it counts as 0 bytes and only the two reservations make
  // up the usage.
  auto a = reserve(300, t0_);
  auto b = reserve(300, t0_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(uploads_->usage(user_), (registry::UploadUsage{0, 600}));
  // Committing turns a's 300 reserved bytes into used ones, while b is moved into a block and
  // destroyed there uncommitted, which gives its 300 back.
  registry::commit_upload(std::move(*a), 300);
  { auto failed = std::move(*b); }
  EXPECT_EQ(uploads_->usage(user_), (registry::UploadUsage{300, 0}));
  // An upload that was there already adds nothing.
  registry::commit_upload(std::move(reserve(200, t0_).value()), 0);
  EXPECT_EQ(uploads_->usage(user_), (registry::UploadUsage{300, 0}));
  // Exactly what is left is taken.
  EXPECT_TRUE(reserve(500, t0_));
}

TEST_F(Reservations, MeasuresAgainOnlyWhenOldAndIdle) {
  fill(900);
  // The guard is a temporary that dies with this statement, so the folder's size is now known as
  // 900 and no upload is running.
  ASSERT_TRUE(reserve(100, t0_));
  write_file(tmp_ / "up" / "a.mp3", "");  // deleted by hand
  EXPECT_FALSE(reserve(101, t0_ + 5min));  // a recent figure: still 900
  {
    auto running = reserve(50, t0_ + 11min);  // old and idle: measured again, 0 used
    ASSERT_TRUE(running);
    fill(950);
    // The figure in use is still 0, with 50 reserved, so 450 more fit. Measuring now would find
    // 950 and refuse.
    EXPECT_TRUE(reserve(450, t0_ + 30min)) << "while one runs, the figure is not measured again";
  }
  EXPECT_FALSE(reserve(100, t0_ + 45min));  // idle and old again: 950 now
}

TEST_F(Reservations, QuotaBelowUseRefusesEverySize) {
  fill(600);
  // With 600 used of a quota of 500, what remains is reported as 0 and not as a negative or
  // wrapped number.
  auto refused = uploads_->reserve(user_, 500, 500, 1, tmp_ / "up", t0_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (upload::QuotaError{upload::QuotaErrorKind::OverQuota, 1, 0}));
  EXPECT_EQ(upload::to_string(refused.error()), "upload of 1 bytes exceeds remaining quota of 0 bytes");
}

}  // namespace
