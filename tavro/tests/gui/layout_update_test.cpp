// The layout arms on App: window modes, zoom, panels and their drags.

#include "gui/app/app.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavro::gui {
namespace {

using tavro_core::persist::SessionState;

// Holds the receiving end of the app's session channel, so a test can read what `update` asked to
// have saved.
struct Saved {
  tavro_core::base::Receiver<SessionState> rx;
  // Drains the channel and keeps only the newest state. Each call therefore reports only what was
  // sent since the call before it, and nullopt means nothing was sent in between.
  std::optional<SessionState> last() {
    std::optional<SessionState> s;
    while (auto m = rx.try_recv()) s = std::move(*m);
    return s;
  }
};

// The sender moves into `app.saver` and the receiver goes to the caller, so the returned value has
// to be kept for as long as the test wants to look at saves.
Saved attach(App& app) {
  auto [tx, rx] = tavro_core::base::channel<SessionState>();
  app.saver.emplace(std::optional(std::move(tx)), std::nullopt);
  return Saved{std::move(rx)};
}

// Picks the window operations out of a task in their original order. Other kinds of effect are
// skipped, so the size checks below count window operations only.
std::vector<WindowOp> ops(const Task& task) {
  std::vector<WindowOp> out;
  for (const Effect& e : task.effects) {
    if (const auto* op = std::get_if<WindowOp>(&e)) out.push_back(*op);
  }
  return out;
}

TEST(LayoutArms, CompactNeedsTheWindowAndSetsLimitsSizeAndPlace) {
  App app = make_app({}, {});
  Saved saved = attach(app);
  // Without a `window_id` there is no window to resize, so the toggle is refused as a whole: no
  // effects, and the flag stays false.
  EXPECT_TRUE(update(app, msg::ToggleCompact{}).empty());
  EXPECT_FALSE(app.compact);

  app.window_id = 3;
  app.main_window.x = 100.0f;
  app.main_window.y = 50.0f;
  // Entering without a stored compact position: resized, not moved.
  std::vector<WindowOp> in = ops(update(app, msg::ToggleCompact{}));
  EXPECT_TRUE(app.compact);
  ASSERT_EQ(in.size(), 3u);
  // The limits come before the resize. Width is left unbounded while height is held between 170
  // and 200, and the 170 asked for lies inside that range.
  EXPECT_EQ(in[0].kind, WindowOp::Kind::SetMaxSize);
  EXPECT_EQ(in[0].x, kUnboundedLength);
  EXPECT_EQ(in[0].y, 200.0f);
  EXPECT_EQ(in[1].kind, WindowOp::Kind::SetMinSize);
  EXPECT_EQ(in[1].x, 560.0f);
  EXPECT_EQ(in[1].y, 170.0f);
  EXPECT_EQ(in[2].kind, WindowOp::Kind::Resize);
  EXPECT_EQ(in[2].x, 640.0f);
  EXPECT_EQ(in[2].y, 170.0f);
  EXPECT_FALSE(app.visual_active->load());
  ASSERT_TRUE(saved.last().has_value());

  // Leaving with the stored main position moves the window back there.
  std::vector<WindowOp> out = ops(update(app, msg::ToggleCompact{}));
  EXPECT_FALSE(app.compact);
  ASSERT_EQ(out.size(), 4u);
  // The cap from compact mode has to go first: the restored height of 620 is far above the 200 it
  // allowed.
  EXPECT_EQ(out[0].kind, WindowOp::Kind::ClearMaxSize);
  EXPECT_EQ(out[1].kind, WindowOp::Kind::SetMinSize);
  EXPECT_EQ(out[1].x, 720.0f);
  EXPECT_EQ(out[1].y, 420.0f);
  EXPECT_EQ(out[2].kind, WindowOp::Kind::Resize);
  EXPECT_EQ(out[2].x, 960.0f);
  EXPECT_EQ(out[2].y, 620.0f);
  EXPECT_EQ(out[3].kind, WindowOp::Kind::Move);
  EXPECT_EQ(out[3].x, 100.0f);
  EXPECT_EQ(out[3].y, 50.0f);
  EXPECT_TRUE(app.visual_active->load());
}

TEST(LayoutArms, AlwaysOnTopIsSavedAndSetWhenTheWindowIsKnown) {
  App app = make_app({}, {});
  Saved saved = attach(app);
  // Unlike compact mode, this flag flips and is saved even with no window yet; only the window
  // operation is left out.
  EXPECT_TRUE(update(app, msg::ToggleAlwaysOnTop{}).empty());
  EXPECT_TRUE(app.always_on_top);
  EXPECT_TRUE(saved.last()->always_on_top);
  app.window_id = 1;
  auto off = ops(update(app, msg::ToggleAlwaysOnTop{}));
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].kind, WindowOp::Kind::SetAlwaysOnTop);
  EXPECT_FALSE(off[0].on);
  auto on = ops(update(app, msg::ToggleAlwaysOnTop{}));
  EXPECT_TRUE(on[0].on);
}

