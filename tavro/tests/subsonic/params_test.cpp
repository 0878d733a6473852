/*
 * These tests follow a query or form text on its way to a typed parameter: it is split into pairs,
 * the names and values are percent-decoded, and then looked up as text, as a list or as a number.
 * The order matters, because separators that were escaped must survive the split. Lookups tell an
 * absent name from an empty value, and a number that cannot be read is an error instead of the
 * default.
 */
#include "server/subsonic/params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::server::subsonic {
namespace {

// A malformed escape is kept as it stands and reading goes on at the next byte: in "%%41" the
// first percent stays and "%41" becomes A. Bytes that are not UTF-8 after decoding become U+FFFD,
// one for the whole cut sequence "%E2%82".
TEST(PercentDecode, FollowsTheFormRules) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Rows with a NUL give the length: a std::string built from the bare literal would end at the
  // NUL.
  const std::vector<Case> cases = {
      {"plus and escape are spaces", "a+b%20c", "a b c"},
      {"percent at the end", "100%", "100%"},
      {"percent with one byte left", "%4", "%4"},
      {"not hexadecimal", "%G1", "%G1"},
      {"one hex digit then not", "%4G", "%4G"},
      {"percent before an escape", "%%41", "%A"},
      {"mixed case digits", "%c3%A9", "\xc3\xa9"},
      {"euro sign", "%E2%82%AC", "\xe2\x82\xac"},
      {"lone invalid byte", "%ff", "\xef\xbf\xbd"},
      {"truncated sequence then text", "%E2%82x", "\xef\xbf\xbdx"},
      {"encoded plus stays a plus", "%2B", "+"},
      {"raw invalid byte", std::string("a\xff", 2), "a\xef\xbf\xbd"},
      {"encoded NUL is kept", "a%00b", std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_decode(c.in), c.out);
  }
}

// "k%26x=v%3Dy%26z" shows why the split comes first: decoded beforehand it would read "k&x=v=y&z"
// and fall into two parameters.
TEST(CollectParams, SplitsBeforeDecoding) {
  using Pairs = std::vector<Params::Pair>;
  struct Case {
    const char* name;
    const char* in;
    Pairs out;
  };
  const std::vector<Case> cases = {
      {"a name alone", "a", {{"a", ""}}},
      {"no name", "=x", {{"", "x"}}},
      {"only ampersands", "&&&", {}},
      {"empty text", "", {}},
      {"second equals is in the value", "a=b=c", {{"a", "b=c"}}},
      {"empty pieces skipped", "&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"encoded separators stay inside", "k%26x=v%3Dy%26z", {{"k&x", "v=y&z"}}},
      {"repeated names kept in order", "id=1&id=2", {{"id", "1"}, {"id", "2"}}},
      {"empty value", "u=", {{"u", ""}}},
      {"names decoded too", "a+b=c+d", {{"a b", "c d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_params(c.in).pairs(), c.out);
  }
}

TEST(Params, FirstPairWinsAndAllKeepsOrder) {
  Params p = collect_params("id=1&id=2&Id=3&empty=");
  // Appended pairs go behind those already there, so "id" still reads 1 while all("id") also gives
  // the later 9.
  p.append(collect_params("id=9&late=x"));
  EXPECT_EQ(p.get("id"), "1");
  EXPECT_EQ(p.all("id"), (std::vector<std::string_view>{"1", "2", "9"}));
  EXPECT_EQ(p.get("ID"), std::nullopt);  // names are case-sensitive
  EXPECT_EQ(p.get("late"), "x");
  EXPECT_EQ(p.all("none"), std::vector<std::string_view>{});
  EXPECT_EQ(p.get("empty"), "");
  // An empty value counts as given; required fails when the name is absent, as for "u" below.
  EXPECT_EQ(p.required("empty"), "");
  const auto missing = p.required("u");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ApiError(ErrorCode::MissingParameter, "required parameter is missing: u"));
}

// Three outcomes: a value, the default for an absent or empty parameter, or a refusal. The largest
// accepted value has twenty digits, as do both values refused as too large, so counting digits
// would not find the overflow.
TEST(Params, NumberReadsPlainDecimals) {
  struct Case {
    const char* name;
    const char* query;
    std::optional<std::uint64_t> out;  // none: refused
  };
  const std::vector<Case> cases = {
      {"plain", "size=12", 12},
      {"leading plus", "size=%2B12", 12},  // an unencoded "+" would be a space
      {"leading zeros", "size=007", 7},
      {"absent gives the default", "other=1", 50},
      {"empty gives the default", "size=", 50},
      {"largest", "size=18446744073709551615", 18446744073709551615ull},
      {"too large", "size=18446744073709551616", std::nullopt},
      {"twenty nines", "size=99999999999999999999", std::nullopt},
      {"negative", "size=-1", std::nullopt},
      {"leading space", "size=+1", std::nullopt},  // "+" decodes to a space
      {"trailing space", "size=1%20", std::nullopt},
      {"fraction", "size=1.0", std::nullopt},
      {"lone plus", "size=%2B", std::nullopt},
      {"lone minus", "size=-", std::nullopt},
      {"plus then minus", "size=%2B-1", std::nullopt},
      {"hex", "size=0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default of 50 is the value in no refused row, so a refusal cannot be mistaken for it.
    const auto got = collect_params(c.query).number("size", 50);
    if (c.out) {
      // ASSERT ends the test here, because reading the value of a failed result on the next line
      // would be undefined.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ApiError(ErrorCode::Generic, "size: not a number"));
    }
  }
}

}  // namespace
}  // namespace tavro::server::subsonic
