#include "gui/views/queue_pane.h"

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/queue_ops.h"
#include "gui/app/sinks.h"
#include "gui/runtime/fitted.h"
#include "gui/runtime/ui.h"

#include <imgui.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace tavro::gui::queue_pane {

namespace {

using tavro_core::player::QueueSide;

constexpr float kPad = 10.0f;
constexpr float kGap = 8.0f;
constexpr float kLineSmall = 18.0f;  // an 11-pixel button or text line
constexpr float kLineText = 17.0f;   // a 12- or 13-pixel text line
constexpr float kSaveRow = 26.0f;
constexpr Color kDim = with_alpha(palette::muted, 0.6f);
// The strip at the list's top and bottom edges where a drag scrolls it, and
// the speed at the edge itself, pixels a second.
constexpr float kEdgeBand = 20.0f;
constexpr float kEdgeSpeed = 900.0f;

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
  s.both = app.player->active() == QueueSide::Side || app.player->stash().has_value();
  if (s.queue && s.queue->current && s.queue->contains(*s.queue->current)) s.current = s.queue->current;
  return s;
}

bool has_entries(const Shown& s) { return s.queue && !s.queue->entries.empty(); }

LookRule plain() { return style::plain_button; }

bool order_shown(const App& app) {
  return app.player && app.player->shuffle_order().has_value() && app.queue_pane.queue_play_order;
}
bool undo_shown(const App& app, const Shown& s) { return !has_entries(s) && app.queue_pane.cleared.has_value(); }

float toolbar_width(const App& app, Ui& ui, const Shown& s) {
  return ui.button_width(order_shown(app) ? "Shuffled" : "List", 11.0f) + ui.button_width("Now", 11.0f) +
         ui.button_width("Open\xE2\x80\xA6", 11.0f) + ui.button_width("Save\xE2\x80\xA6", 11.0f) +
         ui.button_width(undo_shown(app, s) ? "Undo clear" : "Clear", 11.0f) + 4.0f * 6.0f;
}

std::string tab_label(const App& app, int which) {
  std::string label = which == 0 ? "Queue" : "Opened";
  if (app.player && static_cast<int>(app.player->active()) == which) label += " \xE2\x99\xAA";
  return label;
}

constexpr char kHint[] = "Double-click a track to play this list";

// What follows the caption or the tabs: the toolbar, or for the queue not
// playing the hint.
float tail_width(const App& app, Ui& ui, const Shown& s) {
  return s.active ? toolbar_width(app, ui, s) : ui.measure(kHint, FontFace::Sans, 11.0f).x;
}

// Whether the toolbar (or the hint) takes a line of its own under the two
// queues' tabs, which leave it no room.
bool tail_line(const App& app, Ui& ui, const Shown& s, float width) {
  if (!s.both) return false;
  const float tabs = ui.button_width(tab_label(app, 0), 11.0f) + 4.0f + ui.button_width(tab_label(app, 1), 11.0f);
  return tabs + 10.0f + tail_width(app, ui, s) > width;
}

// Whether "QUEUE" and the count fit on the header's line beside the toolbar;
// otherwise the count takes a line of its own.
bool count_in_header(const App& app, Ui& ui, const Shown& s, float width) {
  if (s.both) return false;
  const float caption = ui.measure("QUEUE", FontFace::Mono, 11.0f).x + 10.0f +
                        ui.measure(app.queue_pane.listing.count, FontFace::Mono, 11.0f).x;
  const float rest = s.active ? toolbar_width(app, ui, s) : 0.0f;
  return caption + 10.0f + rest <= width;
}

void toolbar(const App& app, Ui& ui, const Shown& s, float width, bool beside) {
  const bool shuffle = app.player && app.player->shuffle_order().has_value();
  const bool in_order = order_shown(app);
  const bool undo = undo_shown(app, s);
  const char* order_label = in_order ? "Shuffled" : "List";
  const char* clear_label = undo ? "Undo clear" : "Clear";
  const float w = toolbar_width(app, ui, s);
  if (beside) ui.same_line(10.0f);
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
  if (ui.button("queue-save", "Save\xE2\x80\xA6", true, plain(), 11.0f)) {
    emit(ui, PlaylistMsg(msg::ToggleSaveMenu{}));
  }
  ui.same_line(6.0f);
  if (undo) {
    if (ui.button("queue-clear", clear_label, true, plain(), 11.0f)) emit(ui, QueueMsg(msg::UndoClear{}));
  } else if (ui.button("queue-clear", clear_label, has_entries(s), plain(), 11.0f)) {
    emit(ui, QueueMsg(msg::ClearQueue{}));
  }
}

