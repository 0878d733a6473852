// The smallest window the main layout allows, 720 × 420, at the zooms the
// window offers: every tab, button, text and the volume's percentage of the
// panels' headers and of the player lie inside their panel, and no two of
// them overlap.

#include "../gui/library_fixture.h"
#include "engine/handle.h"
#include "gui/app/library_pane.h"
#include "gui/actions/playlists_ui.h"
#include "gui/app/library_scope.h"
#include "gui/platform/audio_output.h"
#include "harness.h"

#include <fmt/core.h>

#include <string_view>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace lp = tavro::gui::library_pane;
namespace lib = tavro::gui::lib;
using namespace tavro::gui;

// Which panel a widget belongs to, by its id; none: not looked at (list rows
// scroll and clip by design).
std::optional<std::string_view> panel_of(std::string_view id) {
  // Matched as prefixes, so "library-status" also takes in "library-status/rescan". The trailing
  // dash or slash in some entries limits a match to ids that continue after it.
  static constexpr std::string_view kTabArea[] = {"tab-", "library-tab-", "library-status", "library-search",
                                                  "playlists/", "browse-roots", "browse-add", "browse-remove",
                                                  "library-source/"};
  // The status line's text, "queue-status-text", matches nothing here;
  // LongTextsWrapOrEndInAnEllipsis checks its place instead.
  static constexpr std::string_view kQueue[] = {"queue-caption", "queue-count", "queue-order", "queue-now",
                                                "queue-open",    "queue-save",  "queue-clear", "queue-tab-",
                                                "queue-hint",    "status-dismiss"};
  for (const auto p : kTabArea) {
    if (id.starts_with(p)) return "tab-area";
  }
  for (const auto p : kQueue) {
    if (id.starts_with(p)) return "queue";
  }
  // The slash keeps the panel's own id, "player-panel", from counting as one of its widgets.
  if (id.starts_with("player/")) return "player-panel";
  return std::nullopt;
}

// Allows half a unit on each side for rounding in the layout. In a panel from 0 to 100, a widget
// ending at 100.4 is inside and one ending at 100.6 is not.
bool inside(const Rect& in, const Rect& r) {
  constexpr float e = 0.5f;
  return r.x >= in.x - e && r.y >= in.y - e && r.x + r.w <= in.x + in.w + e && r.y + r.h <= in.y + in.h + e;
}

// True when the two share more than half a unit both across and down, so neighbours that merely
// touch do not count. If a ends at 100, a b starting at 99.6 is still clear of it, while one
// starting at 99 overlaps if their heights meet too.
bool overlap(const Rect& a, const Rect& b) {
  constexpr float e = 0.5f;
  return a.x + e < b.x + b.w && b.x + e < a.x + a.w && a.y + e < b.y + b.h && b.y + e < a.y + a.h;
}

std::string show(const WidgetRecord& r) {
  return fmt::format("{} \"{}\" at {:.1f},{:.1f} {:.1f}×{:.1f}", r.id, r.label, r.rect.x, r.rect.y, r.rect.w, r.rect.h);
}

