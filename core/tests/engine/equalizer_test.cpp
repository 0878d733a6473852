/*
 * Tests the equaliser from its filter coefficients up to whole blocks. Designed bands are checked
 * by their frequency response and against fixed numbers, then Equalizer is run on sines, on
 * separate channels and on blocks of several sizes. The remaining tests cover the settings: when
 * they count as off, how they are clamped, and what the built-in presets hold.
 */
#include "engine/equalizer.h"

#include "engine/eq_design.h"
#include "engine/eq_presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace tavro_core::engine {
namespace {

using persist::EqSettings;

// Evaluates the filter's transfer function on the unit circle, where z1 is one sample of delay.
// The leading 1.0 below the line means the coefficients are already divided by a0. A frequency of
// 0 gives z1 = 1, and half the sample rate gives z1 = -1, the two far ends where the shelves are
// checked.
double magnitude_at(const BiquadCoefficients& c, double freq, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * freq / rate);
  const std::complex<double> z2 = z1 * z1;
  return std::abs((c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2));
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

EqSettings enabled_with(float preamp, std::array<float, 10> gains) {
  return {.enabled = true, .preamp_db = preamp, .gains_db = gains};
}

TEST(DesignBand, MagnitudeAtEachCentreFrequency) {
  // A peaking band reaches its full gain at its centre; a cookbook shelf
  // has half its gain (in dB) at its corner and the full gain at the far end.
  for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
    for (const float gain : {6.0f, -9.5f, 12.0f}) {
      for (std::size_t band = 0; band < 10; ++band) {
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(gain) + " dB, band " + std::to_string(band));
        const float freq = eq::BAND_FREQUENCIES_HZ[band];
        const auto c = eq::design_band(band, freq, gain, rate);
        ASSERT_TRUE(c.has_value());
        const bool shelf = band == 0 || band == 9;
        EXPECT_NEAR(db(magnitude_at(*c, freq, rate)), shelf ? gain / 2.0 : gain, 1e-9);
        if (band == 0) {
          EXPECT_NEAR(db(magnitude_at(*c, 0.0, rate)), gain, 1e-9);
        }
        if (band == 9) {
          EXPECT_NEAR(db(magnitude_at(*c, rate / 2.0, rate)), gain, 1e-9);
        }
      }
    }
  }
}

TEST(DesignBand, CoefficientsOfTheCookbookWithItsDivisors) {
  // Worked out apart from the code: the peaks divide sin(w0) by 2.82, the
  // shelves by 1.414.
  struct Case {
    const char* name;
    std::size_t band;
    float gain;
    BiquadCoefficients want;
  };
  // The first row by hand: w0 = 2π × 1000 / 48000 has the sine 0.130526, and divided by 2.82 that
  // is 0.046286. With A = 10^(6/40) = 1.412538, b0 is (1 + 0.046286 × A) / (1 + 0.046286 / A) =
  // 1.065381 / 1.032768 = 1.031578. A peak has the same b1 and a1, which the shelves do not.
  const Case cases[] = {
      {"1 kHz peak +6", 5, 6.0f,
       {1.0315779106167673, -1.9199761435975966, 0.9049656314387664, -1.9199761435975966, 0.93654354205553381}},
      {"31 Hz low shelf +6", 0, 6.0f,
       {1.0009966188080814, -1.9951649602354984, 0.99419154491041062, -1.9951707473322691, 0.99518237662172138}},
      {"16 kHz high shelf -4.5", 9, -4.5f,
       {0.8362178895896385, 0.62905370738167454, 0.22861040315983264, 0.48115093760999794, 0.21273106252114762}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto c = eq::design_band(row.band, eq::BAND_FREQUENCIES_HZ[row.band], row.gain, 48000);
    ASSERT_TRUE(c.has_value());
    EXPECT_NEAR(c->b0, row.want.b0, 1e-12);
    EXPECT_NEAR(c->b1, row.want.b1, 1e-12);
    EXPECT_NEAR(c->b2, row.want.b2, 1e-12);
    EXPECT_NEAR(c->a1, row.want.a1, 1e-12);
    EXPECT_NEAR(c->a2, row.want.a2, 1e-12);
  }
}

TEST(DesignBand, BandsLeftOut) {
  struct Case {
    const char* name;
    std::size_t band;
    float gain;
    std::uint32_t rate;
    bool designed;
  };
  const Case cases[] = {
      {"gain 0", 5, 0.0f, 44100, false},
      {"negative zero", 5, -0.0f, 44100, false},
      {"16 kHz at 32 kHz", 9, 3.0f, 32000, false},
      {"16 kHz at 44.1 kHz", 9, 3.0f, 44100, true},
      {"16 kHz at 22.05 kHz", 9, 3.0f, 22050, false},
      {"8 kHz at 22.05 kHz", 8, 3.0f, 22050, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(eq::design_band(row.band, eq::BAND_FREQUENCIES_HZ[row.band], row.gain, row.rate).has_value(),
              row.designed);
  }
}

// The steady amplitude of a sine after the filters, over its last second.
float sine_gain(Equalizer& eq, float freq, std::uint32_t rate) {
  // Three seconds are run but only the third is measured, so that the filters' response to the
  // sudden start has died away. The peak is divided by the input's amplitude of 0.25 to give a
  // ratio.
  float peak = 0;
  for (std::uint32_t n = 0; n < 3 * rate; ++n) {
    const float x = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * n / rate));
    const float y = eq.process(x, 0);
    if (n >= 2 * rate) peak = std::max(peak, std::fabs(y));
  }
  return peak / 0.25f;
}

