/*
 * Opens audio files through TrackSource and checks what comes back: the record filled on open, the
 * samples, the position and the errors. read_all drains a source in fixed blocks, and the result
 * is compared with decoded() from the fixture. Counts and positions are in frames while the sample
 * vectors are interleaved, so the stereo sweep holds two floats per frame.
 */
#include "engine/source.h"

#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavro_core::engine {
namespace {

using tavro_test::audio;
using tavro_test::decoded;

// Reads until a block comes back short, which marks the end. read_frames appends to `out`, so one
// vector collects the whole track; on an error the test is marked failed and the samples read so
// far are returned.
std::vector<float> read_all(TrackSource& source, std::size_t block) {
  std::vector<float> out;
  for (;;) {
    auto n = source.read_frames(block, out);
    if (!n) {
      ADD_FAILURE() << decode::to_string(n.error());
      break;
    }
    if (*n < block) break;
  }
  return out;
}

TEST(TrackSource, OpenFillsTheRecord) {
  const auto file = audio("mono.wav");
  auto source = TrackSource::open(file);
  ASSERT_TRUE(source.has_value()) << source.error();
  const TrackInfo& info = source->info();
  EXPECT_EQ(info.frames, std::optional<std::uint64_t>(8820));
  EXPECT_EQ(info.bits, std::optional<std::uint32_t>(16));
  EXPECT_EQ(info.codec, "pcm_s16le");
  EXPECT_EQ(info.sample_rate, 44100u);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.path, file);
  EXPECT_TRUE(info.tags.has_value());
  EXPECT_EQ(source->position(), 0u);
  EXPECT_EQ(source->gain(), 1.0f);
  EXPECT_TRUE(source->fresh());
}

TEST(TrackSource, UnreadableTagsStillPlay) {
  auto source = TrackSource::open(audio("tone.caf"));
  ASSERT_TRUE(source.has_value()) << source.error();
  EXPECT_FALSE(source->info().tags.has_value());
  EXPECT_EQ(source->info().bits, std::optional<std::uint32_t>(16)) << "from the decoder alone";
  EXPECT_GT(read_all(*source, 1024).size(), 0u);
}

TEST(TrackSource, MissingFileGivesPathAndDecoderText) {
  const auto file = tavro_test::missing_file();
  auto source = TrackSource::open(file);
  ASSERT_FALSE(source.has_value());
  EXPECT_TRUE(source.error().starts_with(file.string() + ": i/o error: ")) << source.error();
}

TEST(TrackSource, ReadsWholeFramesAtUnitGainBitForBit) {
  const auto file = audio("sweep.wav");
  const auto expected = decoded(file);
  // 44100 frames leave 68 over in blocks of 1024 and 100 in blocks of 1000, but divide evenly by
  // 7, so there the end shows only as an extra read of 0 frames.
  for (const std::size_t block : {1024u, 1000u, 7u}) {
    SCOPED_TRACE(block);
    auto source = TrackSource::open(file);
    ASSERT_TRUE(source.has_value());
    const auto got = read_all(*source, block);
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(source->position(), 44100u);
    EXPECT_TRUE(source->ended());
    // Ended: nothing more, at once.
    std::vector<float> more;
    // 99 takes the place of an error, so a failed read cannot pass as 0 frames.
    EXPECT_EQ(source->read_frames(1024, more).value_or(99), 0u);
    EXPECT_TRUE(more.empty());
  }
}

TEST(TrackSource, GainScalesEveryFrameAndSeekStartsOver) {
  const auto file = audio("sweep.wav");
  const auto expected = decoded(file);
  auto source = TrackSource::open(file);
  ASSERT_TRUE(source.has_value());
  source->set_gain(0.5f);
  std::vector<float> head;
  ASSERT_EQ(source->read_frames(100, head).value_or(0), 100u);
  EXPECT_FALSE(source->fresh());
  ASSERT_TRUE(source->seek(20000).has_value());
  EXPECT_TRUE(source->fresh());
  EXPECT_EQ(source->position(), 20000u);
  const auto rest = read_all(*source, 1024);
  // 20000 frames of two channels are 40000 samples skipped. The gain set before the seek still
  // holds afterwards.
  ASSERT_EQ(rest.size(), expected.size() - 40000);
  for (std::size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], expected[40000 + i] * 0.5f) << i;
  for (std::size_t i = 0; i < head.size(); ++i) ASSERT_EQ(head[i], expected[i] * 0.5f) << i;
}

}  // namespace
}  // namespace tavro_core::engine
