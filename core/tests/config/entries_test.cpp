/*
 * Checks how users, libraries and the quota are read from TOML into `UserConfig`, `LibraryConfig`
 * and the quota settings. Each text goes through `read_text` or a table of refusals, which lists
 * the expected message, the path of keys and the full span of the error. Reading covers types,
 * required fields and defaults; whether a value makes sense is left to validation.
 */
#include "config/entries.h"

#include "read_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro_core::config {
namespace {

using tavro_test::read_text;

TEST(Entries, UserAndLibraryDefaults) {
  const auto read = read_text(
      "[[users]]\nname = \"anna\"\n"
      "[[libraries]]\nid = \"a\"\npath = \"~/music\"\n");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->users.size(), 1u);
  // Only the name is given: the user is no admin, has no shared libraries and has no upload
  // library.
  EXPECT_EQ(read->users[0], (UserConfig{"anna", false, {}, std::nullopt}));
  ASSERT_EQ(read->libraries.size(), 1u);
  // Taken as written: no tilde expansion, no owner, not shared.
  EXPECT_EQ(read->libraries[0], (LibraryConfig{"a", "~/music", std::nullopt, false}));
}

TEST(Entries, ReadsEveryKeyInBothTableForms) {
  // The two texts write the same settings with table headers and with inline tables. They also
  // differ in number notation, quote style and the order of the overrides, none of which may show
  // in the result. `0x2_8000_0000` is 2 * 2^32 + 2^31 = 10737418240, the 10 GiB of the other text.
  const auto headers = read_text(
      "[[users]]\nname = \"anna\"\nadmin = true\nshared_libraries = [\"s1\", \"s2\"]\nupload_library = \"a\"\n"
      "[[libraries]]\nid = \"a\"\npath = \"/m/a\"\nowner = \"anna\"\nshared = false\n"
      "[quota]\ndefault_user_bytes = 0x2_8000_0000\nmax_single_upload_bytes = 0\nupload_dir = \"in\"\n"
      "[quota.overrides]\nkelda = 21474836480\n\"anna.lee\" = 1\n");
  const auto inline_form = read_text(
      "users = [{ name = \"anna\", admin = true, shared_libraries = ['s1', 's2'], upload_library = \"a\" }]\n"
      "libraries = [{ id = \"a\", path = \"/m/a\", owner = \"anna\", shared = false }]\n"
      "quota = { default_user_bytes = 10_737_418_240, max_single_upload_bytes = 0, upload_dir = \"in\", "
      "overrides = { \"anna.lee\" = 1, kelda = 21_474_836_480 } }\n");
  ASSERT_TRUE(headers.has_value()) << headers.error().message;
  ASSERT_TRUE(inline_form.has_value()) << inline_form.error().message;
  EXPECT_EQ(*headers, *inline_form);
  EXPECT_EQ(headers->users[0], (UserConfig{"anna", true, {"s1", "s2"}, "a"}));
  EXPECT_EQ(headers->libraries[0], (LibraryConfig{"a", "/m/a", "anna", false}));
  EXPECT_EQ(headers->quota.default_user_bytes, 10737418240u);
  EXPECT_EQ(headers->quota.max_single_upload_bytes, 0u);  // validation refuses it, reading does not
  EXPECT_EQ(headers->quota.upload_dir, "in");
  // The quotes around `anna.lee` keep the dot in the name; without them it would be a table `anna`
  // with a key `lee`.
  EXPECT_EQ(headers->quota.overrides, (std::map<std::string, std::uint64_t>{{"anna.lee", 1}, {"kelda", 21474836480}}));
}

TEST(Entries, QuotaDefaults) {
  // A missing table, an empty one and one that sets a single key must all end up with the same
  // defaults, so each field falls back by itself: 10 GiB per user and 1 GiB per upload.
  for (const char* text : {"", "[quota]\n", "[quota]\nupload_dir = \"uploads\"\n"}) {
    SCOPED_TRACE(text);
    const auto read = read_text(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->quota.default_user_bytes, 10737418240u);
    EXPECT_EQ(read->quota.max_single_upload_bytes, 1073741824u);
    EXPECT_EQ(read->quota.upload_dir, "uploads");
    EXPECT_TRUE(read->quota.overrides.empty());
    EXPECT_EQ(read->quota, default_quota());
  }
  const auto top = read_text("[quota]\ndefault_user_bytes = 9223372036854775807\n");
  ASSERT_TRUE(top.has_value()) << top.error().message;
  EXPECT_EQ(top->quota.default_user_bytes, 9223372036854775807u);
}