TEST(Equalizer, FiltersASineByTheBandsGain) {
  std::array<float, 10> gains{};
  gains[5] = 6.0f;
  Equalizer eq(enabled_with(0.0f, gains), 44100, 1);
  EXPECT_EQ(eq.bands().size(), 1u);
  EXPECT_NEAR(db(sine_gain(eq, 1000.0f, 44100)), 6.0, 0.01);
  // Clears the state left by the 1 kHz sine before the next measurement.
  eq.reset();
  // The tolerance is wider here because the peak's skirt still lifts 50 Hz a little.
  EXPECT_NEAR(db(sine_gain(eq, 50.0f, 44100)), 0.0, 0.05);
}

TEST(Equalizer, ChannelsKeepTheirOwnState) {
  std::array<float, 10> gains{};
  gains[0] = 6.0f;
  gains[7] = -3.0f;
  Equalizer stereo(enabled_with(-1.0f, gains), 48000, 2);
  Equalizer mono(enabled_with(-1.0f, gains), 48000, 1);
  for (int n = 0; n < 2000; ++n) {
    const float x = static_cast<float>(std::sin(n * 0.05));
    const float left = stereo.process(x, 0);
    // Pulses on the right channel would disturb the left one if the two shared any state; the mono
    // equaliser shows what the left must be without them.
    stereo.process(n % 7 == 0 ? 1.0f : 0.0f, 1);
    ASSERT_EQ(left, mono.process(x, 0)) << n;
  }
}

// Settings are off when they are disabled, whatever their gains, or when the preamp and all gains
// are zero. equalizer_for() then gives no equaliser, so `bands` and `preamp` of those rows are not
// compared.
TEST(Equalizer, OffAndPreampOnly) {
  struct Case {
    const char* name;
    EqSettings settings;
    bool off;
    std::size_t bands;
    double preamp;
  };
  const Case cases[] = {
      {"enabled, all zero", enabled_with(0.0f, {}), true, 0, 1.0},
      {"disabled with gains", {.enabled = false, .preamp_db = 3.0f, .gains_db = {1, 2, 3}}, true, 0, 1.0},
      {"preamp -6 only", enabled_with(-6.0f, {}), false, 0, std::pow(10.0, -6.0 / 20.0)},
      {"one gain", enabled_with(0.0f, {0, 0, 0, 2}), false, 1, 1.0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_off(row.settings), row.off);
    const auto eq = equalizer_for(row.settings, 44100, 2);
    ASSERT_EQ(eq.has_value(), !row.off);
    if (!eq) continue;
    EXPECT_EQ(eq->bands().size(), row.bands);
    EXPECT_DOUBLE_EQ(eq->preamp(), row.preamp);
  }
  Equalizer preamp_only(enabled_with(-6.0f, {}), 44100, 1);
  // The expected value is worked out in double and rounded to float once at the end, and the match
  // must be exact.
  EXPECT_EQ(preamp_only.process(0.5f, 0), static_cast<float>(0.5 * std::pow(10.0, -6.0 / 20.0)));
}