// Opens the main layout at sizes where room is short and measures the drawn widgets. open_small()
// supplies a filled library, a queue and a status message, so that the panels have their controls
// to draw; faults() then judges the frame drawn last, and wheel_down_until_inside() reaches what
// starts out of view.
class SmallWindow : public WindowHarness {
 protected:
  // Its ASSERTs return from this method alone, so callers test HasFatalFailure() before they touch
  // the window.
  void open_small() {
    // Has to be set before start_engine, since SDL reads it when audio starts.
    audio_.set("SDL_AUDIODRIVER", "dummy");
    // No server: the state that has one is a case of its own.
    files_ = make_library(tmp_.path() / "lib", false);
    auto started = tavro_core::engine::start_engine(open_audio_output);
    ASSERT_TRUE(started) << started.error();
    App app = make_app({}, {});
    app.main_window.width = 720.0f;
    app.main_window.height = 420.0f;
    app.prefs.roots = {files_.music};
    app.browser = browse::locate(app.prefs.roots, std::nullopt);
    app.side_tab = SideTab::Library;
    app.player.emplace(std::move(started->handle));
    for (int i = 0; i < 15; ++i) app.player->queue().push_path(files_.music / fmt::format("{:02}.flac", i));
    auto opened = tavro_core::library::open_db(files_.db);
    ASSERT_TRUE(opened);
    app.library_pane.db.emplace(std::move(opened->db));
    // Created before the reload below, so the pane is loaded from a database that already has the
    // playlist.
    ASSERT_TRUE(app.library_pane.db->create_playlist(tavro_core::library::UserId::LOCAL, "Road", {}));
    lp::reload(app.library_pane);
    // Gives the queue panel a status line, and with it the "status-dismiss" button that faults()
    // measures.
    app.status_text = "Saved 15 tracks to Road";
    open(std::move(app));
  }

  // Wheels the pane under the pointer down a step at a time, at most ten,
  // until `id` lies inside `pane`.
  void wheel_down_until_inside(const std::string& pane, const std::string& id) {
    // Looks both widgets up again in each round, as scrolling moves them. Both must be drawn, for
    // the results of find() are used without a null check. After ten rounds it stops without
    // reporting, so callers check the position themselves.
    for (int i = 0; i < 10 && !inside(find(pane)->rect, find(id)->rect); ++i) {
      SDL_Event wheel{};
      wheel.type = SDL_MOUSEWHEEL;
      // The event names the window but no position; callers first move the pointer over the pane
      // that is to scroll.
      wheel.wheel.windowID = runtime().window_id();
      // Negative is towards the user, which scrolls down.
      wheel.wheel.y = -1;
      push(wheel);
      step(2);
    }
  }

  // What lies outside its panel or on another widget, one line each.
  std::vector<std::string> faults() {
    // The transparent comparison lets find() below look up a string_view without building a
    // string.
    std::map<std::string, Rect, std::less<>> panels;
    // Holds pointers into the frame's records, which stay good because nothing here steps the
    // window.
    std::vector<std::pair<std::string_view, const WidgetRecord*>> widgets;
    const auto& records = runtime().ui().records;
    // Collects the panels in a pass of their own, so a widget can be matched to its panel wherever
    // the two stand in the records.
    for (const auto& r : records) {
      if (r.id == "tab-area" || r.id == "queue" || r.id == "player-panel") panels[r.id] = r.rect;
    }
    for (const auto& r : records) {
      // Containers and pointer areas lie around or over other widgets by design and would be
      // reported as overlapping them.
      if (r.kind == "area" || r.kind == "box" || r.kind == "pointer_area" || r.kind == "scroll") continue;
      // A widget without width or height covers nothing.
      if (r.rect.w <= 0.0f || r.rect.h <= 0.0f) continue;
      if (const auto p = panel_of(r.id)) widgets.emplace_back(*p, &r);
    }
    std::vector<std::string> out;
    for (const auto& [panel, r] : widgets) {
      const auto it = panels.find(panel);
      if (it == panels.end()) {
        // A panel that was not drawn is reported as a fault of its own, since there is no
        // rectangle to measure its widgets against.
        out.push_back("no panel " + std::string(panel));
        continue;
      }
      if (!inside(it->second, r->rect)) out.push_back(show(*r) + " leaves " + std::string(panel));
    }
    for (std::size_t i = 0; i < widgets.size(); ++i) {
      // Starts after i, so each pair is compared once. Pairs from different panels are compared
      // too, which catches a widget that has run into its neighbour's panel.
      for (std::size_t j = i + 1; j < widgets.size(); ++j) {
        // The ids decide which pairs may lie on each other: "library-status/rescan" may lie on
        // "library-status". The slash matters, because by a bare prefix "library-tab-1" would also
        // excuse a "library-tab-10".
        const std::string& a = widgets[i].second->id;
        const std::string& b = widgets[j].second->id;
        // A button's own icon lies on it.
        if (b.starts_with(a + "/") || a.starts_with(b + "/")) continue;
        if (overlap(widgets[i].second->rect, widgets[j].second->rect)) {
          out.push_back(show(*widgets[i].second) + " overlaps " + show(*widgets[j].second));
        }
      }
    }
    return out;
  }

