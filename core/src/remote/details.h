#pragma once
// What another server knows about one of its songs: information, sound,
// lyrics, similar songs and an equaliser suggestion. Only a failed request
// fails; a missing or malformed part of an answer gives an empty value.

#include "features/radio.h"
#include "info/info.h"
#include "lyrics/lyrics.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::remote {

struct RemoteSongInfo {
  info::Info info;                     // neither part when none could be read
  bool pending = false;                // the server is still looking the song up
  std::optional<std::string> problem;  // the server's note on a failed lookup
};

struct SongSound {
  radio::Profile profile;
  // "{artist} — {title}" or "{title}" of each song it sounds like.
  std::vector<std::string> like;
};

struct RemoteLyrics {
  lyrics::Lyrics lyrics;
  // The account's own timing offset on the server, beside the lyrics' own.
  std::int64_t user_offset_ms = 0;
};

// A profile object (all seven keys), or an array of the seven values in order.
std::optional<radio::Profile> read_profile(const nlohmann::json& value);
// Nothing unless "analysed" is true and the profile reads.
std::optional<SongSound> read_song_sound(const nlohmann::json& value);
// One structured lyrics object; nothing without lines.
std::optional<RemoteLyrics> read_structured_lyrics(const nlohmann::json& value);

}  // namespace tavro_core::remote