// Values that are not finite become 0, so infinity does not turn into the limit of 12, while
// finite ones are held between -12 and 12: -13 gives -12 and 20 gives 12. A NaN left in place
// would fail the comparison, as it equals nothing.
TEST(EqSettingsClamped, LimitsEveryValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const EqSettings raw{.enabled = true, .preamp_db = 20.0f, .gains_db = {nan, inf, -inf, -13, 12, -12, 11.5f, 0, -0.25f, 20}};
  const EqSettings want{.enabled = true, .preamp_db = 12.0f, .gains_db = {0, 0, 0, -12, 12, -12, 11.5f, 0, -0.25f, 12}};
  EXPECT_EQ(raw.clamped(), want);
  EqSettings disabled = raw;
  disabled.enabled = false;
  EXPECT_FALSE(disabled.clamped().enabled);
}

TEST(BuiltinPresets, NamesInOrderAndUsableAsTheyAre) {
  const auto presets = eq::builtin_presets();
  const std::vector<std::string> names = {"Flat",        "Rock",       "Pop",          "Jazz",  "Classical",
                                          "Dance",       "Bass Boost", "Treble Boost", "Vocal", "Loudness"};
  ASSERT_EQ(presets.size(), names.size());
  for (std::size_t i = 0; i < presets.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(presets[i].name, names[i]);
    const EqSettings s{.enabled = true, .preamp_db = presets[i].preamp_db, .gains_db = presets[i].gains_db};
    EXPECT_EQ(s.clamped(), s);  // every value already in range
    // Flat, the first preset, is the only one that counts as off.
    EXPECT_EQ(is_off(s), i == 0);
  }
  const auto& rock = presets[1];
  EXPECT_EQ(rock.preamp_db, -3.0f);
  EXPECT_EQ(rock.gains_db, (std::array<float, 10>{4, 3, 1.5f, -0.5f, -1, 0, 1.5f, 3, 3.5f, 3.5f}));
  // Rock's 1 kHz band is 0 and left out.
  Equalizer eq({.enabled = true, .preamp_db = rock.preamp_db, .gains_db = rock.gains_db}, 44100, 2);
  EXPECT_EQ(eq.bands().size(), 9u);
}

TEST(Equalizer, BlockProcessingEqualsSampleBySample) {
  // Taken by position: index 1 is Rock, an order that the preset test above holds fixed.
  const auto rock = eq::builtin_presets()[1];
  const EqSettings settings{.enabled = true, .preamp_db = rock.preamp_db, .gains_db = rock.gains_db};
  for (const std::uint16_t channels : {1, 2, 3}) {
    SCOPED_TRACE(channels);
    Equalizer by_block(settings, 44100, channels);
    Equalizer by_sample(settings, 44100, channels);
    // Blocks of several sizes, one longer than a chunk, so state carries
    // across chunks and blocks.
    std::size_t t = 0;
    for (const std::size_t frames : {1u, 300u, 1024u, 7u}) {
      std::vector<float> block(frames * channels);
      for (float& x : block) {
        // The phase grows with the square of t, so the signal sweeps through many frequencies; the
        // remainder keeps it below about 100. t runs on across the blocks, as the filters' state
        // does.
        x = 0.5f * static_cast<float>(std::sin(0.001 * static_cast<double>(t * t % 100003)));
        ++t;
      }
      std::vector<float> expected = block;
      // `expected` is a copy made before the block is filtered in place. Each block holds whole
      // frames, so i % channels starts at channel 0 every time.
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = by_sample.process(expected[i], i % channels);
      by_block.process_block(block);
      ASSERT_EQ(block, expected) << frames;
    }
  }
}

}  // namespace
}  // namespace tavro_core::engine
