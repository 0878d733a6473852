/*
 * Checks the TOML text produced for floats, strings and whole documents, first against fixed rows
 * and then by reading random values back. The free functions `toml_float` and `toml_string` are
 * tested alone; `TomlWriter` is tested for layout and for how one bad value fails the finished
 * text. The round trip sends one generated document through the project's own parser and through
 * Python, and compares bytes, so a lost sign of zero or a last-bit rounding error shows up.
 */
#include "base/toml_writer.h"

#include "base/text.h"
#include "config/document.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tavro_core::base {
namespace {

using tavro_test::TempDir;

// Floats are written without an exponent and with at least one digit after the point, so a reader
// takes 2.0 as a float and not as an integer. The sign of zero is kept, while the sign of a NaN is
// dropped.
TEST(TomlFloat, ShortestPlainForms) {
  struct Row {
    const char* name;
    float value;
    const char* text;
  };
  // 16777217 is 2^24 + 1, which a float cannot hold. The literal is already 16777216 when
  // `toml_float` sees it, so that is the text expected.
  const Row rows[] = {
      {"whole", 2.0f, "2.0"},
      {"negative", -3.5f, "-3.5"},
      {"zero", 0.0f, "0.0"},
      {"negative zero", -0.0f, "-0.0"},
      {"tenth", 0.1f, "0.1"},
      {"needs nine digits", 16777217.0f, "16777216.0"},
      {"large whole", 1e20f, "100000000000000000000.0"},
      {"small", 1e-7f, "0.0000001"},
      {"small with digits", -1.25e-5f, "-0.0000125"},
      {"largest", std::numeric_limits<float>::max(), "340282350000000000000000000000000000000.0"},
      {"smallest subnormal", std::numeric_limits<float>::denorm_min(),
       "0.000000000000000000000000000000000000000000001"},
      // Its shortest form, 7.038531e-26, read as a double (as TOML readers
      // do) and narrowed lands on the next float: one digit more is needed.
      {"shortest form that a double misreads", std::bit_cast<float>(0x15ae43fdu),
       "0.000000000000000000000000070385307"},
      {"the same, negative", std::bit_cast<float>(0x95ae43fdu), "-0.000000000000000000000000070385307"},
      {"nan", std::numeric_limits<float>::quiet_NaN(), "nan"},
      {"negative nan", -std::numeric_limits<float>::quiet_NaN(), "nan"},
      {"inf", std::numeric_limits<float>::infinity(), "inf"},
      {"-inf", -std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(toml_float(row.value), row.text);
  }
}

TEST(TomlFloat, DoublesKeepTheirOwnWidth) {
  // 0.1f widened is 0.100000001490116…; written as a double it must say so.
  EXPECT_EQ(toml_float(static_cast<double>(0.1f)), "0.10000000149011612");
  // The same decimal as the float above, but here the double nearest to 0.1 is passed, so the
  // short form is enough to get it back.
  EXPECT_EQ(toml_float(0.1), "0.1");
  EXPECT_EQ(toml_float(1e21), "1000000000000000000000.0");
  EXPECT_EQ(toml_float(123.456), "123.456");
  EXPECT_EQ(toml_float(-2.5e-3), "-0.0025");
  // 98 digits and ".0" make 100 characters and are still written plainly; 1e300 would need 301
  // digits and switches to an exponent.
  EXPECT_EQ(toml_float(1e97), "1" + std::string(97, '0') + ".0");
  // Plain forms this long are more than toml++ reads.
  EXPECT_EQ(toml_float(1e300), "1e+300");
  EXPECT_EQ(toml_float(-1.5e-200), "-1.5e-200");
  // The smallest double is about 4.94e-324, yet the single digit 5 already reads back as that
  // value, so no more are written.
  EXPECT_EQ(toml_float(std::numeric_limits<double>::denorm_min()), "5e-324");
}

// Double quotes are the default. Text with a backslash or a double quote moves to single quotes,
// where TOML has no escapes, but only if it holds no single quote and no control character.
// Otherwise it returns to double quotes with escapes: `C:\a` followed by a tab has to be escaped
// because of the tab.
TEST(TomlString, FirstFormThatKeepsTheText) {
  struct Row {
    const char* name;
    std::string text;
    std::string written;
  };
  // Two rows build their text with care. In "other C0" the literal is split, since "\x01b" would
  // be read as the one byte 0x1b. In "nul" the length is passed, since a plain C string would end
  // at the null byte.
  const Row rows[] = {
      {"plain", "Abbey Road", "\"Abbey Road\""},
      {"empty", "", "\"\""},
      {"single quote stays in double quotes", "Don't Stop", "\"Don't Stop\""},
      {"non-ASCII raw", "Sigur Rós – 中文 😀", "\"Sigur Rós – 中文 😀\""},
      {"windows path", "C:\\Users\\kelda\\Music", "'C:\\Users\\kelda\\Music'"},
      {"double quote", "say \"hi\"", "'say \"hi\"'"},
      {"backslash and single quote", "it's C:\\x", "\"it's C:\\\\x\""},
      {"double and single quote", "\"it's\"", "\"\\\"it's\\\"\""},
      {"line break", "a\nb", "\"a\\nb\""},
      {"carriage return", "a\r\nb", "\"a\\r\\nb\""},
      {"tab", "a\tb", "\"a\\tb\""},
      {"backslash with a tab", "C:\\a\tb", "\"C:\\\\a\\tb\""},
      {"other C0", std::string("a\x01" "b\x1f", 4), "\"a\\u0001b\\u001F\""},
      {"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"delete", "a\x7f", "\"a\\u007F\""},
      {"C1 control", "a\u0085b", "\"a\\u0085b\""},
      {"backspace and form feed", "\b\f", "\"\\b\\f\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(toml_string(row.text), row.written);
  }
  // Text that is not UTF-8 gives no value at all instead of a repaired one. 0xff occurs nowhere in
  // UTF-8, and 0xc3 opens a two-byte character whose second byte is absent here.
  EXPECT_EQ(toml_string("\xff\xfe"), std::nullopt);
  EXPECT_EQ(toml_string("caf\xc3"), std::nullopt);
}

// The expected text is compared whole, so order, spacing and blank lines all count. The header is
// copied as given, and a blank line goes before each table header.
TEST(TomlWriter, LayoutOfKeysAndTables) {
  TomlWriter out("# one\n# two\n");
  out.unsigned_integer("version", 1);
  out.integer("id", -42);
  // Each list element picks its own quoting: "/music" stays in double quotes, while the backslash
  // in the second path calls for single quotes.
  out.paths("roots", std::vector<std::filesystem::path>{"/music", "C:\\Music"});
  out.empty_array("none");
  out.boolean("on", true);
  out.float32("scale", 1.0f);
  out.float64("position", 12.5);
  // In TOML a key belongs to the last table header above it. Values of the top level therefore
  // have to be written before the first `table` or `array_table` call.
  out.table("eq");
  out.float32s("gains", std::vector<float>{0.0f, -1.5f, 12.0f});
  out.unsigned_integers("order", std::vector<std::uint64_t>{2, 0, 1});
  out.array_table("presets");
  out.string("name", "Rock");
  // A repeated `array_table` with the same name starts a further element, so the two `name` keys
  // do not clash.
  out.array_table("presets");
  out.string("name", "Jazz");
  // `finish` is called on an rvalue: it ends the writer, and this is the one place where the calls
  // above report an error.
  auto text = std::move(out).finish();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "# one\n"
            "# two\n"
            "version = 1\n"
            "id = -42\n"
            "roots = [\"/music\", 'C:\\Music']\n"
            "none = []\n"
            "on = true\n"
            "scale = 1.0\n"
            "position = 12.5\n"
            "\n"
            "[eq]\n"
            "gains = [0.0, -1.5, 12.0]\n"
            "order = [2, 0, 1]\n"
            "\n"
            "[[presets]]\n"
            "name = \"Rock\"\n"
            "\n"
            "[[presets]]\n"
            "name = \"Jazz\"\n");
}

// The write calls return nothing to check here. A value that cannot be written is remembered, and
// `finish` then returns an error instead of a text with a gap.
TEST(TomlWriter, ValuesTomlCannotHoldFailTheWholeText) {
  struct Row {
    const char* name;
    void (*write)(TomlWriter&);
    const char* message;
  };
  // 2^63 is one more than the largest signed 64-bit integer, the range TOML integers are expected
  // to fit. The last row makes a string fail before a path and expects the string's message, so a
  // later failure must not replace an earlier one.
  const Row rows[] = {
      {"path that is not UTF-8",
       [](TomlWriter& w) { w.path("dir", std::filesystem::path("/music/\xff")); },
       "path contains invalid UTF-8 characters"},
      {"path in a list",
       [](TomlWriter& w) {
         w.paths("queue", std::vector<std::filesystem::path>{"/ok", "/bad\xc0"});
       },
       "path contains invalid UTF-8 characters"},
      {"text that is not UTF-8", [](TomlWriter& w) { w.string("name", "\xe2\x82"); },
       "an error occurred when writing a value"},
      {"unsigned beyond 64-bit signed",
       [](TomlWriter& w) { w.unsigned_integer("n", std::uint64_t{1} << 63); },
       "an error occurred when writing a value"},
      {"first failure is the one reported",
       [](TomlWriter& w) {
         w.string("name", "\xff");
         w.path("dir", std::filesystem::path("\xff"));
       },
       "an error occurred when writing a value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TomlWriter out("# h\n");
    // Good values surround the failing one, to show that neither earlier output nor a later
    // successful write hides the failure.
    out.boolean("before", true);
    row.write(out);
    out.boolean("after", true);
    auto text = std::move(out).finish();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), row.message);
    // The category is compared besides the message, so callers can tell these errors from those of
    // the file system.
    EXPECT_EQ(text.error().category(), toml_write_category());
  }
}

// Random texts and floats, written by us and read back by the two readers
// that matter: our own (toml++) and an independent one (Python's tomllib).
class TomlRoundTrip : public ::testing::Test {
 protected:
  // Builds a string of 0 to 24 code points; the byte length can be up to four times that. Of ten
  // equally likely draws, five give printable ASCII, two a special character, two one from the
  // basic plane and one from above it.
  static std::string random_text(std::mt19937& rng) {
    // Pools that exercise every string form: quotes and backslashes, C0, DEL
    // and C1 controls, line breaks, and multi-byte characters.
    static const std::vector<char32_t> special = {'"', '\'', '\\', '\n', '\r', '\t', 0x00, 0x01, 0x1B, 0x1F, 0x7F,
                                                  0x80, 0x85, 0x9F, 0xA0, 0xE9, 0x2028, 0xFEFF, 0xFFFD, 0x1F600};
    std::uniform_int_distribution<int> length(0, 24);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<std::size_t> any_special(0, special.size() - 1);
    std::uniform_int_distribution<std::uint32_t> printable(0x20, 0x7E);
    // Ends at 0xD7FF because the surrogates follow at 0xD800, and those have no valid UTF-8 form;
    // the writer would refuse such a text. It begins at 0xA0, just past the C1 controls, which the
    // special pool covers.
    std::uniform_int_distribution<std::uint32_t> bmp(0xA0, 0xD7FF);
    std::uniform_int_distribution<std::uint32_t> astral(0x10000, 0x10FFFF);
    std::string out;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
      const int kind = pick(rng);
      char32_t cp = 0;
      if (kind < 5) {
        cp = printable(rng);
      } else if (kind < 7) {
        cp = special[any_special(rng)];
      } else if (kind < 9) {
        cp = bmp(rng);
      } else {
        cp = astral(rng);
      }
      text::append_utf8(out, cp);
    }
    return out;
  }

