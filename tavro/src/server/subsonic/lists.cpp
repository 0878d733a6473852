/*
 * Answers the album lists, random songs, genres, search, starred items, account and scan status.
 * The larger handlers share one path: check the parameters, read the user's rows, cut them to a
 * page where the method has pages, load annotations for what is shown, call done_with_db, and only
 * then build the JSON. That order must be kept, since everything the JSON needs has to be in
 * memory before the database is given up. A failed step returns its error at once, so no partial
 * answer is sent. Handlers serving two method names pick the answer's key from c.method.
 */
#include "server/subsonic/lists.h"

#include "base/numbers.h"
#include "base/order.h"
#include "base/text.h"
#include "config/queries.h"
#include "library/query/search.h"
#include "server/subsonic/objects.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace tavro::server::subsonic::browse {
namespace {

namespace library = tavro_core::library;
namespace query = tavro_core::library::query;
namespace base = tavro_core::base;
using nlohmann::json;

constexpr std::uint64_t kMaxItems = 500;

// A count parameter: its default when absent or empty, cut to 500.
ApiResult<std::uint64_t> count_param(const Params& params, std::string_view name, std::uint64_t fallback) {
  auto n = params.number(name, fallback);
  if (!n) return std::unexpected(std::move(n.error()));
  // Only the top is cut: 10000 becomes 500, while 0 stays 0, which search uses to skip whole
  // lists.
  return std::min(*n, kMaxItems);
}

// Calls `make` only for the items on the page. The unchecked indexing here, and the erasing and
// spans further down, rely on page() giving first <= last <= size, also for an offset past the
// end.
template <typename T, typename Make>
json paged(const std::vector<T>& items, std::uint64_t offset, std::uint64_t count, Make make) {
  const auto [first, last] = page(items.size(), offset, count);
  json list = json::array();
  for (std::size_t i = first; i < last; ++i) list.push_back(make(items[i]));
  return list;
}

std::vector<query::Track> page_of(std::vector<query::Track> tracks, std::uint64_t offset, std::uint64_t count) {
  const auto [first, last] = page(tracks.size(), offset, count);
  // The tail goes first because erasing the front would shift the positions. With 10 tracks and
  // the page 4 to 7, this leaves tracks 0 to 6, and the next line leaves 4, 5 and 6.
  tracks.erase(tracks.begin() + static_cast<std::ptrdiff_t>(last), tracks.end());
  tracks.erase(tracks.begin(), tracks.begin() + static_cast<std::ptrdiff_t>(first));
  return tracks;
}

// An unparsable bound counts as a missing one.
ApiResult<std::uint16_t> year_param(const Params& params, std::string_view name) {
  const auto value = params.get(name);
  if (!value) return std::unexpected(missing_parameter(name));
  const auto year = base::parse_u16(*value);
  if (!year) return std::unexpected(missing_parameter(name));
  return *year;
}

ApiResult<std::vector<query::Album>> by_year(MethodContext& c) {
  auto from = year_param(c.params, "fromYear");
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = year_param(c.params, "toYear");
  if (!to) return std::unexpected(std::move(to.error()));
  auto albums = query::albums_sorted_by_artist(c.db, c.user.user_id);
  if (!albums) return std::unexpected(database_error(albums.error()));
  // The bounds may come in either order, and both ends are included: fromYear=1990 with
  // toYear=1980 selects 1980 to 1990 and, further down, turns the list round so the newest year
  // leads.
  const auto low = std::min(*from, *to);
  const auto high = std::max(*from, *to);
  // Albums without a year go here, which is what makes it valid for the sort below to dereference
  // `year` unchecked.
  std::erase_if(*albums, [&](const query::Album& a) { return !a.year || *a.year < low || *a.year > high; });
  // Stable, so albums of one year keep the artist order they were read in.
  std::stable_sort(albums->begin(), albums->end(), [](const query::Album& a, const query::Album& b) {
    return *a.year < *b.year;
  });
  // Reverses the whole list, so within one year the artist order runs backwards too. Equal bounds
  // leave it as it is.
  if (*from > *to) std::reverse(albums->begin(), albums->end());
  return std::move(*albums);
}

// The user's played albums, most played or latest played first; albums that
// are no longer visible are passed over.
ApiResult<std::vector<query::Album>> played(MethodContext& c, bool frequent) {
  auto stats = query::album_play_stats(c.db, c.user.user_id);
  if (!stats) return std::unexpected(database_error(stats.error()));
  std::stable_sort(stats->begin(), stats->end(), [&](const library::AlbumPlays& a, const library::AlbumPlays& b) {
    // Equal play counts fall through to the latest play: of two albums with 5 plays each, the one
    // played last comes first. For "recent" the counts are not looked at.
    if (frequent && a.plays != b.plays) return a.plays > b.plays;
    return a.last_played > b.last_played;
  });
  auto albums = query::albums_sorted_by_name(c.db, c.user.user_id);
  if (!albums) return std::unexpected(database_error(albums.error()));
  // Maps to positions in `albums`, so that vector must not grow, shrink or be reordered while the
  // map is in use.
  std::unordered_map<AlbumKey, std::size_t, AlbumKeyHash> by_key;
  for (std::size_t i = 0; i < albums->size(); ++i) {
    by_key.emplace(AlbumKey{(*albums)[i].group_artist, (*albums)[i].title}, i);  // the first of a key wins
  }
  std::vector<query::Album> out;
  for (const auto& s : *stats) {
    const auto it = by_key.find(AlbumKey{s.group_artist, s.album});
    if (it == by_key.end()) continue;
    // The album is moved out, leaving an empty shell in the vector. Erasing its key straight after
    // keeps a second statistic with the same key from picking that shell up.
    out.push_back(std::move((*albums)[it->second]));
    by_key.erase(it);
  }
  return out;
}

}  // namespace