TEST(Entries, Refusals) {
  tavro_test::expect_refusals({
      {"user without name", "[[users]]\nadmin = true\n", "missing field `name`", {"users"}, {{1, 1}, {1, 10}}},
      {"second user without name stops there", "[[users]]\nname = \"a\"\n[[users]]\nadmin = false\n",
       "missing field `name`", {"users"}, {{3, 1}, {3, 10}}},
      {"library without id or path", "[[libraries]]\nshared = true\n", "missing field `id`", {"libraries"},
       {{1, 1}, {1, 14}}},
      {"library without path", "libraries = [{ id = \"a\" }]\n", "missing field `path`", {"libraries"},
       {{1, 14}, {1, 26}}},
      {"admin as yes", "[[users]]\nname = \"a\"\nadmin = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean", {"users", "admin"}, {{3, 9}, {3, 14}}},
      {"shared_libraries as a string", "[[users]]\nname = \"a\"\nshared_libraries = \"s\"\n",
       "invalid type: string \"s\", expected a sequence", {"users", "shared_libraries"}, {{3, 20}, {3, 23}}},
      {"shared_libraries holding a number", "[[users]]\nname = \"a\"\nshared_libraries = [\"s\", 2]\n",
       "invalid type: integer `2`, expected a string", {"users", "shared_libraries"}, {{3, 26}, {3, 27}}},
      {"name as a number", "[[users]]\nname = 1\n", "invalid type: integer `1`, expected a string",
       {"users", "name"}, {{2, 8}, {2, 9}}},
      {"library path as a number", "[[libraries]]\nid = \"a\"\npath = 1\n",
       "invalid type: integer `1`, expected path string", {"libraries", "path"}, {{3, 8}, {3, 9}}},
      {"library shared as a string", "[[libraries]]\nid = \"a\"\npath = \"/a\"\nshared = \"no\"\n",
       "invalid type: string \"no\", expected a boolean", {"libraries", "shared"}, {{4, 10}, {4, 14}}},
      {"quota as an array of tables", "[[quota]]\n", "invalid type: sequence, expected struct QuotaConfig",
       {"quota"}, {{1, 1}, {1, 10}}},
      {"bytes with a unit", "[quota]\ndefault_user_bytes = \"10 GiB\"\n",
       "invalid type: string \"10 GiB\", expected u64", {"quota", "default_user_bytes"}, {{2, 22}, {2, 30}}},
      {"bytes negative", "[quota]\ndefault_user_bytes = -1\n", "invalid value: integer `-1`, expected u64",
       {"quota", "default_user_bytes"}, {{2, 22}, {2, 24}}},
      {"bytes as a fraction", "[quota]\nmax_single_upload_bytes = 1.5e9\n",
       "invalid type: floating point `1500000000.0`, expected u64", {"quota", "max_single_upload_bytes"},
       {{2, 27}, {2, 32}}},
      {"upload_dir as a number", "[quota]\nupload_dir = 1\n", "invalid type: integer `1`, expected a string",
       {"quota", "upload_dir"}, {{2, 14}, {2, 15}}},
      {"overrides as a number", "[quota]\noverrides = 5\n", "invalid type: integer `5`, expected a map",
       {"quota", "overrides"}, {{2, 13}, {2, 14}}},
      {"override as a string", "[quota.overrides]\nkelda = \"20 GiB\"\n",
       "invalid type: string \"20 GiB\", expected u64", {"quota", "overrides", "kelda"}, {{2, 9}, {2, 17}}},
      {"override negative", "[quota.overrides]\nkelda = -5\n", "invalid value: integer `-5`, expected u64",
       {"quota", "overrides", "kelda"}, {{2, 9}, {2, 11}}},
      {"a bare dotted name opens a table", "[quota.overrides]\nanna.lee = 5\n",
       "invalid type: map, expected u64", {"quota", "overrides", "anna"}, {{2, 1}, {2, 5}}},
  });
}

TEST(Entries, ByteCountsTakeTheWholeUnsigned64BitRange) {
  // The three values lie above the signed 64-bit range: 2^64 - 1, then 2^63 written in hexadecimal
  // and in decimal. Passing them through a signed integer on the way would lose them.
  const auto read = read_text(
      "[quota]\ndefault_user_bytes = 18446744073709551615\nmax_single_upload_bytes = 0x8000_0000_0000_0000\n"
      "overrides = { kelda = 9_223_372_036_854_775_808 }\n");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->quota.default_user_bytes, UINT64_MAX);
  EXPECT_EQ(read->quota.max_single_upload_bytes, 9223372036854775808u);
  EXPECT_EQ(read->quota.overrides.at("kelda"), 9223372036854775808u);

  // 2^64 is named as i128, the smallest type that holds it, and always in decimal, so the
  // hexadecimal case shares this message.
  const std::string beyond = "invalid type: integer `18446744073709551616` as i128, expected u64";
  // The wording follows the size of the number. One that fits 64 signed bits but is negative, such
  // as -1, is an invalid value, whereas one outside both 64-bit ranges is an invalid type with its
  // wider type named. 2^127 is past i128 and so becomes u128. 2^128 fits no type, and its message
  // gives no digits. The spans still cover the literal as written: the hexadecimal 2^64 has 23
  // characters, from column 27 to 50.
  tavro_test::expect_refusals({
      {"one above", "[quota]\ndefault_user_bytes = 18446744073709551616\n", beyond,
       {"quota", "default_user_bytes"}, {{2, 22}, {2, 42}}},
      {"one above, in hexadecimal", "[quota]\nmax_single_upload_bytes = 0x1_0000_0000_0000_0000\n", beyond,
       {"quota", "max_single_upload_bytes"}, {{2, 27}, {2, 50}}},
      {"below the signed range", "[quota.overrides]\nkelda = -9223372036854775809\n",
       "invalid type: integer `-9223372036854775809` as i128, expected u64", {"quota", "overrides", "kelda"},
       {{2, 9}, {2, 29}}},
      {"only unsigned 128 bits", "quota = { default_user_bytes = 170141183460469231731687303715884105728 }\n",
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u64",
       {"quota", "default_user_bytes"}, {{1, 32}, {1, 71}}},
      {"beyond 128 bits", "[quota]\ndefault_user_bytes = 340282366920938463463374607431768211456\n",
       "integer number overflowed", {"quota", "default_user_bytes"}, {{2, 22}, {2, 61}}},
  });
}

}  // namespace
}  // namespace tavro_core::config
