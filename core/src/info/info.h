#pragma once
// What is known of a song and its artist, and the JSON form in which it is
// cached and sent: compact, fields in a fixed order, read back strictly.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::info {

struct Wiki {
  std::string text;
  std::string url;
  friend bool operator==(const Wiki&, const Wiki&) = default;
};

struct Member {
  std::string name;
  std::optional<std::string> begin;
  std::optional<std::string> end;
  bool current = false;
  friend bool operator==(const Member&, const Member&) = default;
};

struct ArtistInfo {
  std::string name;
  std::optional<std::string> kind;  // "Person", "Group" … as the service words it
  std::optional<std::string> area;
  std::optional<std::string> begin;
  std::optional<std::string> end;
  bool ended = false;
  std::optional<std::string> about;  // the comment that tells namesakes apart
  std::vector<Member> members;
  std::optional<Wiki> bio;
  std::string musicbrainz_url;
  friend bool operator==(const ArtistInfo&, const ArtistInfo&) = default;
};

struct SongInfo {
  std::optional<std::uint16_t> year;
  std::optional<std::string> version;
  std::optional<std::string> copy;  // set on answers only, never cached
  std::vector<std::string> writers;
  std::vector<std::string> producers;
  std::optional<Wiki> story;
  std::string musicbrainz_url;
  friend bool operator==(const SongInfo&, const SongInfo&) = default;
};

struct Info {
  std::optional<ArtistInfo> artist;
  std::optional<SongInfo> song;
  friend bool operator==(const Info&, const Info&) = default;
};

// Compact JSON text, members in field order ("copy" left out when absent).
std::string write_song_info(const SongInfo& song);
std::string write_artist_info(const ArtistInfo& artist);

// Strict readers: members in any order, unknown keys skipped, a repeated or
// missing required key or a value of the wrong type refused with a
// description naming it.
std::expected<SongInfo, std::string> read_song_info(std::string_view text);
std::expected<ArtistInfo, std::string> read_artist_info(std::string_view text);

// The value tree of an Info (for the server's answer) and its reader.
nlohmann::json info_to_json(const Info& info);
std::expected<Info, std::string> info_from_json(const nlohmann::json& value);

// The note on the listener's own copy when it is from a later year than the
// first release: "{year} · {album}" or "{year}".
std::optional<std::string> copy_note(const SongInfo& song, std::optional<std::uint16_t> copy_year,
                                     const std::optional<std::string>& copy_album);

}  // namespace tavro_core::info