MethodResult get_album_list(MethodContext& c) {
  auto type = c.params.required("type");
  if (!type) return std::unexpected(std::move(type.error()));
  auto size = count_param(c.params, "size", 10);
  if (!size) return std::unexpected(std::move(size.error()));
  auto offset = c.params.number("offset", 0);
  if (!offset) return std::unexpected(std::move(offset.error()));

  // Starts as a successful empty list, which is what a type that reads nothing ends up answering.
  ApiResult<std::vector<query::Album>> albums = std::vector<query::Album>{};
  const auto from_db = [](query::Result<std::vector<query::Album>> r) -> ApiResult<std::vector<query::Album>> {
    if (!r) return std::unexpected(database_error(r.error()));
    return std::move(*r);
  };
  const std::string_view t = *type;
  // Lists kept in order are cut to the page before anything is copied.
  bool paged = false;
  // Saturates, so an offset too large for size_t becomes the largest one and lies past the end
  // instead of wrapping round to a small number.
  const auto skip = base::sat_cast<std::size_t>(*offset);
  const auto take = static_cast<std::size_t>(*size);
  const auto page_of_kept = [&](query::AlbumOrder order) {
    paged = true;
    return from_db(query::album_page(c.db, c.user.user_id, order, skip, take));
  };
  if (t == "newest") {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Reads only up to the end of the page: offset 20 and size 10 ask for 30 albums, of which the
    // cut below shows the last 10. The clamps keep the sum within a signed 64-bit integer even for
    // the largest offset.
    const std::uint64_t limit = std::min(base::sat_add(std::min(*offset, kMax), *size), kMax);
    albums = from_db(query::newest_albums(c.db, c.user.user_id, base::sat_cast<std::size_t>(limit)));
  } else if (t == "random") {
    paged = true;
    albums = from_db(query::random_album_page(c.db, c.user.user_id, skip, take, tavro_core::order::new_seed()));
  } else if (t == "alphabeticalByName") {
    albums = page_of_kept(query::AlbumOrder::Name);
  } else if (t == "alphabeticalByArtist") {
    albums = page_of_kept(query::AlbumOrder::Artist);
  } else if (t == "byYear") {
    albums = by_year(c);
  } else if (t == "frequent" || t == "recent") {
    albums = played(c, t == "frequent");
  } else if (t == "starred") {
    auto starred = c.db.resolve_starred(c.user.user_id);
    if (!starred) return std::unexpected(database_error(starred.error()));
    // Sorted before the cut, so that successive pages are slices of one order.
    query::sort_name_order(starred->albums);
    // "byGenre" and "highest" pass this test without reading anything, so they get an empty list
    // instead of the error.
    albums = std::move(starred->albums);
  } else if (t != "byGenre" && t != "highest") {
    return std::unexpected(ApiError(ErrorCode::Generic, "unknown list type: " + std::string(t)));
  }
  if (!albums) return std::unexpected(std::move(albums.error()));

  // A list the query already cut must not be cut again: with offset 20, a second cut of its 10
  // rows would leave nothing.
  const auto [first, last] = paged ? std::pair<std::size_t, std::size_t>(0, albums->size())
                                   : page(albums->size(), *offset, *size);
  // A view into `albums`, not a copy, so that vector must stay untouched until the JSON is built.
  const std::span<const query::Album> shown(albums->data() + first, last - first);
  // Given the page rather than the full list, so the cost follows what is shown and not the size
  // of the library.
  auto annotations = load_annotations(c.db, c.user.user_id, {}, shown);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  done_with_db(c);
  json list = album_children(shown, *annotations);
  const char* element = c.method == "getAlbumList" ? "albumList" : "albumList2";
  return json{{element, {{"album", std::move(list)}}}};
}

