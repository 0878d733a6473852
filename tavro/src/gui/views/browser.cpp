// The folder browser: its state, reads as jobs, the keys and the pane.

#include "base/text.h"
#include "gui/actions/queue_files.h"
#include "gui/actions/snapshot.h"
#include "gui/app/app.h"
#include "gui/app/browse.h"
#include "gui/app/paths.h"
#include "gui/app/queue_ops.h"
#include "gui/app/sinks.h"
#include "gui/app/update_areas.h"
#include "gui/runtime/side_widgets.h"
#include "gui/runtime/ui.h"
#include "gui/runtime/vlist.h"
#include "gui/workers/frame.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavro::gui::browse {

namespace fs = std::filesystem;
using tavro_core::queue::BrowseKind;

std::optional<fs::path> listed_folder(const App& app) { return app.browser.folder; }

// The first root in list order that contains the wanted folder is taken, so with nested roots
// their order decides. A missing folder, or one outside every root, lands on the first root; with
// no roots, root and folder stay unset. The rows are not filled here.
BrowserState locate(std::span<const fs::path> roots, const std::optional<fs::path>& wanted) {
  BrowserState state;
  if (wanted) {
    for (const fs::path& root : roots) {
      if (path_in_folder(*wanted, root)) {
        state.root = root;
        state.folder = *wanted;
        return state;
      }
    }
  }
  if (!roots.empty()) {
    state.root = roots.front();
    state.folder = roots.front();
  }
  return state;
}

BrowserState go_to(std::span<const fs::path> roots, const std::optional<fs::path>& wanted) {
  BrowserState state = locate(roots, wanted);
  // Unlike start_read, this reads before returning, so the caller gets the rows or the error at
  // once. The path is copied because apply_listing assigns state.folder while it still holds its
  // argument by reference.
  if (state.folder) read_folder(state, fs::path(*state.folder));
  return state;
}

// The cursor and the scroll position refer to the old rows, so they go with them. A failed read
// also counts as loaded: view asks for a read while loaded is false, and an unreadable folder
// would otherwise be asked for again and again.
void apply_listing(BrowserState& state, const fs::path& folder, Listing listing) {
  if (listing) {
    state.rows = std::move(*listing);
    state.error.reset();
  } else {
    state.rows.clear();
    state.error = "Cannot read folder: " + listing.error().message();
  }
  state.folder = folder;
  state.cursor.reset();
  state.scroll_y = 0.0f;
  state.loaded = true;
}

void read_folder(BrowserState& state, const fs::path& folder) {
  apply_listing(state, folder, tavro_core::queue::folder_entries(folder));
}

// Moves the cursor to the first row with this path and returns the new scroll offset. When no row
// matches, the state is left as it was.
std::optional<float> focus_path(BrowserState& state, const fs::path& path) {
  for (std::size_t i = 0; i < state.rows.size(); ++i) {
    if (!path_eq(state.rows[i].path, path)) continue;
    state.cursor = i;
    // The row's top lands a third of the way down the viewport: with a viewport of 300, a row
    // starting at 500 scrolls to 400, and one starting at 60 stays at 0.
    state.scroll_y = std::max(0.0f, static_cast<float>(i) * kBrowseRowHeight - state.viewport_height / 3.0f);
    return state.scroll_y;
  }
  return std::nullopt;
}

std::optional<fs::path> parent_in_root(const BrowserState& state) {
  if (!state.root || !state.folder || path_eq(*state.folder, *state.root)) return std::nullopt;
  fs::path parent = state.folder->parent_path();
  // The first test catches the filesystem root, whose parent_path is itself; the second keeps the
  // browser from climbing out of its music folder.
  if (parent == *state.folder || !path_in_folder(parent, *state.root)) return std::nullopt;
  return parent;
}

std::string folder_label(const fs::path& path) {
  fs::path p = path;
  // A path with a trailing slash has no filename, so "/music/" is first cut to "/music" and
  // labelled "music". The filesystem root has no name even then and is shown as its whole path.
  if (!p.empty() && !p.has_filename()) p = p.parent_path();
  if (p.filename().empty() || p == p.root_path()) return tavro_core::text::lossy_utf8(path.string());
  return tavro_core::text::lossy_utf8(p.filename().string());
}

std::string status_text(const BrowserState& state) {
  if (!state.root || !state.folder) return {};
  std::string out = folder_label(*state.root);
  // At the root itself only the label is shown, since the relative path there would be ".". With
  // root "/home/music" and folder "/home/music/a/b" the result is "music/a/b".
  if (!path_eq(*state.folder, *state.root) && path_in_folder(*state.folder, *state.root)) {
    out += '/';
    out += tavro_core::text::lossy_utf8(state.folder->lexically_relative(*state.root).generic_string());
  }
  return out;
}

