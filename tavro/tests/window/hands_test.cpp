// The window as hands use it: typing goes on in a field after Enter, a
// click stays with the layer its press hit, keys and clicks quicker than a
// frame are not lost, and queue rows stay where the pointer aims.

#include "../gui/library_fixture.h"
#include "describe.h"
#include "gui/app/library_pane.h"
#include "gui/app/menus.h"
#include "gui/app/queue_listing.h"
#include "harness.h"

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace lp = tavro::gui::library_pane;
using namespace tavro::gui;
using tavro_core::engine::EngineCommand;

// The messages a key of the key table gives when no widget holds the keys.
bool is_shortcut(const Message& m) {
  return message_as<msg::PlayPause>(m) || message_as<msg::ToggleShuffle>(m) || message_as<msg::CycleRepeat>(m) ||
         message_as<msg::Play>(m) || message_as<msg::Stop>(m) || message_as<msg::Next>(m) ||
         message_as<msg::Previous>(m) || message_as<msg::VolumeStep>(m) || message_as<msg::ToggleStarNowPlaying>(m) ||
         message_as<msg::TogglePanelLayout>(m) || message_as<msg::ToggleLyrics>(m) ||
         message_as<msg::ToggleInfoCard>(m) || message_as<msg::SeekBy>(m) || message_as<msg::ListKey>(m) ||
         message_as<msg::KeyPressed>(m) || message_as<msg::Escape>(m);
}

class Hands : public WindowHarness {
 protected:
  App with_player(App app) {
    auto [tx, rx] = tavro_core::base::channel<EngineCommand>();
    engine_ = std::move(rx);
    app.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), std::make_shared<tavro_core::engine::SharedStatus>()));
    return app;
  }
  // The window over a scanned library, its Library tab shown.
  void open_library(int queued = 0) {
    files_ = make_library(tmp_.path() / "lib", false);
    App app = with_player(make_app({}, {}));
    app.prefs.roots = {files_.music};
    app.side_tab = SideTab::Library;
    auto opened = tavro_core::library::open_db(files_.db);
    ASSERT_TRUE(opened);
    app.library_pane.db.emplace(std::move(opened->db));
    lp::reload(app.library_pane);
    for (int i = 0; i < queued; ++i) app.player->queue().push_path(files_.music / ("q" + std::to_string(i) + ".flac"));
    refresh_listing(app);
    open(std::move(app));
    step(2);
  }
  void open_queue(int entries, App app = make_app({}, {})) {
    app = with_player(std::move(app));
    for (int i = 0; i < entries; ++i) app.player->queue().push_path(tmp_ / ("song" + std::to_string(i) + ".flac"));
    refresh_listing(app);
    open(std::move(app));
  }

  // Each character as a keyboard types it: down, its text, up. All of it
  // reaches the window between two frames.
  void type(const std::string& typed) {
    for (const char c : typed) {
      const bool upper = c >= 'A' && c <= 'Z';
      const auto sym = static_cast<SDL_Keycode>(upper ? c - 'A' + 'a' : c);
      if (upper) key(SDLK_LSHIFT, true);
      key(sym, true);
      text(std::string(1, c));
      key(sym, false);
      if (upper) key(SDLK_LSHIFT, false);
    }
  }
  // Enter held for a frame, as a hand presses it.
  void enter() {
    key(SDLK_RETURN, true);
    step();
    key(SDLK_RETURN, false);
    step();
  }
  void tap(SDL_Keycode sym) {
    key(sym, true);
    key(sym, false);
  }
  void repeat(SDL_Keycode sym) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = runtime().window_id();
    e.key.state = SDL_PRESSED;
    e.key.repeat = 1;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
    push(e);
  }
  std::vector<std::string> shortcuts() {
    std::vector<std::string> out;
    for (const Message& m : take_messages()) {
      if (is_shortcut(m)) out.push_back(std::to_string(message_number(m)));
    }
    return out;
  }
  template <typename T>
  int count(const std::vector<Message>& seen) {
    int n = 0;
    for (const Message& m : seen) n += message_as<T>(m) != nullptr;
    return n;
  }
  Point centre(const std::string& id) {
    const auto* r = find(id);
    EXPECT_NE(r, nullptr) << id;
    return r ? Point{r->rect.x + r->rect.w / 2.0f, r->rect.y + r->rect.h / 2.0f} : Point{};
  }
  std::string queue_row(std::size_t index) {
    return "queue-row-" + std::to_string(app().player->queue().entries.at(index).id);
  }
  std::vector<std::uint64_t> queue_ids() {
    std::vector<std::uint64_t> out;
    for (const auto& e : app().player->queue().entries) out.push_back(e.id);
    return out;
  }
  // A press at `from` and a move of `dy` in two steps: a drag under way.
  void begin_drag(Point from, float dy) {
    move_to(from.x, from.y);
    step();
    button(true);
    step();
    move_to(from.x, from.y + dy / 2.0f);
    step();
    move_to(from.x, from.y + dy);
    step(2);
  }
  std::vector<Rect> queue_rows() {
    std::vector<Rect> out;
    for (std::size_t i = 0; i < app().player->queue().entries.size(); ++i) {
      const auto* r = find(queue_row(i));
      out.push_back(r ? r->rect : Rect{-1, -1, -1, -1});
    }
    return out;
  }

  LibraryFiles files_;
  tavro_core::base::Receiver<EngineCommand> engine_;
};

