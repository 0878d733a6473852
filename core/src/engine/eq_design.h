#pragma once
// The design of the equaliser's ten bands: a low shelf at 31 Hz, peaking
// filters from 62 Hz to 8 kHz and a high shelf at 16 kHz, by the RBJ
// audio-EQ cookbook.

#include "analysis/biquad.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavro_core::eq {

inline constexpr std::array<float, 10> BAND_FREQUENCIES_HZ = {31,   62,   125,  250,  500,
                                                              1000, 2000, 4000, 8000, 16000};

// The coefficients of band `band` (0 … 9) at `freq` Hz with `gain_db`, or
// none when the band is left out: a gain of exactly 0, or a frequency not
// below 0.45 × the sample rate.
std::optional<engine::BiquadCoefficients> design_band(std::size_t band, float freq, float gain_db,
                                                      std::uint32_t sample_rate);

}  // namespace tavro_core::eq
