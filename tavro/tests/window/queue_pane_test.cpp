// The queue pane in the window: its virtual rows, the colours of missing
// rows, the other queue, the save menu and the status row, driven by real
// SDL events.

#include "gui/views/queue_pane.h"

#include "gui/app/queue_listing.h"
#include "harness.h"

#include <imgui.h>

#include <fstream>

namespace tavro_test {
namespace {

using namespace tavro::gui;
namespace fs = std::filesystem;
using tavro_core::engine::EngineCommand;

// The fixture fills a queue by hand and has no real engine behind it. A test takes the App from
// with_player, pushes entries and sets fields on it, and gives it away in open_with; from then on
// the App lives in the runtime and is reached through app().
class QueuePaneWindow : public WindowHarness {
 protected:
  // The player gets the sending end of a new channel and engine_ keeps the receiving end, so the
  // channel still has its receiver while the test runs. No test here reads the commands from it.
  App with_player() {
    App app = make_app({}, {});
    auto [tx, rx] = tavro_core::base::channel<EngineCommand>();
    engine_ = std::move(rx);
    app.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), std::make_shared<tavro_core::engine::SharedStatus>()));
    return app;
  }
  // The listing is built from the queue while the App is still held here, so the entries a test
  // has pushed are already rows in it when the window opens. Entries pushed after this call would
  // need another refresh.
  void open_with(App app) {
    refresh_listing(app);
    open(std::move(app));
  }
  // Collects the row records in the order the runtime holds them, as pointers into its list and
  // not as copies. The prefix alone would also match a row's star, whose id is the row's id with
  // "/star" added, so the kind is checked too.
  std::vector<const WidgetRecord*> rows() {
    std::vector<const WidgetRecord*> out;
    for (const auto& r : runtime().ui().records) {
      if (r.kind == "pointer_area" && r.id.starts_with("queue-row-")) out.push_back(&r);
    }
    return out;
  }
  // Pixels of the rectangle close to the colour.
  int pixels_near(const Rect& rect, Color c) {
    const auto& px = frame_pixels();
    const int w = frame_width();
    // Rectangles are in window units and the frame is in pixels; s is the ratio between them. A
    // frame 1440 pixels wide for a window width of 720 gives 2, so a rectangle at x 10 starts at
    // column 20.
    const float s = static_cast<float>(w) / app().main_window.width;
    int n = 0;
    for (int y = static_cast<int>(rect.y * s); y < static_cast<int>((rect.y + rect.h) * s); ++y) {
      for (int x = static_cast<int>(rect.x * s); x < static_cast<int>((rect.x + rect.w) * s); ++x) {
        // Four bytes a pixel, row after row: with a width of 100, the pixel at x 3, y 2 starts at
        // byte (2 * 100 + 3) * 4 = 812. The cast makes the product a std::size_t before it can
        // overflow an int.
        const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
        // Each channel may be off by just under 40 of 255, which lets in partly covered glyph
        // edges. For a channel of 0.5 the bytes 88 to 167 pass. Alpha is not compared.
        const auto near = [](std::uint8_t v, float f) { return std::abs(v - f * 255.0f) < 40.0f; };
        if (near(p[0], c.r) && near(p[1], c.g) && near(p[2], c.b)) ++n;
      }
    }
    return n;
  }
  void long_labels(float zoom);
  tavro_core::base::Receiver<EngineCommand> engine_;
};

