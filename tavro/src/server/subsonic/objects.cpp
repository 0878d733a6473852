/*
 * Looks up songs, albums and libraries for the handlers and turns them into the JSON objects of
 * their answers. Work on an answer has two stages: load_annotations or add_shown gathers stars,
 * plays and levels into one Annotations while the database is locked, then the pack functions
 * build the objects from that alone. A handler can therefore call done_with_db between the two.
 * Whatever is to be packed must have gone through the first stage, since the second cannot fetch
 * what is missing. Single objects are unpacked into ordinary JSON, while lists are handed on in
 * packed form.
 */
#include "server/subsonic/objects.h"

#include "base/calendar.h"
#include "base/numbers.h"
#include "config/queries.h"
#include "config/server_config.h"
#include "library/db/ids.h"
#include "library/db/libraries.h"
#include "library/db/measurements.h"
#include "library/query/browse_cache.h"
#include "server/subsonic/envelope.h"
#include "server/subsonic/method.h"
#include "server/subsonic/packed.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace tavro::server::subsonic {

namespace library = tavro_core::library;
namespace query = tavro_core::library::query;
using nlohmann::json;

ApiError database_error(const library::DbError& error) { return server_error(library::to_string(error)); }

// Text that is not a number and a number without a song for this user give the same "song" not
// found; only a failed query is a server error. The query result is an optional inside an
// expected, hence the two tests and the double dereference.
ApiResult<query::Track> find_song(library::LibraryDb& db, library::UserId user, std::string_view id) {
  const auto number = tavro_core::base::parse_i64(id);
  if (!number) return std::unexpected(not_found("song"));
  auto track = query::track_by_id(db, user, *number);
  if (!track) return std::unexpected(database_error(track.error()));
  if (!*track) return std::unexpected(not_found("song"));
  return std::move(**track);
}

// A missing "id" parameter keeps its own error, so the client can tell it from an unknown song.
ApiResult<query::Track> song_of_id(const MethodContext& context) {
  auto id = context.params.required("id");
  if (!id) return std::unexpected(std::move(id.error()));
  return find_song(context.db, context.user.user_id, *id);
}

// Whatever the reason for the refusal, the caller gets "file" not found; the reason itself is
// dropped here.
ApiResult<std::filesystem::path> song_file(std::span<const library::LibraryRoot> roots, const query::Track& track) {
  auto resolved = library::resolve_track_path(roots, track.library_id, track.rel_path);
  if (!resolved) return std::unexpected(not_found("file"));
  return std::move(resolved->path);
}