// Reads no offset: each call is a selection of its own, of 10 songs by default and at most 500.
MethodResult get_random_songs(MethodContext& c) {
  auto size = count_param(c.params, "size", 10);
  if (!size) return std::unexpected(std::move(size.error()));
  auto tracks = query::random_tracks(c.db, c.user.user_id, static_cast<std::size_t>(*size));
  if (!tracks) return std::unexpected(database_error(tracks.error()));
  auto annotations = load_annotations(c.db, c.user.user_id, *tracks);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  done_with_db(c);
  return json{{"randomSongs", {{"song", song_children(*tracks, *annotations)}}}};
}

MethodResult get_genres(MethodContext& c) {
  auto genres = query::genres(c.db, c.user.user_id);
  if (!genres) return std::unexpected(database_error(genres.error()));
  json list = json::array();
  // The name goes under "value" because the XML writer makes that member the element's text; in
  // JSON it is a member like the others.
  for (const auto& g : *genres) list.push_back({{"albumCount", g.albums}, {"songCount", g.tracks}, {"value", g.name}});
  return json{{"genres", {{"genre", std::move(list)}}}};
}

// Trims, strips every quote at either end, then trims again for blanks that stood inside the
// quotes: "\" abba \"" gives "abba". A query of just two quotes becomes empty, which search takes
// as a request for everything. Quotes in the middle stay.
std::string search_text(std::string_view query) {
  std::string_view text = tavro_core::text::trim(query);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(tavro_core::text::trim(text));
}

MethodResult search(MethodContext& c) {
  const std::string text = search_text(c.params.get("query").value_or(""));

  // In this order, so the first bad one is the one reported.
  std::uint64_t numbers[6];
  const std::pair<const char*, std::uint64_t> names[6] = {{"artistOffset", 0}, {"artistCount", 20},
                                                          {"albumOffset", 0},  {"albumCount", 20},
                                                          {"songOffset", 0},   {"songCount", 20}};
  // Even positions are offsets and are not capped; odd ones are counts, cut to 500. From here on
  // numbers[0] and [1] belong to artists, [2] and [3] to albums, [4] and [5] to songs.
  for (int i = 0; i < 6; ++i) {
    auto n = i % 2 == 0 ? c.params.number(names[i].first, names[i].second)
                        : count_param(c.params, names[i].first, names[i].second);
    if (!n) return std::unexpected(std::move(n.error()));
    numbers[i] = *n;
  }

  query::SearchResults found;
  std::optional<query::TrackList> every_track;  // an empty query's songs, made into tracks by the page
  if (!text.empty()) {
    // Only the songs up to the end of the page are read.
    const std::uint64_t songs_end = base::sat_add(numbers[4], numbers[5]);
    // Offset 40 and count 20 ask for 60 songs. The total never exceeds SEARCH_TRACKS, so song
    // pages of a text search that start beyond it are empty.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(songs_end, query::SEARCH_TRACKS));
    auto r = query::search(c.db, c.user.user_id, text, wanted);
    if (!r) return std::unexpected(database_error(r.error()));
    found = std::move(*r);
  } else {
    // A client paging through the songs alone asks for no artists or
    // albums; building those lists for every page would cost it dearly.
    if (numbers[1] > 0) {
      auto artists = query::artists(c.db, c.user.user_id);
      if (!artists) return std::unexpected(database_error(artists.error()));
      found.artists = std::move(*artists);
    }
    if (numbers[3] > 0) {
      auto albums = query::albums_sorted_by_artist(c.db, c.user.user_id);
      if (!albums) return std::unexpected(database_error(albums.error()));
      found.albums = std::move(*albums);
    }
    auto tracks = query::all_tracks(c.db, c.user.user_id);
    if (!tracks) return std::unexpected(database_error(tracks.error()));
    every_track = std::move(*tracks);
  }

  std::vector<query::Track> songs;
  if (every_track) {
    const auto [first, last] = page(every_track->size(), numbers[4], numbers[5]);
    // The second argument is a number of tracks, not an end position.
    songs = every_track->tracks(first, last - first);
  } else {
    songs = page_of(std::move(found.tracks), numbers[4], numbers[5]);
  }
  const auto [first_album, last_album] = page(found.albums.size(), numbers[2], numbers[3]);
  const std::span<const query::Album> albums(found.albums.data() + first_album, last_album - first_album);
  // Songs and albums are already cut to their pages, so only those are looked up.
  // ShowsArtists::Yes is passed because artist_object reads the annotations too.
  auto annotations = load_annotations(c.db, c.user.user_id, songs, albums, ShowsArtists::Yes);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  done_with_db(c);
  // Artists are cut only here, while their objects are built; songs and albums had to be cut
  // earlier, as load_annotations takes them as arguments.
  json result = {
      {"artist", paged(found.artists, numbers[0], numbers[1],
                       [&](const query::Artist& a) { return artist_object(a, *annotations); })},
      {"album", album_children(albums, *annotations)},
      {"song", song_children(songs, *annotations)},
  };
  const char* element = c.method == "search2" ? "searchResult2" : "searchResult3";
  return json{{element, std::move(result)}};
}

