/*
 * Drives the app's message loop without a window: a test builds an App, sends messages through
 * update, then checks the App's fields and the Task that comes back. Saved sessions are seen
 * through a channel whose sender is handed to the app, so a save shows up as a snapshot waiting at
 * the receiver. Several tests send an Ignore message to run just the step that update performs
 * after a message's own arm. The last two tests skip update and call the scroll and panel height
 * helpers directly.
 */
#include "gui/app/update.h"

#include "gui/app/app.h"
#include "gui/app/controls.h"
#include "gui/messages/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavro::gui {
namespace {

using tavro_core::persist::SessionState;

// The saver link with a channel the test reads: every snapshot sent.
struct SaverProbe {
  tavro_core::base::Receiver<SessionState> snapshots;
  // Counting empties the channel, so a result covers only the snapshots sent since the previous
  // call.
  std::size_t count() {
    std::size_t n = 0;
    while (snapshots.try_recv()) ++n;
    return n;
  }
};

// The sender moves into the app and the receiver into the probe. Call this before the messages
// under test, or their saves are not seen.
SaverProbe attach_saver(App& app) {
  auto [tx, rx] = tavro_core::base::channel<SessionState>();
  app.saver.emplace(std::optional(std::move(tx)), std::nullopt);
  return SaverProbe{std::move(rx)};
}

TEST(Update, TheHundredthTickSavesAndATrackStartRestartsTheCount) {
  App app = make_app({}, {});
  SaverProbe probe = attach_saver(app);
  for (int i = 1; i <= 99; ++i) update(app, msg::Tick{});
  EXPECT_EQ(probe.count(), 0u);
  update(app, msg::Tick{});
  EXPECT_EQ(probe.count(), 1u);
  for (int i = 101; i <= 150; ++i) update(app, msg::Tick{});
  // Without this reset the count would stand at 50, and the save would fall inside the next 99
  // ticks instead of on the hundredth.
  app.tick_count = 0;  // a track started at the 150th tick
  for (int i = 1; i <= 99; ++i) update(app, msg::Tick{});
  EXPECT_EQ(probe.count(), 0u);
  update(app, msg::Tick{});
  EXPECT_EQ(probe.count(), 1u);
}

TEST(Update, WindowArms) {
  App app = make_app({}, {});
  SaverProbe probe = attach_saver(app);
  EXPECT_TRUE(update(app, msg::WindowOpened{std::nullopt}).empty());
  EXPECT_FALSE(app.window_id.has_value());
  // Only an opening that carries an id is recorded. Its two effects are checked by position, so
  // their order is part of the contract.
  const Task opened = update(app, msg::WindowOpened{7u});
  EXPECT_EQ(app.window_id, std::optional<std::uint32_t>(7));
  ASSERT_EQ(opened.effects.size(), 2u);
  EXPECT_EQ(std::get<WindowOp>(opened.effects[0]).kind, WindowOp::Kind::AskNativeHandle);
  EXPECT_EQ(std::get<WindowOp>(opened.effects[1]).kind, WindowOp::Kind::AskMonitorSize);

  EXPECT_TRUE(update(app, msg::WindowMonitorSize{7, Size{1920, 1080}}).empty());
  // A known monitor size asks for nothing here, while an unknown one moves the window to the fixed
  // point (40, 40).
  const Task lost = update(app, msg::WindowMonitorSize{7, std::nullopt});
  ASSERT_EQ(lost.effects.size(), 1u);
  const auto& move = std::get<WindowOp>(lost.effects[0]);
  EXPECT_EQ(move.kind, WindowOp::Kind::Move);
  EXPECT_EQ(move.x, 40.0f);
  EXPECT_EQ(move.y, 40.0f);

  // Resizing while compact changes only the compact form.
  app.compact = true;
  update(app, msg::WindowResized{Size{500, 160}});
  update(app, msg::WindowMoved{Point{3, 4}});
  EXPECT_EQ(app.compact_window.width, 500.0f);
  EXPECT_EQ(app.compact_window.x, 3.0f);
  EXPECT_EQ(app.main_window.width, 960.0f);
  EXPECT_FALSE(app.main_window.x.has_value());
  // The resize and the move each sent one snapshot; the messages before them sent none.
  EXPECT_EQ(probe.count(), 2u);

  update(app, msg::Status{"Cannot make the playlist: disk full"});
  EXPECT_EQ(app.status_text, std::optional<std::string>("Cannot make the playlist: disk full"));
  update(app, msg::DismissStatus{});
  EXPECT_FALSE(app.status_text.has_value());
  update(app, msg::ModifiersChanged{kModShift | kModControl});
  EXPECT_EQ(app.modifiers, 36u);
}

TEST(Update, KeysGoToTheFocusedListOnlyOnItsTab) {
  struct Row {
    const char* name;
    KeyboardFocus focus;
    SideTab tab;
    bool shortcut_runs;
  };
  const Row rows[] = {
      {"library on Library", KeyboardFocus::Library, SideTab::Library, false},
      {"library on Browse", KeyboardFocus::Library, SideTab::Browse, true},
      {"browser on Browse", KeyboardFocus::Browser, SideTab::Browse, false},
      {"browser on Library", KeyboardFocus::Browser, SideTab::Library, true},
      {"queue on Library", KeyboardFocus::Queue, SideTab::Library, true},
      {"queue on Browse", KeyboardFocus::Queue, SideTab::Browse, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new App for each row, since a status text left by an earlier row would read as a shortcut
    // that ran.
    App app = make_app({}, {});
    app.keyboard_focus = row.focus;
    app.side_tab = row.tab;
    // A shortcut whose effect shows: the status line.
    update(app, msg::KeyPressed{0, 1, BoxedMessage(Message(msg::Status{"ran"}))});
    EXPECT_EQ(app.status_text.has_value(), row.shortcut_runs);
  }
  App app = make_app({}, {});
  EXPECT_TRUE(update(app, msg::KeyPressed{5, 0, std::nullopt}).empty());
}

TEST(Update, HidingThePanelBringsTheVisualBack) {
  App app = make_app({}, {});
  app.main_window.height = 620.0f;
  app.lyrics = true;  // 620 − 380 − 230 leaves 10 pixels: no visual
  // Ignore changes nothing itself, so the flag can only have been refreshed by the step that
  // follows the arm.
  update(app, msg::Ignore{});
  EXPECT_FALSE(app.visual_active->load());
  app.lyrics = false;  // as a hide arm would leave it, with no layout call
  update(app, msg::Ignore{});
  EXPECT_TRUE(app.visual_active->load());
  // The lyrics are off and the height leaves 240 pixels, so compact alone hides the visual here.
  app.compact = true;
  update(app, msg::Ignore{});
  EXPECT_FALSE(app.visual_active->load());
}

TEST(Update, TheFollowFlagIsClearedOnceByTheCommonStep) {
  App app = make_app({}, {});
  app.follow_current = true;
  // The flag may be cleared only when the arm leaves the Task to the common step; clearing it here
  // would lose the pending scroll.
  update(app, msg::WindowOpened{1u});  // returns a task of its own: the flag stays
  EXPECT_TRUE(app.follow_current);
  update(app, msg::Ignore{});
  EXPECT_FALSE(app.follow_current);
}

TEST(Update, TheFollowFlagWaitsWhileAnArmReturnsATask) {
  App app = make_app({}, {});
  app.follow_current = true;
  // The search's own scroll to the list's top goes out; the queue's waits.
  EXPECT_FALSE(update(app, msg::LibrarySearchChanged{"abc"}).empty());
  EXPECT_TRUE(app.follow_current);
  update(app, msg::Ignore{});
  EXPECT_FALSE(app.follow_current);
}

TEST(Controls, TheScrollReport) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A relative offset is a share of the hidden length: 0.5 × (1000 − 200) = 400. An absolute one
  // is clamped to that length, so 900 becomes 800. Content shorter than the view and offsets that
  // are not finite give 0.
  struct Row {
    const char* name;
    bool relative;
    float offset, content, visible;
    float expected;
  } rows[] = {
      {"relative half", true, 0.5f, 1000.0f, 200.0f, 400.0f},
      {"absolute", false, 300.0f, 1000.0f, 200.0f, 300.0f},
      {"absolute past the end", false, 900.0f, 1000.0f, 200.0f, 800.0f},
      {"content shorter than the view", true, 0.7f, 100.0f, 200.0f, 0.0f},
      {"absolute, short content", false, 50.0f, 100.0f, 200.0f, 0.0f},
      {"not a number", false, nan, 1000.0f, 200.0f, 0.0f},
      {"infinite", true, inf, 1000.0f, 200.0f, 0.0f},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const ScrollReport got = scroll_report(r.relative, r.offset, r.content, r.visible);
    EXPECT_EQ(got.offset, r.expected);
    EXPECT_EQ(got.visible, r.visible);
  }
}

TEST(Controls, BottomPanelHeights) {
  App app = make_app({}, {});
  app.main_window.height = 900.0f;
  app.vis_height = 140.0f;
  app.lyrics_height = 220.0f;
  EXPECT_EQ(bottom_panel_start_height(app), 0.0f);  // no panel shown
  EXPECT_EQ(bottom_panel_max_height(app), 900.0f - 380.0f - 140.0f - 10.0f);
  app.lyrics = true;
  EXPECT_EQ(bottom_panel_start_height(app), 220.0f);
  EXPECT_EQ(visual_height(app), 140.0f);
  // Showing the lyrics leaves the limit at 370, because the panel's own height is not taken from
  // it.
  EXPECT_EQ(bottom_panel_max_height(app), 370.0f);
  app.main_window.height = 640.0f;  // room for the visual: 640 − 380 − 230 = 30 < 48
  EXPECT_EQ(visual_height(app), 0.0f);
  EXPECT_EQ(bottom_panel_start_height(app), 220.0f);
  // The hidden visual gives up its share: 640 − 380 − 10 = 250.
  EXPECT_EQ(bottom_panel_max_height(app), 250.0f);
  app.compact = true;
  // Compact reports no panel although lyrics is still set.
  EXPECT_EQ(bottom_panel_start_height(app), 0.0f);
}

}  // namespace
}  // namespace tavro::gui