TEST(LayoutArms, ZoomKeepsTheWindowOnScreenAndStoresTheScale) {
  App app = make_app({}, {});
  Saved saved = attach(app);
  app.main_window = {1000.0f, 600.0f, 10.0f, 20.0f};
  update(app, msg::Zoom{1});
  EXPECT_EQ(app.ui_scale, 1.1f);
  EXPECT_EQ(app.prefs.ui_scale, 1.1f);
  // Sizes and positions are divided by the scale: 1000 / 1.1 = 909.09, 600 / 1.1 = 545.45 and x 10
  // / 1.1 = 9.09. The compact window follows as well, 640 / 1.1 = 581.82, although it is not the
  // mode in use.
  EXPECT_NEAR(app.main_window.width, 909.0909f, 1e-3);
  EXPECT_NEAR(app.main_window.height, 545.4545f, 1e-3);
  EXPECT_NEAR(*app.main_window.x, 9.0909f, 1e-4);
  EXPECT_NEAR(app.compact_window.width, 581.8182f, 1e-3);
  EXPECT_EQ(saved.last()->window->width, app.main_window.width);
  // Nine more steps of 0.1 from 1.1. The exact comparison with 2.0 means the steps must not pile
  // up rounding errors.
  for (int i = 0; i < 9; ++i) update(app, msg::Zoom{1});
  EXPECT_EQ(app.ui_scale, 2.0f);
  // On screen the window is as wide as it was at 1.0.
  EXPECT_NEAR(app.main_window.width * app.ui_scale, 1000.0f, 1e-2);
  // Nine further steps would give 2.9, so the scale stops at its upper limit of 2.5.
  for (int i = 0; i < 9; ++i) update(app, msg::Zoom{1});
  EXPECT_EQ(app.ui_scale, 2.5f);
  // Zero is a reset, not a step. The width returns to 1000 even though the steps before it ran
  // into the limit.
  update(app, msg::Zoom{0});
  EXPECT_EQ(app.ui_scale, 1.0f);
  EXPECT_NEAR(app.main_window.width, 1000.0f, 1e-2);
  app.window_id = 2;
  const auto limits = ops(update(app, msg::Zoom{-1}));
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].kind, WindowOp::Kind::SetMinSize);
  // The minimum width stays 720 at scale 0.9; it is not divided as the window's own size is.
  EXPECT_EQ(limits[0].x, 720.0f);
  // Six steps down from 1.0 would reach 0.4, so the lower limit of 0.7 holds.
  for (int i = 0; i < 5; ++i) update(app, msg::Zoom{-1});
  EXPECT_EQ(app.ui_scale, 0.7f);
}

TEST(LayoutArms, PanelToggles) {
  App app = make_app({}, {});
  Saved saved = attach(app);
  app.lyrics_height = 0.0f;  // squeezed away earlier
  update(app, msg::ToggleLyrics{});
  EXPECT_TRUE(app.lyrics);
  EXPECT_EQ(app.lyrics_height, 220.0f);
  EXPECT_TRUE(saved.last()->lyrics);
  update(app, msg::ToggleLyrics{});
  EXPECT_FALSE(app.lyrics);

  // Lyrics and the info pane share `lyrics_height`. A leftover of 30 is too small to use, so
  // opening the info pane restores 220 just as opening the lyrics did from 0.
  app.lyrics_height = 30.0f;
  update(app, msg::ToggleInfoPane{});
  EXPECT_TRUE(app.info_pane);
  EXPECT_EQ(app.lyrics_height, 220.0f);
  EXPECT_TRUE(saved.last()->info_pane);

  update(app, msg::TogglePanelLayout{});
  EXPECT_TRUE(app.card);
  EXPECT_TRUE(saved.last()->card);

  // The info card dialog is never saved.
  update(app, msg::ToggleInfoCard{});
  EXPECT_TRUE(app.info_open);
  // This proves something only because the check of `card` above already drained the channel.
  EXPECT_FALSE(saved.last().has_value());

  update(app, msg::ToggleCardInfo{});
  EXPECT_TRUE(app.card_info);
  EXPECT_TRUE(saved.last()->card_info);

  update(app, msg::SetPanelSide{3});
  EXPECT_EQ(app.card_layout, PanePosition::Bottom);
  EXPECT_EQ(saved.last()->card_layout, "bottom");
  // A side number out of range is ignored and the earlier choice stays.
  update(app, msg::SetPanelSide{9});
  EXPECT_EQ(app.card_layout, PanePosition::Bottom);
}

