#pragma once
// Stable text identifiers of artists and albums. They encode the names
// themselves, so they survive rebuilt indexes, rescans and other machines and
// turn back into names without a table. Also the reader of the ISO 8601
// date-times that other servers send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::ids {

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_encode(std::string_view bytes);

// The reverse of hex_encode, accepting digits of either case. None for an odd
// length, a pair that is not two hexadecimal digits, or bytes that are not
// valid UTF-8.
std::optional<std::string> hex_decode(std::string_view hex);

// "ar-" and the hexadecimal of the name's bytes.
std::string artist_id(std::string_view name);

// "al-" and the hexadecimal of artist, 0x1F, album. Without an album the
// separator is left out too, so no album and an empty album differ.
std::string album_id(std::string_view artist, std::optional<std::string_view> album);

// The name behind an artist id; none unless it starts with "ar-" and decodes.
std::optional<std::string> parse_artist_id(std::string_view id);

struct AlbumName {
  std::string artist;
  std::optional<std::string> album;  // absent when the id has no separator

  bool operator==(const AlbumName&) const = default;
};

// The names behind an album id: cut at the first 0x1F (the album may hold
// more of them). None unless it starts with "al-" and decodes.
std::optional<AlbumName> parse_album_id(std::string_view id);

// Unix seconds of "YYYY-MM-DDThh:mm:ss", with optional trailing "Z"s, a
// fraction of a second (dropped) and a "+hh:mm" or "-hh:mm" offset (applied,
// so the result is UTC). Day 31 of a short month and second 60 roll over.
// None for anything else, and for years whose seconds do not fit.
std::optional<std::int64_t> parse_datetime(std::string_view text);

}  // namespace tavro_core::ids