  ScopedEnv audio_;
  LibraryFiles files_;
};

TEST_F(SmallWindow, EveryControlStaysInItsPanelAtEveryZoom) {
  open_small();
  ASSERT_FALSE(HasFatalFailure());
  // One state of the window, applied to the App in place. What set() changes stays for the views
  // after it unless undo() takes it back, so the order of the list matters.
  struct View {
    const char* name;
    std::function<void(App&)> set;
    std::vector<std::string> shown;  // ids that must be drawn
    std::function<void(App&)> undo = [](App&) {};
  };
  const View views[] = {
      {"artists",
       [](App& a) {
         // At the second and third zoom this follows the card and Browse views of the round
         // before, so both the card and the tab have to be put back.
         a.card = false;
         a.side_tab = SideTab::Library;
         lp::open_tab(a.library_pane, LibraryView{lib::Artists{}});
       },
       {"library-tab-0", "library-tab-6", "library-status", "queue-count", "queue-clear", "player/percent"}},
      {"playlists",
       [](App& a) { lp::open_tab(a.library_pane, LibraryView{lib::Playlists{}}); },
       {"library-tab-6", "playlists/import", "player/volume"}},
      {"repeat one, shuffled",
       [](App& a) {
         // Not undone: repeat, shuffle and the play order stay on for the later views and, at the
         // later zooms, for the earlier ones as well.
         a.player->set_repeat(tavro_core::RepeatMode::One);
         a.player->set_shuffle(true);
         a.queue_pane.queue_play_order = true;
       },
       {"player/repeat", "queue-order"}},
      // Files opened from the command line: their queue's tab beside the
      // main queue's, and the toolbar of the one playing.
      {"two queues",
       [this](App& a) {
         // The second queue is left open on purpose: the next view shows the main queue beside it
         // and then removes it.
         a.player->open_side_queue(std::vector<fs::path>{files_.one, files_.two});
         a.queue_pane.shown_queue = tavro_core::player::QueueSide::Side;
       },
       {"queue-tab-main", "queue-tab-opened", "queue-order", "queue-clear", "queue-count"}},
      {"two queues, the main one shown",
       [](App& a) { a.queue_pane.shown_queue = tavro_core::player::QueueSide::Main; },
       {"queue-tab-main", "queue-tab-opened", "queue-hint"},
       [](App& a) {
         // The main queue becomes the player's own before the stash is cleared, so that the side
         // queue does not come back in later views.
         a.player->switch_queue(tavro_core::player::QueueSide::Main);
         a.player->stash().reset();
       }},
      {"a server configured",
       [](App& a) {
         // Entered in the library pane alone, which is enough for the source row to offer the
         // server.
         a.library_pane.servers = {"home"};
         a.library_pane.server_labels = {{"home", "home"}};
       },
       {"library-source/local", "library-source/server-0", "library-source/all", "library-source/upload-files",
        "library-source/upload-folder", "library-tab-6", "library-status"},
       [](App& a) { a.library_pane.servers.clear(); }},
      {"a server's songs shown",
       [](App& a) {
         a.library_pane.servers = {"home"};
         a.library_pane.server_labels = {{"home", "home"}};
         // The scope names the server entered above, so undo has to reset the scope along with the
         // list.
         a.library_pane.scope = LibraryScope{LibraryScope::Kind::Server, "home"};
       },
       {"library-source/hint", "library-source/upload-folder"},
       [](App& a) {
         a.library_pane.servers.clear();
         a.library_pane.scope = LibraryScope{};
       }},
      {"browse", [](App& a) { a.side_tab = SideTab::Browse; }, {"browse-remove", "tab-Settings"}},
      // The card at its least width holds the same controls in two rows.
      {"card", [](App& a) { a.card = true; }, {"player/repeat", "player/card", "player/percent"}},
  };
  for (const float zoom : {1.0f, 1.5f, 2.0f}) {
    // The window at its least size: 720 × 420 logical pixels at the zoom.
    app().ui_scale = zoom;
    // The window grows with the zoom so that the logical size stays the same: 1080 × 630 at 1.5
    // and 1440 × 840 at 2.
    SDL_SetWindowSize(runtime().window(), static_cast<int>(720.0f * zoom), static_cast<int>(420.0f * zoom));
    app().main_window.width = 720.0f;
    app().main_window.height = 420.0f;
    step();
    runtime().settle_fonts();
    for (const auto& v : views) {
      SCOPED_TRACE(fmt::format("{} at zoom {}", v.name, zoom));
      v.set(app());
      step(3);
      // Stops the test if the window did not get the size asked for, as measurements at another
      // size would say nothing about the smallest one.
      ASSERT_EQ(runtime().ui().viewport.w, 720.0f);
      ASSERT_EQ(runtime().ui().viewport.h, 420.0f);
      // Without this list a control that was not drawn at all would pass, since faults() sees just
      // what is there.
      for (const auto& id : v.shown) EXPECT_NE(find(id), nullptr) << id;
      // Reported one by one without stopping, so a single run names the faults of the remaining
      // views and zooms too.
      for (const auto& f : faults()) ADD_FAILURE() << f;
      v.undo(app());
    }
  }
}

