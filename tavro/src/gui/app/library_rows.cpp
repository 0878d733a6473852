// The rows of the library list: one index over the pane's lists, rebuilt
// when they change, and what each row stands for (key, item, files).

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "library/db/fold.h"
#include "library/db/libraries.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro::gui {

// Turns the lists the pane has loaded into one flat run of rows, and turns rows back into what
// they stand for. A row holds a kind, a source list and an index instead of a copy, so
// rebuild_rows must run whenever those lists change, before a row is looked up. Clicks and
// selection work on keys made from the rows, and a selection becomes an item, which
// selected_tracks resolves to files through the database. The rest works out which rows are to be
// built for a scroll offset and formats counts and times.
std::string format_count(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come divide into threes: 1234567 has 7 digits,
    // so commas fall before index 1 (6 left) and index 4 (3 left), giving 1,234,567. The test on i
    // keeps one from leading a number such as 123.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

namespace library_pane {

namespace db = tavro_core::library;
namespace query = tavro_core::library::query;
using Kind = LibraryRow::Kind;
using Source = LibraryRow::Source;

namespace {

// A Header row stores its position in this table as its index, so the order here must match the
// numbers passed to header().
constexpr std::string_view kHeaders[] = {"ARTISTS", "ALBUMS", "TRACKS", "NOT IN THE LIBRARY NOW"};

// The indexes follow the order of the source list, which makes that order the one on screen. The
// flag is the same for all rows of one call; where it differs by row, rebuild_rows pushes the rows
// itself.
void add(std::vector<LibraryRow>& rows, Kind kind, Source source, std::size_t count, bool flag = false) {
  for (std::size_t i = 0; i < count; ++i) rows.push_back(LibraryRow{kind, source, flag, static_cast<std::uint32_t>(i)});
}
void header(std::vector<LibraryRow>& rows, std::uint32_t which) {
  rows.push_back(LibraryRow{Kind::Header, Source::Lists, false, which});
}

// Returns a reference into the pane's list without a bounds check, so the row must come from the
// current rows and the reference ends when that list is replaced.
const query::Artist& artist_of(const LibraryPane& pane, const LibraryRow& row) {
  switch (row.source) {
    case Source::Search: return pane.search_results.artists[row.index];
    case Source::Starred: return pane.starred.artists[row.index];
    default: return pane.lists.artists[row.index];
  }
}
const query::Album& album_of(const LibraryPane& pane, const LibraryRow& row) {
  switch (row.source) {
    case Source::Search: return pane.search_results.albums[row.index];
    case Source::Starred: return pane.starred.albums[row.index];
    default: return pane.lists.albums[row.index];
  }
}

bool blank(const std::string& text) { return tavro_core::text::trim(text).empty(); }

// A single item is unwrapped, so one selected album is the same kind of item as one that was
// pressed alone. The callers make sure the vector is not empty.
LibraryItem many_or_one(std::vector<LibraryItem> items) {
  if (items.size() == 1) return std::move(items.front());
  return LibraryItem{std::move(items)};
}

}  // namespace

bool search_mode(const LibraryPane& pane) { return !blank(pane.filter); }

std::string_view header_text(const LibraryRow& row) {
  return row.index < std::size(kHeaders) ? kHeaders[row.index] : std::string_view();
}

void rebuild_rows(LibraryPane& pane) {
  // Counts up on every rebuild, even when the rows come out the same, so an equal number means
  // that the rows have not been rebuilt since.
  ++pane.rows_generation;
  auto& rows = pane.rows;
  rows.clear();
  if (search_mode(pane)) {
    const auto& s = pane.search_results;
    // The comma ties the header and its rows to one condition, so a section without results shows
    // no header.
    if (!s.artists.empty()) header(rows, 0), add(rows, Kind::Artist, Source::Search, s.artists.size());
    if (!s.albums.empty()) header(rows, 1), add(rows, Kind::Album, Source::Search, s.albums.size(), true);
    if (!s.tracks.empty()) header(rows, 2), add(rows, Kind::Track, Source::Search, s.tracks.size(), true);
    return;
  }
  const auto& l = pane.lists;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, lib::Artists>) add(rows, Kind::Artist, Source::Lists, l.artists.size());
        else if constexpr (std::is_same_v<V, lib::Albums> || std::is_same_v<V, lib::Recent>)
          add(rows, Kind::Album, Source::Lists, l.albums.size(), true);
        else if constexpr (std::is_same_v<V, lib::Tracks>) add(rows, Kind::Track, Source::Lists, l.tracks.size(), true);
        else if constexpr (std::is_same_v<V, lib::Artist>) {
          for (std::size_t i = 0; i < l.albums.size(); ++i) {
            // Here the flag differs by album: it is set for those grouped under someone other than
            // the artist whose view is open. For artist "A", an album grouped under "A" gets false
            // and one grouped under "B" gets true.
            rows.push_back(LibraryRow{Kind::Album, Source::Lists, l.albums[i].group_artist != v.name,
                                      static_cast<std::uint32_t>(i)});
          }
        } else if constexpr (std::is_same_v<V, lib::Album>) add(rows, Kind::Track, Source::Entries, l.entries.size(), false);
        else if constexpr (std::is_same_v<V, lib::Playlist>) add(rows, Kind::Track, Source::Entries, l.entries.size(), true);
        else if constexpr (std::is_same_v<V, lib::Plays>) add(rows, Kind::Play, Source::Plays, pane.plays.size());
        else if constexpr (std::is_same_v<V, lib::Favorites>) {
          const auto& st = pane.starred;
          if (!st.artists.empty()) header(rows, 0), add(rows, Kind::Artist, Source::Starred, st.artists.size());
          if (!st.albums.empty()) header(rows, 1), add(rows, Kind::Album, Source::Starred, st.albums.size(), true);
          if (!st.tracks.empty()) {
            // The header's flag records whether at least one starred track can be played.
            const bool any = std::any_of(st.tracks.begin(), st.tracks.end(), [](const auto& t) { return t.playable; });
            rows.push_back(LibraryRow{Kind::StarredTracksHeader, Source::Starred, any, 0});
            add(rows, Kind::Track, Source::Starred, st.tracks.size(), true);
          }
          if (!st.missing.empty()) header(rows, 3), add(rows, Kind::MissingStar, Source::Starred, st.missing.size());
        } else {
          // Both sides are folded the same way before they are compared, and the filter matches
          // anywhere in the name. A filter that is empty after trimming keeps every playlist.
          const std::string folded = query::fold_key(tavro_core::text::trim(pane.playlist_filter));
          const std::size_t start = rows.size();
          for (std::size_t i = 0; i < pane.playlists.size(); ++i) {
            if (folded.empty() || query::fold_key(pane.playlists[i].name).find(folded) != std::string::npos) {
              rows.push_back(LibraryRow{Kind::Playlist, Source::Playlists, false, static_cast<std::uint32_t>(i)});
            }
          }
          // Sorts the rows and not the playlists, so the indexes stay right. Equal times keep the
          // list's order: changed_at values of 5, 9 and 5 give the rows 1, 0, 2.
          if (pane.playlists_by_recent) {
            std::stable_sort(rows.begin() + static_cast<std::ptrdiff_t>(start), rows.end(),
                             [&](const LibraryRow& a, const LibraryRow& b) {
                               return pane.playlists[a.index].changed_at > pane.playlists[b.index].changed_at;
                             });
          }
        }
      },
      pane.view.value);
}