namespace browse {

namespace {

// The levels of a few tracks, by their ids: only rows that are current for
// the track's file and carry a gain, as the levels thread stores them.
// The joins run in the order written, from the ids (given once each).
constexpr std::string_view kLevelsOfIds =
    "SELECT d.track_id, d.gain_db, d.peak FROM json_each(?1) j CROSS JOIN loudness d ON d.track_id = j.value "
    "CROSS JOIN tracks t ON t.id = d.track_id "
    "WHERE d.mtime_ns = t.mtime_ns AND d.size = t.size AND d.gain_db IS NOT NULL";

// A stored value beyond float's range (another writer's) is an infinity, not
// an undefined conversion.
float stored_float(double value) {
  // NaN fails the comparison and is cast as NaN. Neither it nor an infinity reaches the client as
  // a number, because pack_two_decimals writes null for both.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::fabs(value) > kMax) return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// The ids of `songs` not yet in `known`, once each, as a JSON array; in
// ascending order, so the look-ups walk the tables' pages in order.
template <typename Map>
std::string new_ids(std::span<const query::Track> songs, const Map& known) {
  // With songs 12, 7, 3 and 7, and 3 already known, the result is "[7,12]".
  std::vector<std::int64_t> wanted;
  wanted.reserve(songs.size());
  for (const auto& song : songs) {
    if (!known.contains(song.id)) wanted.push_back(song.id);
  }
  std::sort(wanted.begin(), wanted.end());
  // std::unique only drops neighbours that are equal, so it needs the sort before it. A repeated
  // id would otherwise return its row twice from the join.
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::string ids = "[";
  ids.reserve(wanted.size() * 8 + 2);
  // The longest 64-bit id, with its sign, takes 20 characters, so to_chars cannot run out of room.
  char digits[24];
  for (const auto id : wanted) {
    // A size above 1 means that an id already follows the opening bracket.
    if (ids.size() > 1) ids += ',';
    ids.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
  }
  ids += ']';
  return ids;
}

ApiResult<void> add_levels(library::LibraryDb& db, Annotations& annotations, std::span<const query::Track> songs) {
  const std::string ids = new_ids(songs, annotations.levels);
  // Nothing new to ask for. A song without a stored level never enters the map, so a later call
  // asks for it again.
  if (ids == "[]") return {};
  auto stmt = db.prepare(kLevelsOfIds);
  if (!stmt) return std::unexpected(database_error(stmt.error()));
  if (auto b = stmt->bind(1, ids); !b) return std::unexpected(database_error(b.error()));
  // Three outcomes for each step: an error, the end of the rows, or a row. Songs without a current
  // level simply return no row.
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(database_error(row.error()));
    if (!*row) break;
    auto id = stmt->i64(0);
    auto gain = stmt->f64(1);
    auto peak = stmt->opt_f64(2);
    if (!id) return std::unexpected(database_error(id.error()));
    if (!gain) return std::unexpected(database_error(gain.error()));
    if (!peak) return std::unexpected(database_error(peak.error()));
    library::Level level{stored_float(*gain), std::nullopt};
    // The gain is present in each row by the query's condition, but the peak may be null and is
    // then left unset.
    if (*peak) level.peak = stored_float(**peak);
    annotations.levels[*id] = level;
  }
  return {};
}

// The plays of every track or album the connection keeps for the user (one
// pass per change of the database, not a look-up per answer) into `kept`,
// failing with the error of the first shown key whose rows did not read.
template <typename Figures, typename Items, typename KeyOf, typename Read>
ApiResult<void> add_plays(library::LibraryDb& db, library::UserId user, Items shown,
                          std::shared_ptr<const Figures>& kept, KeyOf key_of, Read read) {
  // With nothing to show, the figures are not read and whatever was kept stays as it was.
  if (shown.empty()) return {};
  auto lists = query::cache::Lists::of(db, user);
  if (!lists) return std::unexpected(database_error(lists.error()));
  auto figures = read(db, user, **lists);
  if (!figures) return std::unexpected(database_error(figures.error()));
  // Rows that did not read are recorded by key, so one damaged row fails only the answers that
  // show its item and not every answer for this user.
  if (!(*figures)->errors.empty()) {
    for (const auto& item : shown) {
      const auto bad = (*figures)->errors.find(key_of(item));
      if (bad != (*figures)->errors.end()) return std::unexpected(database_error(bad->second));
    }
  }
  // Takes over a shared pointer to constant figures, so the whole set is not copied for each
  // answer. A later call replaces it with the newer set.
  kept = std::move(*figures);
  return {};
}

ApiResult<void> add_track_plays(library::LibraryDb& db, Annotations& annotations, std::span<const query::Track> songs) {
  return add_plays(db, annotations.user, songs, annotations.track_plays,
                   [](const query::Track& t) { return t.id; }, query::cache::track_play_figures);
}

ApiResult<void> add_album_plays(library::LibraryDb& db, Annotations& annotations,
                                std::span<const query::Album> albums) {
  // The key is group artist and title, and pack_album must look the figures up by the same pair.
  return add_plays(db, annotations.user, albums, annotations.album_plays,
                   [](const query::Album& a) { return AlbumKeyView(a.group_artist, a.title); },
                   query::cache::album_play_figures);
}

// The user's stars of artists or albums, once per answer, when `shown`.
ApiResult<void> add_stars(library::LibraryDb& db, Annotations& annotations, library::FavoriteKind kind, bool shown) {
  // A reference into the array, so setting it below marks this kind as read for the rest of the
  // answer.
  bool& read = annotations.stars_read[static_cast<std::size_t>(kind)];
  if (!shown || read) return {};
  if (auto s = library::add_starred_times(db, annotations.user, kind, annotations.starred); !s) {
    return std::unexpected(database_error(s.error()));
  }
  // Set only after success; a failed read must not pass for a user without stars.
  read = true;
  return {};
}

// The stars of the songs themselves: a user may have thousands of starred
// tracks, and an answer shows a few.
ApiResult<void> add_song_stars(library::LibraryDb& db, Annotations& annotations, std::span<const query::Track> songs) {
  // Unlike add_stars, this does not skip when the kind is already marked as read, because each
  // call may bring other songs.
  if (songs.empty()) return {};
  if (auto s = library::add_track_star_times(db, annotations.user, songs, annotations.starred); !s) {
    return std::unexpected(database_error(s.error()));
  }
  // The mark covers the whole kind although only the given songs were read. A song packed without
  // having been passed here would look unstarred and would not trip the assertion in starred_at.
  annotations.stars_read[static_cast<std::size_t>(library::FavoriteKind::Track)] = true;
  return {};
}

}  // namespace

// Can be called again on the same annotations as an answer grows: stars of albums and artists are
// read once, levels only for new songs. It stops at the first error and leaves what was already
// added, so after a failure the annotations are incomplete.
ApiResult<void> add_shown(library::LibraryDb& db, Annotations& annotations, std::span<const query::Track> songs,
                          std::span<const query::Album> albums, ShowsArtists artists) {
  if (auto s = add_song_stars(db, annotations, songs); !s) return s;
  if (auto s = add_stars(db, annotations, library::FavoriteKind::Album, !albums.empty()); !s) return s;
  if (auto s = add_stars(db, annotations, library::FavoriteKind::Artist, artists == ShowsArtists::Yes); !s) return s;
  if (auto s = add_track_plays(db, annotations, songs); !s) return s;
  if (auto s = add_album_plays(db, annotations, albums); !s) return s;
  return add_levels(db, annotations, songs);
}

ApiResult<Annotations> load_annotations(library::LibraryDb& db, library::UserId user,
                                        std::span<const query::Track> songs, std::span<const query::Album> albums,
                                        ShowsArtists artists) {
  Annotations out;
  // Must be set before add_shown, which reads stars and plays for annotations.user.
  out.user = user;
  if (auto shown = add_shown(db, out, songs, albums, artists); !shown) return std::unexpected(std::move(shown.error()));
  return out;
}

// The test makes a second call harmless, since unlocking a unique_lock that does not own its mutex
// throws. Annotations must be loaded before this call.
void done_with_db(MethodContext& context) {
  if (context.db_lock.owns_lock()) context.db_lock.unlock();
}

// The result may view the given title, so that must outlive it. Only a missing title gets the
// placeholder; an empty one stays empty.
std::string_view album_title(const std::optional<std::string>& title) {
  return title ? std::string_view(*title) : std::string_view("Unknown album");
}

namespace {

// The time `item` was starred, if it is; its kind's stars must have been read.
const std::int64_t* starred_at(const Annotations& annotations, const library::StarredItem& item) {
  // Without assertions, a kind that was never read is indistinguishable from one without stars, so
  // the "starred" member would silently be missing.
  assert(annotations.stars_read[static_cast<std::size_t>(item.kind)] && "stars of this kind were not read");
  const auto it = annotations.starred.at.find(item);
  return it == annotations.starred.at.end() ? nullptr : &it->second;
}

// The figures of `key` among those kept, if it has any.
template <typename Figures, typename Key>
const auto* figures_of(const std::shared_ptr<const Figures>& kept, const Key& key) {
  using Value = typename decltype(kept->figures)::mapped_type;
  // A null pointer means that no plays were loaded. The casts give all three returns one type,
  // which the deduced return type requires.
  if (!kept) return static_cast<const Value*>(nullptr);
  const auto it = kept->figures.find(key);
  return it == kept->figures.end() ? static_cast<const Value*>(nullptr) : &it->second;
}

// Two decimals, halves away from zero; a non-finite value is null.
void pack_two_decimals(PackedList& out, std::string_view key, float value) {
  // Scaled as a double: 0.125 becomes 12.5, rounds to 13 and is written as 0.13; -0.125 gives
  // -0.13.
  const double wide = static_cast<double>(value);
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(wide)) return out.null(key);
  out.real(key, std::round(wide * 100.0) / 100.0);
}

// The members in key order, as the packed list needs them.
void pack_song(PackedList& out, const query::Track& track, const Annotations& annotations) {
  // One id serves as "albumId", "coverArt" and "parent". A missing album is passed on as missing,
  // not as the placeholder that the "album" member shows.
  const std::string album_id = tavro_core::ids::album_id(
      track.group_artist, track.album ? std::optional<std::string_view>(*track.album) : std::nullopt);
  // A song without an artist of its own is shown under its group artist, and "artistId" follows
  // the same choice.
  const std::string& artist = track.artist ? *track.artist : track.group_artist;
  // An unknown, zero or negative length leaves out both "bitRate" and "duration". This also keeps
  // the division below from dividing by zero and the cast from wrapping.
  const bool timed = track.duration_ms && *track.duration_ms > 0;
  const auto ms = timed ? static_cast<std::uint64_t>(*track.duration_ms) : 0;
  const library::PlayCount* plays = figures_of(annotations.track_plays, track.id);
  const auto level = annotations.levels.find(track.id);

  out.begin_object();
  out.text("album", album_title(track.album));
  out.plain_text("albumId", album_id);
  out.text("artist", artist);
  out.plain_text("artistId", tavro_core::ids::artist_id(artist));
  // Bits per millisecond equal kilobits per second: 9,600,000 bytes over 240,000 ms give
  // 76,800,000 / 240,000 = 320. The product saturates instead of wrapping for an absurd size.
  if (timed) out.number("bitRate", tavro_core::base::sat_mul<std::uint64_t>(track.size, 8) / ms);
  out.plain_text("contentType", content_type(track.format));
  out.plain_text("coverArt", album_id);
  if (track.disc_no) out.number("discNumber", std::uint64_t{*track.disc_no});
  out.text("displayAlbumArtist", track.group_artist);
  // Whole seconds, cut off rather than rounded: 215,900 ms gives 215.
  if (timed) out.number("duration", ms / 1000);
  if (track.genre) out.text("genre", *track.genre);
  char id[24];
  out.plain_text("id", std::string_view(id, std::to_chars(id, id + sizeof id, track.id).ptr));
  out.boolean("isDir", false);
  out.boolean("isVideo", false);
  out.plain_text("mediaType", "song");
  out.plain_text("parent", album_id);
  out.text("path", track.rel_path);
  // A song without recorded plays gets neither member, rather than a count of zero.
  if (plays != nullptr) {
    out.number("playCount", std::uint64_t{plays->count});
    out.plain_text("played", iso_time(plays->last_played));
  }
  if (level != annotations.levels.end()) {
    // The nested members need key order as well, so "trackGain" comes before "trackPeak".
    out.begin_member_object("replayGain");
    pack_two_decimals(out, "trackGain", level->second.gain_db);
    if (level->second.peak) pack_two_decimals(out, "trackPeak", *level->second.peak);
    out.end_member_object();
  }
  out.number("size", track.size);
  // Stars are matched by the song's path, whereas plays and levels go by its id.
  if (const auto* at = starred_at(annotations, library::StarredItem::track(track.path))) {
    out.plain_text("starred", iso_time(*at));
  }
  out.text("suffix", track.format);
  out.text("title", track.title);
  if (track.track_no) out.number("track", std::uint64_t{*track.track_no});
  out.plain_text("type", "music");
  if (track.year) out.number("year", std::uint64_t{*track.year});
  out.end_object();
}

// Members go out in key order here too. "album", "name" and "title" carry the same text,
// "coverArt" and "id" the same album id, and "artistId" and "parent" the same artist id.
void pack_album(PackedList& out, const query::Album& album, const Annotations& annotations) {
  const std::string id = tavro_core::ids::album_id(
      album.group_artist, album.title ? std::optional<std::string_view>(*album.title) : std::nullopt);
  const std::string artist_id = tavro_core::ids::artist_id(album.group_artist);
  const std::string_view title = album_title(album.title);
  const AlbumPlayCount* plays = figures_of(annotations.album_plays, AlbumKeyView(album.group_artist, album.title));

  out.begin_object();
  out.text("album", title);
  out.text("artist", album.group_artist);
  out.plain_text("artistId", artist_id);
  out.plain_text("coverArt", id);
  out.plain_text("created", iso_time(album.added_at));
  // Unlike a song's, this member is written even when the length is zero; a negative sum counts as
  // zero.
  out.number("duration", std::int64_t{std::max<std::int64_t>(album.duration_ms, 0) / 1000});
  out.plain_text("id", id);
  out.boolean("isDir", true);
  out.text("name", title);
  out.plain_text("parent", artist_id);
  if (plays != nullptr) {
    out.number("playCount", std::uint64_t{plays->plays});
    out.plain_text("played", iso_time(plays->last_played));
  }
  out.number("songCount", album.tracks);
  // An album's star is matched by server, group artist and title together, so the same album on
  // another server has its own star. The title goes in as stored, not as the placeholder.
  if (const auto* at = starred_at(annotations, library::StarredItem::album(album.server, album.group_artist, album.title))) {
    out.plain_text("starred", iso_time(*at));
  }
  out.text("title", title);
  if (album.year) out.number("year", std::uint64_t{*album.year});
  out.end_object();
}

// The list must hold exactly one finished object; unpacking gives an array, and its first element
// is moved out.
json only_object(PackedList& list) {
  json objects = unpack(list.take());
  return std::move(objects[0]);
}

}  // namespace

