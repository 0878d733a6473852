// The window's frame: its layouts at the edge sizes, its keys and drags, and
// the dialogs overlay, through the real window.

#include "describe.h"
#include "harness.h"
#include "settings/saver.h"
#include "settings/session.h"

#include <algorithm>

namespace tavro_test {
namespace {

using namespace tavro::gui;

// Drives the real window through posted keys, moves and presses, and checks what follows in three
// places: the widgets that find() returns, the App state, and the messages taken from the runtime.
// A test builds an App with sized(), sets its fields, hands it to open(), and then steps frames so
// that input is handled and the view laid out. Where a test changes the state directly, it sends
// an Ignore message and steps again before it looks at widgets. Reading messages also empties
// them, so tests clear old ones before an action and read the new ones once.
class Frame : public WindowHarness {
 protected:
  // Width and height are set but the last two members stay empty, so a test that cares about the
  // window's position has to fill in x and y itself.
  App sized(float w, float h) {
    App a = make_app({}, {});
    a.main_window = {w, h, std::nullopt, std::nullopt};
    return a;
  }
  // Takes the waiting messages and turns each into its text, so a second call sees only what was
  // sent in between.
  std::vector<std::string> given() {
    std::vector<std::string> out;
    for (const auto& m : take_messages()) out.push_back(describe(m));
    return out;
  }
  // Compares whole descriptions, not parts of them. It uses up the batch even when nothing
  // matches, so two numbers from one batch need a single given() and two counts.
  bool sent(const std::string& number) {
    const auto all = given();
    return std::find(all.begin(), all.end(), number) != all.end();
  }
  // All four key events go in before the first step, with Ctrl down around the whole tap, so the
  // shortcut must work even when it begins and ends between two frames.
  void ctrl(SDL_Keycode k) {
    key(SDLK_LCTRL, true);
    key(k, true);
    key(k, false);
    key(SDLK_LCTRL, false);
    step(2);
  }
  // Unlike ctrl(), the key stays down for one frame before it is released.
  void enter() {
    key(SDLK_RETURN, true);
    step();
    key(SDLK_RETURN, false);
    step(2);
  }
  // A drag with a first small move, as a hand makes: the layout drags take
  // their origin from the first move.
  void drag_far(const std::string& id, Point to) {
    press_on(id);
    const Rect r = find(id)->rect;
    move_to(r.x + r.w / 2 + 1, r.y + r.h / 2 + 1);
    step();
    // The target gets the same one pixel offset as the first move, so the distance counted from
    // that move is exact: from centre + 1 to centre + 61 is a drag of 60.
    move_to(to.x + 1, to.y + 1);
    step();
    button(false);
    step();
  }
  // The typed text comes between down and up, as SDL delivers it, so a shortcut that answered both
  // the key and its text would toggle twice and fail the tests.
  void press(SDL_Keycode k, const char* typed) {
    key(k, true);
    text(typed);
    key(k, false);
    step(2);
  }
};

TEST_F(Frame, TheBottomPanelAtTheEdgeSizes) {
  App a = sized(960, 500);
  a.lyrics = true;
  // More than the window can give: the panel is cut to the 110 left over and does not push the
  // rest out.
  a.lyrics_height = 200;
  open(std::move(a));
  const auto* panel = find("bottom-panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->rect.h, 110.0f);  // 500 − 380 − 10: the visual has no room
  EXPECT_NE(find("lyrics"), nullptr);
  ASSERT_NE(find("panel-handle"), nullptr);
  EXPECT_EQ(find("panel-handle")->rect.h, 10.0f);
  EXPECT_EQ(find("visual"), nullptr);
  EXPECT_NE(find("visual-handle"), nullptr);

  // By the same sum 400 − 380 − 10 leaves only 10 for the panel, so the panel, its handle and the
  // lyrics all go, although app().lyrics is still set.
  SDL_SetWindowSize(runtime().window(), 960, 400);
  step(3);
  // The resize made through SDL must also arrive in the state, which the layout is worked out
  // from.
  EXPECT_EQ(app().main_window.height, 400.0f);
  EXPECT_EQ(find("bottom-panel"), nullptr);
  EXPECT_EQ(find("panel-handle"), nullptr);
  EXPECT_EQ(find("lyrics"), nullptr);
}

TEST_F(Frame, AVisualTooLowIsHiddenButKeepsItsHandle) {
  App a = sized(960, 700);
  // Too low to draw, but the handle has to stay, or there would be nothing left to drag the visual
  // open with.
  a.vis_height = 47;
  open(std::move(a));
  EXPECT_EQ(find("visual"), nullptr);
  ASSERT_NE(find("visual-handle"), nullptr);
  EXPECT_EQ(find("visual-handle-bar")->rect.w, 40.0f);
  app().vis_height = 140;
  // The height was written straight into the state; the message has the runtime run an update, so
  // the view is built again from it.
  runtime().sender().send(msg::Ignore{});
  step(2);
  ASSERT_NE(find("visual"), nullptr);
  EXPECT_EQ(find("visual")->rect.h, 140.0f);
}

TEST_F(Frame, TheCardsWidthOnTheLeft) {
  App a = sized(1000, 700);
  a.card = true;
  a.card_split = 0.1f;
  open(std::move(a));
  ASSERT_NE(find("card"), nullptr);
  EXPECT_EQ(find("card")->rect.w, 330.0f);  // 0.15 × 984 is below the 330 minimum
  EXPECT_EQ(find("card")->rect.x, 8.0f);
  ASSERT_NE(find("card-split-handle"), nullptr);
  // The card ends at 8 + 330 = 338, the handle takes 8, and the visual begins at 346.
  EXPECT_EQ(find("card-split-handle")->rect.x, 338.0f);
  EXPECT_EQ(find("card-split-handle")->rect.w, 8.0f);
  EXPECT_EQ(find("visual")->rect.x, 346.0f);

  SDL_SetWindowSize(runtime().window(), 300, 700);
  step(3);
  // The room in the window wins over the 330 minimum, so a narrow window still keeps the card and
  // its handle inside the margins.
  EXPECT_EQ(find("card")->rect.w, 276.0f);  // 300 − 16 − 8
}

TEST_F(Frame, TheCardOnEachSide) {
  // The expected card is 0.4 of the room inside the 8 pixel margins: 0.4 × (1000 − 16) = 393.6
  // across for the left and right sides, 0.4 × (700 − 16) = 273.6 down for top and bottom. The
  // other dimension is filled whole.
  struct Case {
    PanePosition side;
    Rect card;
  } cases[] = {
      {PanePosition::Left, {8, 8, 393.6f, 684}},
      {PanePosition::Right, {1000 - 8 - 393.6f, 8, 393.6f, 684}},
      {PanePosition::Top, {8, 8, 984, 273.6f}},
      {PanePosition::Bottom, {8, 700 - 8 - 273.6f, 984, 273.6f}},
  };
  App a = sized(1000, 700);
  a.card = true;
  a.lyrics = true;
  open(std::move(a));
  // One window goes through all four sides, so each layout is also checked as a change from the
  // one before.
  for (const Case& c : cases) {
    app().card_layout = c.side;
    runtime().sender().send(msg::Ignore{});
    step(2);
    ASSERT_NE(find("card"), nullptr);
    const Rect r = find("card")->rect;
    EXPECT_NEAR(r.x, c.card.x, 0.01) << static_cast<int>(c.side);
    EXPECT_NEAR(r.y, c.card.y, 0.01) << static_cast<int>(c.side);
    EXPECT_NEAR(r.w, c.card.w, 0.01) << static_cast<int>(c.side);
    EXPECT_NEAR(r.h, c.card.h, 0.01) << static_cast<int>(c.side);
    // The other side: the visual over its handle over the lyrics.
    ASSERT_NE(find("lyrics"), nullptr);
    ASSERT_NE(find("card-vis-handle"), nullptr);
    EXPECT_LT(find("visual")->rect.y, find("lyrics")->rect.y);
    const auto* side = find(std::string("side-") + (c.side == PanePosition::Left    ? "Left"
                                                    : c.side == PanePosition::Right ? "Right"
                                                    : c.side == PanePosition::Top   ? "Top"
                                                                                    : "Bottom"));
    ASSERT_NE(side, nullptr);
  }
  // The side buttons send their side.
  take_messages();
  // The loop ended on Bottom, so finding Right afterwards proves that the click changed it.
  click("side-Right");
  EXPECT_EQ(app().card_layout, PanePosition::Right);
}

TEST_F(Frame, LyricsAndInfoShareThePanelByPortions) {
  App a = sized(1024, 900);
  a.lyrics = true;
  a.info_pane = true;
  // The split is turned into whole portions of 1000. This one would be 0.5, yet the lyrics must
  // get 1 and not 0, which would leave them no width at all.
  a.lyrics_split = 0.0005f;
  open(std::move(a));
  ASSERT_NE(find("lyrics"), nullptr);
  ASSERT_NE(find("info-pane"), nullptr);
  ASSERT_NE(find("lyrics-split-handle"), nullptr);
  // 1024 − 16 − 8 for the handle, in portions 1 and 999.
  EXPECT_NEAR(find("lyrics")->rect.w, 1.0f, 1e-3);
  EXPECT_NEAR(find("info-pane")->rect.w, 999.0f, 1e-3);
}

TEST_F(Frame, TheWelcomeShowsOnBrowseAndLibraryOnly) {
  open(sized(960, 620));
  const std::pair<const char*, const char*> tabs[] = {
      {"tab-Browse", "welcome"}, {"tab-Library", "welcome"}, {"tab-EQ", "eq"}, {"tab-Settings", "settings"}};
  for (const auto& [tab, slot] : tabs) {
    take_messages();
    click(tab);
    // The tab's own arm comes with the browser; the view follows the state.
    const auto all = take_messages();
    ASSERT_FALSE(all.empty());
    const auto* select = message_as<msg::SelectTab>(all.back());
    ASSERT_NE(select, nullptr) << tab;
    // The test applies the tab carried by the message itself, so a button that sent the wrong tab
    // would show the wrong slot below.
    app().side_tab = static_cast<SideTab>(select->tab);
    runtime().sender().send(msg::Ignore{});
    step(2);
    EXPECT_NE(find(slot), nullptr) << tab;
    EXPECT_TRUE(find(std::string(tab))->label.size() > 0);
  }
  // One music root is enough for the browser to take the place of the welcome on the same tab.
  app().prefs.roots.push_back("/music");
  app().side_tab = SideTab::Browse;
  runtime().sender().send(msg::Ignore{});
  step(2);
  EXPECT_NE(find("browser"), nullptr);
  EXPECT_EQ(find("welcome"), nullptr);
}

TEST_F(Frame, KeysToggleTheLayouts) {
  open(sized(960, 620));
  press(SDLK_d, "d");
  EXPECT_TRUE(app().card);
  EXPECT_NE(find("card"), nullptr);
  press(SDLK_d, "d");
  EXPECT_FALSE(app().card);
  press(SDLK_l, "l");
  EXPECT_TRUE(app().lyrics);
  EXPECT_NE(find("lyrics"), nullptr);
  press(SDLK_i, "i");
  EXPECT_TRUE(app().info_open);
  step();
  EXPECT_NE(find("info-card"), nullptr);
  EXPECT_NE(find("scrim"), nullptr);
}

TEST_F(Frame, CompactFormAndBackThroughSdl) {
  App a = sized(960, 620);
  // A known position, so that the return from the compact form can be checked against it as well
  // as the size.
  a.main_window.x = 60.0f;
  a.main_window.y = 40.0f;
  a.prompt = Prompt{"Name", "", std::nullopt, "OK", true};
  open(std::move(a));
  // Sent by hand so that the state holds the window's id before Ctrl+M asks for changes to that
  // window.
  runtime().sender().send(msg::WindowOpened{runtime().window_id()});
  step(2);
  ASSERT_TRUE(app().window_id.has_value());
  SDL_Window* w = runtime().window();
  ctrl(SDLK_m);
  ASSERT_TRUE(app().compact);
  int x = 0, y = 0;
  SDL_GetWindowSize(w, &x, &y);
  EXPECT_EQ(x, 640);
  EXPECT_EQ(y, 170);
  SDL_GetWindowMinimumSize(w, &x, &y);
  EXPECT_EQ(x, 560);
  EXPECT_EQ(y, 170);
  // Only the height's upper limit is checked: the compact form may grow from 170 to 200.
  SDL_GetWindowMaximumSize(w, &x, &y);
  EXPECT_EQ(y, 200);
  step(2);
  // Only the player panel, and no dialog even with a prompt open.
  ASSERT_NE(find("player-panel"), nullptr);
  EXPECT_EQ(find("tab-area"), nullptr);
  EXPECT_EQ(find("prompt"), nullptr);
  EXPECT_EQ(find("scrim"), nullptr);

  ctrl(SDLK_m);
  ASSERT_FALSE(app().compact);
  SDL_GetWindowSize(w, &x, &y);
  EXPECT_EQ(x, 960);
  EXPECT_EQ(y, 620);
  SDL_GetWindowMinimumSize(w, &x, &y);
  EXPECT_EQ(x, 720);
  EXPECT_EQ(y, 420);
  SDL_GetWindowPosition(w, &x, &y);
  EXPECT_EQ(x, 60);
  EXPECT_EQ(y, 40);
  step(2);
  // The prompt was left undrawn in the compact form, not closed, so it comes back with the full
  // layout.
  EXPECT_NE(find("prompt"), nullptr);
}

TEST_F(Frame, AlwaysOnTopAndZoomKeys) {
  open(sized(960, 620));
  runtime().sender().send(msg::WindowOpened{runtime().window_id()});
  step(2);
  ctrl(SDLK_t);
  EXPECT_TRUE(app().always_on_top);
  EXPECT_NE(SDL_GetWindowFlags(runtime().window()) & SDL_WINDOW_ALWAYS_ON_TOP, 0u);
  ctrl(SDLK_t);
  EXPECT_EQ(SDL_GetWindowFlags(runtime().window()) & SDL_WINDOW_ALWAYS_ON_TOP, 0u);

  ctrl(SDLK_EQUALS);
  EXPECT_EQ(app().ui_scale, 1.1f);
  int x = 0, y = 0;
  SDL_GetWindowSize(runtime().window(), &x, &y);
  EXPECT_EQ(x, 960);  // the window keeps its size on screen
  EXPECT_EQ(y, 620);
  // The scale has changed, so the fonts are settled before positions are measured.
  runtime().settle_fonts();
  step(2);
  // The layout is laid out in the smaller logical size.
  EXPECT_NEAR(find("queue")->rect.x + find("queue")->rect.w, 960.0f / 1.1f - 8.0f, 0.5f);
  ctrl(SDLK_MINUS);
  // Compared exactly: one step up and one down must land on 1.0 with no float remainder.
  EXPECT_EQ(app().ui_scale, 1.0f);
  // Zoomed in first, so that Ctrl+0 has something to reset.
  ctrl(SDLK_EQUALS);
  ctrl(SDLK_0);
  EXPECT_EQ(app().ui_scale, 1.0f);
  EXPECT_NEAR(app().main_window.width, 960.0f, 0.01f);
}

TEST_F(Frame, DragsEndInTheSessionFileClamped) {
  const auto state = tmp_.path() / "state.toml";
  App a = sized(1000, 900);
  a.lyrics = true;
  a.info_pane = true;
  a.vis_height = 0;
  a.saver = tavro_core::persist::spawn_saver(state, [](const std::error_code&) {}, std::chrono::milliseconds(1));
  open(std::move(a));

  // The lyrics/info split, dragged across the whole window.
  drag_far("lyrics-split-handle", Point{990, 300});
  // The pointer ends at 990 of 1000, far past the limit, so the share stops at 0.8.
  EXPECT_EQ(app().lyrics_split, 0.8f);
  EXPECT_FALSE(app().drag.split.has_value());
  // The panel's height, dragged down by 60.
  const float before = app().lyrics_height;
  const Rect h = find("panel-handle")->rect;
  drag_far("panel-handle", Point{h.x + h.w / 2, h.y + h.h / 2 + 60});
  EXPECT_NEAR(app().lyrics_height, before + 60, 1.0f);

  // The card split on the left, dragged far to the right.
  app().card = true;
  runtime().sender().send(msg::Ignore{});
  step(2);
  drag("card-split-handle", Point{995, 400});
  EXPECT_EQ(app().card_split, 0.85f);
  EXPECT_FALSE(app().drag.card_split);
  // And the visual's share inside the card, dragged to the bottom.
  drag_far("card-vis-handle", Point{100, 895});
  EXPECT_EQ(app().card_vis_share, 0.85f);

  // Closed before the file is read, since the checks below need the values of the last drag on
  // disk.
  app().saver->close();
  const auto [saved, notice] = tavro_core::persist::load_session(state);
  EXPECT_FALSE(notice.has_value());
  EXPECT_EQ(saved.card_split, 0.85f);
  EXPECT_EQ(saved.lyrics_split, 0.8f);
  EXPECT_EQ(saved.card_vis_share, 0.85f);
  EXPECT_NEAR(saved.lyrics_height, before + 60, 1.0f);
  EXPECT_TRUE(saved.card);
}

TEST_F(Frame, TheHandlesLightWhileTheirDragRuns) {
  App a = sized(1000, 900);
  a.lyrics = true;
  open(std::move(a));
  EXPECT_FALSE(find("panel-handle-bar")->on);
  press_on("panel-handle");
  step();
  EXPECT_TRUE(find("panel-handle-bar")->on);
  // Only the handle being dragged lights up, not its neighbour.
  EXPECT_FALSE(find("visual-handle-bar")->on);
  button(false);
  step(2);
  EXPECT_FALSE(find("panel-handle-bar")->on);
}

TEST_F(Frame, ThePromptTakesPressesInsideAndClosesOnTheBackdrop) {
  App a = sized(960, 620);
  a.lyrics = true;
  a.prompt = Prompt{"New playlist", "", std::nullopt, "Create", true};
  open(std::move(a));
  step(2);
  const auto* box = find("prompt");
  ASSERT_NE(box, nullptr);
  // 320 for the content and 28 around it, centred in the 960 wide window at 480.
  EXPECT_NEAR(box->rect.w, 320.0f + 28.0f, 1.0f);
  EXPECT_NEAR(box->rect.x + box->rect.w / 2, 480.0f, 1.0f);
  ASSERT_NE(find("prompt-ok"), nullptr);
  EXPECT_FALSE(find("prompt-ok")->enabled);  // a blank name
  // Inside the box, off its controls: nothing.
  move_to(box->rect.x + 4, box->rect.y + 4);
  step();
  button(true);
  step();
  button(false);
  step();
  EXPECT_TRUE(given().empty());
  // The handle under the backdrop sees no press.
  const Rect handle = find("panel-handle")->rect;
  move_to(handle.x + handle.w / 2, handle.y + 5);
  step();
  button(true);
  step();
  button(false);
  step();
  // Taken once and counted twice, because reading the messages empties them.
  const auto all = given();
  EXPECT_EQ(std::count(all.begin(), all.end(), "54"), 1);  // CloseMenus, from the backdrop
  EXPECT_EQ(std::count(all.begin(), all.end(), "170"), 0);
  EXPECT_FALSE(app().drag.split.has_value());
  step();
  EXPECT_EQ(find("prompt"), nullptr);
  EXPECT_EQ(find("scrim"), nullptr);
}

TEST_F(Frame, WithNothingOpenNoLayerIsDrawnAndPressesReachTheLayout) {
  App a = sized(960, 620);
  a.lyrics = true;
  open(std::move(a));
  EXPECT_EQ(find("scrim"), nullptr);
  press_on("panel-handle");
  // The counterpart of the backdrop test: the same handle starts its drag when no layer covers it.
  // The panel's handle uses drag.split, as the lyrics and info split does.
  EXPECT_TRUE(app().drag.split.has_value());
  button(false);
  step();
}

TEST_F(Frame, EnterSubmitsOnlyWhileOkIsEnabled) {
  App a = sized(960, 620);
  a.prompt = Prompt{"New playlist", "  ", std::nullopt, "Create", true};
  open(std::move(a));
  step(2);
  EXPECT_FALSE(find("prompt-ok")->enabled);
  click("prompt-input");
  take_messages();
  // Typing sends the new text, and the state keeps it: still blank, so
  // Enter sends nothing.
  text(" ");
  step(2);
  bool changed = false;
  for (const auto& m : take_messages()) {
    // Each text change overwrites the result, so the last one decides: two blanks from the start
    // and one typed make three.
    if (const auto* t = message_as<msg::DialogTextChanged>(m)) changed = t->text == "   ";
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(app().prompt->value, "   ");
  enter();
  EXPECT_FALSE(sent("46"));
}

TEST_F(Frame, EnterSubmitsANonBlankName) {
  App a = sized(960, 620);
  a.prompt = Prompt{"New playlist", "Road trip", std::nullopt, "Create", true};
  open(std::move(a));
  step(2);
  EXPECT_TRUE(find("prompt-ok")->enabled);
  // The click gives the field the keyboard, so Enter goes to it, and the messages of the click are
  // then cleared away.
  click("prompt-input");
  take_messages();
  enter();
  EXPECT_TRUE(sent("46"));
}

TEST_F(Frame, TheSoundCardComesBeforeThePrompt) {
  App a = sized(960, 700);
  a.prompt = Prompt{"New playlist", "x", std::nullopt, "Create", true};
  a.sound_card = SoundCard{"/music/a.flac", "Nina \xE2\x80\x94 Song"};
  tavro_core::radio::Profile p;
  p.bpm = 120;
  // Stored under the same path as the card's, which is how the card finds its answer. The first
  // member is left empty, so there are no similar songs to list.
  a.profiles["/music/a.flac"] = sound::Ready{{}, p};
  open(std::move(a));
  step(2);
  // Both are open in the state, but only the sound card is drawn.
  EXPECT_EQ(find("prompt"), nullptr);
  ASSERT_NE(find("sound-card"), nullptr);
  EXPECT_EQ(find("sound-title")->label, "Nina \xE2\x80\x94 Song");
  EXPECT_NE(find("sound-value-0"), nullptr);
  EXPECT_EQ(find("sounds-like"), nullptr);  // nothing similar: no heading
  EXPECT_NE(find("radio-note"), nullptr);
  take_messages();
  click("sound-radio");
  bool radio = false;
  for (const auto& m : take_messages()) {
    if (const auto* r = message_as<msg::StartRadio>(m)) radio = r->path == "/music/a.flac";
  }
  EXPECT_TRUE(radio);
  // Starting the radio closes the card; it is opened again over the prompt
  // for its Close.
  EXPECT_FALSE(app().sound_card.has_value());
  app().prompt = Prompt{"New playlist", "x", std::nullopt, "Create", true};
  app().sound_card = SoundCard{"/music/a.flac", "Nina \xE2\x80\x94 Song"};
  runtime().sender().send(msg::Ignore{});
  step(2);
  take_messages();
  click("sound-close");
  EXPECT_TRUE(sent("54"));
  // Closing the card clears the prompt under it too.
  EXPECT_FALSE(app().sound_card.has_value());
  EXPECT_FALSE(app().prompt.has_value());
  step();
  EXPECT_EQ(find("scrim"), nullptr);
  app().sound_card = SoundCard{"/music/a.flac", "Nina \xE2\x80\x94 Song"};

  // Not answered yet: the asking text, no profile rows.
  app().profiles.clear();
  runtime().sender().send(msg::Ignore{});
  step(2);
  EXPECT_EQ(find("sound-status")->label, "Asking the server\xE2\x80\xA6");
  EXPECT_EQ(find("sound-value-0"), nullptr);
  EXPECT_EQ(find("radio-note"), nullptr);
}

}  // namespace
}  // namespace tavro_test