TEST_F(QueuePaneWindow, OnlyTheRowsNearTheViewAreBuiltAndTheListKeepsItsHeight) {
  App app = with_player();
  // 500 rows of 26 units make a list 13,000 units high, far more than the window shows.
  for (int i = 0; i < 500; ++i) app.player->queue().push_path("/music/" + std::to_string(i) + ".flac");
  open_with(std::move(app));
  step(2);
  const auto* list = find("queue-list");
  ASSERT_NE(list, nullptr);
  // A row that is only partly in view counts as visible, hence the rounding up: a list 400 units
  // high gives 15.4, so 16 visible rows and 28 built ones.
  const std::size_t visible = static_cast<std::size_t>(std::ceil(list->rect.h / 26.0f));
  EXPECT_EQ(rows().size(), visible + 12);
  EXPECT_EQ(rows().front()->id, "queue-row-0");
  // Far down the list.
  runtime().perform(Task(ScrollTo{"queue-list", 26.0f * 200}));
  step(3);
  EXPECT_FLOAT_EQ(this->app().queue_pane.scroll_y, 26.0f * 200);
  // The window starts 6 rows above the first visible one and holds the
  // visible rows and 12 more from there.
  ASSERT_EQ(rows().size(), visible + 12);
  // The first visible row is 5200 / 26 = 200, and 6 rows above it is 194.
  EXPECT_EQ(rows().front()->id, "queue-row-194");
  // The spacers keep the full height: the end of the list can be reached.
  runtime().perform(Task(ScrollTo{"queue-list", 1e6f}));
  step(3);
  // The offset asked for, 1e6, lies far past the content and has to be held at its end. With a
  // list 400 units high that end is 13,000 - 400 = 12,600.
  EXPECT_EQ(rows().back()->id, "queue-row-499");
  EXPECT_NEAR(this->app().queue_pane.scroll_y, 500 * 26.0f - list->rect.h, 1.0f);
}

// Seven rows whose labels share a long start: each is cut between letters
// with "…" and nothing of it reaches past its room towards the duration (at
// zoom 1 and 2), and each shows whole on hover.
void QueuePaneWindow::long_labels(float zoom) {
  // Shared by the two tests below, which differ only in the zoom. The window is made small so that
  // the labels cannot fit.
  App app = with_player();
  app.main_window.width = 720.0f;
  app.main_window.height = 420.0f;
  app.ui_scale = zoom;
  std::vector<std::string> titles;
  for (int i = 0; i < 7; ++i) {
    const fs::path path = "/music/" + std::to_string(i) + ".flac";
    app.player->queue().push_path(path);
    // The tags go in before open_with builds the listing, because the row labels compared further
    // down are made there from artist and title.
    auto& tags = app.tags[path];
    tags.artist = "The Long Names Ensemble";
    tags.title = "A Remarkably Long Track Title, Movement " + std::to_string(i + 1) + " of Seven";
    tags.duration = {245, 0};
  }
  open_with(std::move(app));
  step(2);
  // Starts far to the right of everything and is lowered to the leftmost duration, which is then
  // the limit for every label. If it keeps its start value no duration was drawn, and the
  // assertion after the loop stops the test.
  float duration_x = 1e9f;
  for (const auto& r : runtime().ui().records) {
    if (r.id == "queue-duration") duration_x = std::min(duration_x, r.rect.x);
  }
  ASSERT_LT(duration_x, 1e9f);
  const auto& entries = this->app().player->queue().entries;
  const auto& rows = this->app().queue_pane.listing.rows;
  ASSERT_EQ(rows.size(), 7u);
  const auto* list = find("queue-list");
  ASSERT_NE(list, nullptr);
  const Rect view = list->rect;
  const auto& px = frame_pixels();
  const float s = static_cast<float>(frame_width()) / this->app().main_window.width;
  int looked = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string id = "queue-label-" + std::to_string(entries[i].id);
    const auto* label = find(id);
    ASSERT_NE(label, nullptr);
    ASSERT_TRUE(label->label.ends_with("\xE2\x80\xA6")) << label->label;
    // The ellipsis is three bytes in UTF-8. Without them the drawn text must be an unchanged start
    // of the full label, which also shows that the cut did not split or replace a letter.
    EXPECT_TRUE(rows[i].label.starts_with(label->label.substr(0, label->label.size() - 3)));
    const float end = label->rect.x + label->rect.w;
    // The label keeps 10 units clear of the durations, with half a unit allowed for rounding:
    // durations starting at 600 let a label end at 590.5 at most.
    EXPECT_LE(end, duration_x - 10.0f + 0.5f);
    // Between the cut label and the duration only the row's ground shows.
    if (label->rect.y < view.y || label->rect.y + label->rect.h > view.y + view.h) continue;
    // Counts the rows that lie wholly inside the list. The others are skipped, since their
    // rectangles reach over the list's edge, where the pixels are not the row's own.
    ++looked;
    int lit = 0;
    for (int y = static_cast<int>(label->rect.y * s); y < static_cast<int>((label->rect.y + label->rect.h) * s); ++y) {
      // One unit is left out at both ends, so that the soft edges of the ellipsis and of the
      // duration's first digit are not taken for spilled text.
      for (int x = static_cast<int>(std::ceil((end + 1.0f) * s)); x < static_cast<int>((duration_x - 1.0f) * s); ++x) {
        const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * frame_width() + x) * 4];
        // A pixel counts as text once any channel is above 90; the row's ground has to stay at or
        // below that. A lighter row background would break this check without any label being too
        // long.
        lit += p[0] > 90 || p[1] > 90 || p[2] > 90;
      }
    }
    EXPECT_EQ(lit, 0);
  }
  // Without this the pixel check could pass by having skipped every row.
  ASSERT_GE(looked, 2) << "rows in view";
  // On hover the whole label.
  const auto* third = find("queue-label-" + std::to_string(entries[2].id));
  ASSERT_NE(third, nullptr);
  move_to(third->rect.x + third->rect.w / 2.0f, third->rect.y + third->rect.h / 2.0f);
  step(2);
  const auto* tip = find("queue-label-" + std::to_string(entries[2].id) + "/tooltip");
  ASSERT_NE(tip, nullptr);
  // The tooltip is compared with the listing's label, which is never cut, and the next check makes
  // sure that this label really holds the end of the title.
  EXPECT_EQ(tip->label, rows[2].label);
  EXPECT_NE(rows[2].label.find("Movement 3 of Seven"), std::string::npos) << rows[2].label;
}

