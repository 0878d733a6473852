// Keys, window events, drops and drags: injected SDL events in, messages out.

#include "describe.h"
#include "gui/app/drag_state.h"
#include "gui/app/sinks.h"
#include "harness.h"

namespace tavro_test {
namespace {

using namespace tavro::gui;

// Tests here push SDL events, step the window so the runtime turns them into messages, and compare
// those messages as text. A message reads as its number, with its payload in parentheses if it has
// one: "161(1)" is message 161 carrying 1.
class Input : public WindowHarness {
 protected:
  // What the events of one row gave, modifier reports and the runtime's own
  // answers (the atlas rebuilt after a zoom) left out.
  std::vector<std::string> given() {
    std::vector<std::string> out;
    for (const auto& m : take_messages()) {
      // Messages numbered 186 and up are the answers left out. They arrive when their work is
      // done, so counting them would make the result depend on timing.
      if (!message_as<msg::ModifiersChanged>(m) && message_number(m) < 186) out.push_back(describe(m));
    }
    return out;
  }
};

struct KeyRow {
  std::string name;
  std::vector<SDL_Keycode> held;  // pressed before, released after
  SDL_Keycode key;                // SDLK_UNKNOWN: none
  std::string typed;              // the text input the key gives, if any
  std::vector<std::string> expected;
};

TEST_F(Input, TheKeyTableAsAKeyboardGivesIt) {
  // No layout: the zooms in the table would move it under the pointer.
  open(make_app({}, {}), [](const App&, Ui&) {});
  // The rows run in one window, in order. Ctrl rows have no typed text, while plain letters come
  // as a key and its text together; "Space once" expects a single 13 from that pair, so the two
  // must not both act. Caps Lock is shown by the typed "S" alone, with no modifier held. In
  // "101(0,1,68(0,1))" the inner part is the same 68(0,1) that Shift+Down gives directly. An empty
  // list means that the keys must give nothing, even where text was typed, as with Alt+A.
  const std::vector<KeyRow> rows = {
      {"Ctrl+A", {SDLK_LCTRL}, SDLK_a, "", {"98"}},
      {"Ctrl+Shift+A", {SDLK_LCTRL, SDLK_LSHIFT}, SDLK_a, "", {"98"}},
      {"Ctrl+Z", {SDLK_LCTRL}, SDLK_z, "", {"99"}},
      {"Ctrl+M", {SDLK_LCTRL}, SDLK_m, "", {"155"}},
      {"Ctrl+T", {SDLK_LCTRL}, SDLK_t, "", {"156"}},
      {"Ctrl+=", {SDLK_LCTRL}, SDLK_EQUALS, "", {"161(1)"}},
      {"Ctrl+Shift+= is Ctrl++", {SDLK_LCTRL, SDLK_LSHIFT}, SDLK_EQUALS, "", {"161(1)"}},
      {"Ctrl+-", {SDLK_LCTRL}, SDLK_MINUS, "", {"161(-1)"}},
      {"Ctrl+0", {SDLK_LCTRL}, SDLK_0, "", {"161(0)"}},
      {"Ctrl+Down", {SDLK_LCTRL}, SDLK_DOWN, "", {"68(7,1)"}},
      {"Ctrl+Up", {SDLK_LCTRL}, SDLK_UP, "", {"68(7,-1)"}},
      {"Ctrl+Q nothing", {SDLK_LCTRL}, SDLK_q, "", {}},
      {"Space once", {}, SDLK_SPACE, " ", {"13"}},
      {"c", {}, SDLK_c, "c", {"13"}},
      {"s", {}, SDLK_s, "s", {"14"}},
      {"Caps Lock S", {}, SDLK_s, "S", {"14"}},
      {"Shift+S", {SDLK_LSHIFT}, SDLK_s, "S", {"14"}},
      {"r", {}, SDLK_r, "r", {"15"}},
      {"x", {}, SDLK_x, "x", {"16"}},
      {"v", {}, SDLK_v, "v", {"17"}},
      {"b", {}, SDLK_b, "b", {"20"}},
      {"n", {}, SDLK_n, "n", {"20"}},
      {"p", {}, SDLK_p, "p", {"21"}},
      {"z", {}, SDLK_z, "z", {"21"}},
      {"+ typed with Shift", {SDLK_LSHIFT}, SDLK_EQUALS, "+", {"19(1)"}},
      {"=", {}, SDLK_EQUALS, "=", {"19(1)"}},
      {"-", {}, SDLK_MINUS, "-", {"19(-1)"}},
      {"f", {}, SDLK_f, "f", {"140"}},
      {"d", {}, SDLK_d, "d", {"157"}},
      {"l", {}, SDLK_l, "l", {"158"}},
      {"i", {}, SDLK_i, "i", {"159"}},
      {"q nothing", {}, SDLK_q, "q", {}},
      {"Left", {}, SDLK_LEFT, "", {"18(-5)"}},
      {"Right", {}, SDLK_RIGHT, "", {"18(5)"}},
      {"Up", {}, SDLK_UP, "", {"101(0,-1,68(0,-1))"}},
      {"Down", {}, SDLK_DOWN, "", {"101(0,1,68(0,1))"}},
      {"PageUp", {}, SDLK_PAGEUP, "", {"101(1,-1,68(1,-1))"}},
      {"PageDown", {}, SDLK_PAGEDOWN, "", {"101(1,1,68(1,1))"}},
      {"Home", {}, SDLK_HOME, "", {"101(2,0,68(2,0))"}},
      {"End", {}, SDLK_END, "", {"101(3,0,68(3,0))"}},
      {"Enter", {}, SDLK_RETURN, "", {"101(4,0,68(4,0))"}},
      {"Shift+Enter", {SDLK_LSHIFT}, SDLK_RETURN, "", {"101(6,0,68(4,0))"}},
      {"Backspace", {}, SDLK_BACKSPACE, "", {"101(5,0)"}},
      {"Delete", {}, SDLK_DELETE, "", {"68(5,0)"}},
      {"Escape", {}, SDLK_ESCAPE, "", {"55"}},
      {".", {}, SDLK_PERIOD, ".", {"101(7,0)"}},
      {">", {SDLK_LSHIFT}, SDLK_PERIOD, ">", {"101(7,0)"}},
      {"Shift+Down is plain", {SDLK_LSHIFT}, SDLK_DOWN, "", {"68(0,1)"}},
      {"Shift+Up is plain", {SDLK_LSHIFT}, SDLK_UP, "", {"68(0,-1)"}},
      {"Shift+Home is plain", {SDLK_LSHIFT}, SDLK_HOME, "", {"68(2,0)"}},
      {"Alt+A", {SDLK_LALT}, SDLK_a, "a", {}},
      {"GUI+A", {SDLK_LGUI}, SDLK_a, "a", {}},
      {"Alt+Down", {SDLK_LALT}, SDLK_DOWN, "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The whole stroke is queued before one step handles it, so the order of the pushes is what
    // the runtime sees: modifiers down, key down, text, key up, modifiers up. With the modifiers
    // pushed later, a Ctrl row would be read as a plain key.
    for (auto k : row.held) key(k, true);
    key(row.key, true);
    if (!row.typed.empty()) text(row.typed);
    key(row.key, false);
    for (auto k : row.held) key(k, false);
    step();
    EXPECT_EQ(given(), row.expected);
    // A modifier left on here would change the meaning of the rows that follow.
    EXPECT_EQ(app().modifiers, 0u);
  }
}

TEST_F(Input, ModifierKeysReportShiftAndControlBits) {
  open_default();
  key(SDLK_LSHIFT, true);
  step();
  EXPECT_EQ(app().modifiers, kModShift);
  key(SDLK_RCTRL, true);
  step();
  EXPECT_EQ(app().modifiers, kModShift | kModControl);
  // Both releases go into one step and must still give two reports, one for each change.
  key(SDLK_LSHIFT, false);
  key(SDLK_RCTRL, false);
  step();
  EXPECT_EQ(app().modifiers, 0u);
  std::vector<std::string> got;
  for (const auto& m : take_messages()) got.push_back(describe(m));
  // Shift is bit 4 and Control bit 32. Shift down gives 4, Control down 4 + 32 = 36, Shift up
  // leaves 32, Control up 0.
  EXPECT_EQ(got, (std::vector<std::string>{"100(4)", "100(36)", "100(32)", "100(0)"}));
}

TEST_F(Input, TypingIntoAFocusedFieldIsNoShortcut) {
  // The field's text lives in the test, as a widget's local copy would.
  auto typed = std::make_shared<std::string>();
  // The view holds its own share of the string, so the text lasts from frame to frame, and the
  // test can read what the field wrote into it.
  open(make_app({}, {}), [typed](const App&, Ui& ui) { ui.text_field("search", *typed); });
  // The click gives the field the focus; its own messages are dropped before the key is pressed.
  click("search");
  take_messages();
  key(SDLK_s, true);
  text("s");
  key(SDLK_s, false);
  step(2);
  EXPECT_TRUE(given().empty());
  EXPECT_EQ(*typed, "s");
  // Outside the field the same key toggles shuffle.
  move_to(900, 600);
  step();
  // A click away from the field takes the focus from it, so the next "s" is a shortcut again.
  button(true);
  step();
  button(false);
  step(2);
  take_messages();
  key(SDLK_s, true);
  text("s");
  key(SDLK_s, false);
  step();
  EXPECT_EQ(given(), (std::vector<std::string>{"14"}));
}

TEST_F(Input, WindowEventsAndThreeDroppedFiles) {
  open_default();
  window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 1000, 700);
  window_event(SDL_WINDOWEVENT_MOVED, 12, 34);
  drop_file("/music/a.flac");
  drop_file("/music/b.flac");
  drop_file("/music/c d.flac");
  step();
  std::vector<std::filesystem::path> dropped;
  std::vector<std::string> numbers;
  for (const auto& m : take_messages()) {
    // The queue's answers to the drops (their files expanded) come as they land.
    if (message_number(m) < 186) numbers.push_back(describe(m));
    if (auto* d = message_as<msg::FilesDropped>(m)) dropped.push_back(d->path);
  }
  // One resize, one move and one message for each dropped file, in the order pushed, although a
  // single step handled all five events.
  EXPECT_EQ(numbers, (std::vector<std::string>{"6", "7", "11", "11", "11"}));
  EXPECT_EQ(dropped, (std::vector<std::filesystem::path>{"/music/a.flac", "/music/b.flac", "/music/c d.flac"}));
  EXPECT_EQ(app().main_window.width, 1000.0f);
  EXPECT_EQ(app().main_window.height, 700.0f);
  EXPECT_EQ(app().main_window.x, 12.0f);
  EXPECT_EQ(app().main_window.y, 34.0f);
}

TEST_F(Input, EachDragsMessagesOnlyWhileItsDragIsUnderWay) {
  open_default();
  struct Row {
    std::string name;
    std::function<void(DragState&)> arm;
    std::vector<std::string> expected;  // a move to (100, 200), then a release
  };
  // Each drag has its own pair of messages, one for the move and one for the release; with no drag
  // armed, the same pointer events give none.
  const std::vector<Row> rows = {
      {"rows", [](DragState& d) { d.rows = RowDrag{}; }, {"62", "63"}},
      {"visual height", [](DragState& d) { d.visual_height = HeightDrag{140.0f, std::nullopt}; }, {"145", "146"}},
      {"split", [](DragState& d) { d.split = SplitDrag{0, 220.0f, std::nullopt}; }, {"171", "172"}},
      {"card split", [](DragState& d) { d.card_split = true; }, {"176", "177"}},
      {"none", [](DragState&) {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The arms act on the drags; each row starts from the same heights.
    app().vis_height = 140.0f;
    app().lyrics_height = 220.0f;
    // A fresh state drops the drag armed by the row before. The drag is then set directly, with no
    // press on its handle, so the test does not depend on where the handles lie.
    app().drag = DragState{};
    row.arm(app().drag);
    // The drag is already armed, so this move can report too. What it and the press give is thrown
    // away below, leaving the move to (100, 200) and the release to be compared.
    move_to(50, 60);
    step();
    button(true);
    step();
    take_messages();
    move_to(100, 200);
    button(false);
    step();
    EXPECT_EQ(given(), row.expected);
  }
  // A drag the update ended on its own has no mapper left for the release.
  app().drag = DragState{};
  app().drag.split = SplitDrag{0, 220.0f, std::nullopt};
  move_to(10, 10);
  step();
  take_messages();
  // Ends the drag while the button is still down, as an update would.
  app().drag.split.reset();
  button(false);
  step();
  EXPECT_TRUE(given().empty());
}

TEST_F(Input, ADragMovePayloadIsInLogicalPixels) {
  App start = make_app({}, {});
  // At scale 2, move_to(100, 150) sends 200, 300, and the message must carry 100, 150 again. At
  // scale 1 a missing conversion would go unnoticed.
  start.ui_scale = 2.0f;
  open(std::move(start));
  app().drag.card_split = true;
  move_to(100, 150);  // logical; the event carries 200, 300
  step();
  const auto got = take_messages();
  ASSERT_EQ(got.size(), 1u);
  const auto* moved = message_as<msg::PanelSplitMoved>(got[0]);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->position, (Point{100.0f, 150.0f}));
}

// Pointer areas tell when the pointer comes in and goes out, against the
// frame before: an area not drawn in that frame is entered afresh, and the
// rows of a long list that the pointer never reaches say nothing.
TEST_F(Input, PointerAreasEnterAndLeaveAgainstTheFrameBefore) {
  auto log = std::make_shared<std::vector<std::string>>();
  // Shared with the view, so the test can stop drawing the rows between frames without opening the
  // window again.
  auto rows_drawn = std::make_shared<bool>(true);
  open(make_app({}, {}), [log, rows_drawn](const App&, Ui& ui) {
    // Logs one line for an area entered, left or still hovered, and nothing for the others. The
    // frame that enters an area logs "in" alone, not the bare name as well.
    const auto note = [&](std::string_view id, const PointerEvents& ev) {
      if (ev.entered) log->push_back(std::string(id) + " in");
      if (ev.left) log->push_back(std::string(id) + " out");
      if (ev.hovered && !ev.entered) log->push_back(std::string(id));
    };
    note("outer", ui.pointer_area("outer", Rect{0, 0, 200, 100}, Cursor::Default));
    note("a", ui.pointer_area("a", Rect{10, 10, 50, 20}, Cursor::Default));
    note("b", ui.pointer_area("b", Rect{70, 10, 50, 20}, Cursor::Default));
    if (*rows_drawn) {
      for (int i = 0; i < 300; ++i) {
        const IdText id("row-", static_cast<std::uint64_t>(i));
        // The row's place repeats after 40, so rows 3, 43, 83 and so on up to 283 lie on top of
        // each other: eight rows at y 180 to 190. A pointer at y 185 enters all eight, and at y
        // 195 it leaves them for row 4 and its seven doubles.
        note(id, ui.pointer_area(id, Rect{0, 150.0f + 10.0f * static_cast<float>(i % 40), 200, 10},
                                 Cursor::Default));
      }
    }
  });
  struct Move {
    std::string name;
    Point to;
    bool rows;
    std::vector<std::string> expected;
  };
  // Each move starts from where the one before left the pointer, so the order matters. Lines come
  // in drawing order, which puts "a out" before "b in". Rows that are not drawn cannot say "out";
  // when drawn again under a still pointer, they say "in" once more.
  const std::vector<Move> moves = {
      {"nowhere", {300, 130}, true, {}},
      {"into a", {20, 20}, true, {"outer in", "a in"}},
      {"staying", {21, 20}, true, {"outer", "a"}},
      {"a to b", {80, 20}, true, {"outer", "a out", "b in"}},
      {"to a row", {50, 185}, true, {"outer out", "b out", "row-3 in", "row-43 in", "row-83 in", "row-123 in",
                                      "row-163 in", "row-203 in", "row-243 in", "row-283 in"}},
      {"the next row", {50, 195}, true, {"row-3 out", "row-4 in", "row-43 out", "row-44 in", "row-83 out", "row-84 in",
                                          "row-123 out", "row-124 in", "row-163 out", "row-164 in", "row-203 out",
                                          "row-204 in", "row-243 out", "row-244 in", "row-283 out", "row-284 in"}},
      {"rows not drawn", {50, 195}, false, {}},
      {"rows drawn again", {50, 195}, true, {"row-4 in", "row-44 in", "row-84 in", "row-124 in", "row-164 in",
                                              "row-204 in", "row-244 in", "row-284 in"}},
      {"out of the rows", {300, 130}, true, {"row-4 out", "row-44 out", "row-84 out", "row-124 out", "row-164 out",
                                              "row-204 out", "row-244 out", "row-284 out"}},
  };
  // Starts outside all the areas: x 300 is past their right edge at 200. The first move then has
  // nothing to leave.
  move_to(300, 130);
  step();
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    *rows_drawn = m.rows;
    log->clear();
    move_to(m.to.x, m.to.y);
    step();
    EXPECT_EQ(*log, m.expected);
  }
}

}  // namespace
}  // namespace tavro_test