TEST(LayoutArms, CardSplitDrag) {
  App app = make_app({}, {});
  Saved saved = attach(app);
  app.main_window = {1000.0f, 700.0f, std::nullopt, std::nullopt};
  app.card_layout = PanePosition::Right;
  update(app, msg::PanelSplitMoved{Point{0, 0}});  // no drag: nothing
  EXPECT_EQ(app.card_split, 0.4f);
  update(app, msg::PanelSplitStart{});
  EXPECT_TRUE(app.drag.card_split);
  update(app, msg::PanelSplitMoved{Point{0, 0}});
  // With the panel on the right, its share grows as the pointer goes left. The far left edge would
  // give it the whole width and the far right edge none, so the limits 0.85 and 0.15 apply.
  EXPECT_EQ(app.card_split, 0.85f);
  update(app, msg::PanelSplitMoved{Point{1000, 0}});
  EXPECT_EQ(app.card_split, 0.15f);
  EXPECT_FALSE(saved.last().has_value());  // saved once, at the release
  update(app, msg::PanelSplitReleased{});
  EXPECT_FALSE(app.drag.card_split);
  EXPECT_EQ(saved.last()->card_split, 0.15f);
}

TEST(LayoutArms, BottomPanelDragHidesBothPanelsBelow24) {
  App app = make_app({}, {});
  Saved saved = attach(app);
  app.main_window = {960.0f, 800.0f, std::nullopt, std::nullopt};
  app.lyrics = true;
  app.info_pane = true;
  app.vis_height = 0.0f;
  app.lyrics_height = 200.0f;
  update(app, msg::PanelResizeStart{0});
  ASSERT_TRUE(app.drag.split.has_value());
  EXPECT_EQ(app.drag.split->start_value, 200.0f);
  update(app, msg::PanelResizeMoved{Point{0, 300}});  // the first move only takes the origin
  EXPECT_EQ(app.lyrics_height, 200.0f);
  update(app, msg::PanelResizeMoved{Point{0, 350}});
  // Heights are worked out from the value at the start plus the distance from the origin, not from
  // the previous move: 200 + (350 − 300) = 250.
  EXPECT_EQ(app.lyrics_height, 250.0f);
  update(app, msg::PanelResizeMoved{Point{0, 900}});  // room: 800 − 380 − 10
  EXPECT_EQ(app.lyrics_height, 410.0f);
  update(app, msg::PanelResizeMoved{Point{0, 140}});  // 40: at least 48
  // 200 + (140 − 300) = 40, which is small but still counts as open, so it is raised to 48.
  EXPECT_EQ(app.lyrics_height, 48.0f);
  update(app, msg::PanelResizeMoved{Point{0, 110}});  // 10: gone
  // 200 + (110 − 300) = 10 closes both panels, ends the drag and saves at once, without waiting
  // for a release.
  EXPECT_FALSE(app.lyrics);
  EXPECT_FALSE(app.info_pane);
  EXPECT_FALSE(app.drag.split.has_value());
  EXPECT_FALSE(saved.last()->lyrics);
  update(app, msg::PanelResizeMoved{Point{0, 400}});  // later moves of that drag do nothing
  EXPECT_FALSE(app.lyrics);
  // The stored height is still the last one accepted, not the 10 that closed the panels.
  EXPECT_EQ(app.lyrics_height, 48.0f);
}

