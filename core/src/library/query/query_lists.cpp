/*
 * Answers the library's list queries (albums, artists, genres, statistics) from lists kept per
 * user and state. A query fetches the user's lists, has need_summary fill the one it wants, and
 * returns copies, so callers hold nothing inside the cache. Sorted album lists go through
 * need_order, which keeps index orders beside the single album list instead of sorted copies of
 * it. Queries narrowed to one artist or key bypass those lists: they run a statement and sort its
 * rows in place.
 */
#include "library/query/query.h"

#include "base/order.h"
#include "library/db/rows.h"
#include "library/query/browse_cache.h"
#include "library/query/query_order.h"
#include "library/query/query_summary.h"

#include <limits>
#include <tuple>

namespace tavro_core::library::query {
namespace {

using namespace detail;
using cache::UserLists;

// An album without a title sorts as an empty title, and one without a server comes before those
// with one. The key holds views into the album, so it must not outlive the album or be used once
// the album is moved from.
auto name_key(const Album& a) { return std::make_tuple(fold_opt(a.title), std::string_view(a.sort_key), view(a.server)); }

// A missing year becomes the largest year value and sorts last: 1999, none, 1987 under one sort
// key come out as 1987, 1999, none.
auto artist_key(const Album& a) {
  return std::make_tuple(std::string_view(a.sort_key), a.year.value_or(kNoYear), fold_opt(a.title), view(a.server));
}

// Negated with saturation: -INT64_MIN does not exist.
auto newest_key(const Album& a) {
  // Ascending order of the negated time puts the newest first: 200 and 100 become -200 and -100.
  // Equal times fall back to the sort key.
  return std::make_pair(a.added_at == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                                               : -a.added_at,
                        std::string_view(a.sort_key));
}

// An order of the albums, read on first use: patched from the same order of
// the state before where the albums were patched from that state's, which
// re-sorts only the albums read again.
template <typename KeyFn>
Result<const Order*> need_order(LibraryDb& db, UserId user, UserLists& lists, std::optional<Order> UserLists::*field,
                                std::optional<Order> cache::Earlier::*before, KeyFn key) {
  // Must come first: it fills lists.albums, which the order indexes, and it may set the
  // album_moves tested below.
  if (auto s = need_summary(db, user, lists, kAlbums); !s) return std::unexpected(s.error());
  auto& order = lists.*field;
  if (order) return &*order;
  auto* earlier = lists.earlier ? &*lists.earlier : nullptr;
  if (earlier != nullptr && earlier->album_moves && (*earlier).*before) {
    const auto& moves = *earlier->album_moves;
    // For an earlier order {2, 0, 1}, with album 1 gone and albums 0 and 2 now at 0 and 1, the
    // kept part is {1, 0}; the added indices are then placed into it by binary search.
    order = patched_order(*lists.albums, *((*earlier).*before), moves.moved, cache::kGoneAlbum, moves.added, key);
    cache::count_order_patch();
  } else {
    order = sorted_order(*lists.albums, key);
  }
  // Patched or sorted afresh, the new order now answers every later call on these lists, so the
  // earlier one is no longer needed.
  if (earlier != nullptr) ((*earlier).*before).reset();
  return &*order;
}

// What a list of albums shows of `a`: all but its first file and sort key,
// which cost the most to copy.
Album shown_part(const Album& a) {
  // The sort key keeps its default here, so a page of these albums cannot be sorted again with the
  // keys above, which all read it.
  Album out;
  out.group_artist = a.group_artist;
  out.server = a.server;
  out.title = a.title;
  out.tracks = a.tracks;
  out.playable = a.playable;
  out.duration_ms = a.duration_ms;
  out.added_at = a.added_at;
  out.year = a.year;
  return out;
}

}  // namespace

namespace cache {

// The pointer leads into `lists` and holds only while they keep this list. After need_summary
// succeeds the wanted list is set, so the dereference is sound.
Result<const std::vector<Artist>*> artists_of(LibraryDb& db, UserId user, UserLists& lists) {
  if (auto s = need_summary(db, user, lists, kArtists); !s) return std::unexpected(s.error());
  return &*lists.artists;
}

Result<const std::vector<Album>*> albums_of(LibraryDb& db, UserId user, UserLists& lists) {
  if (auto s = need_summary(db, user, lists, kAlbums); !s) return std::unexpected(s.error());
  return &*lists.albums;
}

// The result is indices into the albums of the same `lists`; with another state's albums they
// would name the wrong ones.
Result<const std::vector<std::uint32_t>*> name_order_of(LibraryDb& db, UserId user, UserLists& lists) {
  return need_order(db, user, lists, &UserLists::name_order, &cache::Earlier::name_order, name_key);
}

}  // namespace cache

void sort_name_order(std::vector<Album>& albums) { sort_by_key(albums, name_key); }

void sort_artist_order(std::vector<Album>& albums) { sort_by_key(albums, artist_key); }

// False sorts before true, so albums whose group artist is `artist` come first and the others
// follow, each part by year and then title. Ties keep the order they came in.
void sort_artist_album_order(std::vector<Album>& albums, std::string_view artist) {
  sort_by_key(albums, [artist](const Album& a) {
    return std::make_tuple(a.group_artist != artist, a.year.value_or(kNoYear), fold_opt(a.title));
  });
}

// With an artist this runs a statement on every call; without one it copies the kept list in the
// order the summary gave it.
Result<std::vector<Album>> albums(LibraryDb& db, UserId user, const std::optional<std::string>& artist) {
  if (artist) return albums_by_statement(db, user, artist);
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  if (auto s = need_summary(db, user, **lists, kAlbums); !s) return std::unexpected(s.error());
  return *(*lists)->albums;
}

Result<std::vector<Album>> artist_albums(LibraryDb& db, UserId user, const std::string& artist) {
  TAVRO_TRY(list, albums(db, user, artist));
  sort_artist_album_order(*list, artist);
  return list;
}

Result<std::vector<Album>> key_albums(LibraryDb& db, UserId user, std::string_view group_artist,
                                     const std::optional<std::string>& title) {
  TAVRO_TRY(list, albums_of_key(db, user, group_artist, title));
  sort_artist_album_order(*list, group_artist);
  return list;
}

// A count beyond the list's length returns every album, and zero returns none.
Result<std::vector<Album>> newest_albums(LibraryDb& db, UserId user, std::size_t count) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  TAVRO_TRY(order, need_order(db, user, **lists, &UserLists::newest_order, &cache::Earlier::newest_order, newest_key));
  return copy_in_order(*(*lists)->albums, **order, count);
}

