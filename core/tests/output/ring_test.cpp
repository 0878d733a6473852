#include "output/ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tavro_core::output {
namespace {

void put(RingWriter& writer, const std::vector<float>& samples) {
  ASSERT_GE(writer.free_space(), samples.size());
  writer.push(samples);
}

std::vector<float> take(RingReader& reader, std::size_t n) {
  EXPECT_GE(reader.available(), n);
  const auto [a, b] = reader.peek(n);
  std::vector<float> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  reader.consume(n);
  return out;
}

TEST(SampleRing, EverySlotIsUsableAndFullDiffersFromEmpty) {
  auto [writer, reader] = make_ring(8);
  EXPECT_EQ(writer.free_space(), 8u);
  EXPECT_EQ(reader.available(), 0u);
  const std::vector<float> eight{1, 2, 3, 4, 5, 6, 7, 8};
  put(writer, eight);
  EXPECT_EQ(writer.free_space(), 0u);
  EXPECT_EQ(reader.available(), 8u);
  EXPECT_EQ(take(reader, 8), eight);
  EXPECT_EQ(reader.available(), 0u);
  EXPECT_EQ(writer.free_space(), 8u);
}

// Positions run modulo twice the capacity: drive them round several times
// with steps that do not divide the capacity, so that the data wraps at the
// end of the storage and the write position falls below the read position.
TEST(SampleRing, DataSurvivesWrappingPositions) {
  auto [writer, reader] = make_ring(10);
  float next_in = 0, next_out = 0;
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 3 + round % 5;  // 3..7 samples
    std::vector<float> in(n);
    std::iota(in.begin(), in.end(), next_in);
    next_in += static_cast<float>(n);
    put(writer, in);
    const std::size_t queued = reader.available();
    EXPECT_EQ(queued + writer.free_space(), 10u);
    // Keep up to 3 samples queued across the turn.
    const std::size_t out_n = queued > 3 ? queued - 3 : 0;
    for (const float x : take(reader, out_n)) EXPECT_EQ(x, next_out++);
  }
  for (const float x : take(reader, reader.available())) EXPECT_EQ(x, next_out++);
  EXPECT_EQ(next_in, next_out);
}

TEST(SampleRing, PeekSplitsAtTheEndOfTheStorage) {
  auto [writer, reader] = make_ring(6);
  put(writer, {1, 2, 3, 4});
  take(reader, 4);
  put(writer, {5, 6, 7, 8, 9});  // slots 4, 5, then 0, 1, 2
  ASSERT_EQ(reader.available(), 5u);
  const auto [a, b] = reader.peek(5);
  EXPECT_EQ(std::vector<float>(a.begin(), a.end()), (std::vector<float>{5, 6}));
  EXPECT_EQ(std::vector<float>(b.begin(), b.end()), (std::vector<float>{7, 8, 9}));
}

}  // namespace
}  // namespace tavro_core::output