// Texts longer than their room at the small sizes: the status line ends
// in "…" inside its panel, beside its ×, and shows whole on hover; the EQ's
// note wraps inside its tab.
TEST_F(SmallWindow, LongTextsWrapOrEndInAnEllipsis) {
  open_small();
  ASSERT_FALSE(HasFatalFailure());
  const std::string status = saved_text(27, "Roadtrip", 1);
  // Fixes the full wording first: the test relies on this text being too long for the panel at the
  // sizes below.
  ASSERT_EQ(status, "Saved 27 songs to \"Roadtrip\"; 1 not in your library was left out (a playlist holds library songs)");
  app().status_text = status;
  app().side_tab = SideTab::Eq;
  // Logical sizes; the window is opened at the size times the zoom, so the last one is 1920 × 1240
  // pixels.
  const struct {
    float w, h, zoom;
  } sizes[] = {{720.0f, 420.0f, 1.0f}, {720.0f, 420.0f, 2.0f}, {960.0f, 620.0f, 1.0f}, {960.0f, 620.0f, 2.0f}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(fmt::format("{}x{} at zoom {}", size.w, size.h, size.zoom));
    app().ui_scale = size.zoom;
    SDL_SetWindowSize(runtime().window(), static_cast<int>(size.w * size.zoom), static_cast<int>(size.h * size.zoom));
    app().main_window.width = size.w;
    app().main_window.height = size.h;
    step();
    runtime().settle_fonts();
    step(3);
    ASSERT_EQ(runtime().ui().viewport.w, size.w);
    // Looked up again for each size, after the steps that redraw the window.
    const auto* text = find("queue-status-text");
    const auto* dismiss = find("status-dismiss");
    const auto* queue = find("queue");
    ASSERT_TRUE(text && dismiss && queue);
    EXPECT_TRUE(text->label.starts_with("Saved 27 songs to \"Roadtrip\"")) << text->label;
    // The label is the text as drawn, so the shortened form can be read from it; the bytes are the
    // "…" character in UTF-8.
    EXPECT_TRUE(text->label.ends_with("\xE2\x80\xA6")) << text->label;
    EXPECT_TRUE(inside(queue->rect, text->rect)) << show(*text);
    // The text must end before the × begins, not merely stay inside the panel.
    EXPECT_LE(text->rect.x + text->rect.w, dismiss->rect.x) << show(*text);

    const auto* note = find("eq-auto-note");
    const auto* eq = find("eq");
    ASSERT_TRUE(note && eq);
    // Unlike the status line, the note keeps its whole text and has to fit by wrapping.
    EXPECT_EQ(note->label, "Auto EQ needs a server (Settings): it learns there, for all your apps.");
    EXPECT_TRUE(inside(eq->rect, note->rect)) << show(*note) << " in " << show(*eq);
  }
  const auto* text = find("queue-status-text");
  ASSERT_NE(text, nullptr);
  // Checked before the pointer moves, so the tooltip found afterwards is due to the hover. The
  // window still has the last size of the loop.
  EXPECT_EQ(find("queue-status-text/tooltip"), nullptr);
  move_to(text->rect.x + text->rect.w / 2.0f, text->rect.y + text->rect.h / 2.0f);
  step(2);
  const auto* tip = find("queue-status-text/tooltip");
  ASSERT_NE(tip, nullptr);
  // The tooltip carries the full text, not the shortened label.
  EXPECT_EQ(tip->label, status);
}