// Play rows come first because their track sits inside the play record. The track is returned as a
// copy, which lets row_item move the path out of it without touching the pane.
query::Track row_track(const LibraryPane& pane, const LibraryRow& row) {
  if (row.kind == Kind::Play) return pane.plays[row.index].track;
  switch (row.source) {
    case Source::Search: return pane.search_results.tracks[row.index];
    case Source::Starred: return pane.starred.tracks[row.index];
    case Source::Entries: return pane.lists.entries[row.index];
    default: return pane.lists.tracks.at(row.index);
  }
}

// Keys name a thing by its values and not by its index, so a selection still fits after the rows
// are rebuilt in another order. Headers and missing stars have no key and therefore can't be
// selected.
std::optional<LibraryKey> row_key(const LibraryPane& pane, const LibraryRow& row) {
  switch (row.kind) {
    case Kind::Artist: {
      const auto& a = artist_of(pane, row);
      return LibraryKey{lib::Artist{a.name, a.server}};
    }
    case Kind::Album: {
      const auto& a = album_of(pane, row);
      return LibraryKey{lib::Album{a.group_artist, a.server, a.title}};
    }
    case Kind::Track:
    case Kind::Play: return LibraryKey{lib::Track{row_track(pane, row).path}};
    case Kind::Playlist: return LibraryKey{lib::Playlist{pane.playlists[row.index].id}};
    default: return std::nullopt;
  }
}