TEST_F(Hands, AfterEnterTheSearchFieldTypesTheNextLetter) {
  open_library();
  click("library-search");
  type("bee");
  step();
  enter();
  type("d");
  step(2);
  EXPECT_EQ(app().library_pane.filter, "beed");
  EXPECT_TRUE(shortcuts().empty());
  EXPECT_FALSE(app().card);
}

TEST_F(Hands, APromptKeepsTheKeyboardAfterARefusedEnterAndSubmitsTheName) {
  open_queue(1);
  // A rename of a playlist this window has no name for: the field opens blank.
  runtime().sender().send(msg::RenamePlaylist{7});
  step(3);
  ASSERT_TRUE(app().prompt);
  enter();
  ASSERT_TRUE(app().prompt) << "a blank name is put back";
  take_messages();
  type("Renamed");
  step();
  ASSERT_TRUE(app().prompt);
  EXPECT_EQ(app().prompt->value, "Renamed");
  EXPECT_TRUE(shortcuts().empty());
  const auto repeat = app().player->repeat();
  enter();
  EXPECT_EQ(count<msg::DialogSubmit>(take_messages()), 1);
  EXPECT_FALSE(app().prompt);
  EXPECT_EQ(app().player->repeat(), repeat);
}

TEST_F(Hands, TheSaveMenuOpensFocusedAndKeepsTheKeyboardAfterEnter) {
  open_queue(2);
  click("queue-save");
  type("Road mix");
  step();
  ASSERT_TRUE(app().queue_pane.new_playlist_name);
  EXPECT_EQ(*app().queue_pane.new_playlist_name, "Road mix");
  EXPECT_TRUE(shortcuts().empty());
  EXPECT_FALSE(app().card);
  EXPECT_FALSE(app().info_open);
  // Without a library the save is refused and the menu stays, still typed into.
  enter();
  type(" 2");
  step();
  const auto seen = take_messages();
  EXPECT_EQ(count<msg::SaveAsNewPlaylist>(seen), 1);
  for (const Message& m : seen) EXPECT_FALSE(is_shortcut(m)) << describe(m);
  ASSERT_TRUE(app().queue_pane.new_playlist_name);
  EXPECT_EQ(*app().queue_pane.new_playlist_name, "Road mix 2");
}

