// The visualiser's feed from a real audio tap, its reset, style cycling,
// session words and the layout arms that drive it.

#include "engine/tap.h"
#include "gui/app/app.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/update/update_visual.h"
#include "gui/visual/state.h"
#include "settings/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace tavro::gui::visual {
namespace {

namespace analysis = tavro_core::analysis;
using tavro_core::engine::Tap;
using namespace std::chrono_literals;

const Clock::time_point kT0 = Clock::time_point{} + 1000s;

// A tap that has played `frames` stereo frames: left is f(frame), right its negative.
std::shared_ptr<Tap> played_tap(std::uint32_t rate, std::size_t frames, float (*f)(std::size_t)) {
  auto tap = std::make_shared<Tap>();
  // The rate is set before any frames are written. Samples are interleaved, left then right, and
  // the 2 passed to write is the channel count.
  tap->reset(rate);
  std::vector<float> block;
  for (std::size_t i = 0; i < frames; ++i) {
    block.push_back(f(i));
    block.push_back(-f(i));
  }
  tap->write(block, 2);
  // The feed reads back from the played position, not from what was written. Without this call it
  // would find a rate but only silence.
  tap->set_played(frames);
  return tap;
}

// The value rises with each frame, so a sample tells which frame it came from: 0.9999 is frame
// 9999. It stays below 1 for the 10000 frames used here.
float ramp(std::size_t i) { return static_cast<float>(i) * 1e-4f; }
float loud_tone(std::size_t i) {
  return 0.9f * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * static_cast<float>(i) / 44100.0f);
}
// The tone in both channels (the mono mix of played_tap's is silence).
std::shared_ptr<Tap> tone_tap(std::uint32_t rate) {
  auto tap = std::make_shared<Tap>();
  tap->reset(rate);
  std::vector<float> block;
  // Equal channels keep the mono mix at full strength, which the spectrum styles need to show
  // anything.
  for (std::size_t i = 0; i < 8192; ++i) {
    block.push_back(loud_tone(i));
    block.push_back(loud_tone(i));
  }
  tap->write(block, 2);
  tap->set_played(8192);
  return tap;
}

// On a tie the lowest band wins, because only a strictly louder one replaces it. With no bands the
// result is 0.
std::size_t loudest_band(const VisualState& s) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < s.analyser.bars.size(); ++i) {
    if (s.analyser.bars[i] > s.analyser.bars[best]) best = i;
  }
  return best;
}

TEST(VisualFeed, RateZeroResets) {
  VisualState s;
  s.family = Family::Scope;
  feed_at(s, *played_tap(44100, 5000, ramp), kT0);
  ASSERT_EQ(s.scope_history.size(), 1u);
  // Planted by hand, as the scope feed does not fill them; the reset has to clear them even while
  // the scope is shown.
  s.analyser.bars[3] = 0.7f;
  s.analyser.peaks[3] = 0.8f;
  s.waterfall_id = 9;
  const Tap silent;  // no output: rate 0
  feed_at(s, silent, kT0 + 33ms);
  EXPECT_EQ(s.sample_rate, 0u);
  EXPECT_TRUE(s.scope_history.empty());
  EXPECT_EQ(s.analyser.bars[3], 0.0f);
  EXPECT_EQ(s.analyser.peaks[3], 0.0f);
  EXPECT_FALSE(s.waterfall_id);
  EXPECT_FALSE(s.last_frame);
  EXPECT_EQ(s.family, Family::Scope);  // a reset keeps family and styles
}

