/*
 * Checks the title, length and seek flag that media_state derives from app.now_playing, by setting
 * that field on an App and comparing the returned state.
 */
#include "gui/app/media_state.h"

#include "gui/app/app.h"
#include "gui/platform/media_controls.h"

#include <gtest/gtest.h>

namespace tavro::gui {
namespace {

namespace engine = tavro_core::engine;

TEST(MediaState, TitleFromTheTagElseTheFileName) {
  struct Case {
    const char* path;
    std::optional<std::string> tag;
    std::optional<std::string> title;
  };
  // Only the last extension is dropped, and a leading dot does not start one, so .hidden stays
  // whole. Each byte that is not valid UTF-8 becomes U+FFFD, and an empty path gives no title.
  const Case cases[] = {
      {"/music/Song.flac", std::nullopt, "Song"},
      {"/music/Song.live.flac", std::nullopt, "Song.live"},
      {"/music/.hidden", std::nullopt, ".hidden"},
      {"/music/Song.flac", "Tagged", "Tagged"},
      {"/music/\xff\xfe.flac", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    App app = make_app({}, {});
    engine::TrackInfo track;
    track.path = c.path;
    if (c.tag) {
      track.tags.emplace();
      track.tags->title = c.tag;
    }
    app.now_playing = track;
    EXPECT_EQ(media_state(app).title, c.title) << c.path;
  }
}

TEST(MediaState, LengthOnlyWhenTheFrameCountIsKnown) {
  App app = make_app({}, {});
  engine::TrackInfo track;
  track.path = "/music/a.flac";
  track.sample_rate = 48000;
  app.now_playing = track;
  EXPECT_EQ(media_state(app).length, std::nullopt);
  EXPECT_FALSE(media_state(app).can_seek);
  // 4,344,000 frames at 48,000 per second make 90.5 s; the extra half second shows that the
  // fraction is kept.
  app.now_playing->frames = 48000ull * 90 + 24000;
  EXPECT_EQ(media_state(app).length, std::chrono::microseconds(90'500'000));
  EXPECT_TRUE(media_state(app).can_seek);
  // Nothing playing shows no track at all.
  app.now_playing.reset();
  const MediaState none = media_state(app);
  EXPECT_FALSE(none.title || none.length || none.track_id);
}

}  // namespace
}  // namespace tavro::gui