TEST_F(Hands, TheServerFormKeepsTheKeyboardAndShowsTheNameItClearedOnEnter) {
  App start = make_app({}, {});
  start.side_tab = SideTab::Settings;
  tavro_core::remote::ServerEntry server;
  server.label = "Home";
  server.url = "http://127.0.0.1:4747";
  start.servers.push_back(server);
  open_queue(1, std::move(start));
  runtime().perform(Task(ScrollTo{"settings-scroll", 1e6f}));
  step(2);
  click("settings-server-name");
  type("Den");
  step();
  EXPECT_EQ(app().server_form.user, "Den");
  // Enter renames the server and empties the field; typing goes on in it.
  enter();
  EXPECT_EQ(app().servers.front().label, "Den");
  EXPECT_EQ(app().server_form.user, "");
  take_messages();
  type("x");
  step(2);
  EXPECT_EQ(app().server_form.user, "x");
  EXPECT_TRUE(shortcuts().empty());
}

TEST_F(Hands, KeysQuickerThanAFrameReachTheFieldAndHeldOnesRepeat) {
  open_queue(1);
  runtime().sender().send(msg::RenamePlaylist{7});
  step(3);
  ASSERT_TRUE(app().prompt);
  // Each of these reaches the window, down and up, before the next frame.
  type("abcd");
  tap(SDLK_BACKSPACE);
  step();
  EXPECT_EQ(app().prompt->value, "abc");
  key(SDLK_LCTRL, true);
  tap(SDLK_a);
  key(SDLK_LCTRL, false);
  type("xyz");
  step();
  EXPECT_EQ(app().prompt->value, "xyz");
  // A held key deletes once as it goes down and once for each repeat the
  // system sends, however many come between two frames.
  key(SDLK_BACKSPACE, true);
  step();
  repeat(SDLK_BACKSPACE);
  step();
  EXPECT_EQ(app().prompt->value, "x");
  key(SDLK_BACKSPACE, false);
  type("ab");
  key(SDLK_BACKSPACE, true);
  repeat(SDLK_BACKSPACE);
  step();
  key(SDLK_BACKSPACE, false);
  step();
  EXPECT_EQ(app().prompt->value, "x");
  take_messages();
  tap(SDLK_RETURN);
  step();
  EXPECT_EQ(count<msg::DialogSubmit>(take_messages()), 1);
}

TEST_F(Hands, APressALayerTookDoesNothingToTheRowBeneath) {
  open_library();
  ASSERT_NE(find("library-row-1"), nullptr);
  const Point row = centre("library-row-1");
  const LibraryView view = app().library_pane.view;
  struct Layer {
    std::string name;
    std::function<void(App&)> open;
  };
  const std::vector<Layer> layers = {
      {"a menu entry",
       [row](App& a) {
         a.menu = ContextMenu{{MenuEntry{"Nothing", BoxedMessage(msg::DismissStatus{})}}, row.x - 20.0f, row.y - 13.0f};
       }},
      {"outside a menu",
       [row](App& a) {
         a.menu = ContextMenu{{MenuEntry{"Nothing", BoxedMessage(msg::DismissStatus{})}}, row.x + 200.0f, row.y + 100.0f};
       }},
      {"a dialog's backdrop",
       [](App& a) {
         Prompt p;
         p.title = "Delete it?";
         p.ok_label = "Delete";
         a.prompt = std::move(p);
       }},
  };
  for (const Layer& layer : layers) {
    SCOPED_TRACE(layer.name);
    layer.open(app());
    move_to(row.x, row.y);
    step(2);
    take_messages();
    button(true);
    step();
    EXPECT_FALSE(app().menu);
    EXPECT_FALSE(app().prompt);
    button(false);
    step(2);
    const auto seen = take_messages();
    EXPECT_EQ(count<msg::LibraryRowPressed>(seen), 0);
    EXPECT_EQ(count<msg::LibraryRowClicked>(seen), 0);
    EXPECT_EQ(count<msg::LibraryRowMenu>(seen), 0);
    EXPECT_EQ(count<msg::QueueSelection>(seen), 0);
    EXPECT_TRUE(app().library_pane.selection.empty());
    EXPECT_TRUE(app().library_pane.view == view);
    EXPECT_TRUE(app().player->queue().entries.empty());
    EXPECT_FALSE(app().drag.rows);
  }
  // The row itself still takes a click: its artist opens.
  click("library-row-1");
  EXPECT_FALSE(app().library_pane.view == view);
}