TEST(VisualFeed, ScopeWindowsHoldTheNewest40Milliseconds) {
  struct Case {
    std::uint32_t rate;
    std::size_t window;
  };
  // The window is 0.04 × rate: 44100 gives 1764 and 8000 gives 320. At 192000 that would be 7680,
  // so the cap of 4096 applies.
  for (const Case c : {Case{44100, 1764}, Case{48000, 1920}, Case{192000, 4096}, Case{8000, 320}}) {
    VisualState s;
    s.family = Family::Scope;
    feed_at(s, *played_tap(c.rate, 10000, ramp), kT0);
    ASSERT_EQ(s.scope_history.size(), 1u);
    const ScopeBlock& b = s.scope_history.back();
    ASSERT_EQ(b.left.size(), c.window) << c.rate;
    ASSERT_EQ(b.right.size(), c.window);
    // The window ends at the last played frame, 9999. At 44100 it therefore starts at frame 10000
    // − 1764 = 8236.
    EXPECT_FLOAT_EQ(b.left.front(), ramp(10000 - c.window));
    EXPECT_FLOAT_EQ(b.left.back(), ramp(9999));
    EXPECT_FLOAT_EQ(b.right.back(), -ramp(9999));
  }
}

TEST(VisualFeed, TheFifthWindowRecyclesTheOldest) {
  VisualState s;
  s.family = Family::Scope;
  const float* oldest = nullptr;
  for (std::size_t k = 1; k <= 5; ++k) {
    // Each round plays one frame more, so the last sample identifies the round: round k ends with
    // frame 1999 + k.
    feed_at(s, *played_tap(44100, 2000 + k, ramp), kT0 + k * 33ms);
    // The address is kept, never read through, to see later whether the same storage is in use
    // again.
    if (k == 1) oldest = s.scope_history[0].left.data();
  }
  ASSERT_EQ(s.scope_history.size(), 4u);
  // Oldest first: the second frame's window, then the third …
  EXPECT_FLOAT_EQ(s.scope_history[0].left.back(), ramp(2001));
  EXPECT_FLOAT_EQ(s.scope_history[3].left.back(), ramp(2004));
  // … and the newest refilled the first window's storage.
  EXPECT_EQ(s.scope_history[3].left.data(), oldest);
}

TEST(VisualFeed, FirstWaterfallFrame) {
  VisualState s;
  s.spectrum_style = kWaterfallStyle;
  // The analyser has to match the style's band count, since the picture has one line per band, 128
  // of them.
  s.analyser = analysis::spectrum_new(kSpectrumBands[kWaterfallStyle]);
  feed_at(s, *tone_tap(44100), kT0);
  ASSERT_TRUE(s.waterfall_id);
  const DecodedPicture& img = s.waterfall_image;
  ASSERT_EQ(img.width, 256);
  ASSERT_EQ(img.height, 128);
  ASSERT_EQ(img.rgba.size(), 256u * 128u * 4u);
  bool coloured = false;
  for (int line = 0; line < 128; ++line) {
    for (int col = 0; col < 256; ++col) {
      // Pixels are stored line by line from the top, four bytes each. The newest frame fills
      // column 255, and everything left of it is still opaque black.
      const std::uint8_t* px = &img.rgba[(static_cast<std::size_t>(line) * 256 + col) * 4];
      ASSERT_EQ(px[3], 255);
      if (col < 255) {
        ASSERT_EQ(px[0] | px[1] | px[2], 0) << line << "," << col;
      } else {
        // The lowest band is the bottom line.
        const auto want = waterfall_colour(s.analyser.bars[127 - static_cast<std::size_t>(line)]);
        EXPECT_EQ(px[0], want[0]);
        EXPECT_EQ(px[1], want[1]);
        EXPECT_EQ(px[2], want[2]);
        // Without this flag an image that stayed black would pass, as the colour checks hold for
        // silent bands as well.
        coloured |= (px[0] | px[1] | px[2]) != 0;
      }
    }
  }
  EXPECT_TRUE(coloured);
  // A second frame gets a new id, and its column 254 holds the first frame.
  const std::uint64_t first = *s.waterfall_id;
  // Has to be read before the second feed: img refers to the picture inside the state, which that
  // feed redraws one column to the left.
  const std::uint8_t right_edge = img.rgba[(static_cast<std::size_t>(127 - loudest_band(s)) * 256 + 255) * 4];
  feed_at(s, *tone_tap(44100), kT0 + 33ms);
  EXPECT_NE(*s.waterfall_id, first);
  EXPECT_EQ(s.waterfall_rows.size(), 2u);
  EXPECT_NE(right_edge, 0);
  EXPECT_NE(img.rgba[(static_cast<std::size_t>(127 - loudest_band(s)) * 256 + 254) * 4], 0);
}

