/*
 * Runs whole files through measure_file and checks the loudness, features and errors that come
 * back. Fixtures are rendered by sox into a temporary folder, and ffmpeg's reading of the same
 * file serves as the reference. The last argument asks for loudness, and the stop flag ends the
 * work early. Two levels of optional matter here: loudness is empty when it wasn't asked for,
 * while lufs inside it is empty when the sound was too short or too quiet to have one.
 */
#include "analysis/measure.h"

#include "sox_audio.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tavro_core::analysis {
namespace {

using tavro_test::Segment;

// The levels lie far enough apart for gating to matter: the quiet tone and the silence last 4 of
// the 17 seconds and would pull a plain mean down.
const std::vector<Segment> kProgram = {
    {5, "pinknoise", -16},
    {3, "sine 440", -42},  // under the relative gate
    {1, "sine 0", -120},
    {4, "sine 80-9000", -10},
    {4, "brownnoise", -20},
};

TEST(MeasureFile, LoudnessAgreesWithFfmpegAtEachRate) {
  tavro_test::TempDir dir;
  const std::atomic<bool> stop{false};
  for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    const auto file = dir / ("program" + std::to_string(rate) + ".flac");
    ASSERT_TRUE(tavro_test::make_audio(file, rate, 2, kProgram));
    const auto reference = tavro_test::ffmpeg_loudness(file);
    ASSERT_TRUE(reference.has_value());

    // The flag is passed by reference-like use of a named atomic that stays false, so the decode
    // runs to the end of the file.
    const auto measured = measure_file(file, stop, true);
    ASSERT_TRUE(measured.has_value()) << to_string(measured.error());
    ASSERT_TRUE(measured->loudness.has_value());
    ASSERT_TRUE(measured->loudness->lufs.has_value());
    EXPECT_NEAR(*measured->loudness->lufs, reference->lufs, 0.1);
    EXPECT_NEAR(20 * std::log10(measured->loudness->peak), reference->peak_dbfs, 0.05);
    EXPECT_TRUE(measured->features.has_value());
  }
}

TEST(MeasureFile, LossyFileAgreesWithFfmpeg) {
  tavro_test::TempDir dir;
  const auto wav = dir / "program.wav";
  ASSERT_TRUE(tavro_test::make_audio(wav, 48000, 2, kProgram));
  const auto opus = dir / "program.opus";
  ASSERT_EQ(tavro_test::run("ffmpeg -nostdin -v error -i '" + wav.string() + "' -c:a libopus -b:a 128k '" +
                            opus.string() + "'"),
            0);
  // The reference is taken from the encoded file, not from the WAV, so what the codec changes is
  // in both readings and the comparison is between the two decodes and meters.
  const auto reference = tavro_test::ffmpeg_loudness(opus);
  ASSERT_TRUE(reference.has_value());
  // The temporary flag lives until the end of this statement, which is long enough because the
  // result is returned by then.
  const auto measured = measure_file(opus, std::atomic<bool>{false}, true);
  ASSERT_TRUE(measured.has_value()) << to_string(measured.error());
  ASSERT_TRUE(measured->loudness && measured->loudness->lufs);
  EXPECT_NEAR(*measured->loudness->lufs, reference->lufs, 0.1);
}

// Features come without loudness when the last argument is false. The chroma has its first entry
// at C and goes up in semitones, so A is at index 9, and a steady tone has next to no level range.
TEST(MeasureFile, FeaturesOfASineAndNoLoudnessUnlessAsked) {
  tavro_test::TempDir dir;
  const auto file = dir / "a440.flac";
  ASSERT_TRUE(tavro_test::make_audio(file, 44100, 1, {{30, "sine 440", -6}}));
  const auto measured = measure_file(file, std::atomic<bool>{false}, false);
  ASSERT_TRUE(measured.has_value()) << to_string(measured.error());
  EXPECT_FALSE(measured->loudness.has_value());
  ASSERT_TRUE(measured->features.has_value());
  const auto& chroma = measured->features->chroma;
  EXPECT_EQ(std::max_element(chroma.begin(), chroma.end()) - chroma.begin(), 9);  // A
  EXPECT_NEAR(measured->features->level_range, 0.0f, 0.05f);
}

// Loudness and features have different minimum lengths: 2 s is enough for a loudness but not for
// features, and 3 s is enough for both. Silence gives neither, although it lasts 5 s. None of
// these is an error.
TEST(MeasureFile, SilenceAndShortFiles) {
  tavro_test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    bool loudness;
    bool features;
  };
  const Case cases[] = {
      {"digital silence", {{5, "sine 0", -200}}, false, false},
      {"300 ms", {{0.3, "pinknoise", -10}}, false, false},
      {"2 s", {{2, "pinknoise", -10}}, true, false},
      {"3 s", {{3, "pinknoise", -10}}, true, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto file = dir / "short.flac";
    ASSERT_TRUE(tavro_test::make_audio(file, 44100, 2, row.segments, "-b 16"));
    const auto measured = measure_file(file, std::atomic<bool>{false}, true);
    ASSERT_TRUE(measured.has_value()) << to_string(measured.error());
    // The outer value is present in each case because loudness was asked for. Whether there is a
    // figure is told by lufs alone.
    ASSERT_TRUE(measured->loudness.has_value());
    EXPECT_EQ(measured->loudness->lufs.has_value(), row.loudness);
    EXPECT_EQ(measured->features.has_value(), row.features);
  }
}

// A missing file and one that isn't audio both end as Decode, with the extension making no
// difference. A stop has a kind of its own and an empty text, so a caller can tell interrupted
// work, which can be tried again, from a file that failed.
TEST(MeasureFile, FailuresAndStop) {
  tavro_test::TempDir dir;
  const auto missing = measure_file(dir / "missing.flac", std::atomic<bool>{false}, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, MeasureErrorKind::Decode);
  EXPECT_FALSE(to_string(missing.error()).empty());

  tavro_test::write_file(dir / "text.mp3", "this is not audio at all, just some words in a file");
  const auto garbage = measure_file(dir / "text.mp3", std::atomic<bool>{false}, true);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind, MeasureErrorKind::Decode);

  const auto file = dir / "tone.flac";
  ASSERT_TRUE(tavro_test::make_audio(file, 44100, 2, {{3, "sine 1000", -10}}));
  // The flag is already set before the call, so even a good file must give Stopped and no partial
  // result.
  const auto stopped = measure_file(file, std::atomic<bool>{true}, true);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, MeasureErrorKind::Stopped);
  EXPECT_EQ(to_string(stopped.error()), "");
}

}  // namespace
}  // namespace tavro_core::analysis
