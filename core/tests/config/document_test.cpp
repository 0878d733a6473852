/*
 * Pins down how TOML text becomes an ordered tree of `TomlValue` entries with source positions,
 * and how a failed parse is reported. Most tests hand `parse_document` a small text, then compare
 * either the tree's keys, kinds, values and spans, or the error's message and starting position.
 * Positions are one-based line and column pairs, and the end of a span lies one past its last
 * character. `dotted_key`, `nested` and `array_chain` build the deep inputs for the nesting limit,
 * while `render_document_error` is tested apart, on errors made by hand.
 */
#include "config/document.h"

#include "read_text.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace tavro_core::config {
namespace {

// Keeps the order of the entries, so comparing the result with a list checks the order as well as
// the names.
std::vector<std::string> keys_of(const TomlValue& table) {
  std::vector<std::string> out;
  for (const auto& entry : table.entries) out.push_back(entry.key);
  return out;
}

// A text refused with its message, at its place.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;
  SourcePos at;
};

// Compares only the start of the error's span, not its end. A failed ASSERT returns from this
// helper alone: the cases left in the list are skipped, but the calling test runs on.
void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = parse_document(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, c.message);
    ASSERT_TRUE(doc.error().span.has_value());
    EXPECT_EQ(doc.error().span->begin, c.at);
  }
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
  // The span covers the name without its brackets: in `[[users]]` the `u` is column 3 and the
  // first closing bracket column 8.
  EXPECT_EQ(users.key_span, (SourceSpan{{3, 3}, {3, 8}}));
  ASSERT_EQ(users.value.kind, TomlValue::Kind::Array);
  ASSERT_EQ(users.value.items.size(), 1u);
  const TomlValue& entry = users.value.items[0];
  EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(entry.entries[1].value.text, "é");
  // The opening quote is column 9, the letter 10 and the closing quote 11, so the end is 12.
  // Counted in UTF-8 bytes it would be 13, as the letter takes two.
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