// Stricter than row_key: an unplayable track, an album with no playable tracks or an empty
// playlist can be selected by its key but gives no item.
std::optional<LibraryItem> row_item(const LibraryPane& pane, const LibraryRow& row) {
  switch (row.kind) {
    case Kind::Artist: {
      const auto& a = artist_of(pane, row);
      return LibraryItem{lib::Artist{a.name, a.server}};
    }
    case Kind::Album: {
      const auto& a = album_of(pane, row);
      if (a.playable <= 0) return std::nullopt;
      return LibraryItem{lib::Album{a.group_artist, a.server, a.title}};
    }
    case Kind::Track:
    case Kind::Play: {
      auto t = row_track(pane, row);
      if (!t.playable) return std::nullopt;
      return LibraryItem{lib::Track{std::move(t.path)}};
    }
    case Kind::Playlist: {
      const auto& p = pane.playlists[row.index];
      if (p.song_count <= 0) return std::nullopt;
      return LibraryItem{lib::Playlist{p.id}};
    }
    default: return std::nullopt;
  }
}

std::vector<LibraryKey> selection_keys(const LibraryPane& pane) {
  std::vector<LibraryKey> keys;
  keys.reserve(pane.rows.size());
  for (const auto& row : pane.rows) {
    if (auto k = row_key(pane, row)) keys.push_back(std::move(*k));
  }
  return keys;
}

// A shift click selects the range from the anchor and leaves the anchor where it is, so a second
// shift click measures from the same row. If the anchor or the clicked key is not among the rows,
// the click falls through and is treated without shift.
void click_row(LibraryPane& pane, const LibraryKey& key, bool control, bool shift) {
  if (shift && pane.anchor) {
    const auto keys = selection_keys(pane);
    const auto a = std::find(keys.begin(), keys.end(), *pane.anchor);
    const auto b = std::find(keys.begin(), keys.end(), key);
    if (a != keys.end() && b != keys.end()) {
      if (!control) pane.selection.clear();
      // The anchor may lie on either side of the click. With rows A to E and the anchor on D, a
      // shift click on B selects B, C and D; with control held as well, they are added to what was
      // selected.
      const auto [lo, hi] = std::minmax(a, b);
      for (auto it = lo; it <= hi; ++it) pane.selection.insert(*it);
      return;
    }
  }
  if (control) {
    // erase returns the number of keys removed, so 0 means the key was not selected and has to be
    // added. The anchor moves to the row either way, even when the click has deselected it.
    if (!pane.selection.erase(key)) pane.selection.insert(key);
    pane.anchor = key;
    return;
  }
  pane.selection = {key};
  pane.anchor = key;
}

std::optional<LibraryView> open_playlist_item(const LibraryKey& key) {
  if (const auto* a = std::get_if<lib::Artist>(&key.value)) return LibraryView{*a};
  if (const auto* b = std::get_if<lib::Album>(&key.value)) return LibraryView{*b};
  if (const auto* p = std::get_if<lib::Playlist>(&key.value)) return LibraryView{*p};
  return std::nullopt;
}