// Picks the half-open range of rows to draw, with six spare rows on either side. Scrolled to row
// 10 with 5.5 rows in view, start is 4, shown rounds up to 6 and end is 22. An offset past the
// list gives an empty range, because both ends are capped at count.
Window visible_rows(std::size_t count, float offset, float height) {
  Window w;
  const auto first = static_cast<std::size_t>(std::floor(std::max(offset, 0.0f) / kBrowseRowHeight));
  w.start = std::min(first < 6 ? 0 : first - 6, count);
  const auto shown = static_cast<std::size_t>(std::ceil(std::max(height, 0.0f) / kBrowseRowHeight));
  w.end = std::min(count, w.start + shown + 12);
  w.above = kBrowseRowHeight * static_cast<float>(w.start);
  w.below = kBrowseRowHeight * static_cast<float>(count - w.end);
  return w;
}

// Starts a read as a job and empties the state at once, so no rows of the previous folder can be
// used meanwhile. The number taken from reads marks this as the newest read; take_listing accepts
// only the answer that carries it.
Task start_read(App& app, const fs::path& folder) {
  BrowserState& b = app.browser;
  const std::uint64_t read = ++b.reads;
  b.reading = folder;
  b.folder = folder;
  b.loaded = false;
  b.rows.clear();
  b.error.reset();
  b.cursor.reset();
  b.scroll_y = 0.0f;
  // The job holds the inbox by shared pointer and never touches the app, so the inbox lives as
  // long as the job does.
  std::shared_ptr<BrowseInbox> inbox = b.inbox;
  return Task(Job{"read folder", [inbox, folder, read]() -> std::optional<Message> {
                    Listing listing = tavro_core::queue::folder_entries(folder);
                    {
                      std::lock_guard lock(inbox->mutex);
                      // A later read has answered already: this one is dropped.
                      if (read < inbox->read) return std::nullopt;
                      inbox->read = read;
                      inbox->folder = folder;
                      inbox->listing = std::move(listing);
                    }
                    // The message names only the folder; the listing waits in the inbox. It is the
                    // same message that asks for a read, and take_listing tells the two apart.
                    return Message(BrowseMsg(msg::BrowseReadFolder{folder}));
                  }});
}

// Request means the inbox holds no listing for this folder. Otherwise the listing is removed
// whatever its age, so it is used at most once, and out is written only for Current. If read 5 is
// in the inbox when read 6 has been started, its listing is Stale and reading stays set for read
// 6.
ReadAnswer take_listing(App& app, const fs::path& folder, Listing& out) {
  BrowserState& b = app.browser;
  std::lock_guard lock(b.inbox->mutex);
  if (!b.inbox->listing || b.inbox->folder != folder) return ReadAnswer::Request;
  const bool current = b.inbox->read == b.reads && b.reading && *b.reading == folder;
  if (current) out = std::move(*b.inbox->listing);
  b.inbox->listing.reset();
  b.inbox->folder.reset();
  if (!current) return ReadAnswer::Stale;
  b.reading.reset();
  return ReadAnswer::Current;
}

namespace {

// Keys go through the same update as the pane's messages; only the task of the result is kept.
Task run(App& app, BrowseMsg message) { return update_browse(app, std::move(message)).task; }

// Shift+Enter on a folder or playlist: its entries, expanded as a job, go
// to the end of the queue and the first of them plays.
Task play_row(App& app, const tavro_core::queue::BrowseEntry& row) {
  if (!app.player) return {};
  return expand_paths_job(app, QueuePaths::Source::Played, {row.path});
}

}  // namespace

