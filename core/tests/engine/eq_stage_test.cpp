/*
 * Checks how EqStage moves from one equaliser setting to the next, against Equalizer objects that
 * are given the same frames. Filters carry state from sample to sample, so a reference must start
 * when the stage's filters start and then see every frame in the same order. Most results are
 * compared for exact equality, so the expected values must also be rounded as the stage rounds
 * them.
 */
#include "engine/eq_stage.h"

#include "engine/eq_presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tavro_core::engine {
namespace {

using persist::EqSettings;

EqSettings preset(const std::string& name) {
  for (const auto& p : eq::builtin_presets()) {
    if (p.name == name) return {.enabled = true, .preamp_db = p.preamp_db, .gains_db = p.gains_db};
  }
  ADD_FAILURE() << "no preset " << name;
  return {};
}

constexpr std::uint32_t kRate = 44100;

// A stereo test signal, different per channel.
std::vector<float> signal(std::size_t frames, std::size_t from = 0) {
  // Each sample depends only on its frame number, so signal(1000) followed by signal(3000, 1000)
  // is one unbroken signal of 4000 frames.
  std::vector<float> out;
  for (std::size_t f = from; f < from + frames; ++f) {
    out.push_back(0.5f * static_cast<float>(std::sin(0.031 * f)));
    out.push_back(0.3f * static_cast<float>(std::sin(0.17 * f + 1.0)));
  }
  return out;
}

// Runs a reference equaliser over the same frames.
std::vector<float> filtered(Equalizer& eq, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  // Even samples go to channel 0 and odd ones to channel 1, so the input must begin on a whole
  // frame. The state stays in `eq` for the next call.
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = eq.process(in[i], i % 2);
  return out;
}

TEST(EqStage, ChangeOverFadesLinearlyOver2048Frames) {
  EqStage stage;
  stage.set(preset("Rock"));
  stage.open(kRate, 2);
  Equalizer rock(preset("Rock"), kRate, 2);

  // Before the change: the Rock filters alone.
  std::vector<float> block = signal(1000);
  // The reference runs first because the stage overwrites the block in place.
  const std::vector<float> before = filtered(rock, block);
  stage.process(block);
  ASSERT_EQ(block, before);

  stage.set(preset("Flat"));
  ASSERT_TRUE(stage.changing_over());
  // 3000 frames in blocks of 700: the fade spans block edges.
  std::vector<float> in = signal(3000, 1000);
  const std::vector<float> old_out = filtered(rock, in);
  std::vector<float> out;
  // A step of 1400 samples is 700 frames, so the fade ends inside the third block, which covers
  // frames 1400 to 2099.
  for (std::size_t at = 0; at < in.size(); at += 1400) {
    std::vector<float> piece(in.begin() + at, in.begin() + std::min(at + 1400, in.size()));
    stage.process(piece);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  for (std::size_t f = 0; f < 3000; ++f) {
    for (std::size_t c = 0; c < 2; ++c) {
      const std::size_t i = f * 2 + c;
      // 0x1p-11 is 1/2048: frame 0 is all Rock, frame 1024 half of each, and from frame 2048 on
      // the input comes through as it is, since Flat filters nothing. Another order of these
      // operations could round differently and fail the exact comparison.
      const float want = f < 2048 ? (in[i] - old_out[i]) * (static_cast<float>(f) * 0x1p-11f) + old_out[i] : in[i];
      ASSERT_EQ(out[i], want) << "frame " << f;
    }
  }
  EXPECT_FALSE(stage.changing_over());
}

TEST(EqStage, ASecondChangeFadesFromTheThenCurrentFilters) {
  EqStage stage;
  stage.set(preset("Rock"));
  stage.open(kRate, 2);
  stage.set(preset("Flat"));
  std::vector<float> first = signal(1000);
  stage.process(first);  // halfway through the Rock-to-Flat fade

  stage.set(preset("Jazz"));  // Rock is dropped; fade from Flat (unfiltered) to Jazz
  // The Jazz filters start with no history at the change, so the reference is built here and not
  // run over the first 1000 frames. The fade also counts its 2048 frames from zero again.
  Equalizer jazz(preset("Jazz"), kRate, 2);
  std::vector<float> in = signal(2100, 1000);
  const std::vector<float> jazz_out = filtered(jazz, in);
  std::vector<float> out = in;
  stage.process(out);
  for (std::size_t f = 0; f < 2100; ++f) {
    const std::size_t i = f * 2;
    const float want = f < 2048 ? (jazz_out[i] - in[i]) * (static_cast<float>(f) * 0x1p-11f) + in[i] : jazz_out[i];
    ASSERT_EQ(out[i], want) << "frame " << f;
  }
}

TEST(EqStage, SettingsThatChangeNothing) {
  EqStage stage;
  stage.set(preset("Pop"));
  stage.open(kRate, 2);
  stage.set(preset("Pop"));
  EXPECT_FALSE(stage.changing_over());

  // Off to another off setting: nothing to fade.
  EqStage off;
  off.open(kRate, 2);
  off.set({.enabled = false, .preamp_db = 5.0f, .gains_db = {1}});
  EXPECT_FALSE(off.changing_over());
  std::vector<float> block = signal(256);
  const std::vector<float> unchanged = block;
  off.process(block);
  EXPECT_EQ(block, unchanged);
}

TEST(EqStage, RequestedWhileClosedTakesEffectAtOpening) {
  EqStage stage;
  stage.set({.enabled = true, .preamp_db = 20.0f, .gains_db = {}});  // acts as +12
  EXPECT_EQ(stage.requested().preamp_db, 12.0f);
  std::vector<float> block = signal(16);
  const std::vector<float> unchanged = block;
  stage.process(block);  // no output: nothing
  EXPECT_EQ(block, unchanged);

  stage.open(kRate, 2);
  // Opening applies the stored request at once, with no fade from the unfiltered sound.
  EXPECT_FALSE(stage.changing_over());
  stage.process(block);
  // The factor is about 3.98. It lifts the right channel's peak of 0.3 to about 1.19, so this also
  // shows that the stage does not clip at 1.
  const float factor = static_cast<float>(std::pow(10.0, 12.0 / 20.0));
  for (std::size_t i = 0; i < block.size(); ++i) {
    EXPECT_FLOAT_EQ(block[i], unchanged[i] * factor);
  }
  stage.close();
  EXPECT_EQ(stage.requested().preamp_db, 12.0f);
}

TEST(EqStage, SeekEndsTheFadeAndZeroesTheFilters) {
  EqStage stage;
  stage.set(preset("Dance"));
  stage.open(kRate, 2);
  std::vector<float> warm = signal(500);
  stage.process(warm);
  stage.set(preset("Vocal"));
  stage.seek_reset();
  EXPECT_FALSE(stage.changing_over());

  Equalizer vocal(preset("Vocal"), kRate, 2);
  // Frames from 7000 on stand for the place sought. They match a new Vocal equaliser only if
  // nothing of the Dance fade is left.
  std::vector<float> in = signal(300, 7000);
  const std::vector<float> want = filtered(vocal, in);
  stage.process(in);
  EXPECT_EQ(in, want);
}

}  // namespace
}  // namespace tavro_core::engine