std::optional<LibraryItem> press_row(const LibraryPane& pane, const LibraryKey& key) {
  // Pressing one row of a larger selection stands for the whole selection; pressing a row outside
  // it stands for that row alone. The selection itself is not changed here.
  if (pane.selection.size() >= 2 && pane.selection.contains(key)) return selected_rows(pane);
  for (const auto& row : pane.rows) {
    if (row_key(pane, row) == key) return row_item(pane, row);
  }
  return std::nullopt;
}

void select_all(LibraryPane& pane) {
  const auto keys = selection_keys(pane);
  pane.selection = std::set<LibraryKey>(keys.begin(), keys.end());
  // An anchor that is still listed stays, so a later shift click or arrow key starts from the same
  // row; otherwise the first row takes over.
  if (pane.anchor && pane.selection.contains(*pane.anchor)) return;
  if (keys.empty()) pane.anchor.reset();
  else pane.anchor = keys.front();
}

void clear_selection(LibraryPane& pane) {
  pane.selection.clear();
  pane.anchor.reset();
}

std::optional<LibraryItem> selected_rows(const LibraryPane& pane) {
  if (pane.selection.empty()) return std::nullopt;
  std::vector<LibraryItem> items;
  // Walks the rows and not the selection, whose set has its own order, so the items come out as
  // shown on screen. Selected keys that no longer have a row are left out, and a track listed
  // twice in a playlist is taken twice.
  for (const auto& row : pane.rows) {
    const auto key = row_key(pane, row);
    if (!key || !pane.selection.contains(*key)) continue;
    if (auto item = row_item(pane, row)) items.push_back(std::move(*item));
  }
  if (items.empty()) return std::nullopt;
  return many_or_one(std::move(items));
}

namespace {

constexpr db::UserId kUser = db::UserId::LOCAL;

// Appends what an item stands for to two lists: tracks from queries wait in `out` until their
// playable flag is checked, and finished paths go to `files`. For an album with tracks 1 and 2,
// then the file 3, then an album with track 4, the file first flushes 1 and 2 and adds itself, and
// 4 waits for the caller to flush it. The pane must have a database.
void resolve(LibraryPane& pane, const LibraryItem& item, std::vector<query::Track>& out,
             std::vector<std::filesystem::path>& files) {
  auto& conn = *pane.db;
  auto with_scope = [&](const std::optional<std::string>& server) {
    // The scope of a drill-in view of that server, whatever the source.
    LibraryView v{lib::Album{{}, server, std::nullopt}};
    // The filter is passed empty so that the scope rule looks at the view, and of the album in it
    // just the server counts. The pane's own view is not changed for this.
    const auto ids = scope_ids(pane, v, {}, pane.scope);
    if (ids) (void)db::set_scope(conn, std::span<const std::int64_t>(*ids));
    else (void)db::set_scope(conn, std::nullopt);
  };
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, lib::Artist>) {
          with_scope(v.server);
          if (auto albums = query::artist_albums(conn, kUser, v.name)) {
            for (const auto& a : *albums) {
              // The query can also return albums grouped under another artist. They are skipped,
              // so queuing an artist takes just the albums grouped under that name.
              if (a.group_artist != v.name) continue;
              if (auto t = query::album_tracks(conn, kUser, a.group_artist, a.title)) {
                out.insert(out.end(), t->begin(), t->end());
              }
            }
          }
          // Puts the pane's own scope back on the shared connection, since later queries would
          // otherwise still see just this item's libraries.
          prepare_scope(pane);
        } else if constexpr (std::is_same_v<V, lib::Album>) {
          with_scope(v.server);
          if (auto t = query::album_tracks(conn, kUser, v.artist, v.album)) out.insert(out.end(), t->begin(), t->end());
          prepare_scope(pane);
        } else if constexpr (std::is_same_v<V, lib::Track>) {
          // A file goes as it is: flush what came before so the order holds.
          for (auto& t : out) {
            if (t.playable) files.push_back(std::move(t.path));
          }
          out.clear();
          // Added without a look at the playable flag, since the item holds nothing but a path.
          files.push_back(v.path);
        } else if constexpr (std::is_same_v<V, lib::Favorites>) {
          if (auto s = conn.resolve_starred(kUser)) out.insert(out.end(), s->tracks.begin(), s->tracks.end());
        } else if constexpr (std::is_same_v<V, lib::Playlist>) {
          (void)db::set_scope(conn, std::nullopt);
          // Read with the scope lifted, as for an open playlist view, because its tracks may lie
          // in different libraries. A playlist that fails to load or no longer exists adds
          // nothing.
          if (auto p = conn.playlist(kUser, v.id); p && *p) out.insert(out.end(), (*p)->tracks.begin(), (*p)->tracks.end());
          prepare_scope(pane);
        } else {
          // The inner items share both lists, which keeps the order of the selection across them.
          for (const auto& inner : v) resolve(pane, inner, out, files);
        }
      },
      item.value);
}

}  // namespace