Result<std::vector<Album>> albums_sorted_by_name(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  TAVRO_TRY(order, need_order(db, user, **lists, &UserLists::name_order, &cache::Earlier::name_order, name_key));
  return copy_in_order(*(*lists)->albums, **order);
}

Result<std::vector<Album>> albums_sorted_by_artist(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  TAVRO_TRY(order, need_order(db, user, **lists, &UserLists::artist_order, &cache::Earlier::artist_order, artist_key));
  return copy_in_order(*(*lists)->albums, **order);
}

// The order holds indices for the whole list, but only the albums on the page are copied. An
// offset at or past the end gives an empty page, not an error.
Result<std::vector<Album>> album_page(LibraryDb& db, UserId user, AlbumOrder order, std::size_t offset,
                                      std::size_t count) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  auto places = order == AlbumOrder::Name
                    ? need_order(db, user, **lists, &UserLists::name_order, &cache::Earlier::name_order, name_key)
                    : need_order(db, user, **lists, &UserLists::artist_order, &cache::Earlier::artist_order, artist_key);
  if (!places) return std::unexpected(places.error());
  const Order& used = **places;
  const std::vector<Album>& all = *(*lists)->albums;
  std::vector<Album> out;
  if (offset >= used.size()) return out;
  // Subtracting before adding keeps a huge count from wrapping the sum. With 10 albums, offset 8
  // and count 5, min(5, 2) gives last = 10.
  const std::size_t last = offset + std::min(count, used.size() - offset);
  out.reserve(last - offset);
  for (std::size_t i = offset; i < last; ++i) out.push_back(shown_part(all[used[i]]));
  return out;
}

Result<std::vector<Album>> random_album_page(LibraryDb& db, UserId user, std::size_t offset, std::size_t count,
                                             std::uint64_t seed) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  if (auto s = need_summary(db, user, **lists, kAlbums); !s) return std::unexpected(s.error());
  const std::vector<Album>& all = *(*lists)->albums;
  std::vector<Album> out;
  if (offset >= all.size()) return out;
  // Any window of a uniform shuffle is a uniform draw of that many distinct
  // albums, so the page is drawn as the first places.
  order::ShuffleOrder rng;
  rng.rng = seed;
  // The offset does not choose which places are drawn, only how many: 10 albums, offset 8 and
  // count 5 draw two.
  const auto places = order::random_places(rng, all.size(), std::min(count, all.size() - offset));
  out.reserve(places.size());
  for (const std::size_t place : places) out.push_back(shown_part(all[place]));
  return out;
}

// Asks for kArtists alone, so a first call need not build the costlier album list; the kept
// summary can supply the other lists later.
Result<std::vector<Artist>> artists(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  if (auto s = need_summary(db, user, **lists, kArtists); !s) return std::unexpected(s.error());
  return *(*lists)->artists;
}

Result<std::vector<Genre>> genres(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  if (auto s = need_summary(db, user, **lists, kGenres); !s) return std::unexpected(s.error());
  return *(*lists)->genres;
}

// The statistics come from the same summary as the lists, so once any of those has been read this
// usually needs no further pass over the tracks.
Result<LibraryStats> library_stats(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  if (auto s = need_summary(db, user, **lists, kStats); !s) return std::unexpected(s.error());
  return *(*lists)->stats;
}

}  // namespace tavro_core::library::query
