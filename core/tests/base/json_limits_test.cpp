#include "base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace tavro_core::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers of every size go through one parser: it must be linear. The old
// callback parser took minutes on these under the sanitisers.
TEST(JsonLimits, LargeAnswersParseInOnePass) {
  std::string objects = "[";
  for (int i = 0; i < 160'000; ++i) objects += i ? ",{}" : "{}";
  objects += "]";
  std::string lines = R"({"line":[)";
  for (int i = 0; lines.size() < 16'000'000; ++i) lines += (i ? "," : "") + std::string(R"({"start":1,"value":"la la"})");
  lines += "]}";

  const auto start = Clock::now();
  const auto many = parse_described(objects);
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->size(), 160'000u);
  const auto big = parse_described(lines);
  ASSERT_TRUE(big) << big.error();
  EXPECT_GT(big->at("line").size(), 500'000u);
  EXPECT_EQ(big->at("line").back().at("value"), "la la");
  EXPECT_LT(Clock::now() - start, 120s);  // a guard only; the figures are in bench/
}

TEST(JsonLimits, PickKeepsOnlyTheNamedMembers) {
  JsonLimits limits;
  limits.pick = {{"songs", {{"id", {}}, {"gain", {{"track", {}}}}}}, {"status", {}}};
  const auto got = parse_described(
      R"({"status":"ok","other":{"x":[1,2,{"y":3}]},"songs":[{"id":1,"title":"t","gain":{"track":-6,"album":1}},
          {"id":"2","junk":[[[]]]},7]})",
      limits);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, nlohmann::json::parse(R"({"status":"ok","songs":[{"id":1,"gain":{"track":-6}},{"id":"2"},7]})"));

  // A repeated key is refused where it is kept, and read past where it is not.
  EXPECT_FALSE(parse_described(R"({"status":"a","status":"b"})", limits));
  EXPECT_TRUE(parse_described(R"({"other":1,"other":2,"status":"a"})", limits));
  const auto last = parse_described(R"({"status":"a","status":"b"})", limits, /*refuse_duplicates=*/false);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("status"), "b");
}

TEST(JsonLimits, DepthAndCostAreBounded) {
  JsonLimits limits;
  limits.max_depth = 4;
  EXPECT_TRUE(parse_described("[[[[]]]]", limits));
  const auto deep = parse_described("[[[[[]]]]]", limits);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nested more than 4 deep");
  // Skipped parts count for depth too: the parser's own state grows with it.
  limits.pick = {{"a", {}}};
  EXPECT_FALSE(parse_described(R"({"b":[[[[[]]]]]})", limits));
  // The default depth is far beyond any answer and far below a hostile one.
  EXPECT_TRUE(parse_described(std::string(500, '[') + std::string(500, ']')));
  EXPECT_EQ(parse_described(std::string(100'000, '[') + std::string(100'000, ']')).error(), "nested more than 512 deep");

  JsonLimits cost;
  cost.max_bytes = 1024 * 1024;
  std::string flat = "[";
  for (int i = 0; i < 100'000; ++i) flat += i ? ",0" : "0";
  flat += "]";
  const auto refused = parse_described(flat, cost);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "more than 1 MiB to keep in memory");
  cost.pick = {{"kept", {}}};
  EXPECT_TRUE(parse_described(R"({"skipped":)" + flat + R"(,"kept":1})", cost));
}

TEST(JsonLimits, SyntaxErrorsKeepTheirPlace) {
  const auto got = parse_described("{\n  \"a\": 1,\n  \"b\": }");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find(" at line 3 column 8"), std::string::npos) << got.error();
}

// A hostile answer's fault is told in a line, not in megabytes.
TEST(JsonLimits, ErrorTextsQuoteLittle) {
  const std::string big(2'000'000, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string begins;  // the error's first words
  };
  const Case cases[] = {
      {"a long string with a bad escape", "[\"" + big + "\\x\"]",
       "syntax error while parsing value - invalid string: forbidden character after backslash; last read: '\"aaaa"},
      {"a long number", "[" + std::string(2'000'000, '7') + "]", "number overflow parsing '7777"},
      {"a long key given twice", "{\"" + big + "\":1,\"" + big + "\":2}", "the key \"aaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_described(c.text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.begins)) << got.error().substr(0, 300);
    EXPECT_LT(got.error().size(), 400u);
    EXPECT_NE(got.error().find("\u2026"), std::string::npos) << got.error();
    EXPECT_EQ(got.error().find("json.exception"), std::string::npos) << got.error();
  }
  // A short quote stays whole.
  const auto small = parse_described("[1e999]");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "number overflow parsing '1e999' at line 1 column 6");
}

TEST(JsonLimits, TheCostRefusalNamesSmallLimits) {
  std::string many = "[";
  for (int i = 0; i < 100'000; ++i) many += i ? ",0" : "0";
  many += "]";
  struct Case {
    std::uint64_t limit;
    const char* error;
  };
  const Case cases[] = {
      {1000, "more than 1000 bytes to keep in memory"},
      {512 * 1024, "more than 512 KiB to keep in memory"},
      {1536 * 1024, "more than 1536 KiB to keep in memory"},
      {2 * 1024 * 1024, "more than 2 MiB to keep in memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    JsonLimits limits;
    limits.max_bytes = c.limit;
    const auto got = parse_described(many, limits);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace tavro_core::base