TEST(VisualFeed, WaterfallColourStops) {
  struct Case {
    float level;
    std::array<std::uint8_t, 3> rgb;
  };
  // Between stops each channel is interpolated: 0.7 is 0.6 of the way from 0.55 to 0.8, so red is
  // 205 + 0.6 × 50 = 235. Levels outside 0 to 1 take the end colours, and one that is no number
  // takes the top colour.
  const Case cases[] = {
      {0.0f, {0, 0, 0}},          {0.3f, {70, 10, 120}},    {0.55f, {205, 30, 60}},
      {0.8f, {255, 165, 30}},     {1.0f, {255, 255, 225}},  {1.5f, {255, 255, 225}},
      {-2.0f, {0, 0, 0}},         {0.15f, {35, 5, 60}},     {0.7f, {235, 111, 42}},
      {std::nanf(""), {255, 255, 225}},
  };
  for (const Case& c : cases) EXPECT_EQ(waterfall_colour(c.level), c.rgb) << c.level;
}

TEST(VisualFeed, CyclingStyles) {
  VisualState s;
  s.waterfall_id = 4;
  for (int k = 1; k <= 6; ++k) {
    // A mark in the old analyser; if it were kept across the switch, the 0.7 would still be there.
    s.analyser.bars[0] = 0.7f;
    cycle_style_at(s, kT0 + k * 1s);
    EXPECT_EQ(s.spectrum_style, k % 6);
    EXPECT_EQ(s.analyser.bars.size(), kSpectrumBands[static_cast<std::size_t>(k % 6)]);
    EXPECT_EQ(s.analyser.bars[0], 0.0f) << "a new analyser each time";
    EXPECT_FALSE(s.waterfall_id);
    EXPECT_TRUE(s.waterfall_rows.empty());
    EXPECT_EQ(s.style_changed_at, kT0 + k * 1s);
  }
  EXPECT_EQ(s.spectrum_style, 0);
  EXPECT_EQ(s.analyser.bars.size(), 48u);

  // The scope's style leaves the spectrum's analyser and waterfall alone.
  s.spectrum_style = kWaterfallStyle;
  s.analyser = analysis::spectrum_new(128);
  // Fed while the family is still the spectrum, so there are real bars and one waterfall row to
  // preserve.
  feed_at(s, *tone_tap(44100), kT0);
  const auto bars = s.analyser.bars;
  const auto id = s.waterfall_id;
  s.family = Family::Scope;
  // Seven steps over six styles, from 0 round to 0 and on to 1.
  for (int k = 1; k <= 7; ++k) cycle_style_at(s, kT0 + 10s);
  EXPECT_EQ(s.scope_style, 1);
  EXPECT_EQ(s.spectrum_style, kWaterfallStyle);
  EXPECT_EQ(s.analyser.bars, bars);
  EXPECT_EQ(s.waterfall_id, id);
  EXPECT_EQ(s.waterfall_rows.size(), 1u);
}