// Kinds 0 to 3 move the cursor, 5 goes to the parent folder, and 4, 6 and 7 act on the row under
// the cursor. Other kinds do nothing.
Task on_key(App& app, std::uint64_t kind, std::int64_t step) {
  BrowserState& b = app.browser;
  if (kind <= 3) {
    if (b.rows.empty()) return {};
    // A plain bool array, because the packed std::vector<bool> cannot be viewed as a span of bool.
    // Every row here can take the cursor.
    const std::unique_ptr<bool[]> selectable(new bool[b.rows.size()]);
    std::fill_n(selectable.get(), b.rows.size(), true);
    vlist::Movement move;
    const float h = std::max(b.viewport_height, 0.0f);
    // A page is one row less than fits, so a row of context remains: 10.4 rows in view move by 9.
    // The lower bound of 1 also keeps a small or unknown viewport from giving a negative number to
    // the unsigned cast.
    move.rows_per_page = static_cast<std::size_t>(std::max(std::floor(h / kBrowseRowHeight) - 1.0f, 1.0f));
    switch (kind) {
      // Only the sign of step counts for lines, and zero moves down; pages use the full step.
      case 0: move.kind = vlist::Movement::Kind::Lines; move.count = step < 0 ? -1 : 1; break;
      case 1: move.kind = vlist::Movement::Kind::Pages; move.count = step; break;
      case 2: move.kind = vlist::Movement::Kind::First; break;
      default: move.kind = vlist::Movement::Kind::Last; break;
    }
    const auto to = vlist::move_cursor(std::span<const bool>(selectable.get(), b.rows.size()), b.cursor, move);
    if (!to) return {};
    b.cursor = *to;
    const float top = kBrowseRowHeight * static_cast<float>(*to);
    const float bottom = top + kBrowseRowHeight;
    float offset = b.scroll_y;
    // Scrolls by the least that shows the whole row. With ten rows in view from the top, moving to
    // row 12 makes row 3 the first one shown. A row already in view returns no task, though the
    // cursor has moved.
    if (b.scroll_y > top) offset = top;
    else if (bottom > b.scroll_y + h) offset = std::max(bottom - h, 0.0f);
    else return {};
    b.scroll_y = offset;
    // The id must match the one row_list gives to begin_scroll. The offset is stored in scroll_y
    // as well, since row_list picks the rows to draw from it.
    return Task(ScrollTo{"browse-list", offset});
  }
  // Handled before the cursor check, so going up also works from an empty or unreadable folder.
  if (kind == 5) {
    if (auto up = parent_in_root(b)) return run(app, msg::BrowseReadFolder{std::move(*up)});
    return {};
  }
  if (!b.cursor || *b.cursor >= b.rows.size()) return {};
  // A copy, not a reference: starting a read clears b.rows, which would leave a reference
  // dangling.
  const tavro_core::queue::BrowseEntry row = b.rows[*b.cursor];
  switch (kind) {
    case 4:
      // Enter opens a folder, adds a single audio file, and queues the contents of a playlist.
      if (row.kind == BrowseKind::Folder) return run(app, msg::BrowseReadFolder{row.path});
      if (row.kind == BrowseKind::Audio) return run(app, msg::BrowseAddOne{row.path});
      return run(app, msg::BrowseQueueAll{row.path});
    case 7: return run(app, msg::BrowseQueueAll{row.path});
    case 6:
      if (row.kind == BrowseKind::Audio) return run(app, msg::BrowseAddOne{row.path});
      return play_row(app, row);
    default: return {};
  }
}

// The pane.