  // Any bit pattern but NaN (whose payload no reader keeps).
  template <typename F, typename Bits>
  static F random_float(std::mt19937_64& rng) {
    // Draws bits rather than a number from a range, so subnormals, huge values and infinities turn
    // up as well. NaNs are drawn again; they are less than one percent of all patterns, so the
    // loop ends quickly.
    for (;;) {
      // For a float the cast keeps the low 32 of the 64 drawn bits, for a double all of them.
      const F value = std::bit_cast<F>(static_cast<Bits>(rng()));
      if (!std::isnan(value)) return value;
    }
  }

  // Comparing bytes is stricter than `==`, which takes 0.0 and -0.0 as equal. The bytes come in
  // memory order, which matches the "<" packing in the Python script on a little-endian machine.
  template <typename T>
  static std::string bytes_hex(const T& value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
  }

  static std::string text_hex(const std::string& text) {
    std::string out;
    // Reading each byte as unsigned keeps values from 0x80 up at two hex digits; a signed `char`
    // would turn negative there.
    for (unsigned char b : text) out += fmt::format("{:02x}", b);
    return out;
  }

  TempDir temp_;
};

TEST_F(TomlRoundTrip, RandomTextsAndFloatsReadBackEqual) {
  constexpr int kCount = 400;
  // Fixed seeds, so a failure comes back on the next run. Texts and floats have a generator each,
  // because a text uses a varying number of draws and would otherwise shift all floats after it.
  std::mt19937 text_rng(20240611);
  std::mt19937_64 float_rng(77);
  std::vector<std::string> texts;
  std::vector<float> singles;
  std::vector<double> doubles;
  for (int i = 0; i < kCount; ++i) {
    texts.push_back(random_text(text_rng));
    singles.push_back(random_float<float, std::uint32_t>(float_rng));
    doubles.push_back(random_float<double, std::uint64_t>(float_rng));
  }
  // Values the random draw is unlikely to hit.
  singles.insert(singles.end(), {0.0f, -0.0f, 1.0f, 0.1f, std::bit_cast<float>(0x15ae43fdu),
                                 std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()});
  doubles.insert(doubles.end(), {0.0, -0.0, 0.1, 1e300, std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::max(), -std::numeric_limits<double>::infinity()});

  TomlWriter out("# round trip\n");
  // The key carries the type: "s" for texts, "f" for floats, "d" for doubles. The Python script
  // relies on it, since TOML itself has one float type and cannot say whether to pack four bytes
  // or eight.
  for (std::size_t i = 0; i < texts.size(); ++i) out.string(fmt::format("s{}", i), texts[i]);
  for (std::size_t i = 0; i < singles.size(); ++i) out.float32(fmt::format("f{}", i), singles[i]);
  for (std::size_t i = 0; i < doubles.size(); ++i) out.float64(fmt::format("d{}", i), doubles[i]);
  // NaN gets a key of its own because it can only be checked with `isnan`, not by its bytes.
  out.float32("nan", std::numeric_limits<float>::quiet_NaN());
  auto text = std::move(out).finish();
  ASSERT_TRUE(text);

  // toml++, through the document tree every loader reads.
  auto document = config::parse_document(*text);
  ASSERT_TRUE(document) << document.error().message;
  // The map holds pointers into `document->entries`, so `document` must stay alive and unchanged
  // while the map is in use.
  std::map<std::string, const config::TomlValue*> by_key;
  for (const auto& entry : document->entries) by_key[entry.key] = &entry.value;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Looking up an absent key inserts a null pointer, which the assertion below turns into a
    // clear failure before it is dereferenced.
    const auto* value = by_key[fmt::format("s{}", i)];
    ASSERT_NE(value, nullptr);
    // On a mismatch the hex of the text is printed, since control characters would be invisible in
    // the normal output.
    EXPECT_EQ(value->text, texts[i]) << text_hex(texts[i]);
  }
  for (std::size_t i = 0; i < singles.size(); ++i) {
    const auto* value = by_key[fmt::format("f{}", i)];
    ASSERT_NE(value, nullptr);
    // The parser yields a double that is narrowed here, the two-step rounding that makes the bits
    // 0x15ae43fd need an extra digit. One wrong step would change the last bit and so the hex.
    EXPECT_EQ(bytes_hex(static_cast<float>(value->floating)), bytes_hex(singles[i])) << toml_float(singles[i]);
  }
  for (std::size_t i = 0; i < doubles.size(); ++i) {
    const auto* value = by_key[fmt::format("d{}", i)];
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(bytes_hex(value->floating), bytes_hex(doubles[i])) << toml_float(doubles[i]);
  }
  EXPECT_TRUE(std::isnan(by_key["nan"]->floating));

  // Python's tomllib: each value back as the bytes it stands for.
  tavro_test::write_file(temp_ / "values.toml", *text);
  // Prints one line per key. Texts go out as hex so that their line breaks cannot split a line.
  // The NaN test comes before the packing, so that value is printed as a word and not as bytes.
  tavro_test::write_file(temp_ / "dump.py",
                         "import math, struct, sys, tomllib\n"
                         "with open(sys.argv[1], 'rb') as f:\n"
                         "    doc = tomllib.load(f)\n"
                         "for key, value in doc.items():\n"
                         "    if isinstance(value, str):\n"
                         "        print(key, value.encode('utf-8').hex())\n"
                         "    elif math.isnan(value):\n"
                         "        print(key, 'nan')\n"
                         "    elif key.startswith('f'):\n"
                         "        print(key, struct.pack('<f', value).hex())\n"
                         "    else:\n"
                         "        print(key, struct.pack('<d', value).hex())\n");
  const auto dumped = temp_ / "dumped.txt";
  // An exit status other than 0 stops the test here, for example when tomllib rejects the text.
  // The comparison below would then only show a truncated dump.
  ASSERT_EQ(tavro_test::run(fmt::format("python3 '{}' '{}' > '{}'", (temp_ / "dump.py").string(),
                                        (temp_ / "values.toml").string(), dumped.string())),
            0);
  // Built in the order of the writer calls. A Python dict keeps insertion order, so the script
  // prints the keys in document order and the two outputs can be compared as one string. An empty
  // text leaves "s7 " with its trailing space on both sides.
  std::string expected;
  for (std::size_t i = 0; i < texts.size(); ++i) expected += fmt::format("s{} {}\n", i, text_hex(texts[i]));
  for (std::size_t i = 0; i < singles.size(); ++i) expected += fmt::format("f{} {}\n", i, bytes_hex(singles[i]));
  for (std::size_t i = 0; i < doubles.size(); ++i) expected += fmt::format("d{} {}\n", i, bytes_hex(doubles[i]));
  expected += "nan nan\n";
  EXPECT_EQ(tavro_test::read_file(dumped), expected);
}

}  // namespace
}  // namespace tavro_core::base