// The welcome screen of a short window scrolls to its last button.
TEST_F(SmallWindow, TheWelcomeScreenScrollsToItsLastButton) {
  App app = make_app({}, {});
  app.main_window.width = 720.0f;
  app.main_window.height = 420.0f;
  app.side_tab = SideTab::Library;
  // A known music folder adds its path and a "welcome-use" button to the screen, which makes it
  // taller.
  app.music_folder = tmp_.path() / "Music";
  open(std::move(app));
  const auto* pane = find("welcome");
  const auto* settings = find("welcome-settings");
  ASSERT_TRUE(pane && settings);
  // If the button were in view from the start, the scrolling below would prove nothing.
  ASSERT_FALSE(inside(pane->rect, settings->rect)) << "the button starts below the window's edge: " << show(*settings);
  // The wheel acts on the pane under the pointer.
  move_to(pane->rect.x + pane->rect.w / 2.0f, pane->rect.y + pane->rect.h / 2.0f);
  step();
  wheel_down_until_inside("welcome", "welcome-settings");
  // Looked up again, because the scrolling has redrawn the window since the first find().
  settings = find("welcome-settings");
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(inside(find("welcome")->rect, settings->rect)) << show(*settings);
  click("welcome-settings");
  step();
  EXPECT_EQ(this->app().side_tab, SideTab::Settings);
}

// At 720 × 480 the spectrum stays and leaves the EQ tab less than its
// sliders need: the tab scrolls to the band names and the hint below them,
// and the sliders keep their height on the way.
TEST_F(SmallWindow, AShortEqTabScrollsToWhatLiesBelowItsSliders) {
  open_small();
  ASSERT_FALSE(HasFatalFailure());
  SDL_SetWindowSize(runtime().window(), 720, 480);
  // The width stays at the 720 that open_small() gave it and the zoom is untouched, so the height
  // alone has to change.
  app().main_window.height = 480.0f;
  app().side_tab = SideTab::Eq;
  step(3);
  ASSERT_NE(find("visual"), nullptr) << "the spectrum is shown";
  const auto* pane = find("eq");
  const auto* hint = find("eq-hint");
  const auto* band = find("eq-band-9");
  ASSERT_TRUE(pane && hint && band);
  ASSERT_FALSE(inside(pane->rect, hint->rect)) << "the hint starts below the tab's edge: " << show(*hint);
  // Copied as a number before the scrolling, to be compared with a freshly found record
  // afterwards.
  const float slider_h = band->rect.h;
  move_to(pane->rect.x + pane->rect.w / 2.0f, pane->rect.y + 8.0f);
  step();
  wheel_down_until_inside("eq", "eq-hint");
  // Both the pane and the widgets are read after the scrolling, so their rectangles belong to the
  // same frame.
  pane = find("eq");
  for (const char* id : {"eq-hint", "eq-range", "eq-band-9-label", "eq-pre-label"}) {
    const auto* r = find(id);
    ASSERT_NE(r, nullptr) << id;
    EXPECT_TRUE(inside(pane->rect, r->rect)) << show(*r) << " in " << show(*pane);
  }
  // Compared exactly: scrolling may move the sliders but must not squeeze them to make room.
  EXPECT_EQ(find("eq-band-9")->rect.h, slider_h);
  // Nothing of the tab runs under its scroll bar.
  EXPECT_LE(find("eq-range")->rect.x + find("eq-range")->rect.w, pane->rect.x + pane->rect.w - 10.0f + 0.5f);
}

