/*
 * Asks the server for details of one song and turns the loosely typed JSON into the program's own
 * structures. The RemoteClient methods make the call and pass the matching member of the reply to
 * a reader such as read_song_sound() or read_structured_lyrics(). Two kinds of failure stay apart:
 * a failed call is returned as an error, while details that are absent or unreadable give an empty
 * optional, an empty list or default fields. The readers check types before use, so a malformed
 * field does not throw.
 */
#include "remote/details.h"

#include "autoeq/suggestion.h"
#include "base/numbers.h"
#include "remote/client.h"
#include "remote/json_read.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace tavro_core::remote {
namespace {

using nlohmann::json;
using json_read::float_of;
using json_read::integer_of;
using json_read::member;
using json_read::text_member;

// The order is a contract: profile_from() takes its values by index, and the array form of a
// profile is read in this same order. Moving a name here would put values into the wrong fields.
constexpr std::array<const char*, 7> profile_keys{"bpm", "key", "major", "beat", "brightness", "energy", "dynamics"};

// The seven profile values in key order; any one missing or mistyped
// makes the whole profile unreadable.
std::optional<radio::Profile> profile_from(const std::array<const json*, 7>& v) {
  radio::Profile p;
  const auto bpm = float_of(*v[0]);
  const auto key = integer_of(*v[1]);
  const auto beat = float_of(*v[3]);
  const auto brightness = float_of(*v[4]);
  const auto energy = float_of(*v[5]);
  const auto dynamics = float_of(*v[6]);
  // The range test on the key must come before the cast to eight bits below, which would otherwise
  // wrap: 256 would become 0 and pass for a valid key.
  if (!bpm || !key || *key < 0 || *key > 255 || !v[2]->is_boolean() || !beat || !brightness || !energy || !dynamics) {
    return std::nullopt;
  }
  p.bpm = *bpm;
  p.key = static_cast<std::uint8_t>(*key);
  p.major = v[2]->get<bool>();
  p.beat = *beat;
  p.brightness = *brightness;
  p.energy = *energy;
  p.dynamics = *dynamics;
  return p;
}

// Gives "Artist — Title", or the title alone when there is no artist. A missing title shows as
// "?", so an element with only an artist reads "Artist — ?", and one that is no object is just
// "?".
std::string like_label(const json& element) {
  if (!element.is_object()) return "?";
  const std::string* title = text_member(element, "title");
  const std::string shown_title = title ? *title : "?";
  if (const std::string* artist = text_member(element, "artist")) return *artist + " \u2014 " + shown_title;
  return shown_title;
}

const ReplyReading& details_reply() {
  static const ReplyReading reading{details_reply_limit, {}};
  return reading;
}

}  // namespace

