#include "config/document.h"

#include "read_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro_core::config {
namespace {

std::vector<std::string> keys_of(const TomlValue& table) {
  std::vector<std::string> out;
  for (const auto& entry : table.entries) out.push_back(entry.key);
  return out;
}

TEST(ParseDocument, KeepsFileOrderAndPositions) {
  const auto doc = parse_document(
      "[lookups]\n"
      "info = true\n"
      "[[users]]\n"
      "zeta = 1\n"
      "alpha = \"é\"\n"
      "[server]\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(keys_of(*doc), (std::vector<std::string>{"lookups", "users", "server"}));

  const TomlEntry& users = doc->entries[1];
  EXPECT_EQ(users.key_span, (SourceSpan{{3, 3}, {3, 8}}));
  ASSERT_EQ(users.value.kind, TomlValue::Kind::Array);
  ASSERT_EQ(users.value.items.size(), 1u);
  const TomlValue& entry = users.value.items[0];
  EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(entry.entries[1].value.text, "é");
  EXPECT_EQ(entry.entries[1].value.span, (SourceSpan{{5, 9}, {5, 12}}));  // columns count code points
}

TEST(ParseDocument, TakesTomlOnePointOneForms) {
  // Newlines and a trailing comma in an inline table, \e escapes, times
  // without seconds.
  const auto doc = parse_document("a = { x = 1,\n  y = \"\\e\", }\nt = 07:32\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->entries[0].value.entries[1].value.text, "\x1b");
  EXPECT_EQ(doc->entries[1].value.kind, TomlValue::Kind::Time);
}

TEST(ParseDocument, RefusesSyntaxAtItsPosition) {
  struct Case {
    const char* name;
    const char* text;
    SourcePos at;
  };
  const Case cases[] = {
      {"junk after a value", "a = \"x\" b\n", {1, 9}},
      {"key given twice", "a = 1\na = 2\n", {2, 5}},
      {"table given twice", "[server]\n[server]\n", {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = parse_document(c.text);
    ASSERT_FALSE(doc.has_value());
    ASSERT_TRUE(doc.error().span.has_value());
    EXPECT_EQ(doc.error().span->begin, c.at);
    EXPECT_FALSE(doc.error().message.empty());
  }
}

TEST(ParseDocument, NamesTheKeyOfAnIntegerBeyond64Bits) {
  const std::string range = " is outside the signed 64-bit range this server reads "
                            "(-9223372036854775808 to 9223372036854775807)";
  tavro_test::expect_refusals({
      {"above i64",
       "[quota]\ndefault_user_bytes = 18446744073709551615\n",
       "integer `18446744073709551615` of `quota.default_user_bytes`" + range,
       {"quota", "default_user_bytes"},
       {{2, 22}, {2, 42}}},
      {"below i64", "[server]\nrescan_minutes = -9223372036854775809\n",
       "integer `-9223372036854775809` of `server.rescan_minutes`" + range,
       {"server", "rescan_minutes"},
       {{2, 18}, {2, 38}}},
      {"hexadecimal, in an inline table, before another one",
       "quota = { overrides = { kelda = 0x1_0000_0000_0000_0000 } }\nlimits.keep = 99999999999999999999\n",
       "integer `0x1_0000_0000_0000_0000` of `quota.overrides.kelda`" + range,
       {"quota", "overrides", "kelda"},
       {{1, 33}, {1, 56}}},
      {"in an array", "[radio]\nskip_genres = [\n  \"a\",\n  99999999999999999999,\n]\n",
       "integer `99999999999999999999` of `radio.skip_genres`" + range,
       {"radio", "skip_genres"},
       {{4, 3}, {4, 23}}},
      {"too long to classify", "x = " + std::string(130, '9') + "\n",
       "integer `" + std::string(130, '9') + "` of `x`" + range,
       {"x"},
       {{1, 5}, {1, 135}}},
      {"before a syntax error, named without its key", "a = 99999999999999999999\nb = = 1\n",
       "integer `99999999999999999999`" + range,
       {},
       {{1, 5}, {1, 25}}},
  });
}

TEST(RenderDocumentError, LaysOutLineColumnAndCarets) {
  struct Case {
    const char* name;
    DocumentError error;
    std::string source;
    std::string expected;
  };
  const std::string nine_lines = "a\nb\nc\nd\ne\nf\ng\nh\ni\n";
  const Case cases[] = {
      {"span on one line",
       {"unknown field `servers`", {"servers"}, SourceSpan{{1, 2}, {1, 9}}},
       "[servers]\r\nx = 1\n",
       "TOML parse error at line 1, column 2\n"
       "  |\n"
       "1 | [servers]\n"
       "  |  ^^^^^^^\n"
       "unknown field `servers`"},
      {"a point gets one caret; a two-digit line widens the gutter",
       {"bad", {}, SourceSpan{{10, 5}, {10, 5}}},
       nine_lines + "key = @\n",
       "TOML parse error at line 10, column 5\n"
       "   |\n"
       "10 | key = @\n"
       "   |     ^\n"
       "bad"},
      {"a span going on to later lines stops at the end of the line",
       {"bad", {}, SourceSpan{{1, 5}, {3, 2}}},
       "a = [1,\n2,\n]\n",
       "TOML parse error at line 1, column 5\n"
       "  |\n"
       "1 | a = [1,\n"
       "  |     ^^^\n"
       "bad"},
      {"past the end of the line still one caret",
       {"bad", {}, SourceSpan{{1, 6}, {1, 9}}},
       "a = 1\n",
       "TOML parse error at line 1, column 6\n"
       "  |\n"
       "1 | a = 1\n"
       "  |      ^\n"
       "bad"},
      {"no position names the key path", {"missing field `name`", {"users", "name"}, std::nullopt}, "",
       "missing field `name`\nin `users.name`"},
      {"no position, no path", {"bad", {}, std::nullopt}, "", "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_document_error(c.error, c.source), c.expected);
  }
}

}  // namespace
}  // namespace tavro_core::config