TEST(VisualFeed, AFrameAfterALongPauseStepsATenthOfASecond) {
  VisualState s;
  feed_at(s, *tone_tap(44100), kT0);
  const std::size_t band = loudest_band(s);
  const float before = s.analyser.bars[band];
  ASSERT_GT(before, 0.5f);
  auto quiet = std::make_shared<Tap>();
  quiet->reset(44100);  // playing, nothing played yet: silence at a rate
  feed_at(s, *quiet, kT0 + 10s);
  // The ten-second gap counts as 0.1 seconds of fall. Taken in full it could drop the bar to the
  // floor in a single frame.
  EXPECT_NEAR(s.analyser.bars[band], before - analysis::BAR_FALL_PER_SEC * 0.1f, 1e-4f);
  // The clock going back steps 0.
  const float now = s.analyser.bars[band];
  feed_at(s, *quiet, kT0);
  EXPECT_EQ(s.analyser.bars[band], now);
}

TEST(VisualSession, WordsRoundTrip) {
  tavro_core::persist::SessionState session;
  session.vis_mode = "scope";
  session.vis_spectrum_look = "curve";
  session.vis_scope_look = "vector";
  VisualState s = from_session(session);
  EXPECT_EQ(s.family, Family::Scope);
  EXPECT_EQ(s.spectrum_style, 4);
  EXPECT_EQ(s.scope_style, 5);
  EXPECT_EQ(s.analyser.bars.size(), 128u);
  // The scope is the family shown, so only its style moves: from 5, the last, round to 0, which is
  // saved as amber.
  cycle_style_at(s, kT0);
  tavro_core::persist::SessionState out;
  to_session(s, out);
  EXPECT_EQ(out.vis_mode, "scope");
  EXPECT_EQ(out.vis_spectrum_look, "curve");
  EXPECT_EQ(out.vis_scope_look, "amber");

  session.vis_mode = "bogus";
  session.vis_spectrum_look = "plasma";
  session.vis_scope_look = "";
  // Unknown and empty words don't fail; they fall back to the spectrum family and to style 0 of
  // each list.
  s = from_session(session);
  EXPECT_EQ(s.family, Family::Spectrum);
  EXPECT_EQ(s.spectrum_style, 0);
  EXPECT_EQ(s.analyser.bars.size(), 48u);
  EXPECT_EQ(s.scope_style, 0);
}

// ---- the layout arms ----

App visible_app() {
  App app;
  app.main_window.height = 620.0f;  // room 240: the visual shows 140
  app.tap = played_tap(44100, 5000, ramp);
  app.visual.family = Family::Scope;
  return app;
}

// Goes straight to the visual's own arms, so nothing here depends on the step update runs
// afterwards.
ArmResult run(App& app, LayoutMsg m) { return update_visual(app, std::move(m)); }

TEST(VisualArms, FramesFeedOnlyWhileShown) {
  App app = visible_app();
  run(app, msg::VisualFrame{});
  EXPECT_EQ(app.visual.scope_history.size(), 1u);
  // Hidden (compact, or too little room): dropped without reading the tap,
  // which would otherwise have reset the visual (the tap is silent now).
  app.tap = std::make_shared<Tap>();
  for (int hide = 0; hide < 2; ++hide) {
    App hidden = visible_app();
    run(hidden, msg::VisualFrame{});
    hidden.tap = app.tap;
    if (hide == 0) hidden.compact = true;
    else hidden.main_window.height = 427.0f;  // room 47
    run(hidden, msg::VisualFrame{});
    EXPECT_EQ(hidden.visual.scope_history.size(), 1u);
  }
  // The counterpart to the hidden cases: the shown app reads the same silent tap, and its history
  // is reset.
  run(app, msg::VisualFrame{});
  EXPECT_TRUE(app.visual.scope_history.empty());
}

TEST(VisualArms, FamilyAndStyleSwitches) {
  App app = visible_app();
  run(app, msg::VisualFrame{});
  run(app, msg::ToggleVisualFamily{});
  EXPECT_EQ(app.visual.family, Family::Spectrum);
  // Switching family drops the collected scope blocks.
  EXPECT_TRUE(app.visual.scope_history.empty());
  run(app, msg::NextVisualStyle{});
  EXPECT_EQ(app.visual.spectrum_style, 1);
  EXPECT_EQ(app.visual.analyser.bars.size(), 32u);
  EXPECT_TRUE(app.visual.style_changed_at);
  // Other layout messages are not the visual's.
  run(app, msg::ToggleCompact{});
  EXPECT_FALSE(app.compact);
}