// Returns everything starred, without paging. Only the albums are sorted here; artists and tracks
// keep the order resolve_starred gave them.
MethodResult get_starred(MethodContext& c) {
  auto starred = c.db.resolve_starred(c.user.user_id);
  if (!starred) return std::unexpected(database_error(starred.error()));
  query::sort_name_order(starred->albums);
  auto annotations =
      load_annotations(c.db, c.user.user_id, starred->tracks, starred->albums, ShowsArtists::Yes);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  done_with_db(c);
  json artists = json::array();
  for (const auto& a : starred->artists) artists.push_back(artist_object(a, *annotations));
  const char* element = c.method == "getStarred" ? "starred" : "starred2";
  return json{{element,
               {{"album", album_children(starred->albums, *annotations)},
                {"artist", std::move(artists)},
                {"song", song_children(starred->tracks, *annotations)}}}};
}

MethodResult get_user(MethodContext& c) {
  const auto* me = tavro_core::config::find_user(c.config, c.user.name);
  // The sign-in alone is not enough: the caller must also be found in this request's
  // configuration, whose entry holds the admin flag needed below.
  if (me == nullptr) return std::unexpected(not_found("user"));
  const std::string_view name = c.params.get("username").value_or(c.user.name);
  // Checked before the other name is looked up, so a caller who is not an admin gets the same
  // refusal whether or not that account exists.
  if (name != c.user.name && !me->admin) {
    return std::unexpected(ApiError(ErrorCode::NotAllowed, "you may only look up your own account"));
  }
  const auto* them = tavro_core::config::find_user(c.config, name);
  if (them == nullptr) return std::unexpected(not_found("user"));
  // The libraries of the account asked about, not the caller's, so an admin sees what that user
  // can reach.
  auto folders = visible_libraries(c.db, c.config, them->name);
  if (!folders) return std::unexpected(std::move(folders.error()));
  json ids = json::array();
  for (const auto& f : *folders) ids.push_back(f.id);
  // Only "adminRole", "folder" and "username" depend on the account; the other roles are the same
  // for everyone.
  return json{{"user",
               {{"adminRole", them->admin},
                {"commentRole", false},
                {"coverArtRole", true},
                {"downloadRole", true},
                {"folder", std::move(ids)},
                {"jukeboxRole", false},
                {"playlistRole", true},
                {"podcastRole", false},
                {"scrobblingEnabled", true},
                {"settingsRole", false},
                {"shareRole", false},
                {"streamRole", true},
                {"uploadRole", false},
                {"username", them->name},
                {"videoConversionRole", false}}}};
}

MethodResult get_scan_status(MethodContext& c) {
  auto stats = query::library_stats(c.db, c.user.user_id);
  if (!stats) return std::unexpected(database_error(stats.error()));
  // A state without a scanning flag counts as not scanning. The count beside it comes from the
  // signed-in user's library statistics, not from the progress of a scan.
  const bool scanning = c.state.scanning && c.state.scanning->load();
  return json{{"scanStatus", {{"count", stats->tracks}, {"scanning", scanning}}}};
}

}  // namespace tavro::server::subsonic::browse
