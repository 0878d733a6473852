/*
 * Checks that the strict parser reports a repeated key and malformed text as two different errors,
 * and that floats prepared for JSON print with few digits. The parse rows state a whole expected
 * result, so success and the kind of failure are checked by one loop.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace tavro_core::base {
namespace {

TEST(Json, StrictParseRefusesRepeatedKeysAtAnyDepth) {
  struct Case {
    const char* text;
    std::expected<void, JsonError> want;
  };
  // A default-built expected<void, ...> holds success.
  const std::expected<void, JsonError> ok;
  const Case cases[] = {
      {R"({"a":1,"b":2})", ok},
      {R"({"a":1,"a":2})", std::unexpected(JsonError::DuplicateKey)},
      {R"({"a":{"x":1},"b":{"x":2}})", ok},  // same key in sibling objects
      {R"({"a":[{"x":1,"x":1}]})", std::unexpected(JsonError::DuplicateKey)},
      {R"({"a":{"b":1},"a":{}})", std::unexpected(JsonError::DuplicateKey)},
      {R"([1,2,3])", ok},
      {R"({"a":1)", std::unexpected(JsonError::Syntax)},
      {R"({"a":1} x)", std::unexpected(JsonError::Syntax)},
      {"", std::unexpected(JsonError::Syntax)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_strict(c.text);
    // Must be an ASSERT: on a row that wants success, reading want.error() below would be
    // undefined.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
  EXPECT_EQ(parse_strict(R"({"k":[1,"two",null]})")->at("k").at(1), "two");
}

TEST(Json, FloatsPrintInShortestForm) {
  // Plain widening of 0.1f to double would print 0.10000000149011612.
  EXPECT_EQ(nlohmann::json(json_float(0.1f)).dump(), "0.1");
  EXPECT_EQ(nlohmann::json(json_float(3.0f)).dump(), "3.0");
  EXPECT_EQ(nlohmann::json(json_float(-6.52f)).dump(), "-6.52");
  EXPECT_EQ(nlohmann::json(json_float(std::numeric_limits<float>::quiet_NaN())).dump(), "null");
  EXPECT_EQ(nlohmann::json(json_float(-std::numeric_limits<float>::infinity())).dump(), "null");
}

}  // namespace
}  // namespace tavro_core::base
