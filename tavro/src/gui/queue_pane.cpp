/*
 * Draws the queue pane from App without changing it: view decides which optional lines are
 * present, splits the pane's rectangle among them and hands the pieces to the drawing functions. A
 * Shown worked out at the start tells them which queue is on view and whether it is the one
 * playing. Clicks, edits and scrolling leave as messages through emit. Row texts come from
 * queue_pane.listing, while emptiness and the current track are read from the queue itself, so
 * refresh_listing has to run between a change and the next drawing.
 */
#include "gui/queue_pane.h"

#include "base/text.h"
#include "gui/app.h"
#include "gui/queue_ops.h"
#include "gui/sinks.h"
#include "gui/ui.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tavro::gui::queue_pane {

namespace {

using tavro_core::player::QueueSide;

constexpr float kPad = 10.0f;
constexpr float kGap = 8.0f;
constexpr float kLineSmall = 18.0f;  // an 11-pixel button or text line
constexpr float kLineText = 17.0f;   // a 12- or 13-pixel text line
constexpr float kSaveRow = 26.0f;
// For the labels of entries that are not playable.
constexpr Color kDim = with_alpha(palette::muted, 0.6f);

// Worked out once per view call so that the parts of the pane agree. The queue is borrowed from
// App's player and must not be kept beyond the call. The defaults stand for a window without a
// player: no queue, and the main side treated as active.
struct Shown {
  const tavro_core::queue::Queue* queue = nullptr;
  QueueSide side = QueueSide::Main;
  bool active = true;  // the shown queue is the one playing
  bool both = false;   // the opened queue exists beside the main one
  std::optional<EntryId> current;
};

Shown shown_of(const App& app) {
  Shown s;
  s.queue = shown_queue(app);
  s.side = shown_side(app);
  if (!app.player) return s;
  s.active = s.side == app.player->active();
  // Either sign is enough: the opened queue is the active one, or a stash holds the queue that is
  // not.
  s.both = app.player->active() == QueueSide::Side || app.player->stash().has_value();
  // A current id whose entry has left the queue is dropped, which disables "Now" and leaves no row
  // in the accent colour.
  if (s.queue && s.queue->current && s.queue->contains(*s.queue->current)) s.current = s.queue->current;
  return s;
}

bool has_entries(const Shown& s) { return s.queue && !s.queue->entries.empty(); }

LookRule plain() { return style::plain_button; }

void toolbar(const App& app, Ui& ui, const Shown& s, float width) {
  const bool shuffle = app.player && app.player->shuffle_order().has_value();
  const bool in_order = shuffle && app.queue_pane.queue_play_order;
  // Undo is offered only while the queue is empty. Once it has entries again, the same button goes
  // back to "Clear", even if the cleared queue is still kept.
  const bool undo = !has_entries(s) && app.queue_pane.cleared.has_value();
  const char* order_label = in_order ? "Shuffled" : "List";
  const char* clear_label = undo ? "Undo clear" : "Clear";
  // Five buttons and the four 6-pixel gaps between them. This sum has to match the buttons drawn
  // below, or the toolbar no longer ends at the right edge; in a pane narrower than the sum it
  // starts at 0.
  const float w = ui.button_width(order_label, 11.0f) + ui.button_width("Now", 11.0f) +
                  ui.button_width("Open\xE2\x80\xA6", 11.0f) + ui.button_width("Save\xE2\x80\xA6", 11.0f) +
                  ui.button_width(clear_label, 11.0f) + 4.0f * 6.0f;
  ui.same_line(10.0f);
  ui.cursor_x(std::max(width - w, 0.0f));
  const Color order_colour = in_order ? app.accent : palette::bright;
  const LookRule order_look = [order_colour](WidgetStatus st) {
    Look look = style::plain_button(st);
    look.text = order_colour;
    return look;
  };
  if (ui.button("queue-order", order_label, shuffle, order_look, 11.0f)) emit(ui, QueueMsg(msg::ToggleQueueOrder{}));
  ui.same_line(6.0f);
  if (ui.button("queue-now", "Now", s.current.has_value(), plain(), 11.0f)) emit(ui, QueueMsg(msg::ShowQueueNow{}));
  ui.same_line(6.0f);
  if (ui.button("queue-open", "Open\xE2\x80\xA6", true, plain(), 11.0f)) emit(ui, QueueMsg(msg::OpenPlaylistFile{}));
  ui.same_line(6.0f);
  if (ui.button("queue-save", "Save\xE2\x80\xA6", has_entries(s), plain(), 11.0f)) {
    emit(ui, PlaylistMsg(msg::ToggleSaveMenu{}));
  }
  ui.same_line(6.0f);
  if (undo) {
    if (ui.button("queue-clear", clear_label, true, plain(), 11.0f)) emit(ui, QueueMsg(msg::UndoClear{}));
  } else if (ui.button("queue-clear", clear_label, has_entries(s), plain(), 11.0f)) {
    emit(ui, QueueMsg(msg::ClearQueue{}));
  }
}

void header(const App& app, Ui& ui, const Shown& s, Rect rect) {
  ui.begin_area("queue-header", rect);
  if (s.both) {
    // The loop number serves as the side's numeric value, the choice of label and the number sent
    // in the message, so the tabs depend on how QueueSide is numbered. The selected tab is the
    // queue on view, the marked one the queue playing; the two can differ.
    for (int which = 0; which < 2; ++which) {
      const bool active = app.player && static_cast<int>(app.player->active()) == which;
      const bool selected = static_cast<int>(s.side) == which;
      std::string label = which == 0 ? "Queue" : "Opened";
      if (active) label += " \xE2\x99\xAA";
      const LookRule look = [accent = app.accent, selected](WidgetStatus st) {
        return style::toggle_button(accent, selected, st);
      };
      if (which) ui.same_line(4.0f);
      if (ui.button(which ? "queue-tab-opened" : "queue-tab-main", label, true, look, 11.0f)) {
        emit(ui, QueueMsg(msg::QueueHeaderClicked{static_cast<std::uint8_t>(which)}));
      }
    }
  } else {
    ui.text("queue-caption", "QUEUE", FontFace::Mono, 11.0f, palette::muted);
    ui.same_line(10.0f);
    ui.text("queue-count", app.queue_pane.listing.count, FontFace::Mono, 11.0f, palette::muted);
  }
  // The hint takes the toolbar's place, so none of the toolbar's messages can be sent while the
  // queue that is not playing is on view.
  if (!s.active) {
    static constexpr char kHint[] = "Double-click a track to play this list";
    const float w = ui.measure(kHint, FontFace::Sans, 11.0f).x;
    ui.same_line(10.0f);
    ui.cursor_x(std::max(rect.w - w, 0.0f));
    ui.text("queue-hint", kHint, FontFace::Sans, 11.0f, palette::muted);
  } else {
    toolbar(app, ui, s, rect.w);
  }
  ui.end_area();
}

void save_menu(const App& app, Ui& ui, Rect rect) {
  ui.begin_area("queue-save-menu", rect);
  // The caller must have checked that new_playlist_name is set. The field edits this copy; the
  // stored name changes only through the message below.
  std::string name = *app.queue_pane.new_playlist_name;
  const auto field = ui.text_field("queue-new-name", name, "New playlist name", std::min(200.0f, rect.w * 0.4f));
  // Emitted ahead of the save message, so that an edit and Enter in the same frame arrive with the
  // name first.
  if (field.changed) emit(ui, PlaylistMsg(msg::NewPlaylistNameChanged{name}));
  if (field.entered) emit(ui, PlaylistMsg(msg::SaveAsNewPlaylist{}));
  ui.same_line(6.0f);
  // A name of blanks alone counts as no name and leaves the button disabled.
  const bool named = !tavro_core::text::trim(*app.queue_pane.new_playlist_name).empty();
  if (ui.button("queue-save-new", "Save as playlist", named, plain(), 11.0f)) emit(ui, PlaylistMsg(msg::SaveAsNewPlaylist{}));
  if (app.queue_pane.queue_playlist) {
    ui.same_line(6.0f);
    const std::string label = "Save to \"" + app.queue_pane.queue_name.value_or("playlist") + "\"";
    if (ui.button("queue-save-to", label, true, plain(), 11.0f)) emit(ui, PlaylistMsg(msg::SaveToQueuePlaylist{}));
  }
  ui.same_line(6.0f);
  if (ui.button("queue-export", "Export .m3u8\xE2\x80\xA6", true, plain(), 11.0f)) emit(ui, QueueMsg(msg::SaveQueueFile{}));
  ui.same_line(6.0f);
  if (ui.button("queue-save-close", "\xC3\x97", true, plain(), 11.0f)) emit(ui, PlaylistMsg(msg::ToggleSaveMenu{}));
  ui.end_area();
}

void status_row(const App& app, Ui& ui, Rect rect) {
  ui.begin_area("queue-status", rect);
  const float close_w = ui.button_width("\xC3\x97", 11.0f);
  // The text stops 8 pixels short of the dismiss button, so a long status is clipped and never
  // runs under it. The caller must have checked that status_text is set.
  ui.text_clipped("queue-status-text", Rect{rect.x, rect.y, std::max(rect.w - close_w - 8.0f, 0.0f), rect.h},
                  Point{rect.x, rect.y + 2.0f}, *app.status_text, FontFace::Sans, 11.0f, with_alpha(app.accent, 0.9f));
  ui.cursor_x(std::max(rect.w - close_w, 0.0f));
  if (ui.button("status-dismiss", "\xC3\x97", true, plain(), 11.0f)) emit(ui, WindowMsg(msg::DismissStatus{}));
  ui.end_area();
}

// Rectangles that do not meet give a size of zero, not a negative one: spans 0 to 10 and 20 to 30
// would otherwise have the length -10.
Rect intersect(Rect a, Rect b) {
  const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const float x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  return Rect{x0, y0, std::max(x1 - x0, 0.0f), std::max(y1 - y0, 0.0f)};
}

void row(const App& app, Ui& ui, const Shown& s, const QueueRow& r, std::size_t index, Rect box, Rect visible,
         bool moving_drag) {
  const QueuePane& pane = app.queue_pane;
  // Room for the longest id: 10 characters of prefix, 20 digits and the terminator make 31. The
  // label id below needs 33.
  char id[40];
  std::snprintf(id, sizeof id, "queue-row-%llu", static_cast<unsigned long long>(r.id));
  // Clipped to the list's rectangle, so the hidden part of a row scrolled half out of view takes
  // no pointer events from what lies above or below the list.
  const PointerEvents ev = ui.pointer_area(id, intersect(box, visible), Cursor::Default);
  const bool selected = s.active && pane.selected.contains(r.id);
  // moving_drag is true only when app.drag.rows is set, so it has to be tested before the
  // dereferences.
  const bool target = moving_drag && s.active && app.drag.rows->over_queue && app.drag.rows->target == r.id;
  if (selected || target) {
    Look look;
    if (selected) look.background = with_alpha(app.accent, 0.15f);
    if (target) look.border = Border{app.accent, 2.0f, 0.0f};
    ui.box(box, look);
  }
  const float x0 = box.x + 6.0f;
  const float right = box.x + box.w - 6.0f;
  char number[24];
  std::snprintf(number, sizeof number, "%3zu", index + 1);
  const float text_y = box.y + (box.h - 12.0f * 1.3f) / 2.0f;
  // At least three digits wide, so labels line up for rows 1 to 999; from 1000 on the column grows
  // with the number.
  const float number_w = std::max(ui.measure("000", FontFace::Mono, 12.0f).x, ui.measure(number, FontFace::Mono, 12.0f).x);
  ui.text_clipped("queue-number", box, Point{x0, text_y}, number, FontFace::Mono, 12.0f, palette::muted);
  // The star's place at the right end.
  const float star_x = right - 16.0f;
  const float duration_w = r.duration.empty() ? 0.0f : ui.measure(r.duration, FontFace::Mono, 12.0f).x;
  // Laid out from the right. In a box 400 wide at x 0 the star's place starts at 378, a duration
  // 30 wide starts at 338 and the label ends at 328; without a duration the label runs to 368.
  const float duration_x = star_x - 10.0f - duration_w;
  if (!r.duration.empty()) {
    ui.text_clipped("queue-duration", box, Point{duration_x, text_y}, r.duration, FontFace::Mono, 12.0f, palette::muted);
  }
  const float label_x = x0 + number_w + 10.0f;
  const float label_end = (r.duration.empty() ? star_x : duration_x) - 10.0f;
  const bool current = s.current && *s.current == r.id;
  // Not being playable outranks being current: such an entry stays dim even when it is the current
  // one.
  const Color colour = !r.playable ? kDim : current ? app.accent : palette::bright;
  char label_id[40];
  std::snprintf(label_id, sizeof label_id, "queue-label-%llu", static_cast<unsigned long long>(r.id));
  ui.text_clipped(label_id, Rect{label_x, box.y, std::max(label_end - label_x, 0.0f), box.h},
                  Point{label_x, box.y + (box.h - 13.0f * 1.3f) / 2.0f}, r.label, FontFace::Mono, 13.0f, colour);

  // In the queue that is not playing, a row only answers a double click. The side goes along with
  // the id, because the row is not in the active queue.
  if (!s.active) {
    if (ev.double_clicked) emit(ui, QueueMsg(msg::PlayQueueRowNow{r.id, static_cast<std::uint8_t>(s.side)}));
    return;
  }
  if (ev.pressed) emit(ui, QueueMsg(msg::QueueRowPressed{r.id}));
  if (ev.released) emit(ui, QueueMsg(msg::QueueRowReleased{r.id}));
  if (ev.double_clicked) emit(ui, QueueMsg(msg::QueueRowActivated{r.id}));
  if (ev.right_pressed) emit(ui, MenuMsg(msg::QueueRowMenu{r.id}));
  if (moving_drag && ev.entered) emit(ui, QueueMsg(msg::QueueRowHovered{r.id}));
  if (moving_drag && ev.left) emit(ui, QueueMsg(msg::QueueRowLeft{r.id}));
}

void list(const App& app, Ui& ui, const Shown& s, Rect rect) {
  const QueuePane& pane = app.queue_pane;
  const std::vector<QueueRow>& rows = pane.listing.rows;
  const ScrollReport report = ui.begin_scroll("queue-list", rect, {.tight = true}).report();
  // Sent only when the stored values are more than half a pixel off, so a list at rest does not
  // send a message every frame.
  if (std::fabs(report.offset - pane.scroll_y) > 0.5f || std::fabs(report.visible - pane.viewport_height) > 0.5f) {
    emit(ui, QueueMsg(msg::QueueListScrolled{report}));
  }
  const bool moving_drag = app.drag.rows && app.drag.rows->moving;
  // Uses this frame's report, not the stored scroll position, which lags until the message above
  // is handled.
  const RowWindow window = row_window(rows.size(), report.offset, report.visible);
  // The list's own scrollbar keeps 10 pixels and 6 more of spacing.
  const float width = std::max(rect.w - 16.0f, 1.0f);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()), kRowHeight);
  // Must come before the first Step; it adds the rows that row_window keeps ready beyond the
  // visible ones.
  clipper.ForceDisplayRangeByIndices(static_cast<int>(window.start), static_cast<int>(window.end));
  while (clipper.Step()) {
    const int from = std::max(clipper.DisplayStart, static_cast<int>(window.start));
    const int to = std::min(clipper.DisplayEnd, static_cast<int>(window.end));
    // Rows outside the window become one spacer of equal height, which keeps the scroll length
    // right. For a clipper range of 0 to 40 and a window of 4 to 36, that is a spacer of 4 rows,
    // rows 4 to 35, and another spacer of 4.
    if (from > clipper.DisplayStart) ImGui::Dummy(ImVec2(width, kRowHeight * static_cast<float>(from - clipper.DisplayStart)));
    for (int i = from; i < to; ++i) {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const Rect box{at.x, at.y, width, kRowHeight};
      row(app, ui, s, rows[static_cast<std::size_t>(i)], static_cast<std::size_t>(i), box, rect, moving_drag);
      // Drawing the row may have moved the cursor; going back and placing one dummy advances the
      // layout by exactly one row height.
      ImGui::SetCursorScreenPos(at);
      ImGui::Dummy(ImVec2(width, kRowHeight));
    }
    if (to < clipper.DisplayEnd) ImGui::Dummy(ImVec2(width, kRowHeight * static_cast<float>(clipper.DisplayEnd - std::max(to, from))));
  }
  ui.end_scroll();
}

}  // namespace