std::vector<std::filesystem::path> selected_tracks(const LibraryPane& const_pane, const LibraryItem& item) {
  if (!const_pane.db) return {};
  // Resolving moves the connection's scope and puts it back; the pane's
  // lists are not touched.
  auto& pane = const_cast<LibraryPane&>(const_pane);
  std::vector<query::Track> tracks;
  std::vector<std::filesystem::path> files;
  resolve(pane, item, tracks, files);
  // The last flush, for tracks that no single file came after.
  for (auto& t : tracks) {
    if (t.playable) files.push_back(std::move(t.path));
  }
  return files;
}

std::vector<std::filesystem::path> selected_tracks(const App& app, const LibraryItem& item) {
  return selected_tracks(app.library_pane, item);
}

// Builds the rows in view and a margin around them, and gives the height of the others as space.
// For 100 rows, an offset of 720 and a height of 360, 20 rows are scrolled past and 10 fit, so
// rows 14 to 35 are built. The space above is 504 and below 2304, which with the 22 built rows of
// 36 makes the full 3600.
Window visible_window(std::size_t rows, float scroll_y, float viewport_height) {
  auto whole = [](float v, bool up) -> std::size_t {
    // Negative and non-finite values count as 0, and the limit below caps huge ones, because
    // converting a double that does not fit the integer type is undefined.
    if (!std::isfinite(v) || v <= 0.0f) return 0;
    const double r = up ? std::ceil(static_cast<double>(v) / kRowHeight) : std::floor(static_cast<double>(v) / kRowHeight);
    if (r >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(r);
  };
  const std::size_t d = whole(scroll_y, false);
  Window w;
  // Six rows of margin above, fewer near the top. An offset beyond the end is held at the number
  // of rows, so the window is empty and the subtraction for the space below can't wrap.
  w.first = std::min(rows, d > 6 ? d - 6 : 0);
  const std::size_t v = whole(viewport_height, true);
  // Compared before adding, as the sum could wrap around and give a window that ends too early.
  const std::size_t want = v > std::numeric_limits<std::size_t>::max() - w.first - 12 ? std::numeric_limits<std::size_t>::max()
                                                                                     : v + w.first + 12;
  w.last = std::min(rows, want);
  w.above = static_cast<float>(w.first) * kRowHeight;
  w.below = static_cast<float>(rows - w.last) * kRowHeight;
  return w;
}

// Parts of a minute are dropped: 59,999 ms gives "0 min", and 3,900,000 ms gives "1 h 5 min".
// Negative lengths count as 0.
std::string duration_text(std::int64_t ms) {
  if (ms < 0) ms = 0;
  if (ms < 3'600'000) return std::to_string(ms / 60000) + " min";
  return std::to_string(ms / 3'600'000) + " h " + std::to_string((ms / 60000) % 60) + " min";
}

std::string track_time(const std::optional<std::int64_t>& ms) {
  if (!ms || *ms < 0) return {};
  // Whole seconds, rounded down: 187,500 ms gives 187 s and so "3:07". Minutes are not split into
  // hours, so 3,725,000 ms reads "62:05".
  const std::int64_t secs = *ms / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(secs / 60), static_cast<long long>(secs % 60));
  return buf;
}

}  // namespace library_pane
}  // namespace tavro::gui