namespace {

void centred_note(Ui& ui, std::string_view id, std::string_view text, Rect rect) {
  const Point m = ui.measure(text, FontFace::Mono, 13.0f);
  // Text larger than the rectangle starts at its left or top edge instead of being shifted outside
  // it.
  ui.text_at(id, Point{rect.x + std::max(0.0f, (rect.w - m.x) / 2.0f), rect.y + std::max(0.0f, (rect.h - m.y) / 2.0f)},
             text, FontFace::Mono, 13.0f, palette::muted);
}

const char* kind_icon(BrowseKind kind) {
  switch (kind) {
    case BrowseKind::Folder: return "\xE2\x96\xB8";
    case BrowseKind::Playlist: return "\xE2\x89\xA1";
    case BrowseKind::Audio: break;
  }
  return "\xE2\x99\xAA";
}

// Draws only the rows near the viewport, each placed by its index. The app is const here: clicks
// and scrolling leave as messages and change the state later.
void row_list(const App& app, Ui& ui, Rect rect) {
  const BrowserState& b = app.browser;
  const ScrollArea area = ui.begin_scroll("browse-list", rect);
  const Window w = visible_rows(b.rows.size(), b.scroll_y, b.viewport_height);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = std::max(rect.w - 12.0f, 1.0f);
  // What every row shares, measured once a frame.
  const float plus_w = ui.button_width("+", 11.0f);
  // Indexed by the value of the kind, so the array must grow with BrowseKind.
  Point icons[3] = {};
  for (const BrowseKind kind : {BrowseKind::Folder, BrowseKind::Playlist, BrowseKind::Audio}) {
    icons[static_cast<std::size_t>(kind)] = ui.measure(kind_icon(kind), FontFace::Sans, 12.0f);
  }
  const float label_h = ui.measure("M", FontFace::Mono, 13.0f).y;
  for (std::size_t i = w.start; i < w.end; ++i) {
    const auto& row = b.rows[i];
    const IdText rid("browse-row-", i);
    const Rect r{origin.x, origin.y + kBrowseRowHeight * static_cast<float>(i), width, kBrowseRowHeight};
    if (b.cursor == i) ui.fill(rid + "-cursor", r, style::swatch(with_alpha(app.accent, 0.15f)), true);
    const Color icon_color = row.kind == BrowseKind::Audio ? palette::muted : app.accent;
    const Point icon = icons[static_cast<std::size_t>(row.kind)];
    ui.text_at(rid + "-icon", Point{r.x + 6.0f, r.y + (r.h - icon.y) / 2.0f}, kind_icon(row.kind), FontFace::Sans, 12.0f,
               icon_color);
    // Long names are cut 8 pixels before the "+" button, which starts plus_w + 6 from the right
    // edge.
    ImGui::PushClipRect(ImVec2(r.x, r.y), ImVec2(r.x + r.w - plus_w - 14.0f, r.y + r.h), true);
    ui.text_at(rid + "-label", Point{r.x + 6.0f + icon.x + 8.0f, r.y + (r.h - label_h) / 2.0f}, row.name,
               FontFace::Mono, 13.0f, palette::bright);
    ImGui::PopClipRect();
    ImGui::SetCursorScreenPos(ImVec2(r.x + r.w - plus_w - 6.0f, r.y + 4.0f));
    const bool plus = text_small(ui, rid + "-add", "+", true);
    // The row's gestures left of its "+": a press on the button is the
    // button's, which acts on the release.
    const PointerEvents ev = ui.pointer_area(rid, Rect{r.x, r.y, r.w - plus_w - 6.0f, r.h}, Cursor::Default);
    if (plus) {
      emit(ui, BrowseMsg(msg::BrowseQueueAll{row.path}));
    } else if (ev.double_clicked && row.kind != BrowseKind::Folder) {
      if (row.kind == BrowseKind::Playlist) emit(ui, BrowseMsg(msg::BrowseQueueAll{row.path}));
      else emit(ui, BrowseMsg(msg::BrowseAddOne{row.path}));
    } else if (ev.pressed) {
      if (row.kind == BrowseKind::Folder) emit(ui, BrowseMsg(msg::BrowseReadFolder{row.path}));
      else emit(ui, BrowseMsg(msg::BrowseRowFocused{i}));
    }
  }
  // The whole list's height keeps the scroll range exact.
  const float content = kBrowseRowHeight * static_cast<float>(b.rows.size());
  ImGui::SetCursorScreenPos(origin);
  // The drawn rows alone would make the list look as short as the visible range, so a blank item
  // of the full height is laid from the top.
  ImGui::Dummy(ImVec2(width, content));
  ui.end_scroll();
  // With 500 of content and 200 visible the offset stays within 0 to 300; content shorter than the
  // viewport gives 0.
  const float offset = std::clamp(area.offset, 0.0f, std::max(content - area.visible, 0.0f));
  // Sent only on a change, or there would be a message every frame. This report also carries the
  // viewport height that visible_rows, paging and focus_path work with.
  if (offset != b.scroll_y || area.visible != b.viewport_height) {
    emit(ui, BrowseMsg(msg::BrowseListScrolled{ScrollReport{offset, area.visible}}));
  }
}

// The header's texts, made again only when the folders they come from
// change: path work every frame for the same answer showed in profiles.
struct Header {
  std::vector<std::string> roots;  // the native paths they were made from
  std::optional<std::string> root, folder;
  std::vector<std::string> names;
  std::optional<std::size_t> chosen;
  std::string where;
  bool up = false;
};

// The result is a std::string because path::native() has that type on POSIX systems.
std::optional<std::string> native(const std::optional<fs::path>& p) {
  return p ? std::optional<std::string>(p->native()) : std::nullopt;
}

// Two unset values count as the same. Comparing the raw native strings avoids any path parsing.
bool same(const std::optional<std::string>& kept, const std::optional<fs::path>& p) {
  return kept.has_value() == p.has_value() && (!p || *kept == p->native());
}

const Header& header(const App& app, Ui& ui) {
  const BrowserState& b = app.browser;
  Header& h = ui.kept<Header>("browse-header");
  const auto& roots = app.prefs.roots;
  // The sizes are compared before std::equal, which reads as many kept roots as there are current
  // ones. A fresh Header matches an app without folders, and its empty texts are right for that
  // case.
  const bool current = same(h.root, b.root) && same(h.folder, b.folder) && h.roots.size() == roots.size() &&
                       std::equal(roots.begin(), roots.end(), h.roots.begin(),
                                  [](const fs::path& p, const std::string& n) { return p.native() == n; });
  if (current) return h;
  h = Header{};
  for (std::size_t i = 0; i < roots.size(); ++i) {
    h.roots.push_back(roots[i].native());
    h.names.push_back(folder_label(roots[i]));
    // If two roots compare equal, the first is the chosen one.
    if (b.root && path_eq(*b.root, roots[i]) && !h.chosen) h.chosen = i;
  }
  h.root = native(b.root);
  h.folder = native(b.folder);
  h.where = status_text(b);
  h.up = parent_in_root(b).has_value();
  return h;
}

}  // namespace

