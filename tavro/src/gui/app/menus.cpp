/*
 * Builds the two context menus as lists of labels paired with ready-made messages, places the
 * popup and draws it. Opening a menu first settles the pane's selection around the pressed row,
 * then gathers the songs behind it, and those decide which entries appear, which are disabled and
 * what count they show. Drawing reads the stored list each frame and changes no app state: a press
 * emits either the chosen entry's message or a request to close. Messages hold shared, constant
 * copies of their targets, so they don't depend on the selection staying as it was.
 */
#include "gui/app/menus.h"

#include "base/text.h"
#include "cache/song_cache.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/sinks.h"
#include "gui/messages/message.h"
#include "gui/runtime/ui.h"
#include "gui/workers/frame.h"
#include "library/users/stars.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>

namespace tavro::gui {

namespace {

using tavro_core::library::StarredItem;

MenuEntry entry(std::string label, Message message) { return MenuEntry{std::move(label), BoxedMessage(std::move(message))}; }
// A disabled entry keeps its label and place but drops the message. The argument is built either
// way, so callers must be able to construct it even when the entry is off.
MenuEntry entry_if(std::string label, bool enabled, Message message) {
  if (!enabled) return MenuEntry{std::move(label), std::nullopt};
  return entry(std::move(label), std::move(message));
}

std::shared_ptr<const LibraryView> view_ptr(LibraryView view) {
  return std::make_shared<const LibraryView>(std::move(view));
}
std::shared_ptr<const LibraryItem> item_ptr(LibraryItem item) {
  return std::make_shared<const LibraryItem>(std::move(item));
}
std::shared_ptr<const StarTarget> star_ptr(const LibraryKey& key) {
  return std::make_shared<const StarTarget>(StarTarget{key});
}

// Each alternative a key can hold is also an alternative of LibraryItem, so the visit copies the
// value across under its own type.
LibraryItem item_of_key(const LibraryKey& key) {
  return std::visit([](const auto& k) { return LibraryItem{k}; }, key.value);
}

// Whether the file's metadata can be read.
bool file_exists(const std::filesystem::path& path) {
  // The error_code overload reports a failure through ec rather than throwing, so an unreadable
  // path can't interrupt building a menu.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

bool is_starred(const App& app, const StarredItem& item) {
  return tavro_core::favorites::is_starred(app.library_pane.starred_sets, item);
}

std::string star_label(bool starred) { return starred ? "Unstar" : "Star"; }

// Must not be called with a playlist key: the final std::get would throw std::bad_variant_access.
// library_menu returns early for playlists, before it gets here.
StarredItem starred_item_of(const LibraryKey& key) {
  if (const auto* a = std::get_if<lib::Artist>(&key.value)) return StarredItem::artist(a->server, a->name);
  if (const auto* b = std::get_if<lib::Album>(&key.value)) return StarredItem::album(b->server, b->artist, b->album);
  return StarredItem::track(std::get<lib::Track>(key.value).path);
}

// A filter of nothing but whitespace counts as no filter.
bool filter_blank(const std::string& text) { return tavro_core::text::trim(text).empty(); }

// Only "Add to queue" works on the whole selection; the other entries act on one playlist id and
// are left out when several rows are selected.
std::vector<MenuEntry> playlist_entries(const lib::Playlist& playlist, bool several, bool has_target,
                                        const LibraryItem& target) {
  std::vector<MenuEntry> out;
  if (!several) out.push_back(entry("Play", msg::PlayPlaylist{playlist.id}));
  out.push_back(entry_if("Add to queue", has_target, msg::QueueSelection{item_ptr(target)}));
  if (!several) {
    out.push_back(entry("Open", msg::LibraryTabSelected{view_ptr(LibraryView{playlist})}));
    out.push_back(entry("Rename\xE2\x80\xA6", msg::RenamePlaylist{playlist.id}));
    out.push_back(entry("Export\xE2\x80\xA6", msg::ExportPlaylist{playlist.id}));
    out.push_back(entry("Delete\xE2\x80\xA6", msg::DeletePlaylist{playlist.id}));
  }
  return out;
}

}  // namespace

// Five entries are 5 * 26 + 8 = 138 high. Opened at (700, 500) in an 800 by 600 window, x is
// pulled back to 586, and since 638 passes the bottom the box moves up to y = 362, with width 214.
// When there isn't room above either, y stops at 0 and the box may run past the bottom.
Rect menu_box(std::size_t entries, Point anchor, Size window) {
  const float h = static_cast<float>(entries) * kMenuEntryHeight + 2.0f * kMenuPadding;
  const float full = kMenuWidth + 2.0f * kMenuPadding;
  const float right = window.width - kMenuWidth - kMenuPadding;
  // std::fmin would pick the number over a NaN; the anchor is kept instead.
  const float x = std::isnan(anchor.x) ? anchor.x : std::max(std::min(anchor.x, right), 0.0f);
  const float y = anchor.y + h > window.height ? std::max(anchor.y - h, 0.0f) : anchor.y;
  // The left edge stops 214 short of the right one, 4 less than the box:
  // the box gives up those 4 pixels (and more in a window narrower than
  // it) rather than passing the edge.
  const float w = std::isnan(x) ? full : std::clamp(window.width - x, 0.0f, full);
  return Rect{x, y, w, h};
}

// A single song gets no suffix; 12 songs give " (12 songs)", with the leading space included so
// callers can append it directly to a label.
std::string count_suffix(std::size_t songs) {
  if (songs < 2) return {};
  return " (" + std::to_string(songs) + " songs)";
}

// The existence check comes first and ends the test for a missing file. When the cache folder
// isn't known, existing is enough.
bool uploadable(const std::filesystem::path& file, const std::optional<std::filesystem::path>& cache) {
  if (!file_exists(file)) return false;
  return !(cache && path_in_folder(file, *cache));
}

// Both targets carry the track's server, so the jump stays within the library the track came from.
// A track without an album passes an empty album on, which selects the artist's tracks without
// one.
std::array<MenuEntry, 2> go_to_entries(const std::optional<library_pane::LibraryTrack>& track) {
  if (!track) return {MenuEntry{"Go to artist", std::nullopt}, MenuEntry{"Go to album", std::nullopt}};
  const auto& t = track->track;
  return {entry("Go to artist", msg::GoToInLibrary{view_ptr(LibraryView{lib::Artist{t.group_artist, track->server}})}),
          entry("Go to album",
                msg::GoToInLibrary{view_ptr(LibraryView{lib::Album{t.group_artist, track->server, t.album}})})};
}

std::vector<MenuEntry> library_menu(App& app, const LibraryKey& key) {
  LibraryPane& pane = app.library_pane;
  if (!pane.selection.contains(key)) {
    pane.selection.clear();
    pane.selection.insert(key);
  }
  // The pressed key is in the selection by now, so a size below two means exactly that row.
  const bool several = pane.selection.size() >= 2;

  // What the row (or the whole selection) stands for, and its songs.
  LibraryItem target = item_of_key(key);
  if (several) {
    std::vector<LibraryItem> items;
    for (const LibraryKey& k : pane.selection) items.push_back(item_of_key(k));
    target = LibraryItem{std::move(items)};
  }
  // Resolved once and reused below for the enabled flags, the count, the playlist choices and the
  // folder lookup.
  const std::vector<std::filesystem::path> songs = library_pane::selected_tracks(app, target);
  const bool has_target = !songs.empty();
  // The count is shown only for a multiple selection: one album row with 12 songs still reads "Add
  // to queue", while two such albums read "Add to queue (24 songs)".
  const std::string suffix = several ? count_suffix(songs.size()) : std::string();

  // The pressed row picks the kind of menu, so a playlist gets the short list even if the
  // selection holds other kinds of rows.
  if (const auto* playlist = std::get_if<lib::Playlist>(&key.value)) {
    return playlist_entries(*playlist, several, has_target, target);
  }

  std::vector<MenuEntry> out;
  out.push_back(entry_if("Play now", has_target, msg::PlaySelection{item_ptr(target)}));
  out.push_back(entry_if("Play next" + suffix, has_target, msg::PlayNextFromLibrary{item_ptr(target)}));
  out.push_back(entry_if("Add to queue" + suffix, has_target, msg::QueueSelection{item_ptr(target)}));
  out.push_back(entry_if("Add to playlist" + suffix + " \xE2\x96\xB8", has_target, msg::ShowPlaylistChoices{songs}));

  const auto* track = std::get_if<lib::Track>(&key.value);
  // Removal is offered only while a playlist is open and its list isn't narrowed by a filter.
  const bool in_playlist = std::holds_alternative<lib::Playlist>(pane.view.value) && filter_blank(pane.filter);
  if (track && in_playlist) {
    out.push_back(entry("Remove from playlist" + suffix,
                        msg::RemoveFromPlaylist{std::make_shared<const LibraryKey>(key)}));
  }

  std::optional<library_pane::LibraryTrack> found;
  // Looked up even for a multiple selection, because the upload check at the end needs it as well
  // as the "Go to" entries.
  if (track) found = library_pane::library_track(app.library_pane, track->path);
  if (!several) {
    if (track) {
      for (MenuEntry& e : go_to_entries(found)) out.push_back(std::move(e));
      if (!app.servers.empty()) {
        out.push_back(entry("Sound\xE2\x80\xA6", msg::ShowSoundCard{track->path}));
        out.push_back(entry("Start radio", msg::StartRadio{track->path}));
      }
    } else if (const auto* album = std::get_if<lib::Album>(&key.value)) {
      out.push_back(
          entry("Go to artist", msg::GoToInLibrary{view_ptr(LibraryView{lib::Artist{album->artist, album->server}})}));
      out.push_back(entry("Open album", msg::LibraryTabSelected{view_ptr(LibraryView{*album})}));
    } else if (const auto* artist = std::get_if<lib::Artist>(&key.value)) {
      out.push_back(entry("Open artist", msg::LibraryTabSelected{view_ptr(LibraryView{*artist})}));
    }
    // The label reflects the starred sets at the moment of opening. Stars act on one key, so a
    // multiple selection has no such entry.
    out.push_back(entry(star_label(is_starred(app, starred_item_of(key))), msg::ToggleStar{star_ptr(key)}));
  }

  // Takes the first song whose file can be found and stops checking there, so a missing first file
  // doesn't disable the entry if a later one exists.
  const auto existing = std::find_if(songs.begin(), songs.end(), file_exists);
  out.push_back(entry_if("Show in folder", existing != songs.end(),
                         msg::ShowInFolder{existing != songs.end() ? *existing : std::filesystem::path()}));

  if (!pane.servers.empty()) {
    // Local means the pressed row names no server. A track the lookup didn't find counts as not
    // local, which leaves the entry disabled.
    bool local = false;
    if (const auto* a = std::get_if<lib::Artist>(&key.value)) local = !a->server;
    else if (const auto* b = std::get_if<lib::Album>(&key.value)) local = !b->server;
    else if (track) local = found && !found->server;
    out.push_back(entry_if("Upload to server" + suffix, has_target && local, msg::UploadSelection{item_ptr(target)}));
  }
  return out;
}

std::vector<MenuEntry> track_menu(App& app, tavro_core::queue::EntryId id) {
  QueuePane& pane = app.queue_pane;
  // Pressing inside an existing selection keeps it and the cursor, so the menu acts on all of it;
  // pressing elsewhere moves both to the pressed row.
  if (!pane.selected.contains(id)) {
    pane.selected = {id};
    pane.cursor = id;
  }
  // The two lists are filled side by side in queue order, not in the order of selection. Selected
  // ids no longer in the queue drop out, and without a player both lists stay empty.
  std::vector<tavro_core::queue::EntryId> ids;
  std::vector<std::filesystem::path> tracks;
  if (app.player) {
    for (const auto& e : app.player->queue().entries) {
      if (!pane.selected.contains(e.id)) continue;
      ids.push_back(e.id);
      tracks.push_back(e.path);
    }
  }
  // Counts entries found in the queue, not the size of the selection, so tracks.front() below is
  // sure to exist when this is true.
  const bool one = ids.size() == 1;
  const std::string suffix = count_suffix(ids.size());

  std::vector<MenuEntry> out;
  out.push_back(entry_if("Play", one, msg::QueueRowActivated{id}));
  out.push_back(entry("Play next" + suffix, msg::PlayNextFromQueue{ids}));
  out.push_back(entry("Remove" + suffix, msg::RemoveFromQueue{ids}));
  out.push_back(entry_if("Add to playlist" + suffix + " \xE2\x96\xB8", !tracks.empty(), msg::ShowPlaylistChoices{tracks}));
  if (one) {
    const std::filesystem::path& path = tracks.front();
    // Unlike the library menu, which shows these two disabled, a queued file that the library
    // doesn't know gets no "Go to" entries at all.
    if (auto found = library_pane::library_track(app.library_pane, path)) {
      for (MenuEntry& e : go_to_entries(found)) out.push_back(std::move(e));
    }
    // Stars are keyed by path here, so a file outside the library can be starred too.
    out.push_back(entry(star_label(is_starred(app, StarredItem::track(path))),
                        msg::ToggleStar{star_ptr(LibraryKey{lib::Track{path}})}));
    out.push_back(entry_if("Show in folder", file_exists(path), msg::ShowInFolder{path}));
    if (!app.servers.empty()) {
      out.push_back(entry("Sound\xE2\x80\xA6", msg::ShowSoundCard{path}));
      out.push_back(entry("Start radio", msg::StartRadio{path}));
    }
  }
  if (!app.library_pane.servers.empty()) {
    // Fetched once before the loop, as it is the same for every track.
    const std::optional<std::filesystem::path> cache = tavro_core::cache::default_folder();
    std::vector<LibraryItem> items;
    for (const auto& path : tracks) {
      // Only tracks that pass go into the message: with three selected and one of them in the
      // cache, two are sent. The entry is disabled when none pass.
      if (uploadable(path, cache)) items.push_back(LibraryItem{lib::Track{path}});
    }
    const bool any = !items.empty();
    out.push_back(entry_if("Upload to server" + suffix, any, msg::UploadSelection{item_ptr(LibraryItem{std::move(items)})}));
  }
  return out;
}

void menu_view(const App& app, Ui& ui) {
  if (!app.menu) return;
  const ContextMenu& menu = *app.menu;
  const Rect view = ui.viewport();
  // menu_box works from a window origin of 0, so the anchor is made relative to the viewport here
  // and the result is shifted back on the next line.
  const Rect box = menu_box(menu.entries.size(), Point{menu.x - view.x, menu.y - view.y}, Size{view.w, view.h});
  const Rect at{view.x + box.x, view.y + box.y, box.w, box.h};

  ui.begin_layer("menu");
  // The catcher covers the window; a press that lands on no entry closes.
  const PointerEvents outside = ui.pointer_area("menu-catcher", view, Cursor::Default);
  ui.fill("menu", at, style::dialog(app.accent));
  bool on_entry = false;
  for (std::size_t i = 0; i < menu.entries.size(); ++i) {
    const MenuEntry& e = menu.entries[i];
    const std::string n = std::to_string(i);
    // A box narrowed to less than its 8 pixels of padding would give a negative row width, hence
    // the floor at 0.
    const Rect row{at.x + kMenuPadding, at.y + kMenuPadding + static_cast<float>(i) * kMenuEntryHeight,
                   std::max(at.w - 2.0f * kMenuPadding, 0.0f), kMenuEntryHeight};
    const PointerEvents p = ui.pointer_area("menu-entry-" + n, row, e.enabled() ? Cursor::Hand : Cursor::Default);
    // Disabled entries count as well, so pressing one neither acts nor closes the menu. The
    // padding around the rows doesn't count, and a press there closes it.
    on_entry = on_entry || p.hovered;
    if (e.enabled() && p.hovered) ui.box(row, style::ghost_button(app.accent, WidgetStatus::Hovered));
    const Color color = e.enabled() ? palette::bright : with_alpha(palette::muted, 0.7f);
    const Point size = ui.measure(e.label, FontFace::Sans, 12.0f);
    ui.text_at("menu-label-" + n, Point{row.x + 10.0f, row.y + (kMenuEntryHeight - size.y) / 2.0f}, e.label,
               FontFace::Sans, 12.0f, color);
    // The entry's own message travels inside MenuEntryChosen, so the drawing code needn't know
    // what the entry does.
    if (e.enabled() && p.pressed) emit(ui, MenuMsg(msg::MenuEntryChosen{*e.message}));
  }
  // Has to follow the loop, since only then is it known whether the pointer was over some row. A
  // right press outside closes the menu just as a left one does.
  if (!on_entry && (outside.pressed || outside.right_pressed)) emit(ui, MenuMsg(msg::CloseMenus{}));
  ui.end_layer();
}

}  // namespace tavro::gui
