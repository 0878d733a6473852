/*
 * Three table-driven tests pin the pure helpers behind the answers: times as UTC text, content
 * types from file suffixes and the range of one page within a list. Each test sends its rows
 * through one function and compares the result with a literal, so no server or database takes
 * part. The rows share one EXPECT line, which is why SCOPED_TRACE names the row at hand.
 */
#include "server/subsonic/objects.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tavro::server::subsonic::browse {
namespace {

// Seconds before the epoch must borrow from the day before: -1 is 23:59:59 on 31 December 1969,
// not a negative time of day. After year 9999 the year grows to five digits.
TEST(IsoTime, CivilDatesInUtc) {
  struct Row {
    std::int64_t seconds;
    const char* text;
  };
  const Row rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {951782400, "2000-02-29T00:00:00Z"},   // a leap day of a year divisible by 400
      {-2208988800, "1900-01-01T00:00:00Z"},  // before the epoch, in a year that is no leap year
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(iso_time(row.seconds), row.text);
  }
}

// The suffix is matched with its case: "mp3" is audio/mpeg, while "MP3" and the empty suffix fall
// back to application/octet-stream.
TEST(ContentType, BySuffixExactly) {
  struct Row {
    const char* suffix;
    const char* type;
  };
  const Row rows[] = {
      {"mp3", "audio/mpeg"},      {"flac", "audio/flac"}, {"opus", "audio/ogg"},  {"oga", "audio/ogg"},
      {"alac", "audio/mp4"},      {"m4a", "audio/mp4"},   {"aif", "audio/aiff"},  {"wav", "audio/wav"},
      {"wma", "audio/x-ms-wma"},  {"ape", "audio/x-ape"}, {"wv", "audio/x-wavpack"},
      {"MP3", "application/octet-stream"},                {"", "application/octet-stream"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.suffix);
    EXPECT_EQ(content_type(row.suffix), row.type);
  }
}

// The expected pair is a half-open range cut to the size: 10 items, offset 8, count 5 give {8,
// 10}. A wrapping sum would break "large count": 3 plus the largest value wraps to 2, an end
// before the start.
TEST(Page, OffsetAndCountSaturate) {
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  // With 500 added this still fits 64 unsigned bits but no longer 64 signed ones, so it catches
  // arithmetic done in the signed type.
  constexpr auto kI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Row {
    const char* name;
    std::size_t size;
    std::uint64_t offset, count;
    std::pair<std::size_t, std::size_t> range;
  };
  const Row rows[] = {
      {"inside", 10, 2, 3, {2, 5}},
      {"past the end", 10, 8, 5, {8, 10}},
      {"offset beyond", 10, 11, 5, {10, 10}},
      {"count 0", 10, 0, 0, {0, 0}},
      {"sum beyond 64 bits", 10, kU64, kU64, {10, 10}},
      {"sum beyond the signed range", 10, kI64, 500, {10, 10}},
      {"large count", 10, 3, kU64, {3, 10}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(page(row.size, row.offset, row.count), row.range);
  }
}

}  // namespace
}  // namespace tavro::server::subsonic::browse
