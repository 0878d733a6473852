// The visualiser drawn in a real window: the shapes land where they say,
// the waterfall's texture shows, and presses on the panel switch it.

#include "harness.h"

#include "engine/handle.h"
#include "engine/tap.h"
#include "gui/platform/audio_output.h"
#include "gui/views/visual_canvas.h"

#include <cmath>

#include <cstdlib>

namespace tavro_test {
namespace {

using namespace tavro::gui;

// Draws the visualiser's widget alone in a real window and checks the pixels read back. Each test
// prepares the visual state in an App, moves it into open() with visual_view, and reads the first
// frame; later changes arrive as messages or mouse presses and need a step() before they can be
// seen. Sample points are written as 24 plus an offset, 24 being the canvas's left and top edge.
constexpr Rect kPanel{20, 20, 500, 140};  // the canvas inside: 24, 24, 492 × 132

// Reads the state from the App on every call, so what a message changed shows in the next frame.
void visual_view(const App& app, Ui& ui) { visual::widget(ui, app.visual, app.accent, kPanel); }

class Visual : public WindowHarness {
 protected:
  // Coordinates are cut to whole pixels, so 24 + 14.3 reads column 38. Alpha is left out.
  std::array<int, 3> pixel(const std::vector<std::uint8_t>& px, float x, float y) {
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(frame_width()) +
                            static_cast<std::size_t>(x)) * 4;
    return {px[at], px[at + 1], px[at + 2]};
  }
  // Accent pixels in the top 40 lines of the canvas.
  int count_accent(const std::vector<std::uint8_t>& px) {
    int n = 0;
    for (int y = 24; y < 24 + 40; ++y) {
      for (int x = 24; x < 24 + 492; ++x) {
        const auto p = pixel(px, static_cast<float>(x), static_cast<float>(y));
        // The ranges lie around the accent 255, 176, 0 and far from the dark background; a match
        // adds one.
        n += p[0] > 200 && p[1] > 120 && p[1] < 200 && p[2] < 60;
      }
    }
    return n;
  }
  void expect_near(std::array<int, 3> got, std::array<int, 3> want, const char* where) {
    // Two steps of difference per channel are allowed, for rounding in the drawing.
    for (int i = 0; i < 3; ++i) EXPECT_LE(std::abs(got[i] - want[i]), 2) << where << " channel " << i;
  }
};

TEST_F(Visual, AmberBarsShowInTheAccentOnTheBackground) {
  App app = make_app({}, {});
  // 48 bands on 492 pixels: bars 8.29 wide, 10.29 apart.
  app.visual.analyser.bars[0] = 1.0f;
  // Half of the 132 lines is 66: the second bar is background 30 lines down and accent 100 lines
  // down. Its middle is at about 10.29 + 4 = 14.3, and 9.3 falls in the gap between 8.29 and
  // 10.29.
  app.visual.analyser.bars[1] = 0.5f;
  open(std::move(app), visual_view);
  const auto& px = frame_pixels();
  const std::array<int, 3> accent{255, 176, 0}, background{10, 11, 13};
  expect_near(pixel(px, 24 + 4, 24 + 30), accent, "full bar, top");
  expect_near(pixel(px, 24 + 4, 24 + 120), accent, "full bar, bottom");
  expect_near(pixel(px, 24 + 14.3f, 24 + 30), background, "half bar, above");
  expect_near(pixel(px, 24 + 14.3f, 24 + 100), accent, "half bar, below");
  expect_near(pixel(px, 24 + 9.3f, 24 + 100), background, "gap");
  expect_near(pixel(px, 24 + 5 * 10.29f + 4, 24 + 100), background, "silent band");
  expect_near(pixel(px, 24 + 400, 24 + 60), background, "far right");
}

TEST_F(Visual, WaterfallTextureFillsTheCanvas) {
  App app = make_app({}, {});
  app.visual.spectrum_style = visual::kWaterfallStyle;
  auto& img = app.visual.waterfall_image;
  img.width = 256;
  img.height = 2;
  img.rgba.assign(256 * 2 * 4, 0);
  // Alpha is every fourth byte, from index 3: the picture starts as opaque black, not transparent.
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
  // The two right-hand columns white.
  for (std::size_t line = 0; line < 2; ++line) {
    for (std::size_t col = 254; col < 256; ++col) {
      for (int c = 0; c < 3; ++c) img.rgba[(line * 256 + col) * 4 + c] = 255;
    }
  }
  app.visual.waterfall_id = 1;
  open(std::move(app), visual_view);
  const auto& px = frame_pixels();
  // 256 columns over 492 pixels are about 1.92 pixels each, so the two white ones start near 488
  // and offset 489 is inside them.
  expect_near(pixel(px, 24 + 489, 24 + 66), {255, 255, 255}, "newest column");
  expect_near(pixel(px, 24 + 100, 24 + 66), {0, 0, 0}, "older columns");
}

TEST_F(Visual, AVisualFrameFeedsTheScopeAndTheNextFrameShowsIt) {
  App start = make_app({}, {});
  start.visual.family = visual::Family::Scope;
  auto tap = std::make_shared<tavro_core::engine::Tap>();
  tap->reset(44100);
  std::vector<float> block;
  for (int i = 0; i < 4096; ++i) {
    const float v = 0.8f * std::sin(static_cast<float>(i) * 0.05f);
    // The same value for left and right: 4096 pairs, 8192 floats. set_played below counts pairs,
    // so the whole block is marked as played.
    block.insert(block.end(), {v, v});
  }
  tap->write(block, 2);
  tap->set_played(4096);
  start.tap = tap;
  open(std::move(start), visual_view);
  // Before a frame: the centre line alone, nothing near the top.
  EXPECT_EQ(count_accent(frame_pixels()), 0);
  runtime().sender().send(LayoutMsg(msg::VisualFrame{}));
  step();
  ASSERT_EQ(app().visual.scope_history.size(), 1u);
  EXPECT_GT(count_accent(frame_pixels()), 50);
}

TEST_F(Visual, AStopEmptiesTheNextFrame) {
  // Frames come only while playing: without the reset the last picture
  // would stay up after a stop.
  ScopedEnv audio;
  // SDL's dummy driver needs no sound device; it has to be chosen before the engine starts.
  audio.set("SDL_AUDIODRIVER", "dummy");
  auto started = tavro_core::engine::start_engine(open_audio_output);
  ASSERT_TRUE(started) << started.error();
  App start = make_app({}, {});
  start.player.emplace(std::move(started->handle));
  start.visual.family = visual::Family::Scope;
  // push() hands back the block inside the history, so it is filled in place, before `start` is
  // moved into the window.
  auto& block = start.visual.scope_history.push();
  for (int i = 0; i < 1764; ++i) {
    block.left.push_back(0.9f * std::sin(static_cast<float>(i) * 0.05f));
    block.right.push_back(block.left.back());
  }
  open(std::move(start), visual_view);
  // Without this check the zero at the end would prove nothing, since an empty picture would pass
  // too.
  ASSERT_GT(count_accent(frame_pixels()), 50) << "the picture before the stop";
  namespace event = tavro_core::engine::event;
  runtime().sender().send(PlaybackMsg(msg::EngineEvent{std::make_shared<const tavro_core::engine::EngineEvent>(
      event::State{tavro_core::engine::PlayState::Stopped})}));
  step();
  EXPECT_TRUE(app().visual.scope_history.empty());
  EXPECT_EQ(count_accent(frame_pixels()), 0);
}

TEST_F(Visual, PressesSwitchFamilyAndStyle) {
  open(make_app({}, {}), visual_view);
  click("visual-canvas");
  EXPECT_EQ(app().visual.family, visual::Family::Scope);
  const auto* area = find("visual-canvas");
  ASSERT_NE(area, nullptr);
  // click() switched the family; the right button is sent by hand, with the pointer placed on the
  // canvas first and a step after each event. The family is already Scope here, so the style that
  // changes is scope_style.
  move_to(area->rect.x + 100, area->rect.y + 50);
  step();
  button(true, SDL_BUTTON_RIGHT);
  step();
  button(false, SDL_BUTTON_RIGHT);
  step();
  EXPECT_EQ(app().visual.scope_style, 1);
  ASSERT_TRUE(app().visual.style_changed_at);
}

}  // namespace
}  // namespace tavro_test
