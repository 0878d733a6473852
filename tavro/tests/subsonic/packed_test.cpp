/*
 * These tests hold the JSON and XML writers, and the packed form of a list, to the output of an
 * ordinary nlohmann tree. The same sample is built twice, once through PackedList calls and once
 * as a tree, and both are then written, unpacked or rendered and compared as text. The tree's own
 * dump is the reference, so a difference of one byte in escaping, number format or member order
 * fails.
 */
#include "server/subsonic/packed.h"

#include "server/subsonic/envelope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tavro::server::subsonic {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// The reference text. The replace handler turns invalid UTF-8 into U+FFFD, where the default
// handler of dump would throw on the texts that are not UTF-8.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The writer appends to the string it is given, so each call starts from an empty one.
std::string written(const json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

std::string xml(const json& value) {
  std::string out;
  write_xml(out, "r", value);
  return out;
}

// Texts that each take another path of the writers.
const std::vector<std::string> kTexts = {
    "",
    "plain",
    "quote \" backslash \\ slash /",
    "controls \b\f\n\r\t \x01\x1f and a NUL \0 end"s,
    "DEL \x7f, C1 \xc2\x85, accents \xc3\xa9, emoji \xf0\x9f\x98\x80",
    "not UTF-8 \xff\xfe here, cut \xe2\x82",
    "xml <&'> entities",
    "U+FFFE \xef\xbf\xbe and U+FFFD \xef\xbf\xbd",
};

// The values include the ends of both 64-bit integer ranges, negative zero, and NaN and infinity,
// which JSON cannot express and dump writes as null.
TEST(WriteJson, SameBytesAsTheTreeWriter) {
  std::vector<json> values = {
      json::object(),
      json::array(),
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -0.0,
      1e300,
      2.5e-7,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      json::binary({1, 2, 3}),  // not a packed list: written as the tree writes it
      json{{"b", {1, "two", nullptr, json::array()}}, {"a", {{"nested", json::object()}}}},
  };
  for (const auto& t : kTexts) {
    values.emplace_back(t);
    // Used as a member name too, because names need the same escaping as values.
    values.push_back(json{{t, t}});
  }
  for (const auto& v : values) {
    SCOPED_TRACE(dumped(v));
    EXPECT_EQ(written(v), dumped(v));
  }
}

// One object of every kind of member, and the same as a tree.
void pack_sample(PackedList& list, const std::string& text, int n) {
  // Members are added in ascending order of name. The tree sorts its keys, so another order here
  // would give other bytes.
  list.begin_object();
  list.boolean("aTrue", n % 2 == 0);
  list.null("bNull");
  list.number("cSigned", std::int64_t{-7} * n);
  // The third text (n = 2) gets NaN, the others a plain fraction, so both paths of a real number
  // are met within one list.
  list.real("dReal", n == 2 ? std::nan("") : 0.1 * n);
  list.begin_member_object("eObject");
  list.text("inner", text);
  list.number("z", std::uint64_t{9});
  list.end_member_object();
  list.begin_member_object("fEmpty");
  list.null("gone");
  list.end_member_object();
  list.plain_text("plain", "al-6162 2001-02-03T04:05:06Z");
  list.text("text", text);
  // Stays above the signed range for each n used here, so a writer that went through a signed
  // integer would show a minus sign.
  list.number("unsigned", std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(n));
  list.end_object();
}

// The counterpart of pack_sample: a member changed in one must be changed in the other, with the
// same value for the same n.
json sample_tree(const std::string& text, int n) {
  return json{{"aTrue", n % 2 == 0},
              {"bNull", nullptr},
              {"cSigned", std::int64_t{-7} * n},
              {"dReal", n == 2 ? std::nan("") : 0.1 * n},
              {"eObject", {{"inner", text}, {"z", 9u}}},
              {"fEmpty", {{"gone", nullptr}}},
              {"plain", "al-6162 2001-02-03T04:05:06Z"},
              {"text", text},
              {"unsigned", std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(n)}};
}

TEST(PackedList, WrittenAsTheTreeItStandsFor) {
  PackedList list;
  json trees = json::array();
  int n = 0;
  for (const auto& t : kTexts) {
    pack_sample(list, t, n);
    trees.push_back(sample_tree(t, n));
    ++n;
  }
  EXPECT_EQ(list.size(), kTexts.size());
  const json packed = list.take();
  ASSERT_TRUE(is_packed(packed));
  EXPECT_EQ(dumped(unpack(packed)), dumped(trees));  // NaN is no value equal to itself

  // Beside other members, as answers hold them.
  const json with_packed = {{"list", packed}, {"a", 1}, {"z", "last"}};
  // By name the list falls between "a" and "z", so the commas and the surrounding members are
  // checked on both of its sides.
  const json with_tree = {{"list", trees}, {"a", 1}, {"z", "last"}};
  EXPECT_EQ(written(with_packed), dumped(with_tree));
  EXPECT_EQ(xml(with_packed), xml(with_tree));
}

// In JSON the empty list is still written as []. In XML a list is one element for each entry, so
// an empty one leaves no trace and the root closes itself.
TEST(PackedList, EmptyListIsAnEmptyArray) {
  PackedList list;
  const json packed = list.take();
  ASSERT_TRUE(is_packed(packed));
  EXPECT_EQ(written(json{{"song", packed}}), R"({"song":[]})");
  EXPECT_EQ(xml(json{{"song", packed}, {"n", 1}}), R"(<r n="1"/>)");
  EXPECT_EQ(unpack(packed), json::array());
}

// Goes through render_response, so a packed list is also checked two levels down inside a whole
// envelope, in both formats.
TEST(PackedList, RenderedAnswersMatchTheTree) {
  PackedList list;
  pack_sample(list, "x & <y>", 1);
  const json packed = list.take();
  const json tree = json::array({sample_tree("x & <y>", 1)});
  for (const auto format : {ResponseFormat::Json, ResponseFormat::Xml}) {
    EXPECT_EQ(render_response(json{{"randomSongs", {{"song", packed}}}}, format).body,
              render_response(json{{"randomSongs", {{"song", tree}}}}, format).body);
  }
}

}  // namespace
}  // namespace tavro::server::subsonic