// The half-open range of rows to draw, with 6 spare rows above and at least 6 below where the list
// has them. Scrolled down 10 rows with 20 visible out of 100, it gives 4 to 36; at the top, 0 to
// 32. A scroll position past the end gives an empty range, and negative inputs count as 0 before
// the conversion to unsigned.
RowWindow row_window(std::size_t rows, float scroll_y, float viewport_height) {
  const auto first = static_cast<std::size_t>(std::floor(std::max(scroll_y, 0.0f) / kRowHeight));
  const auto visible = static_cast<std::size_t>(std::ceil(std::max(viewport_height, 0.0f) / kRowHeight));
  std::size_t start = first > 6 ? first - 6 : 0;
  start = std::min(start, rows);
  return RowWindow{start, std::min(rows, start + visible + 12)};
}

void view(const App& app, Ui& ui, Rect rect) {
  ui.fill("queue-panel", rect, style::panel());
  const Rect inner = padded(rect, kPad, kPad);
  const Shown s = shown_of(app);
  const QueuePane& pane = app.queue_pane;
  const bool drag_line = app.drag.rows && app.drag.rows->moving && s.active;
  // The stored name is shown with the main queue only, never with the opened one.
  const bool name_line = pane.queue_name && s.side == QueueSide::Main;
  const bool save_row = pane.new_playlist_name && s.active;
  const bool status = app.status_text.has_value();

  // The parts must be pushed in the order in which the blocks below take r[i++], under the same
  // conditions. With two queues and a status, r[0] is the header, r[1] the count, r[2] the status
  // and r[3] the body.
  std::vector<Length> parts{Length::fixed(kLineSmall)};
  if (drag_line) parts.push_back(Length::fixed(kLineText));
  if (s.both) parts.push_back(Length::fixed(kLineSmall));
  if (name_line) parts.push_back(Length::fixed(kLineText));
  if (save_row) parts.push_back(Length::fixed(kSaveRow));
  if (status) parts.push_back(Length::fixed(kLineSmall));
  parts.push_back(Length::fill());
  const auto r = split(Axis::Column, inner, kGap, parts);
  std::size_t i = 0;
  header(app, ui, s, r[i++]);
  if (drag_line) {
    const RowDrag& d = *app.drag.rows;
    const bool from_queue = std::holds_alternative<std::vector<EntryId>>(d.source);
    ui.begin_area("queue-drag-line", r[i++]);
    ui.text("queue-drag-text", drag_feedback_text(from_queue, d.count, d.over_queue, d.target.has_value()),
            FontFace::Mono, 12.0f, app.accent);
    ui.end_area();
  }
  if (s.both) {
    ui.begin_area("queue-count-line", r[i++]);
    // Shares its id with the count in the header, which is drawn only when there is a single
    // queue, so the two never appear together.
    ui.text("queue-count", pane.listing.count, FontFace::Mono, 11.0f, palette::muted);
    ui.end_area();
  }
  if (name_line) {
    ui.begin_area("queue-name-line", r[i++]);
    ui.text("queue-name-mark", "\xE2\x89\xA1", FontFace::Sans, 13.0f, app.accent);
    ui.same_line(8.0f);
    ui.text("queue-name", *pane.queue_name, FontFace::Mono, 13.0f, app.accent);
    ui.end_area();
  }
  if (save_row) save_menu(app, ui, r[i++]);
  if (status) status_row(app, ui, r[i++]);
  const Rect body = r[i];
  // A missing player and an empty queue both end in the drop hint.
  if (has_entries(s)) {
    list(app, ui, s, body);
  } else {
    static constexpr char kDrop[] = "Drop files or folders here";
    const Point m = ui.measure(kDrop, FontFace::Mono, 13.0f);
    ui.text_at("queue-drop-zone", Point{body.x + (body.w - m.x) / 2.0f, body.y + (body.h - m.y) / 2.0f}, kDrop,
               FontFace::Mono, 13.0f, palette::muted);
  }
}

}  // namespace tavro::gui::queue_pane