// Leaves the object unchanged when the item has no star, so the absence of "starred" means not
// starred.
void add_starred(const Annotations& annotations, const library::StarredItem& item, json& object) {
  if (const auto* at = starred_at(annotations, item)) object["starred"] = iso_time(*at);
}

// Built by the same pack_song as the lists, so a song has the same members alone and in a list.
json song_child(const query::Track& track, const Annotations& annotations) {
  PackedList list;
  pack_song(list, track, annotations);
  return only_object(list);
}

json album_child(const query::Album& album, const Annotations& annotations) {
  PackedList list;
  pack_album(list, album, annotations);
  return only_object(list);
}

// Built directly as JSON rather than packed. The annotations must have been loaded with
// ShowsArtists::Yes, or the star lookup asserts.
json artist_object(const query::Artist& artist, const Annotations& annotations) {
  const std::string id = tavro_core::ids::artist_id(artist.name);
  json out = json::object();
  out["albumCount"] = artist.albums;
  out["coverArt"] = id;
  out["id"] = id;
  out["name"] = artist.name;
  add_starred(annotations, library::StarredItem::artist(artist.server, artist.name), out);
  return out;
}

// The result stays packed, whereas song_child unpacks its object, so use song_child for a song
// whose members are to be changed afterwards.
json song_children(std::span<const query::Track> tracks, const Annotations& annotations) {
  PackedList list;
  for (const auto& t : tracks) pack_song(list, t, annotations);
  return list.take();
}