TEST_F(QueuePaneWindow, LongLabelsAreCutWithAnEllipsisAndShownWholeOnHover) { long_labels(1.0f); }
TEST_F(QueuePaneWindow, LongLabelsAreCutWithAnEllipsisAtZoomTwo) { long_labels(2.0f); }

TEST_F(QueuePaneWindow, MissingRowsAreDimAlsoWhenCurrent) {
  App app = with_player();
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // listing is built. The other entry, gone.flac, is queued but never created.
  std::ofstream(tmp_ / "here.flac") << "x";
  const auto here = app.player->queue().push_path(tmp_ / "here.flac");
  const auto gone = app.player->queue().push_path(tmp_ / "gone.flac");
  app.player->queue().current = here;
  open_with(std::move(app));
  const auto* label = find("queue-label-" + std::to_string(here));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->label, "here.flac");
  EXPECT_GT(pixels_near(label->rect, palette::accent), 5) << "the current playable row is in the accent";
  const auto* missing = find("queue-label-" + std::to_string(gone));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->label, "gone.flac  (missing)");
  // Making the missing row current puts two rules against each other: a current row takes the
  // accent, a missing one is dim. Dim must win.
  this->app().player->queue().current = gone;
  step(2);
  // The record is looked up again because new frames have been drawn since the first lookup.
  missing = find("queue-label-" + std::to_string(gone));
  EXPECT_EQ(pixels_near(missing->rect, palette::accent), 0);
  EXPECT_EQ(pixels_near(missing->rect, palette::bright), 0);
  // Either of two greys will do. A pixel close to both is counted twice, which does no harm as the
  // sum only has to be above zero.
  EXPECT_GT(pixels_near(missing->rect, with_alpha(palette::muted, 1.0f)) +
                pixels_near(missing->rect, rgb(0x5f, 0x62, 0x69)),
            0);
}

