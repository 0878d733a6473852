#pragma once
// One second-order filter section in direct form I, 64-bit throughout:
// coefficients divided by a0, and the state of one channel (the last two
// inputs and outputs). Shared by the equaliser and the loudness meter; the
// state may also hold a vector of lanes (several channels at once), which
// runs the same operations in the same order per lane.

namespace tavro_core::engine {

struct BiquadCoefficients {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // the default passes its input unchanged
  friend bool operator==(const BiquadCoefficients&, const BiquadCoefficients&) = default;
};

template <typename T>
struct BiquadStateOf {
  T x1{}, x2{}, y1{}, y2{};
};

using BiquadState = BiquadStateOf<double>;

// y = ((b0·x + b1·x1) + b2·x2) − a1·y1 − a2·y2, summed in this order, then
// the state shifts.
template <typename T>
inline T run_biquad(const BiquadCoefficients& c, BiquadStateOf<T>& s, T x) {
  const T y = ((c.b0 * x + c.b1 * s.x1) + c.b2 * s.x2) - c.a1 * s.y1 - c.a2 * s.y2;
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

}  // namespace tavro_core::engine