TEST_F(Hands, APressAndReleaseInOneFrameOnARowIsAClick) {
  open_library(2);
  const LibraryView view = app().library_pane.view;
  const Point row = centre("library-row-1");
  move_to(row.x, row.y);
  step();
  take_messages();
  button(true);
  button(false);
  step();
  const auto seen = take_messages();
  EXPECT_EQ(count<msg::LibraryRowPressed>(seen), 1);
  EXPECT_EQ(count<msg::LibraryRowClicked>(seen), 1);
  EXPECT_FALSE(app().drag.rows);
  EXPECT_FALSE(app().library_pane.view == view) << "the row's artist opens";
  // Over the queue nothing is offered, and a click there adds nothing.
  const Point over = centre(queue_row(1));
  move_to(over.x, over.y);
  step(2);
  EXPECT_EQ(find("queue-drag-text"), nullptr);
  click(queue_row(1));
  EXPECT_EQ(app().player->queue().entries.size(), 2u);
}

TEST_F(Hands, QueueRowsStayPutAndADropLandsAtTheRowUnderThePointer) {
  open_queue(5);
  step(2);
  const std::vector<std::uint64_t> before = queue_ids();
  const std::vector<Rect> rows = queue_rows();
  ASSERT_EQ(rows.size(), 5u);
  // A status line comes and goes.
  app().status_text = "Saved 15 songs to \"Mix\"";
  step(2);
  EXPECT_EQ(queue_rows(), rows);
  click("status-dismiss");
  step();
  EXPECT_FALSE(app().status_text);
  EXPECT_EQ(queue_rows(), rows);
  app().status_text = "Saved 15 songs to \"Mix\"";
  step(2);
  // The fifth row is taken above the second: the drag begins, its
  // feedback shows, and the rows under the pointer stay where they were.
  const Point from = centre(queue_row(4));
  move_to(from.x, from.y);
  step();
  button(true);
  step();
  move_to(from.x, from.y - 10.0f);
  step();
  move_to(from.x, from.y - 20.0f);
  step(2);
  ASSERT_TRUE(app().drag.rows && app().drag.rows->moving);
  EXPECT_NE(find("queue-drag-text"), nullptr);
  EXPECT_EQ(queue_rows(), rows);
  // The last move and the release come in together.
  const Point to{rows[1].x + rows[1].w / 2.0f, rows[1].y + rows[1].h / 2.0f};
  move_to(to.x, to.y);
  button(false);
  step();
  EXPECT_FALSE(app().drag.rows);
  EXPECT_EQ(queue_ids(), (std::vector<std::uint64_t>{before[0], before[4], before[1], before[2], before[3]}));
}