// Accepts two forms: an array of exactly seven values, or an object with the seven named members,
// where additional members are ignored. `values` holds pointers into `value`, which are used only
// before this returns.
std::optional<radio::Profile> read_profile(const json& value) {
  std::array<const json*, 7> values{};
  if (value.is_array()) {
    if (value.size() != profile_keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &value[i];
    return profile_from(values);
  }
  if (!value.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto it = value.find(profile_keys[i]);
    if (it == value.end()) return std::nullopt;
    values[i] = &*it;
  }
  return profile_from(values);
}

std::optional<SongSound> read_song_sound(const json& value) {
  const json& analysed = member(value, "analysed");
  if (!analysed.is_boolean() || !analysed.get<bool>()) return std::nullopt;
  auto profile = read_profile(member(value, "profile"));
  if (!profile) return std::nullopt;
  // The server ranks as fractions 0 to 1; a profile holds percentiles. A
  // server of an earlier version sent percentiles: a rank above 1 says the
  // profile holds them already.
  const std::array<float*, 4> ranks{&profile->beat, &profile->brightness, &profile->energy, &profile->dynamics};
  // The four ranks are judged together, as one alone would be ambiguous: 0.5 may be a fraction or
  // a low percentile. Ranks 0.5, 0.2, 0.8 and 1.0 become 50, 20, 80 and 100, while 0.5, 20, 80 and
  // 100 stay as they are, because 20 is above 1. Tempo and key take no part.
  if (std::none_of(ranks.begin(), ranks.end(), [](const float* rank) { return *rank > 1.0f; })) {
    for (float* rank : ranks) *rank *= 100.0f;
  }
  // Copies the profile, so this has to follow the scaling above, which changes `profile` through
  // the pointers.
  SongSound sound{*profile, {}};
  const json& like = member(value, "like");
  if (like.is_array()) {
    for (const auto& element : like) sound.like.push_back(like_label(element));
  }
  return sound;
}

// Gives nothing when there are no lines. A line with a missing or negative start is kept with its
// text, but one such line makes the whole lyrics unsynced, even if the server claims they are
// synced.
std::optional<RemoteLyrics> read_structured_lyrics(const json& value) {
  const json& lines = member(value, "line");
  if (!lines.is_array() || lines.empty()) return std::nullopt;
  RemoteLyrics out;
  bool every_line_timed = true;
  for (const auto& line : lines) {
    lyrics::LyricLine l;
    const auto start = integer_of(member(line, "start"));
    if (start && *start >= 0) {
      l.time_ms = *start;
    } else {
      every_line_timed = false;
    }
    if (const std::string* text = text_member(line, "value")) l.text = *text;
    out.lyrics.lines.push_back(std::move(l));
  }
  const json& synced = member(value, "synced");
  out.lyrics.synced = synced.is_boolean() && synced.get<bool>() && every_line_timed;
  const std::int64_t offset = integer_of(member(value, "offset")).value_or(0);
  out.user_offset_ms = integer_of(member(value, "tavroUserOffset")).value_or(0);
  // The server's offset is taken as a total that includes the user's part, so the file's part is
  // the difference: an offset of 500 with a user offset of 200 leaves 300. Storing 500 here would
  // count the user's 200 twice when both parts are added.
  out.lyrics.file_offset_ms = base::sat_sub(offset, out.user_offset_ms);
  const std::string* source = text_member(value, "tavroSource");
  out.lyrics.source = source ? *source : "server";
  return out;
}

std::expected<RemoteSongInfo, RemoteError> RemoteClient::song_info(std::string_view id) const {
  auto reply = call("getSongInfo", {{"id", std::string(id)}}, details_reply());
  if (!reply) return std::unexpected(reply.error());
  const json& value = member(*reply, "songInfo");
  RemoteSongInfo out;
  // When nothing can be read from songInfo, out.info keeps its defaults and the call still
  // succeeds, so `pending` and `problem` reach the caller.
  if (auto info = info::info_from_json(value)) out.info = std::move(*info);
  // A Tavro server sends both beside songInfo; other servers have put them
  // inside it.
  const auto is_true = [](const json& v) { return v.is_boolean() && v.get<bool>(); };
  out.pending = is_true(member(*reply, "pending")) || is_true(member(value, "pending"));
  // The reply itself is searched before songInfo, and the first text that is not empty wins. An
  // empty "problem" at the top therefore does not hide one inside songInfo.
  for (const json* holder : std::array<const json*, 2>{&*reply, &value}) {
    if (const std::string* problem = text_member(*holder, "problem"); problem && !problem->empty()) {
      out.problem = *problem;
      break;
    }
  }
  return out;
}

std::expected<std::optional<SongSound>, RemoteError> RemoteClient::song_sound(std::string_view id) const {
  auto reply = call("getSongSound", {{"id", std::string(id)}}, details_reply());
  if (!reply) return std::unexpected(reply.error());
  return read_song_sound(member(*reply, "songSound"));
}

std::expected<std::optional<RemoteLyrics>, RemoteError> RemoteClient::lyrics_by_song_id(std::string_view id) const {
  auto reply = call("getLyricsBySongId", {{"id", std::string(id)}}, details_reply());
  if (!reply) return std::unexpected(reply.error());
  const json& list = member(member(*reply, "lyricsList"), "structuredLyrics");
  // Only the first entry of the list is used. If that one is unreadable the result is empty, even
  // when later entries would be readable.
  if (!list.is_array() || list.empty()) return std::nullopt;
  return read_structured_lyrics(list.front());
}

std::expected<std::vector<std::string>, RemoteError> RemoteClient::similar_songs(std::string_view id,
                                                                                 std::uint32_t count) const {
  // Keeps only the song ids of the answer, so the other fields of each song take no room in the
  // parsed tree. parse_reply() adds status and error to these picks itself.
  auto reply = call("getSimilarSongs", {{"id", std::string(id)}, {"count", std::to_string(count)}},
                    ReplyReading{details_reply_limit, {{"similarSongs", {{"song", {{"id", {}}}}}}}});
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> ids;
  const json& songs = member(member(*reply, "similarSongs"), "song");
  if (!songs.is_array()) return ids;
  for (const auto& song : songs) {
    // A song without a text id is skipped, so the list can be shorter than the server's; the order
    // is kept.
    if (const std::string* song_id = text_member(song, "id")) ids.push_back(*song_id);
  }
  return ids;
}

std::expected<std::optional<autoeq::Suggestion>, RemoteError> RemoteClient::song_eq(std::string_view id) const {
  auto reply = call("getSongEq", {{"id", std::string(id)}}, details_reply());
  if (!reply) return std::unexpected(reply.error());
  const json& value = member(*reply, "songEq");
  if (!value.is_object()) return std::nullopt;
  // The parsed object is written back to text because read_suggestion() takes JSON text. A
  // suggestion it cannot read counts as none, not as an error.
  auto suggestion = autoeq::read_suggestion(value.dump());
  if (!suggestion) return std::nullopt;
  return *suggestion;
}

}  // namespace tavro_core::remote