TEST(LayoutArms, LyricsSplitAndVisualShareDrags) {
  App app = make_app({}, {});
  Saved saved = attach(app);
  app.main_window = {1016.0f, 716.0f, std::nullopt, std::nullopt};
  update(app, msg::PanelResizeStart{2});
  update(app, msg::PanelResizeMoved{Point{500, 0}});
  // The first move set the origin at 500, so this one is 516 to the right, enough to run into the
  // upper limit of 0.8.
  update(app, msg::PanelResizeMoved{Point{1016, 0}});
  EXPECT_EQ(app.lyrics_split, 0.8f);
  update(app, msg::PanelResizeMoved{Point{-1016, 0}});
  EXPECT_EQ(app.lyrics_split, 0.2f);
  update(app, msg::PanelResizeReleased{});
  EXPECT_EQ(saved.last()->lyrics_split, 0.2f);
  EXPECT_FALSE(app.drag.split.has_value());

  app.card = true;
  app.lyrics = true;
  update(app, msg::PanelResizeStart{1});
  update(app, msg::PanelResizeMoved{Point{0, 100}});
  // The move of −200 is divided by 700, the window height less 16, which gives the 0.285. A share
  // under the minimum becomes 0 rather than being raised to it.
  update(app, msg::PanelResizeMoved{Point{0, -100}});  // 0.35 − 0.285 below 0.08
  EXPECT_EQ(app.card_vis_share, 0.0f);
  EXPECT_FALSE(app.visual_active->load());  // the card's visual is gone with its share
  // Reaching 0 did not end this drag, unlike the bottom panel's. The share is again taken from the
  // starting 0.35: 0.35 + 70 / 700 = 0.45.
  update(app, msg::PanelResizeMoved{Point{0, 170}});
  EXPECT_NEAR(app.card_vis_share, 0.45f, 1e-4);
  EXPECT_TRUE(app.visual_active->load());
  // 0.35 + 900 / 700 is well over 1, so the share stops at 0.85.
  update(app, msg::PanelResizeMoved{Point{0, 1000}});
  EXPECT_EQ(app.card_vis_share, 0.85f);
  update(app, msg::PanelResizeStart{7});  // no such grip: the drag under way stays
  EXPECT_EQ(app.drag.split->which, 1);
}

TEST(LayoutArms, ClosingTheOverlayClearsBothAndEscapeClosesTheInnermost) {
  App app = make_app({}, {});
  app.prompt = Prompt{"Name", "x", std::nullopt, "OK", true};
  app.sound_card = SoundCard{"/m/a.flac", "a"};
  // One message clears both overlays, while Escape below closes a single layer per press.
  update(app, msg::CloseMenus{});
  EXPECT_FALSE(app.prompt.has_value());
  EXPECT_FALSE(app.sound_card.has_value());

  // Escape: the info card first, when no prompt is open.
  app.info_open = true;
  app.card = true;
  update(app, msg::Escape{});
  EXPECT_FALSE(app.info_open);
  EXPECT_TRUE(app.card);
  // Then, with nothing open, it leaves the card layout.
  update(app, msg::Escape{});
  EXPECT_FALSE(app.card);
  // A prompt over the info card goes first and the card layout stays.
  app.card = true;
  app.info_open = true;
  app.prompt = Prompt{"Name", "", std::nullopt, "OK", false};
  update(app, msg::Escape{});
  EXPECT_FALSE(app.prompt.has_value());
  EXPECT_TRUE(app.info_open);
  EXPECT_TRUE(app.card);
  // A sound card keeps the card layout too.
  app.info_open = false;
  app.sound_card = SoundCard{"/m/a.flac", "a"};
  update(app, msg::Escape{});
  EXPECT_FALSE(app.sound_card.has_value());
  EXPECT_TRUE(app.card);
}

TEST(LayoutArms, TheSessionWordsComeBack) {
  SessionState s;
  s.card_layout = "top";
  // Stored splits outside the range are pulled to the same limits the drags obey: 0.95 becomes
  // 0.85 and 0.1 becomes 0.2.
  s.card_split = 0.95f;
  s.lyrics_split = 0.1f;
  s.card_info = true;
  App app = make_app(s, {});
  EXPECT_EQ(app.card_layout, PanePosition::Top);
  EXPECT_EQ(app.card_split, 0.85f);
  EXPECT_EQ(app.lyrics_split, 0.2f);
  EXPECT_TRUE(app.card_info);
}

}  // namespace
}  // namespace tavro::gui