TEST_F(QueuePaneWindow, EachRowShowsItsStarAndTheStarSendsTheToggle) {
  App app = with_player();
  const auto plain = app.player->queue().push_path("/music/plain.flac");
  const auto liked = app.player->queue().push_path("/music/liked.flac");
  app.library_pane.starred_sets.tracks.insert(tavro_core::library::StarredItem::track("/music/liked.flac"));
  open_with(std::move(app));
  // Looks the star up anew on each call, so the checks after a later step read the newest frame.
  const auto star = [&](tavro_core::queue::EntryId id) { return find("queue-row-" + std::to_string(id) + "/star"); };
  ASSERT_NE(star(plain), nullptr);
  ASSERT_NE(star(liked), nullptr);
  // The bytes are U+2606, the outlined star, and in the next line U+2605, the filled one.
  EXPECT_EQ(star(plain)->label, "\xE2\x98\x86");
  EXPECT_EQ(star(liked)->label, "\xE2\x98\x85");
  // The star sits at the row's right end, inside the row.
  const auto* row = find("queue-row-" + std::to_string(plain));
  ASSERT_NE(row, nullptr);
  EXPECT_LE(star(plain)->rect.x + star(plain)->rect.w, row->rect.x + row->rect.w);
  EXPECT_GT(star(plain)->rect.x, row->rect.x + row->rect.w / 2.0f);

  // A click on the star asks for the toggle of that file, as the library's
  // star does, and is not a press on the row.
  take_messages();
  click("queue-row-" + std::to_string(plain) + "/star");
  std::optional<std::filesystem::path> toggled;
  for (const auto& m : take_messages()) {
    if (const auto* t = message_as<msg::ToggleStar>(m)) {
      // Only a track key carries a path. If the star asked for an album or anything else, toggled
      // would stay empty and the comparison after the loop would fail.
      if (const auto* track = std::get_if<lib::Track>(&t->target->key.value)) toggled = track->path;
    }
    EXPECT_EQ(message_as<msg::QueueRowPressed>(m), nullptr);
  }
  EXPECT_EQ(toggled, std::filesystem::path("/music/plain.flac"));
  EXPECT_TRUE(this->app().queue_pane.selected.empty());

  // Stars read again (a reload rebuilds the library rows) show on the row.
  this->app().library_pane.starred_sets.tracks.insert(tavro_core::library::StarredItem::track("/music/plain.flac"));
  // The set is changed directly here, so the generation has to be raised by hand as well, as a
  // reload would do it.
  ++this->app().library_pane.rows_generation;
  step(2);
  EXPECT_EQ(star(plain)->label, "\xE2\x98\x85");
}

// Files opened from outside make a fresh queue at the same place whose ids
// start again: its rows show their own songs' stars, not those of the rows
// that had the same ids before.
TEST_F(QueuePaneWindow, OpenedFilesShowTheirOwnStars) {
  const fs::path liked = tmp_ / "liked.flac", plain = tmp_ / "plain.flac";
  const fs::path a = tmp_ / "a.opus", b = tmp_ / "b folder" / "b.opus";
  fs::create_directories(b.parent_path());
  for (const auto& f : {liked, plain, a, b}) std::ofstream(f) << "";
  App app = with_player();
  const auto first = app.player->queue().push_path(liked);
  const auto second = app.player->queue().push_path(plain);
  app.library_pane.starred_sets.tracks.insert(tavro_core::library::StarredItem::track(liked));
  // The stars are crossed on purpose: the first id goes from a starred song to an unstarred one,
  // the second the other way round. Stars kept by id from the old queue would therefore be wrong
  // on both rows.
  app.library_pane.starred_sets.tracks.insert(tavro_core::library::StarredItem::track(b));
  open_with(std::move(app));
  // Returns a copy of the label, or "none" for a row without a star, so that a missing star fails
  // a comparison and is not read through a null pointer.
  const auto star = [&](tavro_core::queue::EntryId id) -> std::string {
    const auto* r = find("queue-row-" + std::to_string(id) + "/star");
    return r ? r->label : "none";
  };
  ASSERT_EQ(star(first), "\xE2\x98\x85");
  ASSERT_EQ(star(second), "\xE2\x98\x86");

  // One file and one folder are sent. The folder holds only b.opus, so two entries are expected,
  // in the order given.
  runtime().sender().send(Message(msg::FilesFromInstance{std::vector<fs::path>{a, b.parent_path()}}));
  ASSERT_TRUE(step_until([&] {
    // The queue pointer is tested before its entries are read, as this condition runs on each step
    // until the opened files have arrived.
    const auto* q = shown_queue(this->app());
    return this->app().player->active() == tavro_core::player::QueueSide::Side && q && q->entries.size() == 2 &&
           find_label("Opened \xE2\x99\xAA") != nullptr;
  }));
  step(2);
  const auto& opened = shown_queue(this->app())->entries;
  ASSERT_EQ(opened[0].path, a);
  ASSERT_EQ(opened[1].path, b);
  // If the ids differed, old stars could not turn up on the new rows and the two checks below
  // would prove nothing.
  ASSERT_EQ(opened[0].id, first) << "the ids started again";
  EXPECT_EQ(star(opened[0].id), "\xE2\x98\x86");
  EXPECT_EQ(star(opened[1].id), "\xE2\x98\x85");
}