// The toolbar, or the hint, right-aligned: beside what the line holds, or
// alone on a line of its own.
void tail(const App& app, Ui& ui, const Shown& s, float width, bool beside) {
  if (s.active) {
    toolbar(app, ui, s, width, beside);
    return;
  }
  if (beside) ui.same_line(10.0f);
  ui.cursor_x(std::max(width - tail_width(app, ui, s), 0.0f));
  ui.text("queue-hint", kHint, FontFace::Sans, 11.0f, palette::muted);
}

void header(const App& app, Ui& ui, const Shown& s, Rect rect, bool count_beside, bool with_tail) {
  ui.begin_area("queue-header", rect);
  if (s.both) {
    for (int which = 0; which < 2; ++which) {
      const bool selected = static_cast<int>(s.side) == which;
      const LookRule look = [accent = app.accent, selected](WidgetStatus st) {
        return style::toggle_button(accent, selected, st);
      };
      if (which) ui.same_line(4.0f);
      if (ui.button(which ? "queue-tab-opened" : "queue-tab-main", tab_label(app, which), true, look, 11.0f)) {
        emit(ui, QueueMsg(msg::QueueHeaderClicked{static_cast<std::uint8_t>(which)}));
      }
    }
  } else {
    ui.text("queue-caption", "QUEUE", FontFace::Mono, 11.0f, palette::muted);
    if (count_beside) {
      ui.same_line(10.0f);
      ui.text("queue-count", app.queue_pane.listing.count, FontFace::Mono, 11.0f, palette::muted);
    }
  }
  if (with_tail) tail(app, ui, s, rect.w, true);
  ui.end_area();
}

