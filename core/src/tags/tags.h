#pragma once
// What a local audio file says about itself: its tags, two audio properties,
// lyrics and a cover picture (embedded or beside the file). Every call opens
// and reads the file anew; nothing here changes a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavro_core::tags {

// A length with a sub-second part; zero when the tag reader could not tell.
struct TagDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  bool is_zero() const { return secs == 0 && nanos == 0; }
  bool operator==(const TagDuration&) const = default;
};

// All texts are UTF-8, trimmed of white space at both ends and never empty.
struct TrackTags {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<std::string> artist_sort;
  std::optional<std::string> album_artist_sort;
  std::optional<std::string> genre;
  std::optional<std::uint32_t> track_no;
  std::optional<std::uint32_t> track_total;
  std::optional<std::uint32_t> disc_no;
  std::optional<std::uint32_t> disc_total;
  std::optional<std::uint16_t> year;
  TagDuration duration;                // from the audio properties, filled without tags too
  std::optional<std::uint8_t> bit_depth;  // absent when the format does not tell
  std::optional<float> track_gain_db;
  std::optional<float> track_peak;  // linear, 1.0 = full scale
  std::optional<float> album_gain_db;
  std::optional<float> album_peak;
};

struct CoverPicture {
  std::string mime;                          // under which the picture is shown or sent
  std::string data;                          // the whole image file or embedded picture
  std::optional<std::filesystem::path> path;  // the image file beside the song; none when embedded
};

// The tags of a file could not be read: the file is missing or unreadable, of
// no format the tag reader knows, or damaged.
struct TagError {
  std::filesystem::path path;
  std::string message;  // the tag reader's text
};

// "cannot read tags from {path}: {message}"
std::string to_string(const TagError& error);

// One comment of a Vorbis comment list ("NAME=value"), as bytes.
struct VorbisComment {
  std::string name;
  std::string value;
};

// The file's tags and its length and bits per sample. Fails only when the
// file cannot be opened or parsed; malformed values only leave fields absent.
[[nodiscard]] std::expected<TrackTags, TagError> read_tags(const std::filesystem::path& path);

// The lyrics stored in the file's tags, as stored (not trimmed); none when the
// file cannot be read or holds no lyrics that are not blank.
std::optional<std::string> read_lyrics(const std::filesystem::path& path);

// The best cover for the song: an embedded picture, replaced by the folder's
// cover image when that has strictly more pixels; the folder's cover when
// nothing usable is embedded. Every failure is absence.
std::optional<CoverPicture> read_picture(const std::filesystem::path& path);

// A cover image file in the song's folder ("cover.jpg", "folder.png", …,
// then media-player names such as "AlbumArt_{…}_Large.jpg").
std::optional<CoverPicture> folder_cover(const std::filesystem::path& song);

// The paths of the plain files of a folder (details read following links, not
// a folder), in listing order; entries whose details cannot be read are left
// out. Fails when the folder cannot be listed.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> folder_files(
    const std::filesystem::path& folder);

// True when the bytes start like a JPEG, PNG, GIF, BMP or WebP image.
bool looks_like_image(std::string_view bytes);

// The pixel size (width, height) of JPEG or PNG data, read from its header;
// none when unknown or zero.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(std::string_view bytes);

// The number at the start of a ReplayGain gain or peak text ("-6.54 dB").
std::optional<float> parse_gain(std::string_view text);

// The R128 gain comment `name` (found without regard to ASCII case) turned
// into a ReplayGain gain in dB: value / 256 + 5.
std::optional<float> r128_gain(std::span<const VorbisComment> comments, std::string_view name);

}  // namespace tavro_core::tags