TEST_F(QueuePaneWindow, TheOtherQueueShowsTheHintAndPlaysOnlyOnDoubleClick) {
  App app = with_player();
  const auto main_id = app.player->queue().push_path("/music/main.flac");
  app.player->open_side_queue(std::vector<fs::path>{"/music/opened.flac"});
  // Set after the side queue is opened, so that the pane lists the main queue and not the one just
  // opened.
  app.queue_pane.shown_queue = tavro_core::player::QueueSide::Main;
  app.queue_pane.selected = {main_id};
  open_with(std::move(app));
  EXPECT_NE(find_label("Double-click a track to play this list"), nullptr);
  EXPECT_EQ(find("queue-clear"), nullptr);
  EXPECT_NE(find_label("Opened \xE2\x99\xAA"), nullptr);
  const std::string row = "queue-row-" + std::to_string(main_id);
  // A loaded machine draws these frames slowly; the clicks are still meant as one double click.
  ImGui::GetIO().MouseDoubleClickTime = 5.0f;
  click(row);
  for (const auto& m : take_messages()) EXPECT_EQ(message_as<msg::QueueRowPressed>(m), nullptr);
  click(row);
  bool played = false;
  for (const auto& m : take_messages()) {
    // The queue is checked along with the id, because ids start again in a fresh queue and the
    // same number can stand for a row in each of them.
    if (const auto* p = message_as<msg::PlayQueueRowNow>(m)) played = p->id == main_id && p->which == 0;
  }
  EXPECT_TRUE(played);
  EXPECT_EQ(this->app().player->active(), tavro_core::player::QueueSide::Main);
}

TEST_F(QueuePaneWindow, ABlankNameCannotBeSavedButEnterStillSends) {
  App app = with_player();
  app.player->queue().push_path("/music/a.flac");
  // A name that is set, even a blank one, has the save menu's widgets in the window from the
  // start, with no click on the save button.
  app.queue_pane.new_playlist_name = "   ";
  open_with(std::move(app));
  const auto* save = find("queue-save-new");
  ASSERT_NE(save, nullptr);
  EXPECT_FALSE(save->enabled);
  EXPECT_EQ(find("queue-save-to"), nullptr) << "no playlist, no Save to";
  click("queue-new-name");
  // Drops what the click into the name field has sent, so that only messages from the Enter key
  // are looked at below.
  take_messages();
  key(SDLK_RETURN);
  step(2);
  key(SDLK_RETURN, false);
  step();
  bool sent = false;
  for (const auto& m : take_messages()) sent = sent || message_as<msg::SaveAsNewPlaylist>(m) != nullptr;
  EXPECT_TRUE(sent);
  // This test sets up no playlist with the id 4, so the button has no name to show and the label
  // falls back to the plain word "playlist".
  this->app().queue_pane.queue_playlist = 4;
  step(2);
  ASSERT_NE(find("queue-save-to"), nullptr);
  EXPECT_EQ(find("queue-save-to")->label, "Save to \"playlist\"");
}

TEST_F(QueuePaneWindow, TheStatusRowIsDismissedWithItsCross) {
  App app = with_player();
  app.status_text = "Cannot save playlist: Permission denied";
  open_with(std::move(app));
  EXPECT_NE(find_label("Cannot save playlist: Permission denied"), nullptr);
  click("status-dismiss");
  step();
  EXPECT_FALSE(this->app().status_text.has_value());
  EXPECT_EQ(find_label("Cannot save playlist: Permission denied"), nullptr);
}

TEST_F(QueuePaneWindow, AnEmptyQueueShowsTheDropZoneAndItsHeader) {
  open_with(with_player());
  EXPECT_NE(find_label("QUEUE"), nullptr);
  EXPECT_NE(find_label("0 tracks \xC2\xB7 0:00"), nullptr);
  ASSERT_NE(find("queue-save"), nullptr);
  // Clear is drawn but disabled on an empty queue, while the save button still takes the click
  // below and answers with a text.
  EXPECT_FALSE(find("queue-clear")->enabled);
  EXPECT_EQ(find("queue-list"), nullptr);
  EXPECT_NE(find("queue-drop-zone"), nullptr);
  // Save… says why it opens nothing.
  click("queue-save");
  step(2);
  EXPECT_FALSE(app().queue_pane.new_playlist_name.has_value());
  ASSERT_NE(find("queue-status-text"), nullptr);
  EXPECT_EQ(find("queue-status-text")->label, "Nothing to save: the queue is empty");
}

}  // namespace
}  // namespace tavro_test