void save_menu(const App& app, Ui& ui, Rect rect) {
  ui.begin_area("queue-save-menu", rect);
  std::string name = *app.queue_pane.new_playlist_name;
  const auto field = ui.text_field(kNewNameField, name, "New playlist name", std::min(200.0f, rect.w * 0.4f));
  if (field.changed) emit(ui, PlaylistMsg(msg::NewPlaylistNameChanged{name}));
  if (field.entered) emit(ui, PlaylistMsg(msg::SaveAsNewPlaylist{}));
  ui.same_line(6.0f);
  const bool named = !tavro_core::text::trim(*app.queue_pane.new_playlist_name).empty();
  if (ui.button("queue-save-new", "Save as playlist", named, plain(), 11.0f)) emit(ui, PlaylistMsg(msg::SaveAsNewPlaylist{}));
  // The playlist the queue came from is the main queue's; the opened files
  // must not be written over it.
  if (app.queue_pane.queue_playlist && saves_main_queue(app)) {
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

// The status keeps to its one line, so the rows never move as it comes and
// goes: a longer one ends in "…" and shows whole on hover.
void status_row(const App& app, Ui& ui, Rect rect) {
  ui.begin_area("queue-status", rect);
  const float close_w = ui.button_width("\xC3\x97", 11.0f);
  ui.cursor_x(std::max(rect.w - close_w, 0.0f));
  if (ui.button("status-dismiss", "\xC3\x97", true, plain(), 11.0f)) emit(ui, WindowMsg(msg::DismissStatus{}));
  text_fitted(ui, "queue-status-text", Point{rect.x, rect.y + 2.0f}, std::max(rect.w - close_w - 8.0f, 0.0f),
              *app.status_text, FontFace::Sans, 11.0f, with_alpha(app.accent, 0.9f));
  ui.end_area();
}

Rect intersect(Rect a, Rect b) {
  const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const float x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  return Rect{x0, y0, std::max(x1 - x0, 0.0f), std::max(y1 - y0, 0.0f)};
}

// The starred state of the rows drawn, looked up once per entry while the
// library's stars stay as they are (a lookup makes the path's key), with
// where the entry was last found.
struct RowStar {
  bool starred = false;
  std::size_t index = 0;
};
struct RowStars {
  std::uint64_t generation = 0;
  std::uint64_t listing = 0;  // the listing's build the ids belong to
  std::unordered_map<EntryId, RowStar> rows;
};

// The row's entry and its star; none when the queue lacks the id.
std::pair<const tavro_core::queue::QueueEntry*, bool> star_of(const App& app, RowStars& stars,
                                                              const tavro_core::queue::Queue& q, std::size_t index,
                                                              EntryId id) {
  auto [it, fresh] = stars.rows.try_emplace(id);
  RowStar& star = it->second;
  if (fresh || star.index >= q.entries.size() || q.entries[star.index].id != id) {
    if (index < q.entries.size() && q.entries[index].id == id) {
      star.index = index;
    } else if (const auto at = q.index_of(id)) {
      star.index = *at;
    } else {
      stars.rows.erase(it);
      return {nullptr, false};
    }
  }
  const tavro_core::queue::QueueEntry& entry = q.entries[star.index];
  if (fresh) star.starred = library_pane::starred_track(app.library_pane, entry.path);
  return {&entry, star.starred};
}

// What every row of a frame shares.
struct RowsFrame {
  const Shown& s;
  RowStars& stars;
  Rect visible;
  std::size_t rows = 0;
  bool moving_drag = false;
  float number_w = 0.0f;  // of "000"
  float star_w = 0.0f;
  float star_h = 0.0f;
};

void row(const App& app, Ui& ui, RowsFrame& f, const QueueRow& r, std::size_t index, Rect box) {
  const Shown& s = f.s;
  const QueuePane& pane = app.queue_pane;
  const IdText id("queue-row-", r.id);
  const PointerEvents ev = ui.pointer_area(id, intersect(box, f.visible), Cursor::Default);
  const bool selected = s.active && pane.selected.contains(r.id);
  const bool target = f.moving_drag && s.active && app.drag.rows->over_queue && app.drag.rows->target == r.id;
  if (selected || target) {
    Look look;
    if (selected) look.background = with_alpha(app.accent, 0.15f);
    if (target) look.border = Border{app.accent, 2.0f, 0.0f};
    ui.box(box, look);
  }
  const float x0 = box.x + 6.0f;
  const float right = box.x + box.w - 6.0f;
  char number[24];
  const auto digits = std::to_chars(number, number + sizeof number, index + 1).ptr - number;
  // "{:>3}": right-aligned in three places.
  const std::size_t pad = digits < 3 ? static_cast<std::size_t>(3 - digits) : 0;
  std::memmove(number + pad, number, static_cast<std::size_t>(digits));
  std::fill_n(number, pad, ' ');
  const std::string_view number_text(number, pad + static_cast<std::size_t>(digits));
  const float text_y = box.y + (box.h - 12.0f * 1.3f) / 2.0f;
  const float number_w =
      number_text.size() > 3 ? std::max(f.number_w, ui.measure(number_text, FontFace::Mono, 12.0f).x) : f.number_w;
  ui.text_clipped("queue-number", box, Point{x0, text_y}, number_text, FontFace::Mono, 12.0f, palette::muted);
  // The star at the right end.
  const float star_x = right - f.star_w;
  const Rect star_rect{star_x, box.y + (box.h - f.star_h) / 2.0f, f.star_w, f.star_h};
  const auto [entry, starred] =
      s.queue ? star_of(app, f.stars, *s.queue, index, r.id) : std::pair<const tavro_core::queue::QueueEntry*, bool>{};
  if (entry) {
    ImGui::SetCursorScreenPos(ImVec2(star_rect.x, star_rect.y));
    if (library_pane::star_button(ui, id + "/star", starred, app.accent)) {
      emit(ui, LibraryMsg(msg::ToggleStar{std::make_shared<const StarTarget>(StarTarget{LibraryKey{lib::Track{entry->path}}})}));
    }
  }
  const float duration_w = r.duration.empty() ? 0.0f : ui.measure(r.duration, FontFace::Mono, 12.0f).x;
  const float duration_x = star_x - 10.0f - duration_w;
  if (!r.duration.empty()) {
    ui.text_clipped("queue-duration", box, Point{duration_x, text_y}, r.duration, FontFace::Mono, 12.0f, palette::muted);
  }
  const float label_x = x0 + number_w + 10.0f;
  const float label_end = (r.duration.empty() ? star_x : duration_x) - 10.0f;
  const bool current = s.current && *s.current == r.id;
  const Color colour = !r.playable ? kDim : current ? app.accent : palette::bright;
  // Cut whole letters with "…" before the duration, whole on hover: rows
  // that share a long start still tell apart.
  text_fitted(ui, IdText("queue-label-", r.id), Point{label_x, box.y + (box.h - 13.0f * 1.3f) / 2.0f},
              std::max(label_end - label_x, 0.0f), r.label, FontFace::Mono, 13.0f, colour);

  // A press on the star is the star's, not the row's.
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const bool on_star = entry && star_rect.contains(mouse.x, mouse.y);
  if (!s.active) {
    if (ev.double_clicked && !on_star) emit(ui, QueueMsg(msg::PlayQueueRowNow{r.id, static_cast<std::uint8_t>(s.side)}));
    return;
  }
  if (ev.pressed && !on_star) emit(ui, QueueMsg(msg::QueueRowPressed{r.id}));
  if (ev.released) emit(ui, QueueMsg(msg::QueueRowReleased{r.id}));
  if (ev.double_clicked && !on_star) emit(ui, QueueMsg(msg::QueueRowActivated{r.id}));
  if (ev.right_pressed) emit(ui, MenuMsg(msg::QueueRowMenu{r.id}));
  // The drop goes above the row under the pointer, whichever way it came
  // there; under the middle of the last row it goes at the end, as it does
  // below the rows.
  const std::optional<EntryId> marked = app.drag.rows ? app.drag.rows->target : std::nullopt;
  if (f.moving_drag && ev.hovered) {
    const bool after_last = index + 1 == f.rows && mouse.y >= box.y + box.h / 2.0f;
    if (after_last && marked) emit(ui, QueueMsg(msg::QueueRowLeft{*marked}));
    if (!after_last && marked != r.id) emit(ui, QueueMsg(msg::QueueRowHovered{r.id}));
  }
  if (f.moving_drag && ev.left) emit(ui, QueueMsg(msg::QueueRowLeft{r.id}));
}

// While rows are dragged over the queue with the pointer near the list's top
// or bottom edge (or past it), the list scrolls that way, the faster the
// nearer the pointer is to the edge; the frames go on while the pointer
// rests there. Called inside the list's scroll region.
void scroll_at_edges(const App& app, Ui& ui, Rect rect, const ScrollReport& report, float content) {
  const RowDrag& drag = *app.drag.rows;
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 mouse = io.MousePos;
  if (!drag.over_queue || mouse.x < rect.x || mouse.x >= rect.x + rect.w) return;
  float depth = 0.0f;  // -1 … 1: up or down, 1 at the edge and beyond
  if (mouse.y < rect.y + kEdgeBand) depth = -std::min((rect.y + kEdgeBand - mouse.y) / kEdgeBand, 1.0f);
  else if (mouse.y > rect.y + rect.h - kEdgeBand) depth = std::min((mouse.y - (rect.y + rect.h - kEdgeBand)) / kEdgeBand, 1.0f);
  const float end = std::max(content - report.visible, 0.0f);
  if (depth == 0.0f || (depth < 0.0f && report.offset <= 0.0f) || (depth > 0.0f && report.offset >= end)) return;
  // At least a pixel a frame, however quick the frames come.
  const float dt = std::clamp(io.DeltaTime, 0.0f, 0.05f);
  const float step = std::max(std::fabs(depth) * kEdgeSpeed * dt, 1.0f);
  ImGui::SetScrollY(std::clamp(report.offset + (depth < 0.0f ? -step : step), 0.0f, end));
  ui.want_next_frame();
}

void list(const App& app, Ui& ui, const Shown& s, Rect rect) {
  const QueuePane& pane = app.queue_pane;
  const std::vector<QueueRow>& rows = pane.listing.rows;
  const ScrollReport report = ui.begin_scroll("queue-list", rect, {.tight = true}).report();
  const bool moving_drag = app.drag.rows && app.drag.rows->moving;
  if (moving_drag && s.active) scroll_at_edges(app, ui, rect, report, kRowHeight * static_cast<float>(rows.size()));
  if (std::fabs(report.offset - pane.scroll_y) > 0.5f || std::fabs(report.visible - pane.viewport_height) > 0.5f) {
    emit(ui, QueueMsg(msg::QueueListScrolled{report}));
  }
  RowStars& stars = ui.kept<RowStars>("queue-row-stars");
  // Far more than a screen of rows: a long scroll leaves no trail.
  if (stars.generation != app.library_pane.rows_generation || stars.listing != pane.listing.build ||
      stars.rows.size() > 2048) {
    stars = RowStars{app.library_pane.rows_generation, pane.listing.build, {}};
  }
  const float star_w = ui.button_width("\xE2\x98\x86", 13.0f);
  RowsFrame frame{s,      stars, rect, rows.size(), moving_drag, ui.measure("000", FontFace::Mono, 12.0f).x,
                  star_w, ui.measure("M", FontFace::Sans, 13.0f).y + 4.0f};
  const RowWindow window = row_window(rows.size(), report.offset, report.visible);
  // The list's own scrollbar keeps 10 pixels and 6 more of spacing.
  const float width = std::max(rect.w - 16.0f, 1.0f);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()), kRowHeight);
  clipper.ForceDisplayRangeByIndices(static_cast<int>(window.start), static_cast<int>(window.end));
  while (clipper.Step()) {
    const int from = std::max(clipper.DisplayStart, static_cast<int>(window.start));
    const int to = std::min(clipper.DisplayEnd, static_cast<int>(window.end));
    if (from > clipper.DisplayStart) ImGui::Dummy(ImVec2(width, kRowHeight * static_cast<float>(from - clipper.DisplayStart)));
    for (int i = from; i < to; ++i) {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const Rect box{at.x, at.y, width, kRowHeight};
      row(app, ui, frame, rows[static_cast<std::size_t>(i)], static_cast<std::size_t>(i), box);
      ImGui::SetCursorScreenPos(at);
      ImGui::Dummy(ImVec2(width, kRowHeight));
    }
    if (to < clipper.DisplayEnd) ImGui::Dummy(ImVec2(width, kRowHeight * static_cast<float>(clipper.DisplayEnd - std::max(to, from))));
  }
  ui.end_scroll();
}

}  // namespace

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
  const bool name_line = pane.queue_name && s.side == QueueSide::Main;
  const bool save_row = pane.new_playlist_name && s.active;
  const bool count_line = !count_in_header(app, ui, s, inner.w);
  const bool own_tail = tail_line(app, ui, s, inner.w);

  std::vector<Length> parts{Length::fixed(kLineSmall)};
  if (own_tail) parts.push_back(Length::fixed(kLineSmall));
  if (count_line) parts.push_back(Length::fixed(kLineSmall));
  if (name_line) parts.push_back(Length::fixed(kLineText));
  if (save_row) parts.push_back(Length::fixed(kSaveRow));
  // One line, always there, for the drag's feedback or else the window's
  // status: neither moves the rows under the pointer as it comes and goes.
  parts.push_back(Length::fixed(kLineSmall));
  parts.push_back(Length::fill());
  const auto r = split(Axis::Column, inner, kGap, parts);
  std::size_t i = 0;
  header(app, ui, s, r[i++], !count_line, !own_tail);
  if (own_tail) {
    const Rect line = r[i++];
    ui.begin_area("queue-tail-line", line);
    tail(app, ui, s, line.w, false);
    ui.end_area();
  }
  if (count_line) {
    ui.begin_area("queue-count-line", r[i++]);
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
  const Rect line = r[i++];
  if (drag_line) {
    const RowDrag& d = *app.drag.rows;
    const bool from_queue = std::holds_alternative<std::vector<EntryId>>(d.source);
    ui.begin_area("queue-drag-line", line);
    ui.text("queue-drag-text", drag_feedback_text(from_queue, d.count, d.over_queue, d.target.has_value()),
            FontFace::Mono, 12.0f, app.accent);
    ui.end_area();
  } else if (app.status_text) {
    status_row(app, ui, line);
  }
  const Rect body = r[i];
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
