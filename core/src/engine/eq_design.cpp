/*
 * Works out a second-order filter for one equaliser band from the arguments alone, so any change
 * of gain or sample rate needs a new call.
 */
#include "engine/eq_design.h"

#include <cmath>
#include <numbers>

namespace tavro_core::eq {
namespace {

// Where the cookbook writes 2Q: the shelves act as Q = 0.707 and the peaks
// as Q = 1.41.
constexpr double kShelfTwoQ = 1.414;
constexpr double kPeakTwoQ = 2.82;

}  // namespace

std::optional<engine::BiquadCoefficients> design_band(std::size_t band, float freq, float gain_db,
                                                      std::uint32_t sample_rate) {
  if (gain_db == 0.0f) return std::nullopt;
  // Written as a negation so that a NaN frequency is refused too. At a rate of 32000 Hz the limit
  // is 14400 Hz, which drops the 16 kHz band.
  if (!(static_cast<float>(sample_rate) * 0.45f > freq)) return std::nullopt;

  const bool shelf = band == 0 || band == BAND_FREQUENCIES_HZ.size() - 1;
  // Divided by 40, not 20, because a peak's gain at its centre comes out as a squared: +6 dB gives
  // an a of about 1.41 and a gain of about 2.
  const double a = std::pow(10.0, static_cast<double>(gain_db) / 40.0);
  const double w0 = 2.0 * std::numbers::pi * static_cast<double>(freq) / static_cast<double>(sample_rate);
  const double cos_w0 = std::cos(w0);
  const double alpha = std::sin(w0) / (shelf ? kShelfTwoQ : kPeakTwoQ);

  double b0, b1, b2, a0, a1, a2;
  if (band == 0) {
    const double k = 2.0 * std::sqrt(a) * alpha;
    b0 = a * ((a + 1) - (a - 1) * cos_w0 + k);
    b1 = 2 * a * ((a - 1) - (a + 1) * cos_w0);
    b2 = a * ((a + 1) - (a - 1) * cos_w0 - k);
    a0 = (a + 1) + (a - 1) * cos_w0 + k;
    a1 = -2 * ((a - 1) + (a + 1) * cos_w0);
    a2 = (a + 1) + (a - 1) * cos_w0 - k;
  } else if (shelf) {
    const double k = 2.0 * std::sqrt(a) * alpha;
    b0 = a * ((a + 1) + (a - 1) * cos_w0 + k);
    b1 = -2 * a * ((a - 1) + (a + 1) * cos_w0);
    b2 = a * ((a + 1) + (a - 1) * cos_w0 - k);
    a0 = (a + 1) - (a - 1) * cos_w0 + k;
    a1 = 2 * ((a - 1) - (a + 1) * cos_w0);
    a2 = (a + 1) - (a - 1) * cos_w0 - k;
  } else {
    b0 = 1 + alpha * a;
    b1 = -2 * cos_w0;
    b2 = 1 - alpha * a;
    a0 = 1 + alpha / a;
    a1 = -2 * cos_w0;
    a2 = 1 - alpha / a;
  }
  // Dividing by a0 makes its own coefficient 1, so five numbers describe the filter.
  return engine::BiquadCoefficients{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace tavro_core::eq
