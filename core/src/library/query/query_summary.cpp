#include "library/query/query_summary.h"

#include "library/query/list_statements.h"
#include "library/query/query_order.h"
#include "library/query/summary_pass.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>

namespace tavro_core::library::query::detail {

using cache::UserLists;

namespace {

// The albums of the state before with those of the group artists a patch
// read again made afresh: the list is in group artist order, so each such
// artist's albums are one run. None where any is not the summary's to give.
// `moves` tells where each album went, for the orders of the list.
std::optional<std::vector<Album>> patched_albums(const Summary& summary, std::vector<Album> before,
                                                 cache::AlbumMoves& moves) {
  const auto& keys = summary.patched_albums();
  auto fresh = summary.albums(&keys);
  if (!fresh) return std::nullopt;
  // The list's order: group artist, title (none first), server.
  const auto before_key = [](const Album& a, const cache::AlbumOf& k) {
    return std::tie(a.group_artist, a.title) < std::tie(k.first, k.second);
  };
  const auto after_key = [](const cache::AlbumOf& k, const Album& a) {
    return std::tie(k.first, k.second) < std::tie(a.group_artist, a.title);
  };
  std::vector<Album> out;
  out.reserve(before.size() + fresh->size());
  moves.moved.assign(before.size(), cache::kGoneAlbum);
  moves.added.clear();
  const auto keep = [&](std::vector<Album>::iterator from, std::vector<Album>::iterator to) {
    for (auto it = from; it != to; ++it) {
      moves.moved[static_cast<std::size_t>(it - before.begin())] = static_cast<std::uint32_t>(out.size());
      out.push_back(std::move(*it));
    }
  };
  auto old = before.begin();
  auto made = fresh->begin();
  for (const auto& key : keys) {
    const auto start = std::lower_bound(old, before.end(), key, before_key);
    keep(old, start);
    old = std::upper_bound(start, before.end(), key, after_key);
    while (made != fresh->end() && made->group_artist == key.first && made->title == key.second) {
      moves.added.push_back(static_cast<std::uint32_t>(out.size()));
      out.push_back(std::move(*made++));
    }
  }
  keep(old, before.end());
  return out;
}

}  // namespace

// Fills the four lists the summary gives, those it cannot by their
// statements; the first failure leaves the lists as they were.
Result<void> need_summary(LibraryDb& db, UserId user, UserLists& lists, unsigned wanted) {
  const unsigned missing = (lists.albums ? 0u : kAlbums) | (lists.artists ? 0u : kArtists) |
                           (lists.genres ? 0u : kGenres) | (lists.stats ? 0u : kStats);
  if ((missing & wanted) == 0) return {};
  std::shared_ptr<const Summary> made = lists.summary;
  bool patched_now = false;
  if (!made && lists.earlier && lists.earlier->summary) {
    // Few rows written since the state before: its summary with them read again.
    TAVRO_TRY(changed, cache::changed_rows(db, lists));
    // Patched in place when these lists hold the only reference.
    std::shared_ptr<const Summary> base = std::move(lists.earlier->summary);
    lists.earlier->summary.reset();
    if (*changed) {
      auto patched = base.use_count() == 1 ? std::const_pointer_cast<Summary>(base) : std::make_shared<Summary>(*base);
      base.reset();
      TAVRO_TRY(usable, patched->patch(db, **changed));
      if (*usable) {
        made = std::move(patched);
        patched_now = true;
        cache::count_patch();
      }
    }
  }
  if (!made) {
    auto read = std::make_shared<Summary>();
    if (auto s = read->read(db, user); !s) return s;
    made = std::move(read);
  }
  const Summary& summary = *made;
  std::optional<std::vector<Album>> albums;
  cache::AlbumMoves moves;
  if (!lists.albums && patched_now && lists.earlier && lists.earlier->albums) {
    albums = patched_albums(summary, std::move(*lists.earlier->albums), moves);
  }
  const bool albums_patched = albums.has_value();
  lists.albums_from_summary = lists.albums_from_summary || (!lists.albums && albums);
  // Every list only when asked for: the summary is kept for them. The albums
  // cost the most (a path and a sort key each), and a window that shows
  // artists or tracks may never ask for them.
  if (!lists.albums && !albums && (wanted & kAlbums)) {
    albums = summary.albums();
    lists.albums_from_summary = albums.has_value();
  }
  std::optional<std::vector<Artist>> artists =
      lists.artists || !(wanted & kArtists) ? std::nullopt : summary.artists();
  std::optional<std::vector<Genre>> genres = lists.genres || !(wanted & kGenres) ? std::nullopt : summary.genres();
  std::optional<LibraryStats> stats = lists.stats || !(wanted & kStats) ? std::nullopt : summary.stats();
  if ((wanted & kAlbums) && !lists.albums && !albums) {
    TAVRO_TRY(list, albums_by_statement(db, user, std::nullopt));
    albums = std::move(*list);
  }
  if ((wanted & kArtists) && !lists.artists && !artists) {
    TAVRO_TRY(list, artists_by_statement(db, user));
    artists = std::move(*list);
  }
  if ((wanted & kGenres) && !lists.genres && !genres) {
    TAVRO_TRY(list, genres_by_statement(db, user));
    genres = std::move(*list);
  }
  if ((wanted & kStats) && !lists.stats && !stats) {
    TAVRO_TRY(got, stats_by_statement(db, user));
    stats = *got;
  }
  if (!lists.all_visible) lists.all_visible = summary.all_visible();
  if (albums) lists.albums = std::move(albums);
  if (albums_patched) lists.earlier->album_moves = std::move(moves);
  if (artists) lists.artists = std::move(artists);
  if (genres) lists.genres = std::move(genres);
  if (stats) lists.stats = stats;
  lists.summary = std::move(made);
  if (lists.earlier) {
    lists.earlier->summary.reset();
    lists.earlier->albums.reset();
  }
  return {};
}

}  // namespace tavro_core::library::query::detail