// Neither the portal nor zenity: Playlists › Import… takes the playlists'
// paths typed into the window's prompt, several separated by ";".
TEST_F(SmallWindow, ImportTakesTypedPathsWithoutAFileDialog) {
  open_small();
  ASSERT_FALSE(HasFatalFailure());
  // After the library's songs were made with ffmpeg.
  ScopedEnv no_zenity;
  // A directory that is not created, so no dialog program can be found through PATH.
  no_zenity.set("PATH", (tmp_ / "no-programs").string());
  const fs::path first = tmp_ / "first.m3u8", second = tmp_ / "second.m3u8";
  // One song in the first playlist and two in the second, which gives the "2 playlists" and "3
  // songs" of the final message.
  tavro_test::write_file(first, files_.one.string() + "\n");
  tavro_test::write_file(second, files_.two.string() + "\n" + files_.three.string() + "\n");
  lp::open_tab(app().library_pane, LibraryView{lib::Playlists{}});
  step(2);
  click("playlists/import");
  ASSERT_TRUE(step_until([&] { return find("prompt-input") != nullptr; }));
  const auto* title = find("prompt-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->label, "Import playlists: type the files' paths, separated by ;");
  // Ctrl+A selects whatever the field holds, so the typed paths replace it.
  key(SDLK_LCTRL);
  key(SDLK_a);
  key(SDLK_a, false);
  key(SDLK_LCTRL, false);
  const std::string typed = first.string() + ";" + second.string();
  // Sent 16 bytes at a time, because an SDL text event has room for just a short piece; the cuts
  // fall without regard to the ";" between the paths.
  for (std::size_t at = 0; at < typed.size(); at += 16) text(typed.substr(at, 16));
  step();
  key(SDLK_RETURN);
  step();
  key(SDLK_RETURN, false);
  ASSERT_TRUE(step_until([&] {
    // Tests that there is a status before reading it, as the text may be absent while the import
    // runs.
    return app().status_text && app().status_text->starts_with("Imported 2 playlists");
  })) << app().status_text.value_or("(no status)");
  EXPECT_EQ(find("prompt-title"), nullptr);
  EXPECT_EQ(*app().status_text, "Imported 2 playlists to this PC: 3 songs");
}

TEST_F(SmallWindow, TheRepeatButtonKeepsItsWidthSoNothingAfterItMoves) {
  open_small();
  ASSERT_FALSE(HasFatalFailure());
  // Filled in the first round, with repeat off, and kept as the measure for the other modes.
  std::optional<Rect> repeat, after;
  for (const auto mode : {tavro_core::RepeatMode::Off, tavro_core::RepeatMode::All, tavro_core::RepeatMode::One}) {
    app().player->set_repeat(mode);
    step(2);
    const auto* r = find("player/repeat");
    const auto* next = find("player/mini");
    ASSERT_TRUE(r && next);
    // The comma makes both assignments one statement, so both depend on the if.
    if (!repeat) repeat = r->rect, after = next->rect;
    EXPECT_EQ(r->rect.w, repeat->w) << r->label;
    // The button after it must start at exactly the same place, so a change of width that is
    // passed on to its neighbour is caught here as well.
    EXPECT_EQ(next->rect.x, after->x) << r->label;
  }
}

}  // namespace
}  // namespace tavro_test