json album_children(std::span<const query::Album> albums, const Annotations& annotations) {
  PackedList list;
  for (const auto& a : albums) pack_album(list, a, annotations);
  return list.take();
}

// The argument counts seconds since the start of 1970 in UTC, so 0 gives "1970-01-01T00:00:00Z".
std::string iso_time(std::int64_t seconds) {
  const auto [date, hour, minute, second] = tavro_core::base::civil_from_unix(seconds);
  // The template below has room for a year of exactly four digits; other years take the slower fmt
  // call at the end.
  if (date.year >= 0 && date.year <= 9999) {
    // Every answer of a list holds hundreds of these.
    char text[] = "0000-00-00T00:00:00Z";
    const auto digits = [&](std::size_t at, std::int64_t value, int width) {
      // Fills the field from its last digit backwards, so 7 in a field of two becomes "07". The
      // index is signed because the loop ends at -1.
      for (int i = width - 1; i >= 0; --i, value /= 10) text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    digits(0, date.year, 4);
    digits(5, date.month, 2);
    digits(8, date.day, 2);
    digits(11, hour, 2);
    digits(14, minute, 2);
    digits(17, second, 2);
    // sizeof counts the terminating zero, which must not become part of the string.
    return std::string(text, sizeof text - 1);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, hour, minute, second);
}

// The comparison is exact, so the suffix has to be in lower case and without a dot. The result
// views static text and stays valid.
std::string_view content_type(std::string_view suffix) {
  struct Row {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr Row kTypes[] = {
      {"mp3", "audio/mpeg"},      {"flac", "audio/flac"},        {"ogg", "audio/ogg"},      {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},      {"m4a", "audio/mp4"},          {"mp4", "audio/mp4"},      {"aac", "audio/mp4"},
      {"alac", "audio/mp4"},      {"wav", "audio/wav"},          {"aif", "audio/aiff"},     {"aiff", "audio/aiff"},
      {"wma", "audio/x-ms-wma"},  {"ape", "audio/x-ape"},        {"wv", "audio/x-wavpack"},
  };
  for (const auto& row : kTypes) {
    if (row.suffix == suffix) return row.type;
  }
  // An unlisted suffix is answered as plain binary data and not as an error.
  return "application/octet-stream";
}

// The configuration decides what the user may see, the database supplies the numeric ids. A
// library is returned only if both know it, in the database's order.
ApiResult<std::vector<MusicFolder>> visible_libraries(library::LibraryDb& db,
                                                      const tavro_core::config::ServerConfig& config,
                                                      std::string_view user_name) {
  // The set only views ids held by the configuration, which outlives this call; nothing is copied.
  std::unordered_set<std::string_view> visible;
  for (const auto* lib : tavro_core::config::libraries_visible_to(config, user_name)) visible.insert(lib->id);
  auto known = library::server_libraries(db, config);
  if (!known) return std::unexpected(database_error(known.error()));
  std::vector<MusicFolder> out;
  for (auto& lib : *known) {
    // The name is moved out only after it has been looked up in the set.
    if (visible.contains(lib.name)) out.push_back(MusicFolder{lib.id, std::move(lib.name)});
  }
  return out;
}

// An id that does not parse and one that matches no rows both give "album" not found, while a
// failed query is a server error.
ApiResult<FoundAlbum> find_album(library::LibraryDb& db, library::UserId user, std::string_view id) {
  auto name = tavro_core::ids::parse_album_id(id);
  if (!name) return std::unexpected(not_found("album"));
  // Only the album's own rows: a group artist such as "Various Artists" has
  // hundreds of albums.
  auto albums = query::key_albums(db, user, name->artist, name->album);
  if (!albums) return std::unexpected(database_error(albums.error()));
  const auto it = albums->begin();
  if (it == albums->end()) return std::unexpected(not_found("album"));
  // Selects by the parsed artist and title, not by the row found above; that row may be moved only
  // after this query, when nothing needs it in place.
  auto tracks = query::album_tracks(db, user, name->artist, name->album);
  if (!tracks) return std::unexpected(database_error(tracks.error()));
  return FoundAlbum{std::move(*it), std::move(*tracks)};
}

// Gives the half-open index range of one page. With 120 items, offset 100 and count 50 give (100,
// 120), and offset 500 gives the empty range (120, 120).
std::pair<std::size_t, std::size_t> page(std::size_t size, std::uint64_t offset, std::uint64_t count) {
  // Both clamped to the signed 64-bit range first, then added with saturation.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  offset = std::min(offset, kMax);
  count = std::min(count, kMax);
  // The end is never below the offset, because the addition saturates instead of wrapping; hence
  // first <= last, and callers can subtract the two.
  const std::uint64_t end = std::min(tavro_core::base::sat_add(offset, count), kMax);
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(offset, size));
  const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(end, size));
  return {first, last};
}

}  // namespace browse
}  // namespace tavro::server::subsonic