// A line-ending backslash in a multi-line string skips the blanks after it;
// a letter outside ASCII right after them once drove the reader into
// undefined behaviour, as did one in a string straight after a number.
TEST(ParseDocument, ReadsLettersOutsideAsciiAfterSkippedBlanks) {
  struct Case {
    const char* name;
    const char* text;
    const char* value;
  };
  // The blanks and newlines after the backslash vanish, so the `x` before it meets the letter
  // after them directly. In the last case this takes in the blanks before the newline and a whole
  // line of blanks, while the space inside the text that follows stays.
  const Case cases[] = {
      {"an accented letter after the backslash's newline", "a = \"\"\"x\\\n  \u00e9\"\"\"\n", "x\u00e9"},
      {"kana right after the newline", "a = \"\"\"x\\\n\u30a2\"\"\"\n", "x\u30a2"},
      {"a letter after a line of blanks", "a = \"\"\"x\\  \n \t\n\u00fc y\"\"\"\n", "x\u00fc y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = parse_document(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    ASSERT_EQ(doc->entries.size(), 1u);
    EXPECT_EQ(doc->entries[0].value.text, c.value);
  }
  // Here a string follows a number or date with nothing between them, which TOML does not allow.
  // Only the line of the error is pinned, not its column.
  for (const char* text : {"a=1\"\u00e9\"\n", "a=[1\"\u00e4\"]\n", "a=1.5\"\u00e9\"\n", "a=1979-05-27\"\u00e9\"\n"}) {
    SCOPED_TRACE(text);
    const auto doc = parse_document(text);
    ASSERT_FALSE(doc.has_value());
    ASSERT_TRUE(doc.error().span.has_value());
    EXPECT_EQ(doc.error().span->begin.line, 1u);
  }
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
      // The reader's own checks would end the process here, were they on.
      {"a table header that starts with a comma", "[,x]\n", {1, 2}},
      {"an array-of-tables header that starts with a comma", "[[,x]]\n", {1, 3}},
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

TEST(ParseDocument, ReadsIntegersOfEverySizeWithTheirRange) {
  using Range = TomlValue::Range;
  // `range` is the first of I64, U64, I128, U128 and Beyond128 that can hold the value. `integer`
  // is filled only for I64 and `wide` only for U64; otherwise they are 0.
  struct Case {
    const char* literal;
    Range range;
    std::string text;  // the decimal value outside I64
    std::int64_t integer;
    std::uint64_t wide;
  };
  // The cases sit on both sides of each border. 2^63 - 1 is the last I64 and 2^63 the first U64;
  // 2^64 needs I128, and so does anything below -2^63. The octal literal is 2 * 8^42 = 2^127, one
  // more than I128 holds, so it is U128. 2^128 and -2^127 - 1 fit nowhere.
  const Case cases[] = {
      {"9223372036854775807", Range::I64, "", INT64_MAX, 0},
      {"-9223372036854775808", Range::I64, "", INT64_MIN, 0},
      {"9223372036854775808", Range::U64, "9223372036854775808", 0, 9223372036854775808u},
      {"18446744073709551615", Range::U64, "18446744073709551615", 0, UINT64_MAX},
      {"0xffff_ffff_ffff_ffff", Range::U64, "18446744073709551615", 0, UINT64_MAX},
      {"+18_446_744_073_709_551_615", Range::U64, "18446744073709551615", 0, UINT64_MAX},
      {"18446744073709551616", Range::I128, "18446744073709551616", 0, 0},
      {"-9223372036854775809", Range::I128, "-9223372036854775809", 0, 0},
      {"0o2000000000000000000000000000000000000000000", Range::U128, "170141183460469231731687303715884105728", 0, 0},
      {"-170141183460469231731687303715884105728", Range::I128, "-170141183460469231731687303715884105728", 0, 0},
      {"-170141183460469231731687303715884105729", Range::Beyond128, "", 0, 0},
      {"340282366920938463463374607431768211455", Range::U128, "340282366920938463463374607431768211455", 0, 0},
      {"340282366920938463463374607431768211456", Range::Beyond128, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const std::string literal = c.literal;
    // At the top, in an inline table, in an array, with a comment after it.
    const auto doc = parse_document("a = " + literal + "\nt = { b = " + literal + " }\nl = [\n  1, " + literal +
                                    ", # " + literal + "\n]\n");
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    const auto length = static_cast<std::uint32_t>(literal.size());
    const TomlValue* values[] = {&doc->entries[0].value, &doc->entries[1].value.entries[0].value,
                                 &doc->entries[2].value.items[1]};
    // Each span covers the literal as written, with sign, prefix and underscores.
    // `0xffff_ffff_ffff_ffff` has 21 characters, so at the top it runs from column 5 to 26. The
    // literal repeated in the comment must not shift the third span, which starts at column 6,
    // after two blanks, `1,` and a space.
    const SourceSpan spans[] = {{{1, 5}, {1, 5 + length}}, {{2, 11}, {2, 11 + length}}, {{4, 6}, {4, 6 + length}}};
    for (int i = 0; i < 3; ++i) {
      const TomlValue& v = *values[i];
      ASSERT_EQ(v.kind, TomlValue::Kind::Integer);
      EXPECT_EQ(v.range, c.range);
      EXPECT_EQ(v.span, spans[i]);
      EXPECT_EQ(v.integer, c.integer);
      EXPECT_EQ(v.wide, c.wide);
      // Beyond 128 bits the value is kept as written.
      if (c.range != Range::I64) EXPECT_EQ(v.text, c.range == Range::Beyond128 ? literal : c.text);
    }
  }
}

TEST(ParseDocument, LeavesLongDigitsInKeysStringsAndOtherValuesAlone) {
  // Twenty nines are more than 2^64 - 1, so this would be a wide integer if it stood alone as a
  // value. In the places below it must stay a key, a string, the start of a float or part of a
  // comment.
  const std::string big = "99999999999999999999";
  const auto doc = parse_document("[" + big + "]\n" + big + " = \"" + big + "\"\n'x' = '''\n" + big +
                                  "'''\nd = 1979-05-27\nf = " + big + ".5\n# " + big + "\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  ASSERT_EQ(doc->entries.size(), 1u);
  EXPECT_EQ(doc->entries[0].key, big);
  const TomlValue& table = doc->entries[0].value;
  ASSERT_EQ(table.entries.size(), 4u);
  EXPECT_EQ(table.entries[0].key, big);
  EXPECT_EQ(table.entries[0].value.text, big);
  // The newline right after the opening quotes is dropped, so the multi-line string holds just the
  // digits.
  EXPECT_EQ(table.entries[1].value.text, big);
  EXPECT_EQ(table.entries[2].value.kind, TomlValue::Kind::Date);
  EXPECT_EQ(table.entries[3].value.kind, TomlValue::Kind::Float);

  // Forms TOML does not allow stay with the reader, which refuses them.
  for (const char* text : {"a = 0099999999999999999999\n", "a = +0xffff_ffff_ffff_ffff_f\n",
                           "a = 99999999999999999999__9\n", "a = 1 99999999999999999999\n"}) {
    // The first has leading zeros, the second a sign before a hexadecimal prefix, the third a
    // doubled underscore, and the last two values in a row. Each has more digits than a 64-bit
    // integer takes, yet handling of wide integers must not let it through.
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_document(text).has_value());
  }
}

// The reader's draft forms that no TOML version took up.
TEST(ParseDocument, RefusesPlusInBareKeysAndHexadecimalFloats) {
  const std::string plus = "a '+' in a bare key (quote a key that holds one)";
  const std::string hex = "a hexadecimal float, which TOML does not have";
  // A plus is reported where it stands, even in the middle of a key: column 2 in `a+b`. A
  // hexadecimal float is reported at the start of the value, sign included, so `-0x1p3` gives
  // column 5 and not the column of its `p`.
  const Refusal cases[] = {
      {"a key", "a+b = 1\n", plus, {1, 2}},
      {"the part of a dotted key", "x.+y = 1\n", plus, {1, 3}},
      {"a key in an inline table", "t = { k = 1, +k = 2 }\n", plus, {1, 14}},
      {"a table header", "[server]\n[a.b+]\n", plus, {2, 5}},
      {"an array-of-tables header", "[[+]]\n", plus, {1, 3}},
      {"a hexadecimal float", "x = 0x1.8p1\n", hex, {1, 5}},
      {"without a point, signed", "x = -0x1p3\n", hex, {1, 5}},
      {"capitals, in an array", "x = [1, 0X1P3]\n", hex, {1, 9}},
      {"in an inline table", "t = { x = +0x10p-1 }\n", hex, {1, 11}},
  };
  expect_refusals(cases);
  // A '+' in quotes, in a value, an exponent or an offset; hexadecimal
  // integers.
  const auto doc = parse_document(
      "\"a+b\" = 'c+d'\ne = 1e+5\nd = 1979-05-27 07:32:00+07:00\nt = 1979-05-27T07:32:00+07:00\nh = 0xff\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  ASSERT_EQ(doc->entries.size(), 5u);
  EXPECT_EQ(doc->entries[0].key, "a+b");
  EXPECT_EQ(doc->entries[2].value.kind, TomlValue::Kind::DateTime);
  // The `0x` prefix alone must not count as a float; without a `p` exponent or a point it reads as
  // an integer.
  EXPECT_EQ(doc->entries[4].value.integer, 255);
}

TEST(RenderDocumentError, LaysOutLineColumnAndCarets) {
  struct Case {
    const char* name;
    DocumentError error;
    std::string source;
    std::string expected;
  };
  const std::string nine_lines = "a\nb\nc\nd\ne\nf\ng\nh\ni\n";
  // A caret is drawn for each column of the span on its first line, and at least one. Columns 2 to
  // 9 give seven. The span that begins at column 5 of `a = [1,` and ends two lines later gives
  // three, for columns 5 to 7. The carriage return in the first source is not printed, and the key
  // path is left out when there is a span.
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

// Three parts give `a.a.a`, so the length is 2 * parts - 1, which the expected columns below rely
// on. Zero parts still give `a`.
std::string dotted_key(std::size_t parts) {
  std::string out = "a";
  for (std::size_t i = 1; i < parts; ++i) out += ".a";
  return out;
}

// The innermost value is always a `1`, which takes a level of its own: two levels of brackets give
// `v = [[1]]` with the number on level 3.
std::string nested(std::size_t levels, std::string_view open, std::string_view close) {
  std::string out = "v = ";
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += "1";
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out + "\n";
}

// Headers of arrays of tables, each going on into the one before: every
// part past the first goes through an array and the table in it.
std::string array_chain(std::size_t headers) {
  // Each header adds an array and a table to the depth, so n headers reach level 2n: 50 end at
  // level 100, and the array of the 51st would be on level 101.
  std::string out;
  for (std::size_t i = 1; i <= headers; ++i) out += "[[" + dotted_key(i) + "]]\n";
  return out;
}

// Deep nesting once ran the reader off the stack; a bare key outside ASCII
// drove it into undefined behaviour. Both are refused at their place. Depth
// is one rule for every form: no node more than 100 levels below the root.
TEST(ParseDocument, RefusesDeepNestingAndKeysOutsideAscii) {
  const std::string deep = "tables and arrays nested deeper than 100 levels";
  const std::string ascii = "a character outside ASCII outside a string or comment (quote a key that holds one)";
  // A header that goes too deep is reported at its opening bracket, a key at its equals sign.
  // Twenty thousand parts take 39,999 columns and a space, which puts the sign at 40,001; 41 parts
  // below a header of 60 put it at 83. For inline tables each level takes 6 columns, and the sign
  // in the hundredth table lies 4 past its brace. In arrays the offending item itself is marked:
  // the first bracket is column 5, so whatever follows a hundred of them is at 105.
  const Refusal cases[] = {
      {"a header of 20,000 levels", "x = 1\n[" + dotted_key(20'000) + "]\n", deep, {2, 1}},
      {"an array-of-tables header of 101 levels", "[[" + dotted_key(101) + "]]\n", deep, {1, 1}},
      // Its tables sit one level below the array.
      {"an array-of-tables header of 100 levels", "x = 1\n[[" + dotted_key(100) + "]]\n", deep, {2, 1}},
      {"a key in the tables of an array 99 deep", "[[" + dotted_key(99) + "]]\nk = 1\n", deep, {2, 3}},
      {"arrays of tables going on into each other", array_chain(51), deep, {51, 1}},
      {"a dotted key of 20,000 parts", dotted_key(20'000) + " = 1\n", deep, {1, 40'001}},
      {"a dotted key below a header", "[" + dotted_key(60) + "]\n" + dotted_key(41) + " = 1\n", deep, {2, 83}},
      {"inline tables", nested(101, "{ a = ", " }"), deep, {1, 5 + 6 * 99 + 4}},
      {"arrays", nested(101, "[", "]"), deep, {1, 5 + 100}},
      {"an item below an array 100 deep", nested(100, "[", "]"), deep, {1, 5 + 100}},
      {"a string below an array 100 deep", "v = " + std::string(100, '[') + "'s'" + std::string(100, ']') + "\n",
       deep, {1, 5 + 100}},
      {"a bare key with an accent", "é = 1\n", ascii, {1, 1}},
      {"a Greek bare key in a table", "[server]\nλ = 1\n", ascii, {2, 1}},
      {"a Cyrillic header", "[ж]\n", ascii, {1, 2}},
      {"an accented key in an inline table", "t = { ключ = 1 }\n", ascii, {1, 7}},
      {"a no-break space between key and value", "a =\u00a01\n", ascii, {1, 4}},
  };
  expect_refusals(cases);
  // Up to the limit, and outside ASCII in quotes, strings and comments.
  const std::string fine[] = {
      "[" + dotted_key(100) + "]\n",
      "[" + dotted_key(50) + "]\n" + dotted_key(50) + " = 1\n",
      nested(99, "[", "]"),
      "v = " + std::string(100, '[') + std::string(100, ']') + "\n",
      nested(99, "{ a = ", " }"),
      "[[" + dotted_key(99) + "]]\n",
      array_chain(50),
      "\"é\" = \"λ\" # ж\n[\"ключ\".'ü']\nb = '''\nñ'''\n",
  };
  for (const auto& text : fine) {
    // The deep texts are long, so only their first 40 bytes go into the trace.
    SCOPED_TRACE(text.substr(0, 40));
    const auto doc = parse_document(text);
    EXPECT_TRUE(doc.has_value()) << doc.error().message;
  }
}

}  // namespace
}  // namespace tavro_core::config
