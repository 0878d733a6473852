// The rules that pick a file's values out of its tags: which tag wins, how
// texts are cleaned and how numbers, dates and gains are read.

#include "tags/tags.h"

#include "base/numbers.h"
#include "base/replay_gain.h"
#include "base/text.h"
#include "tags/items.h"

#include <fmt/format.h>

namespace tavro_core::tags {
namespace {

using Tags = std::vector<const TagView*>;

// The first item with the key in the first tag whose first such item is text.
const std::string* first_text(const Tags& tags, ItemKey key) {
  for (const auto* tag : tags) {
    const TagItem* item = tag->first(key);
    if (item != nullptr && item->text) return &*item->text;
  }
  return nullptr;
}

// A blank text ends the search: later tags are not consulted.
std::optional<std::string> text_field(const Tags& tags, ItemKey key) {
  const std::string* found = first_text(tags, key);
  if (found == nullptr) return std::nullopt;
  const std::string_view trimmed = text::trim(*found);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Unlike texts, a number that does not parse lets the next tag speak.
std::optional<std::uint32_t> number_field(const Tags& tags, ItemKey key) {
  for (const auto* tag : tags) {
    const TagItem* item = tag->first(key);
    if (item == nullptr || !item->text) continue;
    if (const auto number = base::parse_u32(*item->text)) return number;
  }
  return std::nullopt;
}

std::optional<float> gain_field(const Tags& tags, ItemKey key) {
  const auto text = text_field(tags, key);
  if (!text) return std::nullopt;
  return parse_gain(*text);
}

bool two_digits(std::string_view s, std::size_t pos, unsigned lo, unsigned hi) {
  if (s.size() < pos + 2) return false;
  const auto n = base::parse_u32(s.substr(pos, 2));
  return n && s[pos] != '+' && *n >= lo && *n <= hi;
}

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// A time after the date: hh:mm, hh:mm:ss or hh:mm:ss.fff, then optionally
// "Z" or an offset (+hh, +hhmm, +hh:mm).
bool lenient_time(std::string_view s) {
  if (!two_digits(s, 0, 0, 23) || s.size() < 5 || s[2] != ':' || !two_digits(s, 3, 0, 59)) return false;
  s.remove_prefix(5);
  if (!s.empty() && s[0] == ':') {
    if (!two_digits(s, 1, 0, 60)) return false;
    s.remove_prefix(3);
    if (!s.empty() && s[0] == '.') {
      const std::size_t end = s.find_first_not_of("0123456789", 1);
      const std::string_view fraction = s.substr(1, end == std::string_view::npos ? s.size() - 1 : end - 1);
      if (!all_digits(fraction)) return false;
      s.remove_prefix(1 + fraction.size());
    }
  }
  if (s.empty() || s == "Z") return true;
  if (s[0] != '+' && s[0] != '-') return false;
  s.remove_prefix(1);
  if (!two_digits(s, 0, 0, 23)) return false;
  s.remove_prefix(2);
  if (s.empty()) return true;
  if (s[0] == ':') s.remove_prefix(1);
  return s.size() == 2 && two_digits(s, 0, 0, 59);
}

// The lenient date form: YYYY, YYYY-MM or YYYY-MM-DD, then optionally a time
// after "T" (or a space). Gives the year.
std::optional<std::uint16_t> date_year(std::string_view s) {
  s = text::trim(s);
  if (s.size() < 4 || !all_digits(s.substr(0, 4))) return std::nullopt;
  const auto year = base::parse_u16(s.substr(0, 4));
  std::string_view rest = s.substr(4);
  if (!rest.empty() && rest[0] == '-') {
    if (!two_digits(rest, 1, 1, 12)) return std::nullopt;
    rest.remove_prefix(3);
    if (!rest.empty() && rest[0] == '-') {
      if (!two_digits(rest, 1, 1, 31)) return std::nullopt;
      rest.remove_prefix(3);
    }
  }
  if (rest.empty()) return year;
  if ((rest[0] == 'T' || rest[0] == ' ') && lenient_time(rest.substr(1))) return year;
  return std::nullopt;
}

std::optional<std::uint16_t> year_field(const Tags& tags) {
  for (const auto* tag : tags) {
    const std::string* text = nullptr;
    if (const TagItem* date = tag->first(ItemKey::RecordingDate); date != nullptr && date->text) {
      text = &*date->text;
    } else if (const TagItem* year = tag->first(ItemKey::Year); year != nullptr && year->text) {
      text = &*year->text;
    }
    if (text == nullptr) continue;
    if (const auto year = date_year(*text)) return year;
  }
  // No date anywhere: a year field that begins with four digits ("1999
  // (remaster)") still tells the year.
  const std::string* year = first_text(tags, ItemKey::Year);
  if (year == nullptr) return std::nullopt;
  const std::string_view trimmed = text::trim(*year);
  if (trimmed.size() < 4) return std::nullopt;
  // The fifth byte must begin a character, not continue one.
  if (trimmed.size() > 4 && (static_cast<unsigned char>(trimmed[4]) & 0xC0) == 0x80) return std::nullopt;
  return base::parse_u16(trimmed.substr(0, 4));
}

}  // namespace

std::string to_string(const TagError& error) {
  return fmt::format("cannot read tags from {}: {}", text::lossy_utf8(error.path.string()), error.message);
}

std::expected<TrackTags, TagError> read_tags(const std::filesystem::path& path) {
  auto file = open_file(path, false);
  if (!file) return std::unexpected(TagError{path, std::move(file.error())});
  const Tags tags = ordered_tags(*file);

  TrackTags out;
  out.title = text_field(tags, ItemKey::Title);
  out.artist = text_field(tags, ItemKey::Artist);
  out.album = text_field(tags, ItemKey::Album);
  out.album_artist = text_field(tags, ItemKey::AlbumArtist);
  out.artist_sort = text_field(tags, ItemKey::ArtistSort);
  out.album_artist_sort = text_field(tags, ItemKey::AlbumArtistSort);
  out.genre = text_field(tags, ItemKey::Genre);
  out.track_no = number_field(tags, ItemKey::TrackNumber);
  out.track_total = number_field(tags, ItemKey::TrackTotal);
  out.disc_no = number_field(tags, ItemKey::DiscNumber);
  out.disc_total = number_field(tags, ItemKey::DiscTotal);
  out.track_gain_db = base::taken_gain_db(gain_field(tags, ItemKey::TrackGain));
  out.track_peak = base::taken_peak(gain_field(tags, ItemKey::TrackPeak));
  out.album_gain_db = base::taken_gain_db(gain_field(tags, ItemKey::AlbumGain));
  out.album_peak = base::taken_peak(gain_field(tags, ItemKey::AlbumPeak));
  out.year = year_field(tags);
  out.duration = file->duration;
  out.bit_depth = file->bit_depth;

  // Opus states its loudness as R128 gains; they fill only absent gains.
  if (file->format == FileFormat::OggOpus && (!out.track_gain_db || !out.album_gain_db)) {
    if (const auto comments = read_opus_comments(path)) {
      if (!out.track_gain_db) out.track_gain_db = base::taken_gain_db(r128_gain(*comments, "R128_TRACK_GAIN"));
      if (!out.album_gain_db) out.album_gain_db = base::taken_gain_db(r128_gain(*comments, "R128_ALBUM_GAIN"));
    }
  }
  return out;
}

std::optional<std::string> read_lyrics(const std::filesystem::path& path) {
  const auto file = open_file(path, false);
  if (!file) return std::nullopt;
  const Tags tags = ordered_tags(*file);
  // A blank lyrics field gives way to the unsynchronised one.
  for (const ItemKey key : {ItemKey::Lyrics, ItemKey::UnsyncedLyrics}) {
    const std::string* found = first_text(tags, key);
    if (found != nullptr && !text::trim(*found).empty()) return *found;
  }
  return std::nullopt;
}

std::optional<float> parse_gain(std::string_view text) {
  text = text::trim(text);
  std::size_t end = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) end = 1;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  return base::parse_f32(text.substr(0, end));
}

std::optional<float> r128_gain(std::span<const VorbisComment> comments, std::string_view name) {
  const std::string wanted = text::ascii_lower(name);
  for (const auto& comment : comments) {
    if (text::ascii_lower(comment.name) != wanted) continue;
    const auto value = base::parse_i32(text::trim(comment.value));
    if (!value || *value < -32768 || *value > 32767) return std::nullopt;
    // In 32-bit floats, as the gain is stated: Q7.8 dB against -23 LUFS, and
    // ReplayGain's reference is 5 dB louder.
    return static_cast<float>(*value) * 0.00390625f + 5.0f;
  }
  return std::nullopt;
}

}  // namespace tavro_core::tags
