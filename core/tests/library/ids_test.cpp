/*
 * Pins down the text form of artist and album ids and the reading of date-times. An id is a prefix
 * followed by the name's bytes in hex; an album id puts the byte 1f between artist and title.
 * Parsing undoes this and gives nullopt for what it refuses, which is distinct from an empty name.
 * Date-times become seconds since 1970 in UTC, under the same rule for refusals.
 */
#include "library/db/ids.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavro_core::ids {
namespace {

TEST(Ids, ArtistAndAlbumIdsEncodeTheNames) {
  struct Case {
    const char* name;
    std::string id;
    std::string expected;
  };
  // "ABCD" and "Blue" give 41424344, 1f, 426c7565. A missing title leaves out the 1f and an empty
  // one keeps it, which is how the two stay apart. The explicit length 4 is needed because the
  // string starts with a zero byte.
  const Case cases[] = {
      {"artist ascii", artist_id("ABCD"), "ar-41424344"},
      {"artist utf-8", artist_id("Fj\xC3\xB6rd"), "ar-466ac3b67264"},
      {"artist empty", artist_id(""), "ar-"},
      {"album with title", album_id("ABCD", "Blue"), "al-414243441f426c7565"},
      {"album without title", album_id("ABCD", std::nullopt), "al-41424344"},
      {"album with empty title keeps the separator", album_id("ABCD", ""), "al-414243441f"},
      {"every byte value", hex_encode(std::string("\x00\x0f\x10\xff", 4)), "000f10ff"},
      {"nothing", hex_encode(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id, c.expected);
  }
}

TEST(Ids, HexDecodeRefusesWhatIsNotUtf8Hex) {
  struct Case {
    const char* name;
    const char* hex;
    std::optional<std::string> expected;
  };
  // Every character must be a hex digit, so the signs, blanks and 0x that common number parsers
  // accept are refused. The decoded bytes must then be valid UTF-8: eda080 is well-formed hex but
  // spells the surrogate U+D800.
  const Case cases[] = {
      {"lower case", "4a6b", "Jk"},
      {"upper case", "4A6B", "Jk"},
      {"mixed case", "c3B6", "\xC3\xB6"},
      {"empty", "", ""},
      {"odd length", "4a6", std::nullopt},
      {"not hex", "zz", std::nullopt},
      {"hex prefix", "0x41", std::nullopt},
      {"sign inside", "+1", std::nullopt},
      {"blank", "4 ", std::nullopt},
      {"invalid utf-8 byte", "ff", std::nullopt},
      {"truncated sequence", "c3", std::nullopt},
      {"surrogate", "eda080", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_decode(c.hex), c.expected);
  }
}

TEST(Ids, ParseArtistId) {
  struct Case {
    const char* id;
    std::optional<std::string> expected;
  };
  // The prefix is case-sensitive although the digits are not: "ar-4A" is J, "AR-41" is refused.
  // "ar-" alone is the valid id of an empty name.
  const Case cases[] = {
      {"ar-41424344", "ABCD"},
      {"ar-466ac3b67264", "Fj\xC3\xB6rd"},
      {"ar-4A", "J"},
      {"ar-", ""},
      {"ar-4142434", std::nullopt},
      {"ar-zz", std::nullopt},
      {"ar-ff", std::nullopt},
      {"AR-41", std::nullopt},
      {"al-41424344", std::nullopt},
      {"41424344", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse_artist_id(c.id), c.expected);
  }
}

TEST(Ids, ParseAlbumIdCutsAtTheFirstSeparator) {
  struct Case {
    const char* id;
    std::optional<AlbumName> expected;
  };
  // In 411f421f43 the first 1f ends the artist A, and the second stays in the title. That title is
  // written as two literals because \x1F would otherwise take the C as another hex digit.
  const Case cases[] = {
      {"al-414243441f426c7565", AlbumName{"ABCD", "Blue"}},
      {"al-41424344", AlbumName{"ABCD", std::nullopt}},
      {"al-414243441f", AlbumName{"ABCD", ""}},
      {"al-1f42", AlbumName{"", "B"}},
      {"al-411f421f43", AlbumName{"A", "B\x1F" "C"}},
      {"ar-41424344", std::nullopt},
      {"al-41424", std::nullopt},
      {"al-ff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse_album_id(c.id), c.expected);
  }
}

TEST(Ids, IdsRoundTrip) {
  // Includes a name holding the separator: as a title it must survive, since only the first 1f
  // cuts.
  const std::string names[] = {"", "ABCD", "Fj\xC3\xB6rd", "\xE5\x9D\x82\xE6\x9C\xAC", "a\x1F" "b"};
  for (const auto& artist : names) {
    SCOPED_TRACE(artist);
    EXPECT_EQ(parse_artist_id(artist_id(artist)), artist);
    for (const auto& album : names) {
      // An artist holding the separator cannot come back whole; the id
      // scheme cuts at the first one.
      if (artist.find('\x1F') != std::string::npos) continue;
      // The extra parentheses keep the macro from splitting its arguments at the comma inside the
      // braces.
      EXPECT_EQ(parse_album_id(album_id(artist, album)), (AlbumName{artist, album}));
    }
    if (artist.find('\x1F') == std::string::npos) {
      // A missing title must come back as nullopt, not as an empty string, even when the artist is
      // empty and the id is just "al-".
      EXPECT_EQ(parse_album_id(album_id(artist, std::nullopt)), (AlbumName{artist, std::nullopt}));
    }
  }
}

TEST(Ids, ParseDatetime) {
  // Offsets are subtracted to reach UTC: 07:08:09+02:00 is 05:08:09Z, or kBase - 7200.
  constexpr std::int64_t kBase = 1714979289;  // 2024-05-06T07:08:09Z
  struct Case {
    const char* text;
    // Refusal needs nullopt because negative numbers are real answers: one second before 1970 is
    // -1.
    std::optional<std::int64_t> expected;
  };
  // Fractions are cut, not rounded, so .999999 still gives kBase. Extra Zs at the end are
  // tolerated, also after an offset, but a Z before an offset is not. Days are checked against 31
  // whatever the month, so 2023-02-31 becomes March 3, while day 32 is refused; second 60 rolls
  // over and 61 is refused. The last cases sit at the edge of 64 bits: the largest value is
  // accepted, one second more is not, and the longest year does not fit in 64 bits even as a
  // number.
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", kBase},
      {"2024-05-06T07:08:09", kBase},
      {"2024-05-06T07:08:09ZZ", kBase},
      {"2024-05-06T07:08:09.123Z", kBase},
      {"2024-05-06T07:08:09.999999", kBase},
      {"2024-05-06T07:08:09+02:00", kBase - 7200},
      {"2024-05-06T07:08:09-02:00", kBase + 7200},
      {"2024-05-06T07:08:09+05:30", kBase - 19800},
      {"2024-05-06T07:08:09+00:00", kBase},
      {"2024-05-06T07:08:09-00:00", kBase},
      {"2024-05-06T07:08:09.5-02:00", kBase + 7200},
      {"2024-05-06T07:08:09+02:00Z", kBase - 7200},
      {"2024-05-06T01:00:00+02:00", 1714950000},  // crosses back into the day before
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"1970-01-01T00:00:00+01:00", -3600},
      {"0000-03-01T00:00:00Z", -719468LL * 86400},
      {"2000-02-29T00:00:00Z", 951782400},
      {"9999-12-31T23:59:59Z", 253402300799},
      // Out-of-month days and leap seconds roll over.
      {"2023-02-31T00:00:00Z", 1677801600},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"2024-05-06T07:08:60Z", kBase + 51},
      {"2024-05-06 07:08:09", std::nullopt},
      {"2024-05-06", std::nullopt},
      {"", std::nullopt},
      {"T", std::nullopt},
      {"2024-05T07:08:09Z", std::nullopt},
      {"2024-05-06-xT07:08:09Z", std::nullopt},
      {"2024-05-xxT07:08:09Z", std::nullopt},
      {"2024-05-06T07:08Z", std::nullopt},
      {"2024-05-06T07:08:09:10Z", std::nullopt},
      {"2024-05-06T07:08:9xZ", std::nullopt},
      {"2024-05-06T07:08:09Z+02:00", std::nullopt},
      {"2024-05-06T 07:08:09Z", std::nullopt},
      // Ranges.
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-05-00T00:00:00Z", std::nullopt},
      {"2024-05-32T00:00:00Z", std::nullopt},
      {"2024-05-06T24:00:00Z", std::nullopt},
      {"2024-05-06T23:60:00Z", std::nullopt},
      {"2024-05-06T23:59:61Z", std::nullopt},
      // Offsets are "+hh:mm" or "-hh:mm" only.
      {"2024-05-06T07:08:09+02", std::nullopt},
      {"2024-05-06T07:08:09+0200", std::nullopt},
      {"2024-05-06T07:08:09+2:00", std::nullopt},
      {"2024-05-06T07:08:09+02:00:00", std::nullopt},
      {"2024-05-06T07:08:09+24:00", std::nullopt},
      {"2024-05-06T07:08:09+02:60", std::nullopt},
      {"2024-05-06T07:08:09+ab:cd", std::nullopt},
      {"2024-05-06T07:08:09+", std::nullopt},
      {"2024-05-06T07:08:09--02:00", std::nullopt},
      // Years whose seconds do not fit in 64 bits.
      {"292277026596-12-04T15:30:07Z", 9223372036854775807LL},
      {"292277026596-12-04T15:30:08Z", std::nullopt},
      {"99999999999999-01-01T00:00:00Z", std::nullopt},
      {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_datetime(c.text), c.expected);
  }
}

}  // namespace
}  // namespace tavro_core::ids
