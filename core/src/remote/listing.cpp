/*
 * Fetches an account's songs, stars and playlists from another server and turns the JSON answers
 * into the plain structs of the header. The client methods name the members they need with a
 * ReplyReading, make the call, and pass elements to the readers, which skip those they cannot use.
 * A failed request fails the whole operation, while a missing list reads as empty. The song
 * listing is paged, and is bounded by memory, field length, repeated pages and song count, because
 * the server decides how much it sends.
 */
#include "remote/listing.h"

#include "base/numbers.h"
#include "base/replay_gain.h"
#include "base/text.h"
#include "library/db/ids.h"
#include "remote/client.h"
#include "remote/json_read.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace tavro_core::remote {
namespace {

using nlohmann::json;
using json_read::float_of;
using json_read::integer_of;
using json_read::member;
using json_read::text_member;
using json_read::unsigned_of;

// Values are checked against this before they are narrowed to 32 bits, so an oversized number is
// dropped and not wrapped.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// A listing this long asks the server how many songs it has, and stops once
// it holds clearly more than that: a server that keeps sending new ids would
// otherwise fill memory and then the mirror.
constexpr std::size_t count_check_from = 10'000;
// Songs a listing may hold beyond the server's count (a scan may add some
// while the pages are read).
constexpr std::uint64_t count_slack = 10'000;
// No library reaches this; the bound when the server gives no count.
constexpr std::uint64_t listing_ceiling = 1'000'000;

// Only the members read_song reads are kept of a page.
const ReplyReading& page_reading() {
  // Built once, on first use, and shared by later pages. A member that read_song starts to read
  // must be added here too, or it will look absent in a listing.
  static const ReplyReading reading = [] {
    std::vector<base::JsonPick> song;
    for (const char* key : {"id", "path", "title", "artist", "album", "displayAlbumArtist", "albumArtist", "track",
                            "discNumber", "year", "genre", "size", "suffix", "duration", "starred", "playCount",
                            "played"}) {
      song.push_back({key, {}});
    }
    song.push_back({"replayGain", {{"trackGain", {}}, {"trackPeak", {}}}});
    return ReplyReading{reply_limit, {{"searchResult3", {{"song", std::move(song)}}}}};
  }();
  return reading;
}

// Empty text counts as absent, so a server that sends "" for an unknown artist does not create an
// artist without a name.
std::optional<std::string> non_empty(const json& object, const char* key) {
  const std::string* text = text_member(object, key);
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::optional<std::int64_t> datetime_of(const json& object, const char* key) {
  const std::string* text = text_member(object, key);
  if (!text || text->empty()) return std::nullopt;
  return ids::parse_datetime(*text);
}

// The heap a kept string takes beyond its object (short ones sit inside).
std::uint64_t text_bytes(const std::string& text) { return text.size() > 15 ? text.size() + 1 + 16 : 0; }
// Absent text adds nothing, since the optional object itself is part of the song's size.
std::uint64_t text_bytes(const std::optional<std::string>& text) { return text ? text_bytes(*text) : 0; }

// What a song costs the listing: itself twice (the vector's slack), its
// strings and its entry among the ids seen.
std::uint64_t kept_bytes(const RemoteSong& song) {
  // The id counts twice because the set of seen ids holds its own copy: an id of 20 characters
  // adds 2 × (20 + 1 + 16) = 74 bytes.
  return 2 * sizeof(RemoteSong) + 64 + 2 * text_bytes(song.id) + text_bytes(song.path) + text_bytes(song.title) +
         text_bytes(song.artist) + text_bytes(song.album) + text_bytes(song.album_artist) + text_bytes(song.genre) +
         text_bytes(song.format);
}

// The name of the first field of `song` longer than song_field_limit.
const char* overlong_field(const RemoteSong& song) {
  // Lengths are in bytes, not characters. The fixed names returned below go into the listing's
  // error message.
  const auto over = [](const std::optional<std::string>& text) { return text && text->size() > song_field_limit; };
  if (song.id.size() > song_field_limit) return "id";
  if (song.path.size() > song_field_limit) return "path";
  if (song.title.size() > song_field_limit) return "title";
  if (over(song.artist)) return "artist";
  if (over(song.album)) return "album";
  if (over(song.album_artist)) return "album artist";
  if (over(song.genre)) return "genre";
  if (song.format.size() > song_field_limit) return "suffix";
  return nullptr;
}

// Accepts numeric ids as decimal text, so 42 becomes "42". Unsigned is tested first because the
// library also calls such numbers integers, and one above the signed range would not survive the
// second conversion. Fractions and other types give nothing.
std::optional<std::string> id_of(const json& element) {
  const json& id = member(element, "id");
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<RemoteSong> read_song(const json& element) {
  // The id, path and title are required and are checked before a song is built; what follows is
  // optional and falls back to absent, empty or 0.
  auto id = id_of(element);
  if (!id) return std::nullopt;
  auto path = non_empty(element, "path");
  if (!path) return std::nullopt;
  auto title = non_empty(element, "title");
  if (!title) return std::nullopt;
  RemoteSong song;
  song.id = std::move(*id);
  song.path = std::move(*path);
  song.title = std::move(*title);
  song.artist = non_empty(element, "artist");
  song.album = non_empty(element, "album");
  song.album_artist = non_empty(element, "displayAlbumArtist");
  // The display name comes first; this older-style single name is used only when that is absent or
  // empty.
  if (!song.album_artist) song.album_artist = non_empty(element, "albumArtist");
  if (auto n = unsigned_of(member(element, "track"), u32_max)) song.track_no = static_cast<std::uint32_t>(*n);
  if (auto n = unsigned_of(member(element, "discNumber"), u32_max)) song.disc_no = static_cast<std::uint32_t>(*n);
  // A year outside 0 to 65535, such as 70000, is left out and not cut to 16 bits.
  if (auto n = unsigned_of(member(element, "year"), 65535)) song.year = static_cast<std::uint16_t>(*n);
  song.genre = non_empty(element, "genre");
  // An unknown size becomes 0, the same value download takes as "size not known".
  song.size = unsigned_of(member(element, "size"), std::numeric_limits<std::uint64_t>::max()).value_or(0);
  if (const std::string* suffix = text_member(element, "suffix")) song.format = text::unicode_lower(*suffix);
  // The upper bound is divided by 1000 so that the conversion to milliseconds cannot overflow; 215
  // seconds become 215,000.
  if (auto secs = unsigned_of(member(element, "duration"), std::numeric_limits<std::uint64_t>::max() / 1000)) {
    song.duration_ms = *secs * 1000;
  }
  song.starred_at = datetime_of(element, "starred");
  // A play count that is missing, negative or too large reads as 0.
  song.play_count = static_cast<std::uint32_t>(unsigned_of(member(element, "playCount"), u32_max).value_or(0));
  song.last_played = datetime_of(element, "played");
  const json& gain = member(element, "replayGain");
  // Only gains to believe (base/replay_gain.h); a peak not to is left out alone.
  if (const auto db = base::taken_gain_db(json_read::double_of(member(gain, "trackGain")))) {
    // The peak is kept only beside an accepted gain; on its own it is dropped.
    song.replay_gain = TrackGain{*db, base::taken_peak(json_read::double_of(member(gain, "trackPeak")))};
  }
  return song;
}

// Called repeatedly with the same index until it gives nothing. The index moves before an element
// is examined, so an unusable one cannot hold up the caller's loop.
std::optional<StarredArtist> read_starred_artist(const json& list, std::size_t& next) {
  if (!list.is_array()) return std::nullopt;
  while (next < list.size()) {
    const json& element = list[next++];
    // Only text ids will do here, unlike in id_of, because the artist's name is parsed out of the
    // id.
    const std::string* id = text_member(element, "id");
    if (!id) continue;
    auto name = ids::parse_artist_id(*id);
    if (!name) continue;
    return StarredArtist{std::move(*name), datetime_of(element, "starred").value_or(0)};
  }
  return std::nullopt;
}

// Walks like read_starred_artist, but the album id yields both the artist and the title, and the
// title may be absent.
std::optional<StarredAlbum> read_starred_album(const json& list, std::size_t& next) {
  if (!list.is_array()) return std::nullopt;
  while (next < list.size()) {
    const json& element = list[next++];
    const std::string* id = text_member(element, "id");
    if (!id) continue;
    auto album = ids::parse_album_id(*id);
    if (!album) continue;
    return StarredAlbum{std::move(album->artist), std::move(album->album),
                        datetime_of(element, "starred").value_or(0)};
  }
  return std::nullopt;
}

std::expected<std::vector<RemoteSong>, RemoteError> RemoteClient::list_songs(std::uint64_t budget) const {
  std::vector<RemoteSong> songs;
  // Estimated bytes of the songs kept so far, compared with the budget.
  std::uint64_t kept = 0;
  // A server that ignores the offset would send the same page for ever.
  std::unordered_set<std::string> seen;
  std::uint64_t offset = 0;
  // Stays empty until the offset reaches count_check_from; from then on it is the highest offset
  // allowed.
  std::optional<std::uint64_t> bound;
  std::optional<std::uint64_t> counted;
  for (;;) {
    auto reply = call("search3",
                      {{"query", ""},
                       {"artistCount", "0"},
                       {"albumCount", "0"},
                       {"songCount", std::to_string(song_page)},
                       {"songOffset", std::to_string(offset)}},
                      page_reading());
    if (!reply) return std::unexpected(reply.error());
    const json& page = member(member(*reply, "searchResult3"), "song");
    // An answer without a song array ends the listing normally, even on the first page, where the
    // result is an empty list.
    if (!page.is_array()) return songs;
    bool new_id = false;
    for (const auto& element : page) {
      auto song = read_song(element);
      if (!song) continue;
      // One overlong field fails the whole listing; the song is not skipped.
      if (const char* field = overlong_field(*song)) {
        return std::unexpected(RemoteError::not_understood(
            fmt::format("a song's {} is longer than {}", field, base::byte_size_text(song_field_limit))));
      }
      // Charged before the song is stored, so the listing stops at the budget instead of passing
      // it first.
      kept += kept_bytes(*song);
      if (kept > budget) {
        return std::unexpected(RemoteError::not_understood(
            fmt::format("the song listing takes more than {}", base::byte_size_text(budget))));
      }
      // The set copies the id, so this must come before the song is moved. The set only tells
      // whether the page brought something new; a song with a known id is still added.
      if (seen.insert(song->id).second) new_id = true;
      songs.push_back(std::move(*song));
    }
    // Compares the raw page length, so skipped elements do not make a full page look like the last
    // one.
    if (page.size() < song_page) return songs;
    // Must precede the next check: a first page without a usable song has no new id either, and
    // would be reported as a repeat.
    if (songs.empty()) return std::unexpected(RemoteError::not_understood("songs without ids or paths"));
    if (!new_id) return std::unexpected(RemoteError::not_understood("a page of songs already listed"));
    // Advances by what the server sent, unusable elements included, because its own offset counts
    // those as well.
    offset += page.size();
    // With pages of 500 this comes after the twentieth, and since the bound is then set, the
    // server is asked only once.
    if (!bound && offset >= count_check_from) {
      // Any failure to count leaves the fixed ceiling.
      if (auto status = call("getScanStatus", {}, ReplyReading{small_reply_limit, {}})) {
        // A count above the ceiling reads as absent, which leaves the ceiling as the bound.
        counted = json_read::unsigned_of(member(member(*status, "scanStatus"), "count"), listing_ceiling);
      }
      // The allowance is a quarter of the count but at least 10,000: a count of 20,000 allows
      // 30,000, one of 100,000 allows 125,000, and one of 900,000 is held to the ceiling of
      // 1,000,000.
      bound = counted ? std::min(listing_ceiling, *counted + std::max(*counted / 4, count_slack)) : listing_ceiling;
    }
    // Going past the bound fails the listing; the songs read so far are not returned as if they
    // were complete.
    if (bound && offset >= *bound) {
      return std::unexpected(RemoteError::not_understood(
          counted ? fmt::format("more songs than the {} the server counts", *counted)
                  : fmt::format("more than {} songs", listing_ceiling)));
    }
  }
}

std::expected<ServerStars, RemoteError> RemoteClient::starred() const {
  // The answer lists the starred songs too, which the song listing already has.
  auto reply = call("getStarred2", {},
                    ReplyReading{reply_limit,
                                 {{"starred2",
                                   {{"artist", {{"id", {}}, {"starred", {}}}},
                                    {"album", {{"id", {}}, {"starred", {}}}}}}}});
  if (!reply) return std::unexpected(reply.error());
  // Without this member both lists read as empty, so the result is no stars and not an error.
  const json& starred = member(*reply, "starred2");
  ServerStars stars;
  std::size_t next = 0;
  while (auto artist = read_starred_artist(member(starred, "artist"), next)) stars.artists.push_back(std::move(*artist));
  // The index is shared by both loops and must start again for the second list.
  next = 0;
  while (auto album = read_starred_album(member(starred, "album"), next)) stars.albums.push_back(std::move(*album));
  return stars;
}

std::expected<std::vector<RemotePlaylist>, RemoteError> RemoteClient::playlists(
    const std::function<void()>& between) const {
  // The first call fetches ids only; names and songs take one further call for each playlist.
  auto reply = call("getPlaylists", {}, ReplyReading{reply_limit, {{"playlists", {{"playlist", {{"id", {}}}}}}}});
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> ids;
  const json& list = member(member(*reply, "playlists"), "playlist");
  if (list.is_array()) {
    // Counts the raw elements and refuses before the first playlist is requested.
    if (list.size() > playlist_count_limit) {
      return std::unexpected(RemoteError::not_understood(fmt::format("more than {} playlists", playlist_count_limit)));
    }
    for (const auto& element : list) {
      if (auto id = id_of(element)) ids.push_back(std::move(*id));
    }
  }
  std::vector<RemotePlaylist> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    // Runs before each playlist request, the first included, and may be empty. It returns nothing,
    // so it cannot end the loop by its result.
    if (between) between();
    auto one = playlist(id);
    // One playlist that fails discards those already read, so a caller never takes a partial set
    // for the whole.
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

std::expected<RemotePlaylist, RemoteError> RemoteClient::playlist(std::string_view id) const {
  auto reply = call("getPlaylist", {{"id", std::string(id)}},
                    ReplyReading{reply_limit, {{"playlist", {{"name", {}}, {"entry", {{"id", {}}}}}}}});
  if (!reply) return std::unexpected(reply.error());
  const json& playlist = member(*reply, "playlist");
  RemotePlaylist p;
  // The id is the one asked for, not one from the answer. An answer without a playlist gives an
  // empty name and no songs.
  p.remote_id = std::string(id);
  if (const std::string* name = text_member(playlist, "name")) p.name = *name;
  const json& entries = member(playlist, "entry");
  if (entries.is_array()) {
    for (const auto& entry : entries) {
      // Order and repeated songs are kept as the server sends them; entries without a usable id
      // are left out.
      if (auto song = id_of(entry)) p.song_ids.push_back(std::move(*song));
    }
  }
  return p;
}

}  // namespace tavro_core::remote
