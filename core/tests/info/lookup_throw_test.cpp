#include "info/info_lookup.h"

#include "library/db/db.h"
#include "library/db/lookup_cache.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace tavro_core::info {
namespace {

using namespace std::chrono_literals;

// A web step that throws (here the fetcher itself) must not leave the song
// marked as being looked up, or it is never looked up again.
class ThrowingFetch : public lookup::HttpFetch {
 public:
  std::expected<lookup::HttpReply, lookup::WebError> fetch(std::string_view, const lookup::QueryPairs&) const override {
    ++calls;
    throw std::runtime_error("the fetcher broke");
  }
  mutable int calls = 0;
};

class InfoLookupThrowTest : public tavro_test::LibraryTest {};

TEST_F(InfoLookupThrowTest, AThrowingWebStepReleasesTheSong) {
  auto fetch = std::make_unique<ThrowingFetch>();
  ThrowingFetch* seen = fetch.get();
  lookup::LookupClient client(std::move(fetch), lookup::LookupServices{});
  DbLookupCache cache(db_);
  const SongQuery song{200'000, "Artist", "Title", std::nullopt, std::nullopt};
  EXPECT_THROW(lookup_song_info(song, cache, &client, 1s), std::runtime_error);
  EXPECT_FALSE(is_in_progress(client, song));
  EXPECT_EQ(seen->calls, 1);
  // The next ask runs the web step again (it asks the fetcher, or finds
  // the service's turn taken and notes so) rather than leaving it to a
  // lookup that ended.
  EXPECT_FALSE(recent_outcome(client, song));
  try {
    (void)lookup_song_info(song, cache, &client, 1s);
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(seen->calls == 2 || recent_outcome(client, song));
  EXPECT_FALSE(is_in_progress(client, song));
}

}  // namespace
}  // namespace tavro_core::info
