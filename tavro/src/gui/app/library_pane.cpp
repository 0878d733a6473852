// The library pane's state: what each view loads, the scope its queries
// see, the back stack, the cursor and the answers of the workers.

#include "gui/app/library_pane.h"

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/paths.h"
#include "gui/runtime/vlist.h"
#include "gui/workers/library.h"
#include "gui/workers/meta.h"
#include "library/db/libraries.h"
#include "library/db/rows.h"
#include "library/users/favorites.h"

#include <algorithm>
#include <cmath>

namespace tavro::gui::library_pane {

namespace db = tavro_core::library;
namespace query = tavro_core::library::query;

namespace {

// Keeps the pane's fields and its database connection in step. A change of view, search text or
// source first edits the pane and then calls reload, which reads the mirrors, works out which
// libraries count, sets that scope on the connection, runs the queries and ends by rebuilding the
// rows. The scope is state of the connection, so it has to be set before the queries that depend
// on it. Opening and going back also move the old view, filter and scroll offset through the back
// stack. Answers from workers come in through the apply functions.
constexpr db::UserId kUser = db::UserId::LOCAL;

bool blank(const std::string& text) { return tavro_core::text::trim(text).empty(); }

// Decides whether open_tab keeps a way back: these three views are stacked on the one they were
// opened from, while other views empty the back stack.
bool drill_in(const LibraryView& view) {
  return std::holds_alternative<lib::Artist>(view.value) || std::holds_alternative<lib::Album>(view.value) ||
         std::holds_alternative<lib::Playlist>(view.value);
}

// A server can own several mirrors, so several ids may come back. With no match the list is empty,
// which is a different value from the "none" that stands for every library.
std::vector<std::int64_t> server_ids(const std::vector<db::MirrorLibrary>& mirrors, const std::string& server) {
  std::vector<std::int64_t> ids;
  for (const auto& m : mirrors) {
    if (m.server == server) ids.push_back(m.id);
  }
  return ids;
}

db::sql::Result<std::vector<std::int64_t>> local_ids(db::LibraryDb& conn) {
  auto libs = db::list_local_libraries(conn, kUser);
  if (!libs) return std::unexpected(libs.error());
  std::vector<std::int64_t> ids;
  for (const auto& l : *libs) ids.push_back(l.id);
  return ids;
}

// The scope rule over the mirrors read; an error of the local libraries' read.
db::sql::Result<std::optional<std::vector<std::int64_t>>> choose_ids(db::LibraryDb& conn,
                                                                     const std::vector<db::MirrorLibrary>& mirrors,
                                                                     const LibraryView& view, const std::string& filter,
                                                                     const LibraryScope& scope) {
  using Ids = std::optional<std::vector<std::int64_t>>;
  // Without mirrors there are no server libraries to keep apart, so the scope stays open whatever
  // the view or source.
  if (mirrors.empty()) return Ids{};
  // Three cases in one pointer: null means the view has no server of its own, a pointer to an
  // empty optional means a local artist or album, and a pointer to a name means one from that
  // server. An album of server "home" therefore reads just the mirrors of "home", even when the
  // source is set to Local.
  const std::optional<std::string>* own = nullptr;
  // With text in the filter the pane shows a search, and a search follows the source instead of
  // the server of the view beneath it.
  if (blank(filter)) {
    if (const auto* a = std::get_if<lib::Artist>(&view.value)) own = &a->server;
    else if (const auto* b = std::get_if<lib::Album>(&view.value)) own = &b->server;
    else if (std::holds_alternative<lib::Playlists>(view.value) || std::holds_alternative<lib::Playlist>(view.value))
      return Ids{};
  }
  if (own) {
    if (!*own) {
      auto ids = local_ids(conn);
      if (!ids) return std::unexpected(ids.error());
      return Ids{std::move(*ids)};
    }
    return Ids{server_ids(mirrors, **own)};
  }
  switch (scope.kind) {
    case LibraryScope::Kind::All: return Ids{};
    case LibraryScope::Kind::Local: {
      auto ids = local_ids(conn);
      if (!ids) return std::unexpected(ids.error());
      return Ids{std::move(*ids)};
    }
    case LibraryScope::Kind::Server: return Ids{server_ids(mirrors, scope.server)};
  }
  return Ids{};
}

db::sql::Status set_ids(db::LibraryDb& conn, const std::optional<std::vector<std::int64_t>>& ids) {
  if (!ids) return db::set_scope(conn, std::nullopt);
  return db::set_scope(conn, std::span<const std::int64_t>(*ids));
}

// Runs the steps of a reload; the first failure stops it.
db::sql::Status load(LibraryPane& pane) {
  // The pane must have a database here; reload checks that before it calls.
  auto& conn = *pane.db;
  auto mirrors = conn.mirrors();
  if (!mirrors) return std::unexpected(mirrors.error());
  // The servers are listed in the order of their mirrors' ids, so the list does not depend on the
  // order the read returned.
  std::sort(mirrors->begin(), mirrors->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  pane.servers.clear();
  for (const auto& m : *mirrors) pane.servers.push_back(m.server);
  // A source whose mirror is gone falls back to the default scope. This has to happen before
  // choose_ids, which would otherwise find no ids for that server and leave the pane with an empty
  // scope.
  if (pane.scope.kind == LibraryScope::Kind::Server &&
      std::find(pane.servers.begin(), pane.servers.end(), pane.scope.server) == pane.servers.end()) {
    pane.scope = LibraryScope{};
  }
  auto ids = choose_ids(conn, *mirrors, pane.view, pane.filter, pane.scope);
  if (!ids) return std::unexpected(ids.error());
  if (auto set = set_ids(conn, *ids); !set) return set;
  auto stats = query::library_stats(conn, kUser);
  if (!stats) return std::unexpected(stats.error());
  pane.stats = *stats;
  auto sets = conn.starred_sets(kUser);
  if (!sets) return std::unexpected(sets.error());
  pane.starred_sets = std::move(*sets);
  // A search leaves the view's own lists unread. rebuild_rows makes the same choice through
  // search_mode, so a filter of nothing but blanks counts as no filter in both places.
  if (!blank(pane.filter)) {
    auto found = query::search(conn, kUser, pane.filter);
    if (!found) return std::unexpected(found.error());
    pane.search_results = std::move(*found);
    return {};
  }
  // Stores a result just when the read worked, so a failed query leaves the previous list in
  // place.
  auto put = [](auto& into, auto&& result) -> db::sql::Status {
    if (!result) return std::unexpected(result.error());
    into = std::move(*result);
    return {};
  };
  auto& l = pane.lists;
  return std::visit(
      [&](const auto& v) -> db::sql::Status {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, lib::Artists>) return put(l.artists, query::artists(conn, kUser));
        else if constexpr (std::is_same_v<V, lib::Albums>) return put(l.albums, query::albums_sorted_by_artist(conn, kUser));
        else if constexpr (std::is_same_v<V, lib::Tracks>) return put(l.tracks, query::all_tracks(conn, kUser));
        else if constexpr (std::is_same_v<V, lib::Recent>) return put(l.albums, query::newest_albums(conn, kUser, 100));
        else if constexpr (std::is_same_v<V, lib::Favorites>) return put(pane.starred, conn.resolve_starred(kUser));
        else if constexpr (std::is_same_v<V, lib::Plays>) return put(pane.plays, query::most_played(conn, kUser, 200));
        else if constexpr (std::is_same_v<V, lib::Artist>) return put(l.albums, query::artist_albums(conn, kUser, v.name));
        else if constexpr (std::is_same_v<V, lib::Album>)
          return put(l.entries, query::album_tracks(conn, kUser, v.artist, v.album));
        else if constexpr (std::is_same_v<V, lib::Playlists>) return put(pane.playlists, conn.playlists_of_user(kUser));
        else {
          auto found = conn.playlist(kUser, v.id);
          if (!found) return std::unexpected(found.error());
          // Two layers: the outer result is the read itself, the inner one says whether the
          // playlist exists. A playlist that is gone empties the entries, so the tracks of the one
          // shown before do not linger.
          if (*found) {
            pane.open_playlist = std::move((*found)->info);
            l.entries = std::move((*found)->tracks);
          } else {
            pane.open_playlist.reset();
            l.entries.clear();
          }
          return {};
        }
      },
      pane.view.value);
}

void clear_selected(LibraryPane& pane) {
  pane.selection.clear();
  pane.anchor.reset();
}

}  // namespace

// Takes the view and filter as arguments so that a caller can ask for the scope of a view that is
// not open, as resolve does for an item's server. A failed read gives none too, so it can't be
// told apart from "every library" here.
std::optional<std::vector<std::int64_t>> scope_ids(LibraryPane& pane, const LibraryView& view,
                                                   const std::string& filter, const LibraryScope& scope) {
  if (!pane.db) return std::nullopt;
  auto mirrors = pane.db->mirrors();
  if (!mirrors) return std::nullopt;
  auto ids = choose_ids(*pane.db, *mirrors, view, filter, scope);
  if (!ids) return std::nullopt;
  return std::move(*ids);
}

Task prepare_search(LibraryPane& pane) {
  if (!pane.db || !pane.db_folder) return {};
  // A search's scope: the source's, whatever the view.
  auto ids = scope_ids(pane, pane.view, "search", pane.scope);
  // The job holds copies of the path and the ids and does not touch the pane. It posts no message
  // on any path, so a failure is silent.
  return Task(Job{"prepare search", [path = *pane.db_folder / "library.db", ids = std::move(ids)]() -> std::optional<Message> {
                    auto conn = db::sql::Connection::open(path);
                    if (!conn) return std::nullopt;
                    auto lib = db::setup_connection(std::move(*conn));
                    if (!lib || !set_ids(*lib, ids)) return std::nullopt;
                    // The lists and the words of names and tracks, kept for the window's connection.
                    (void)query::prepare_search(*lib, kUser);
                    return std::nullopt;
                  }});
}

void reload(LibraryPane& pane) {
  if (!pane.db) return;
  if (auto done = load(pane); !done) pane.error_text = db::to_string(done.error());
  else pane.error_text.reset();  // the error line goes once the library reads again
  // Needed after a failure as well: load may have replaced some lists before it stopped, and the
  // rows are indexes into those lists.
  rebuild_rows(pane);
}

// Works the scope out again from the pane's current fields, so code that has moved the connection
// to another scope can call this to put it back. When a read fails, the connection keeps the scope
// it has.
void prepare_scope(LibraryPane& pane) {
  if (!pane.db) return;
  auto mirrors = pane.db->mirrors();
  if (!mirrors) return;
  auto ids = choose_ids(*pane.db, *mirrors, pane.view, pane.filter, pane.scope);
  if (ids) (void)set_ids(*pane.db, *ids);
}

std::optional<std::filesystem::path> open_tab(LibraryPane& pane, LibraryView view) {
  // Taken before the reset below, because the back stack entry needs the offset of the view being
  // left.
  const float scroll = pane.scroll_y;
  pane.scroll_y = 0.0f;
  clear_selected(pane);
  if (drill_in(view)) {
    // The filter and the view are moved out here and given new values before reload reads them.
    // Opening an album from a search for "blue" thus stores "blue", and going back runs that
    // search again.
    pane.back_stack.push_back(LibraryBackEntry{std::move(pane.filter), std::move(pane.view), scroll});
    pane.filter.clear();
  } else {
    pane.back_stack.clear();
    pane.filter.clear();
  }
  pane.view = std::move(view);
  reload(pane);
  pane.cover.reset();
  // The check comes after the reload because the entries belong to the new album from then on. The
  // first track's file is the one asked for its picture, and its path is kept so that apply_meta
  // can recognise the answer.
  if (std::holds_alternative<lib::Album>(pane.view.value) && !pane.lists.entries.empty()) {
    pane.cover_path = pane.lists.entries.front().path;
    return pane.cover_path;
  }
  pane.cover_path.reset();
  return std::nullopt;
}

float go_back(LibraryPane& pane) {
  if (pane.back_stack.empty()) {
    pane.scroll_y = 0.0f;
    return 0.0f;
  }
  LibraryBackEntry entry = std::move(pane.back_stack.back());
  pane.back_stack.pop_back();
  clear_selected(pane);
  // Built from the view before it is replaced below. The artist, album or playlist just left
  // becomes both selection and anchor, so the arrow keys continue from its row.
  std::optional<LibraryKey> left;
  if (const auto* a = std::get_if<lib::Artist>(&pane.view.value)) left = LibraryKey{*a};
  else if (const auto* b = std::get_if<lib::Album>(&pane.view.value)) left = LibraryKey{*b};
  else if (const auto* p = std::get_if<lib::Playlist>(&pane.view.value)) left = LibraryKey{*p};
  if (left) {
    pane.selection.insert(*left);
    pane.anchor = left;
  }
  pane.view = std::move(entry.view);
  pane.filter = std::move(entry.filter);
  pane.scroll_y = entry.scroll_y;
  reload(pane);
  return entry.scroll_y;
}

// The back stack is left alone, so a search typed inside an opened artist can still go back to
// where that artist was opened.
void set_filter(LibraryPane& pane, std::string text) {
  pane.scroll_y = 0.0f;
  clear_selected(pane);
  pane.filter = std::move(text);
  reload(pane);
}

void set_source(LibraryPane& pane, LibraryScope scope) {
  pane.scope = std::move(scope);
  reload(pane);
}

// Filters the playlists already loaded, so new rows are enough and no query runs. The selection
// goes because its rows may no longer be listed.
void set_playlist_filter(LibraryPane& pane, std::string text) {
  pane.playlist_filter = std::move(text);
  clear_selected(pane);
  rebuild_rows(pane);
}

void set_playlist_sort(LibraryPane& pane, bool recent) {
  pane.playlists_by_recent = recent;
  rebuild_rows(pane);
}

// One row less than fits, so that a row of the old page stays in sight: a height of 360 holds 10
// rows and moves 9. A height of 40 holds 1 and still moves 1, and a height that is negative or not
// finite counts as 0.
std::size_t page_rows(float viewport_height) {
  const float h = std::isfinite(viewport_height) ? std::max(viewport_height, 0.0f) : 0.0f;
  const auto r = static_cast<std::size_t>(std::floor(h / kRowHeight));
  return r > 1 ? r - 1 : 1;
}

std::optional<float> move_cursor(LibraryPane& pane, std::uint64_t kind, std::int64_t step) {
  std::vector<bool> selectable_bits;
  std::vector<std::optional<LibraryKey>> keys;
  keys.reserve(pane.rows.size());
  std::optional<std::size_t> cursor;
  // The keys run parallel to the rows, one for each, so an index means the same in both. Headers
  // have no key and become false in the mask, which marks them as rows the cursor can't rest on.
  for (const auto& row : pane.rows) {
    keys.push_back(row_key(pane, row));
    if (pane.anchor && keys.back() == pane.anchor) cursor = keys.size() - 1;
  }
  // A plain array, because std::vector<bool> packs its bits and can't be viewed as a span of bool.
  std::unique_ptr<bool[]> mask(new bool[keys.size()]);
  for (std::size_t i = 0; i < keys.size(); ++i) mask[i] = keys[i].has_value();
  vlist::Movement m;
  switch (kind) {
    // Lines use just the sign of the step, so 5 moves one row down and so does 0; pages use the
    // step as it is.
    case 0: m.kind = vlist::Movement::Kind::Lines; m.count = step < 0 ? -1 : 1; break;
    case 1: m.kind = vlist::Movement::Kind::Pages; m.count = step; break;
    case 2: m.kind = vlist::Movement::Kind::First; break;
    case 3: m.kind = vlist::Movement::Kind::Last; break;
    default: return std::nullopt;
  }
  m.rows_per_page = page_rows(pane.viewport_height);
  const auto to = vlist::move_cursor(std::span<const bool>(mask.get(), keys.size()), cursor, m);
  if (!to) return std::nullopt;
  // The row reached must have a key, which relies on the move respecting the mask. It replaces the
  // whole selection.
  pane.selection = {*keys[*to]};
  pane.anchor = keys[*to];
  const float top = static_cast<float>(*to) * kRowHeight;
  std::optional<float> scroll;
  // Scrolls no further than needed to show the row whole. With a height of 360 and an offset of 0,
  // row 20 has its top at 720 and its bottom at 756, so the new offset is 396; a row already in
  // full view gives none.
  if (pane.scroll_y > top) scroll = top;
  else if (top + kRowHeight > pane.scroll_y + pane.viewport_height)
    scroll = std::max(top + kRowHeight - pane.viewport_height, 0.0f);
  if (scroll) pane.scroll_y = *scroll;
  return scroll;
}

void apply_meta(LibraryPane& pane, const std::filesystem::path& path, std::shared_ptr<const Picture> picture) {
  // Pictures arrive later than they are asked for, so one for an album that has since been left no
  // longer matches the path and is dropped.
  if (pane.cover_path && path_eq(*pane.cover_path, path)) pane.cover = std::move(picture);
}

std::optional<std::string> apply_library_result(LibraryPane& pane, const LibraryAnswer& answer) {
  pane.scan_progress.reset();
  std::optional<std::string> text;
  if (!answer.outcome) {
    text = "Library scan failed: " + answer.outcome.error();
  } else {
    // Replaced after a successful scan alone; a failed one keeps the folders named by the scan
    // before it.
    pane.unreadable_folders.clear();
    for (const auto& p : answer.outcome->unreadable) pane.unreadable_folders.push_back(tavro_core::text::lossy_utf8(p.string()));
  }
  reload(pane);
  return text;
}

std::optional<LibraryTrack> library_track(LibraryPane& pane, const std::filesystem::path& path) {
  if (!pane.db) return std::nullopt;
  auto track = query::track_by_path(*pane.db, kUser, path);
  if (!track || !*track) return std::nullopt;
  auto mirrors = pane.db->mirrors();
  if (!mirrors) return std::nullopt;
  // Stays empty when no mirror has the track's library id, which is how a local track is told from
  // a server's.
  std::optional<std::string> server;
  for (const auto& m : *mirrors) {
    if (m.id == (*track)->library_id) server = m.server;
  }
  return LibraryTrack{std::move(**track), std::move(server)};
}

std::optional<std::string> toggle_star(LibraryPane& pane, const LibraryKey& target, bool* backup) {
  // Cleared first, so each early return below leaves it false.
  if (backup) *backup = false;
  if (!pane.db) return pane.error_text ? *pane.error_text : std::string("No library index");
  const db::StarredItem item = std::visit(
      [](const auto& k) -> db::StarredItem {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, lib::Artist>) return db::StarredItem::artist(k.server, k.name);
        else if constexpr (std::is_same_v<K, lib::Album>) return db::StarredItem::album(k.server, k.artist, k.album);
        else if constexpr (std::is_same_v<K, lib::Track>) return db::StarredItem::track(k.path);
        else return db::StarredItem::track({});
      },
      target.value);
  std::optional<std::string> text;
  if (std::holds_alternative<lib::Playlist>(target.value)) return std::nullopt;  // playlists carry no star
  // Judged by the sets the pane read last, so the press reverses the star as the pane knows it;
  // the reload below then brings the sets up to date.
  const bool starred = tavro_core::favorites::is_starred(pane.starred_sets, item);
  auto set = pane.db->set_starred(kUser, item, !starred);
  if (!set) text = "Favorites: " + db::to_string(set.error());
  else if (!*set) text = "Only tracks in your library can be starred: add their folder in Browse (Add\xE2\x80\xA6)";
  else if (backup && pane.db_folder) *backup = true;
  reload(pane);
  return text;
}

}  // namespace tavro::gui::library_pane
