// A server's loudness of a song reaches the mirror only when it is one to
// believe: its gain within reach, its peak a real one.

#include "library/mirror/mirror.h"
#include "remote/listing.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace tavro_core::library {
namespace {

using nlohmann::json;

class MirrorGain : public tavro_test::LibraryTest {};

// Takes one song from its JSON through read_song and replace_mirror to the loudness table. A gain
// that is refused leaves no row; a peak that is refused leaves the gain with a NULL peak.
TEST_F(MirrorGain, OnlyPlausibleServerGainsAreStored) {
  const struct {
    const char* name;
    const char* replay_gain;  // the song's "replayGain" member
    std::optional<remote::TrackGain> want;
  } cases[] = {
      {"plain", R"({"trackGain":-6.5,"trackPeak":0.9})", remote::TrackGain{-6.5f, 0.9f}},
      {"integer gain at the bound", R"({"trackGain":-30})", remote::TrackGain{-30.0f, std::nullopt}},
      {"a gain beyond a float", R"({"trackGain":1e39,"trackPeak":0.9})", std::nullopt},
      {"+100 dB", R"({"trackGain":100})", std::nullopt},
      {"a peak beyond a float", R"({"trackGain":-2,"trackPeak":1e39})", remote::TrackGain{-2.0f, std::nullopt}},
      {"a peak of 0", R"({"trackGain":-2,"trackPeak":0})", remote::TrackGain{-2.0f, std::nullopt}},
      {"a peak as text", R"({"trackGain":-2,"trackPeak":"0.9"})", remote::TrackGain{-2.0f, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The member is spliced in as text, so that numbers beyond a float reach the parser as a
    // server would send them.
    const json element = json::parse(std::string(R"({"id":"s1","path":"A/x.flac","title":"T","size":1000,)") +
                                     R"("suffix":"flac","replayGain":)" + c.replay_gain + "}");
    // A bad gain must not cost the song: it is still read, just without a gain.
    const auto song = remote::read_song(element);
    ASSERT_TRUE(song.has_value());
    EXPECT_EQ(song->replay_gain, c.want);

    // Replacing the mirror also clears the loudness of the case before. Otherwise the row stored
    // for -30 would break the count of 0 for 1e39.
    auto counts = db_.replace_mirror("home", "/cache/server/home", std::vector<remote::RemoteSong>{*song});
    ASSERT_TRUE(counts.has_value()) << to_string(counts.error());
    if (!c.want) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM loudness"), 0) << "stored as none";
      continue;
    }
    // The gains here are exact in decimal text and can be compared for equality. A peak of 0.9 is
    // not exact as a float, so it is merely checked to be positive.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM loudness WHERE gain_db = " + std::to_string(c.want->gain_db) +
                     (c.want->peak ? " AND peak > 0" : " AND peak IS NULL")),
              1);
  }
}

}  // namespace
}  // namespace tavro_core::library
