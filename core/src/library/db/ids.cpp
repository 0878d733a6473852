/*
 * Turns names into reversible text ids and back, and reads date-times into Unix seconds. Both id
 * makers append lower-case hexadecimal after a literal prefix; both id parsers go through one
 * helper that checks the prefix and decodes the rest, so what they accept is decided in
 * hex_decode. The date-time reader peels its text from the outside in, zone before fraction before
 * fields, checks the ranges, and only then does calendar arithmetic. Malformed input comes back as
 * an empty optional, and nothing here keeps state between calls.
 */
#include "library/db/ids.h"

#include "base/numbers.h"
#include "base/text.h"

namespace tavro_core::ids {
namespace {

constexpr char kUnitSeparator = '\x1F';

// Gives 0 to 15, or -1 for any other character; hex_decode must test for the negative before it
// shifts and joins the two halves.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The prefix must match exactly, case included. A bare prefix is accepted and decodes to an empty
// name, not to none.
std::optional<std::string> decode_after(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return std::nullopt;
  return hex_decode(id.substr(prefix.size()));
}

// Days since 1970-01-01 of a proleptic Gregorian date; day may run past the
// month's end and then counts on into the next month.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first: year -1 gives era -1 and
  // yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March. April 31 gives 31 + 30 = 61, the same as May 1, which is how an overlong
  // day rolls over.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy
  // 306 and doe 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

std::optional<int> two_digits(std::string_view s) {
  // The length is tested first, so the indexing stays in bounds and one-digit fields are refused.
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return std::nullopt;
  return (s[0] - '0') * 10 + (s[1] - '0');
}

// "+hh:mm" or "-hh:mm" as signed seconds east of UTC.
std::optional<std::int64_t> parse_offset(std::string_view s) {
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
  const auto hours = two_digits(s.substr(1, 2));
  const auto minutes = two_digits(s.substr(4, 2));
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  const std::int64_t seconds = *hours * 3600 + *minutes * 60;
  return s[0] == '-' ? -seconds : seconds;
}

// Splits at `sep` into exactly three decimal integers; the third piece is the
// whole rest, so a further separator makes it fail.
bool three_numbers(std::string_view s, char sep, std::int64_t (&out)[3]) {
  for (int i = 0; i < 3; ++i) {
    std::string_view piece = s;
    if (i < 2) {
      const auto cut = s.find(sep);
      if (cut == std::string_view::npos) return false;
      piece = s.substr(0, cut);
      s.remove_prefix(cut + 1);
    }
    const auto value = base::parse_i64(piece);
    if (!value) return false;
    out[i] = *value;
  }
  return true;
}

}  // namespace

namespace {

// Ids are made for every object of every answer: written in place.
void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  // Taken only after the resize, which may move the buffer.
  char* p = out.data() + at;
  for (const char c : bytes) {
    // A plain char may be signed, and shifting a negative one would index before the digit table.
    // Byte 0xC3 becomes "c3".
    const auto b = static_cast<unsigned char>(c);
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0F];
  }
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string artist_id(std::string_view name) {
  std::string out = "ar-";
  append_hex(out, name);
  return out;
}

std::string album_id(std::string_view artist, std::optional<std::string_view> album) {
  std::string out = "al-";
  // Two digits per byte, one byte for the separator: artist "A" with album "B" needs 3 + 2 * 3 = 9
  // characters, "al-411f42".
  out.reserve(3 + 2 * (artist.size() + (album ? 1 + album->size() : 0)));
  append_hex(out, artist);
  if (album) {
    append_hex(out, std::string_view(&kUnitSeparator, 1));
    append_hex(out, *album);
  }
  return out;
}

std::optional<std::string> parse_artist_id(std::string_view id) { return decode_after(id, "ar-"); }

std::optional<AlbumName> parse_album_id(std::string_view id) {
  auto joined = decode_after(id, "al-");
  if (!joined) return std::nullopt;
  const auto cut = joined->find(kUnitSeparator);
  // "al-41" has no album, while "al-411f" cuts at 1 and yields an empty one.
  if (cut == std::string::npos) return AlbumName{std::move(*joined), std::nullopt};
  return AlbumName{joined->substr(0, cut), joined->substr(cut + 1)};
}

std::optional<std::int64_t> parse_datetime(std::string_view text) {
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view date = text.substr(0, t);
  std::string_view time = text.substr(t + 1);

  std::int64_t ymd[3];
  if (!three_numbers(date, '-', ymd)) return std::nullopt;

  while (time.ends_with('Z')) time.remove_suffix(1);
  std::int64_t offset = 0;
  // The offset is cut off before the fraction, because in "12:00:00.5+02:00" dropping everything
  // from the dot would lose it.
  if (const auto sign = time.find_first_of("+-"); sign != std::string_view::npos) {
    const auto parsed = parse_offset(time.substr(sign));
    if (!parsed) return std::nullopt;
    offset = *parsed;
    time = time.substr(0, sign);
  }
  // A fraction of a second is dropped, whatever it holds.
  if (const auto dot = time.find('.'); dot != std::string_view::npos) time = time.substr(0, dot);

  std::int64_t hms[3];
  if (!three_numbers(time, ':', hms)) return std::nullopt;

  const auto [year, month, day] = ymd;
  const auto [hour, minute, second] = hms;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
  // Beyond this the seconds overflow anyway; the bound keeps the day count
  // itself exact.
  constexpr std::int64_t kMaxYear = 1'000'000'000'000;
  if (year > kMaxYear || year < -kMaxYear) return std::nullopt;

  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(days_from_civil(year, month, day), std::int64_t{86400}, &seconds)) return std::nullopt;
  // Local time minus its offset is UTC, so the result may leave the day: 00:30 at +02:00 is 1800 -
  // 7200 = -5400, which falls on the previous date.
  const std::int64_t in_day = hour * 3600 + minute * 60 + second - offset;
  if (__builtin_add_overflow(seconds, in_day, &seconds)) return std::nullopt;
  return seconds;
}

}  // namespace tavro_core::ids
