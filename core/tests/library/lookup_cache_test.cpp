/*
 * Checks a cache of online lookups, keyed by kind and key, that tells "never looked up" from
 * "looked up, nothing found". A get returns an entry whose body may be missing; a put replaces the
 * entry of the same kind and key. Database failures do not reach the caller: they become a warning
 * and an empty answer.
 */
#include "library/db/lookup_cache.h"

#include "library/db/db.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tavro_core {
namespace {

class LookupCacheTest : public tavro_test::LibraryTest {};

TEST_F(LookupCacheTest, PutAndGet) {
  DbLookupCache cache(db_);
  EXPECT_EQ(cache.get(LookupKind::Song, "k"), std::nullopt);

  // Times are whole seconds, so the entry's time is checked against a range that may be a single
  // value.
  const std::int64_t before = library::now_secs();
  cache.put(LookupKind::Song, "k", "musicbrainz-3", std::nullopt);
  auto none = cache.get(LookupKind::Song, "k");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->source, "musicbrainz-3");
  EXPECT_GE(none->fetched_at, before);
  EXPECT_LE(none->fetched_at, library::now_secs());
  EXPECT_EQ(none->body, std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lookups WHERE status = 'none' AND body IS NULL"), 1);

  // An empty body is still a find and is stored as 'found', unlike no body at all. It replaces the
  // 'none' row, so one row remains.
  cache.put(LookupKind::Song, "k", "musicbrainz-3", std::string());
  EXPECT_EQ(cache.get(LookupKind::Song, "k")->body, std::string());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lookups WHERE status = 'found' AND body = ''"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lookups"), 1);

  // The same key under another kind is its own entry; "reported" replaces lyrics.
  cache.put(LookupKind::Lyrics, "k", "lrclib", std::string("[00:01.00]la"));
  cache.put(LookupKind::Lyrics, "k", "reported", std::nullopt);
  // The test cannot know the time of the put, so it is read back from the entry; source and
  // missing body are what is compared.
  EXPECT_EQ(cache.get(LookupKind::Lyrics, "k"), (CachedLookup{"reported", cache.get(LookupKind::Lyrics, "k")->fetched_at, std::nullopt}));
  EXPECT_EQ(cache.get(LookupKind::Song, "k")->body, std::string());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lookups"), 2);
}

TEST_F(LookupCacheTest, FailuresReadAsNothingAndAreLoggedOnce) {
  tavro_test::TargetLog log("tavro_core::lookup");
  DbLookupCache cache(db_);
  // The blob in the third column makes this row unreadable. That get, then a get and a put without
  // the table, give the three warnings.
  tavro_test::exec_ok(db_, "INSERT INTO lookups VALUES ('song', 'bad', X'37', 1, 'none', NULL)");
  EXPECT_EQ(cache.get(LookupKind::Song, "bad"), std::nullopt);
  tavro_test::exec_ok(db_, "DROP TABLE lookups");
  EXPECT_EQ(cache.get(LookupKind::Song, "k"), std::nullopt);
  cache.put(LookupKind::Song, "k", "musicbrainz-3", std::nullopt);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_TRUE(r.message.starts_with("lookups: library database")) << r.message;
  }
}

TEST_F(LookupCacheTest, ReadOnlyDatabaseStillReads) {
  // Written through the writable connection, as the read-only one can merely read it.
  DbLookupCache(db_).put(LookupKind::Artist, "a", "musicbrainz", std::string("{}"));
  auto ro = library::sql::Connection::open_read_only(tmp_ / "library.db");
  ASSERT_TRUE(ro.has_value());
  library::LibraryDb read_only(std::move(*ro));
  tavro_test::TargetLog log("tavro_core::lookup");
  DbLookupCache cache(read_only);
  EXPECT_EQ(cache.get(LookupKind::Artist, "a")->body, "{}");
  // The write fails with one warning and leaves the old body in place.
  cache.put(LookupKind::Artist, "a", "musicbrainz", std::nullopt);
  EXPECT_EQ(log.records().size(), 1u);
  EXPECT_EQ(DbLookupCache(db_).get(LookupKind::Artist, "a")->body, "{}");
}

TEST_F(LookupCacheTest, LockedCacheTakesTheMutexPerCall) {
  std::mutex mutex;
  LockedLookupCache cache(mutex, db_);
  cache.put(LookupKind::Song, "k", "musicbrainz-3", std::string("x"));
  EXPECT_EQ(cache.get(LookupKind::Song, "k")->body, "x");
  // Getting the lock shows that put and get released it. It must be given back before the mutex is
  // destroyed.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace tavro_core
