#pragma once
// Which ReplayGain values are believed. Every source of gains (a file's
// tags, another server's answer, the measured levels) hands its values on
// through these two functions, so a damaged or hostile value counts as
// absent instead of playing a quiet file at full scale.

#include <optional>

namespace tavro_core::base {

// Gains beyond this many dB either way are taken for damage. Real values
// stay well inside it: loud masters need about −15 dB, and a file that
// would need more than +30 dB is silence or noise, not music to level.
inline constexpr double kGainBoundDb = 30.0;

// A gain in dB, when it is finite and within ±kGainBoundDb; else none.
std::optional<float> taken_gain_db(double db);
// The same of a value that may be absent.
std::optional<float> taken_gain_db(std::optional<double> db);

// A linear sample peak, when it is finite, above 0 and within float range;
// else none.
std::optional<float> taken_peak(double peak);
std::optional<float> taken_peak(std::optional<double> peak);

}  // namespace tavro_core::base