// A drag held still near the list's bottom edge scrolls the list on, frame
// after frame, and near its top edge back up; the drop goes above the row the
// pointer came to.
TEST_F(Hands, ADragScrollsTheQueueAtItsEdges) {
  // The speed follows the frames' times, so slow frames scroll further: so
  // many rows that no run of frames here reaches the end.
  open_queue(400);
  step(2);
  const auto* list = find("queue-list");
  ASSERT_NE(list, nullptr);
  const Rect l = list->rect;
  const auto shown = static_cast<std::size_t>(l.h / 26.0f);  // rows wholly in view at first
  ASSERT_LT(shown + 10, 400u);
  const std::uint64_t dragged = app().player->queue().entries[0].id;
  const Point from = centre(queue_row(0));
  begin_drag(from, 20.0f);
  ASSERT_TRUE(app().drag.rows && app().drag.rows->moving);
  EXPECT_EQ(app().queue_pane.scroll_y, 0.0f) << "rows away from the edges scroll nothing";

  // Each frame scrolls a pixel at least.
  move_to(from.x, l.y + l.h - 3.0f);
  step(60);
  EXPECT_GE(app().queue_pane.scroll_y, 50.0f);
  // On until the rows under the pointer at the top edge, once it goes
  // there, are well past the dragged one.
  for (int i = 0; i < 600 && app().queue_pane.scroll_y < 200.0f; ++i) step();
  const float down = app().queue_pane.scroll_y;
  ASSERT_GE(down, 200.0f);
  ASSERT_TRUE(app().drag.rows->target.has_value());
  const auto index = [&](std::uint64_t id) { return app().player->queue().index_of(id).value_or(0); };
  EXPECT_GE(index(*app().drag.rows->target), shown) << "the pointer came to a row out of view at first";

  move_to(from.x, l.y + 3.0f);
  for (int i = 0; i < 200 && app().queue_pane.scroll_y > down - 25.0f; ++i) step();
  EXPECT_LE(app().queue_pane.scroll_y, down - 25.0f);
  ASSERT_TRUE(app().drag.rows->target.has_value());
  const std::uint64_t target = *app().drag.rows->target;
  button(false);
  step();
  EXPECT_FALSE(app().drag.rows);
  EXPECT_EQ(index(dragged) + 1, index(target)) << "dropped above the row under the pointer";
  step(3);
  const float rest = app().queue_pane.scroll_y;
  step(3);
  EXPECT_EQ(app().queue_pane.scroll_y, rest) << "without a drag the list stays";
}

// Under the middle of the last row the drop goes at the end, also when the
// rows fill the list and no space shows below them; above it, above the row.
TEST_F(Hands, ADropUnderTheMiddleOfTheLastRowGoesAtTheEnd) {
  open_queue(40);
  runtime().perform(Task(ScrollTo{"queue-list", 1e6f}));
  step(3);
  const auto* list = find("queue-list");
  ASSERT_NE(list, nullptr);
  ASSERT_GT(app().queue_pane.scroll_y, 0.0f) << "the rows fill the list";
  ASSERT_GE(list->rect.h, 26.0f * 5) << "the dragged row is in view";
  const std::uint64_t dragged = app().player->queue().entries[36].id;
  struct Case {
    const char* name;
    float at;  // down the last row, its height's share
    std::size_t lands;
  };
  for (const Case& c : {Case{"upper half", 0.25f, 38}, Case{"lower half", 0.8f, 39}}) {
    SCOPED_TRACE(c.name);
    const std::size_t from_index = app().player->queue().index_of(dragged).value();
    const Point from = centre(queue_row(from_index));
    begin_drag(from, 10.0f);
    const auto* last = find(queue_row(39));
    ASSERT_NE(last, nullptr);
    move_to(from.x, last->rect.y + last->rect.h * c.at);
    step(2);
    ASSERT_TRUE(app().drag.rows && app().drag.rows->moving);
    button(false);
    step();
    EXPECT_EQ(app().player->queue().index_of(dragged), std::optional<std::size_t>(c.lands));
    EXPECT_EQ(app().player->queue().entries.size(), 40u);
  }
}

// Escape takes back a drag: the release drops nothing and the drag's line
// goes.
TEST_F(Hands, EscapeTakesBackAQueueDrag) {
  open_queue(5);
  step(2);
  const std::vector<std::uint64_t> before = queue_ids();
  const Point from = centre(queue_row(4));
  begin_drag(from, centre(queue_row(1)).y - from.y);
  ASSERT_TRUE(app().drag.rows && app().drag.rows->moving);
  ASSERT_NE(find("queue-drag-text"), nullptr);
  key(SDLK_ESCAPE);
  key(SDLK_ESCAPE, false);
  step(2);
  EXPECT_FALSE(app().drag.rows);
  EXPECT_EQ(find("queue-drag-text"), nullptr);
  button(false);
  step(2);
  EXPECT_EQ(queue_ids(), before);
}

}  // namespace
}  // namespace tavro_test