void view(const App& app, Ui& ui, Rect rect) {
  const BrowserState& b = app.browser;
  ui.begin_area("browser", rect);
  // Header: music folders, Add…, Remove.
  const Header& head = header(app, ui);
  const std::vector<std::string>& names = head.names;
  const std::optional<std::size_t> chosen = head.chosen;
  ImGui::SetCursorScreenPos(ImVec2(rect.x, rect.y));
  const float add_w = ui.button_width("Add\xE2\x80\xA6", 11.0f) + ui.button_width("Remove", 11.0f) + 12.0f;
  if (auto picked = pick_list(ui, "browse-roots", names, chosen, "No folders", std::max(rect.w - add_w - 6.0f, 80.0f))) {
    // names was built from the roots in the same order, so the picked index is valid for both.
    emit(ui, BrowseMsg(msg::BrowseOpenRoot{app.prefs.roots[*picked]}));
  }
  ui.same_line(6.0f);
  if (text_small(ui, "browse-add", "Add\xE2\x80\xA6", true)) emit(ui, BrowseMsg(msg::AddMusicFolder{}));
  ui.same_line(6.0f);
  // The button is enabled only with a root set, and reading *b.root below depends on that.
  if (text_small(ui, "browse-remove", "Remove", b.root.has_value())) {
    emit(ui, BrowseMsg(msg::RemoveMusicFolder{*b.root}));
  }
  // Status row: ↑ Up, where the browser is, + Queue all.
  ui.space(0.0f, 2.0f);
  if (text_small(ui, "browse-up", "\xE2\x86\x91 Up", head.up)) {
    // The cached flag only enables the button; the parent path itself is worked out on the click.
    if (auto up = parent_in_root(b)) emit(ui, BrowseMsg(msg::BrowseReadFolder{std::move(*up)}));
  }
  ui.same_line(8.0f);
  const std::string& where = head.where;
  const float queue_w = ui.button_width("+ Queue all", 11.0f);
  const float status_x = ImGui::GetCursorScreenPos().x;
  ImGui::PushClipRect(ImVec2(status_x, rect.y), ImVec2(rect.x + rect.w - queue_w - 8.0f, rect.y + rect.h), true);
  ui.text("browse-status", where, FontFace::Mono, 11.0f, palette::muted);
  ImGui::PopClipRect();
  ui.same_line(8.0f);
  // The button is pinned to the right edge whatever the length of the status text, which is
  // clipped 8 pixels before it.
  ImGui::SetCursorScreenPos(ImVec2(rect.x + rect.w - queue_w, ImGui::GetCursorScreenPos().y));
  if (text_small(ui, "browse-queue-all", "+ Queue all", b.folder.has_value())) {
    emit(ui, BrowseMsg(msg::BrowseQueueAll{*b.folder}));
  }
  const float top = ImGui::GetCursorScreenPos().y + 8.0f;
  const Rect body{rect.x, top, rect.w, std::max(rect.y + rect.h - top, 1.0f)};
  if (app.prefs.roots.empty()) {
    // The literal is split because a hex escape takes in every hex digit after it, and the "Add"
    // that follows is made of such digits.
    centred_note(ui, "browse-note", "No music folders yet. Use \xE2\x80\x9C" "Add\xE2\x80\xA6\xE2\x80\x9D to choose one.", body);
  } else if (b.reading || (!b.loaded && b.folder)) {
    centred_note(ui, "browse-note", "Reading\xE2\x80\xA6", body);
  } else if (b.error) {
    centred_note(ui, "browse-note", *b.error, body);
  } else if (b.rows.empty()) {
    centred_note(ui, "browse-note", "No folders or audio files here", body);
  } else {
    row_list(app, ui, body);
  }
  // A folder placed at start, or after a music folder changed, is read once.
  if (b.folder && !b.loaded && !b.reading) emit(ui, BrowseMsg(msg::BrowseReadFolder{*b.folder}));
  ui.end_area();
}

}  // namespace tavro::gui::browse