TEST(VisualArms, HeightDrag) {
  App app = visible_app();
  run(app, msg::VisualResizeMoved{300});  // idle: nothing
  EXPECT_FALSE(app.drag.visual_height);
  run(app, msg::VisualResizeStart{});
  // Taking hold records the height but not the pointer, whose position is known only from the
  // first move.
  ASSERT_TRUE(app.drag.visual_height);
  EXPECT_EQ(app.drag.visual_height->start_height, 140.0f);
  run(app, msg::VisualResizeMoved{300});  // the first move only arms the origin
  EXPECT_EQ(app.vis_height, 140.0f);
  struct Case {
    float y;
    float height;
  };
  // Heights 30 → 48, 20 → hidden, 24 → 48, 48 → 48, 100 stays, 500 → the room (240).
  for (const Case c : {Case{190, 48}, Case{180, 0}, Case{184, 48}, Case{208, 48}, Case{260, 100}, Case{660, 240}}) {
    // The height is 140 + (y − 300), always from the start of the drag and not from the last
    // result. That is why 260 still gives 100 after 180 had hidden the visual.
    run(app, msg::VisualResizeMoved{c.y});
    EXPECT_EQ(app.vis_height, c.height) << c.y;
  }
  run(app, msg::VisualResizeMoved{180});
  // The arm itself must refresh this flag, since run bypasses update.
  EXPECT_FALSE(app.visual_active->load());
  run(app, msg::VisualResizeMoved{260});
  EXPECT_TRUE(app.visual_active->load());
  run(app, msg::VisualResizeReleased{});
  EXPECT_FALSE(app.drag.visual_height);
  // After the release a move has no drag to act on, so the height stays at 100 from the last one.
  run(app, msg::VisualResizeMoved{180});
  EXPECT_EQ(app.vis_height, 100.0f);
}

TEST(VisualArms, SwitchesAreSavedAndComeBackAtTheNextStart) {
  tavro_core::persist::SessionState session;
  session.vis_mode = "spectrum";
  session.vis_spectrum_look = "neon";
  session.vis_scope_look = "dots";
  App app = make_app(session, {});
  EXPECT_EQ(app.visual.spectrum_style, 3);
  EXPECT_EQ(app.visual.scope_style, 2);
  EXPECT_EQ(app.visual.analyser.bars.size(), 64u);
  auto [tx, rx] = tavro_core::base::channel<tavro_core::persist::SessionState>();
  // Attached after make_app, so the channel receives only what the three switches below send.
  app.saver.emplace(std::optional(std::move(tx)), std::nullopt);

  update(app, msg::NextVisualStyle{});  // neon → curve
  update(app, msg::ToggleVisualFamily{});
  update(app, msg::NextVisualStyle{});  // dots → envelope
  std::optional<tavro_core::persist::SessionState> last;
  std::size_t saved = 0;
  while (auto s = rx.try_recv()) last = std::move(*s), ++saved;
  // One snapshot for each switch. Each holds the full session, so the last one is enough to
  // restore all three choices.
  EXPECT_EQ(saved, 3u);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->vis_mode, "scope");
  EXPECT_EQ(last->vis_spectrum_look, "curve");
  EXPECT_EQ(last->vis_scope_look, "envelope");
  // Closes the circle: the saved words have to give back the same family and style numbers.
  const App again = make_app(*last, {});
  EXPECT_EQ(again.visual.family, Family::Scope);
  EXPECT_EQ(again.visual.spectrum_style, 4);
  EXPECT_EQ(again.visual.scope_style, 3);
}

}  // namespace
}  // namespace tavro::gui::visual
