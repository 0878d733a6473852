/*
 * Checks number conversions at the edges of their types. The sat_ functions answer an out-of-range
 * result with the nearest limit, while the parse_ functions answer it, like malformed text, with
 * nullopt. Most inputs sit on a limit or one step past it, and the tables run each through several
 * functions to show where their ranges part. The last test covers an ordering of doubles that
 * gives NaN a fixed place.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavro_core::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Numbers, SatCastFromFloatClampsAndTruncates) {
  struct Case {
    const char* name;
    double value;
    std::int64_t as_i64;
    std::uint32_t as_u32;
    std::int16_t as_i16;
  };
  // NaN has no nearest limit and becomes 0. Clamping and truncation differ by target: -2.9 is -2
  // for the signed types but 0 for uint32.
  const Case cases[] = {
      {"NaN", kNaN, 0, 0, 0},
      {"+inf", kInf, INT64_MAX, UINT32_MAX, INT16_MAX},
      {"-inf", -kInf, INT64_MIN, 0, INT16_MIN},
      {"truncates toward zero", 2.9, 2, 2, 2},
      {"negative truncates toward zero", -2.9, -2, 0, -2},
      {"small negative", -0.5, 0, 0, 0},
      {"just above int16", 32768.0, 32768, 32768, INT16_MAX},
      {"just below int16", -32769.0, -32769, 0, INT16_MIN},
      {"2^63 is past int64", 9223372036854775808.0, INT64_MAX, UINT32_MAX, INT16_MAX},
      {"-2^63 is int64's least", -9223372036854775808.0, INT64_MIN, 0, INT16_MIN},
      {"2^32 is past uint32", 4294967296.0, 4294967296LL, UINT32_MAX, INT16_MAX},
      {"huge", 1e300, INT64_MAX, UINT32_MAX, INT16_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sat_cast<std::int64_t>(c.value), c.as_i64);
    EXPECT_EQ(sat_cast<std::uint32_t>(c.value), c.as_u32);
    EXPECT_EQ(sat_cast<std::int16_t>(c.value), c.as_i16);
    // The same edges hold from float, which represents 32768 and -32769 exactly.
    EXPECT_EQ(sat_cast<std::int16_t>(static_cast<float>(c.value)), c.as_i16);
  }
  // This literal is 2^64 as a double, one past UINT64_MAX.
  EXPECT_EQ(sat_cast<std::uint64_t>(1.8446744073709552e19), UINT64_MAX);
  // The largest double below 2^63 still fits and converts exactly.
  EXPECT_EQ(sat_cast<std::int64_t>(9223372036854774784.0), 9223372036854774784LL);
}

TEST(Numbers, SatCastBetweenIntegers) {
  EXPECT_EQ(sat_cast<std::uint8_t>(-1), 0);
  EXPECT_EQ(sat_cast<std::uint8_t>(300), 255);
  EXPECT_EQ(sat_cast<std::int8_t>(-300), -128);
  EXPECT_EQ(sat_cast<std::int32_t>(UINT64_MAX), INT32_MAX);
  // A built-in comparison would turn INT64_MIN into 2^63, which fits uint64; the sign has to be
  // considered to get 0.
  EXPECT_EQ(sat_cast<std::uint64_t>(INT64_MIN), 0U);
  EXPECT_EQ(sat_cast<std::int64_t>(UINT64_MAX), INT64_MAX);
  EXPECT_EQ(sat_cast<std::uint32_t>(std::int64_t{4000000000}), 4000000000U);
}

TEST(Numbers, SaturatingArithmetic) {
  EXPECT_EQ(sat_add<std::int64_t>(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(sat_add<std::int64_t>(INT64_MIN, -1), INT64_MIN);
  // Operands of opposite sign can't overflow, so the sum is exact.
  EXPECT_EQ(sat_add<std::int64_t>(INT64_MAX, INT64_MIN), -1);
  EXPECT_EQ(sat_add<std::int32_t>(5, -7), -2);
  // Wrapping would give 3 here. The next line lands exactly on its limit, 200 + 55 = 255, without
  // needing a clamp.
  EXPECT_EQ(sat_add<std::uint32_t>(UINT32_MAX - 1, 5), UINT32_MAX);
  EXPECT_EQ(sat_add<std::uint8_t>(200, 55), 255);

  EXPECT_EQ(sat_sub<std::int64_t>(INT64_MIN, 1), INT64_MIN);
  EXPECT_EQ(sat_sub<std::int64_t>(INT64_MAX, -1), INT64_MAX);
  // The true result is 2^63, one too many. Adding the negated operand is no way to compute it, as
  // -INT64_MIN doesn't exist in int64.
  EXPECT_EQ(sat_sub<std::int64_t>(0, INT64_MIN), INT64_MAX);
  EXPECT_EQ(sat_sub<std::uint32_t>(3, 5), 0U);
  EXPECT_EQ(sat_sub<std::uint32_t>(5, 3), 2U);

  // INT64_MAX / 2 + 1 is 2^62, so doubling it passes the maximum by one.
  EXPECT_EQ(sat_mul<std::int64_t>(INT64_MAX / 2 + 1, 2), INT64_MAX);
  EXPECT_EQ(sat_mul<std::int64_t>(INT64_MIN, -1), INT64_MAX);
  // The signs of the factors choose the limit: one negative factor clamps to the minimum, two to
  // the maximum as in the line above.
  EXPECT_EQ(sat_mul<std::int64_t>(INT64_MAX, -2), INT64_MIN);
  EXPECT_EQ(sat_mul<std::int32_t>(-3, 4), -12);
  EXPECT_EQ(sat_mul<std::uint64_t>(UINT64_MAX, 2), UINT64_MAX);
}

TEST(Numbers, IntegerParsersAreBase10Only) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> as_i64;
    std::optional<std::uint64_t> as_u64;
  };
  // The whole text must be a number with at most one sign. The unsigned parser refuses a minus
  // even on "-0". Leading zeros mean neither octal nor overflow: "010" is 10, and thirty digits
  // ending in 1 are 1.
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"+5", 5, 5},
      {"-5", -5, std::nullopt},
      {"-0", 0, std::nullopt},
      {"010", 10, 10},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"-+1", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"\xEF\xBC\x95", std::nullopt, std::nullopt},  // a fullwidth digit
      {"9223372036854775807", INT64_MAX, 9223372036854775807ULL},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"000000000000000000000000000001", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_i64(c.text), c.as_i64);
    EXPECT_EQ(parse_u64(c.text), c.as_u64);
  }
}

TEST(Numbers, NarrowParsersRefuseOverflow) {
  EXPECT_EQ(parse_u16("65535"), 65535);
  // Refused, where a plain narrowing cast would give 0.
  EXPECT_EQ(parse_u16("65536"), std::nullopt);
  EXPECT_EQ(parse_u16("-1"), std::nullopt);
  EXPECT_EQ(parse_u32("4294967295"), UINT32_MAX);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_i32("2147483647"), INT32_MAX);
  EXPECT_EQ(parse_i32("2147483648"), std::nullopt);
  // Accepted although 2147483648 is not, so the magnitude can't be parsed as a positive int32 and
  // negated afterwards.
  EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_i32("-2147483649"), std::nullopt);
  EXPECT_EQ(parse_i32("+7"), 7);
}

TEST(Numbers, FloatParsers) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // Words for infinity and NaN are refused, and so is 1e400, which would otherwise overflow to
  // infinity. Only a dot separates decimals, and a bare ".5" is enough.
  const Case cases[] = {
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-1.5", -1.5},
      {"-0", -0.0},
      {"1e3", 1000.0},
      {"2", 2.0},
      {".5", 0.5},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"-inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_f64(c.text), c.expected);
  }
  EXPECT_EQ(parse_f32("0.25"), 0.25f);
  // 1e39 would fit a double, so the limit applied is that of the result type.
  EXPECT_EQ(parse_f32("1e39"), std::nullopt);  // past float's range
}

// With plain <, NaN would seem equivalent to 1.0 and to 3.0 although those two differ; std::sort
// requires a consistent order and has undefined behaviour without one.
TEST(Numbers, TotalLessSortsNaNLast) {
  std::vector<double> values = {3.0, kNaN, -kInf, 1.0, kNaN, kInf, -2.0};
  std::sort(values.begin(), values.end(), total_less);
  EXPECT_EQ(values[0], -kInf);
  EXPECT_EQ(values[1], -2.0);
  EXPECT_EQ(values[2], 1.0);
  EXPECT_EQ(values[3], 3.0);
  EXPECT_EQ(values[4], kInf);
  // NaN never equals itself, so EXPECT_EQ can't be used here.
  EXPECT_TRUE(std::isnan(values[5]));
  EXPECT_TRUE(std::isnan(values[6]));
  // Two NaNs must count as equivalent, since a sort comparator may not put a value before its
  // equal.
  EXPECT_FALSE(total_less(kNaN, kNaN));
  EXPECT_FALSE(total_less(kNaN, 1.0));
  EXPECT_TRUE(total_less(1.0, kNaN));
}

}  // namespace
}  // namespace tavro_core::base
