#pragma once
// The equaliser setting: the table `eq` of "config.toml" and what the
// engine's SetEq command carries.

#include "settings/eq_choice.h"

#include <array>

namespace tavro_core::persist {

struct EqSettings {
  bool enabled = false;
  float preamp_db = 0.0f;
  std::array<float, autoeq::EQ_BANDS> gains_db{};  // the engine's bands, lowest first

  // The setting as the engine keeps it: the preamp and every gain through
  // clamp_eq_db, `enabled` unchanged.
  EqSettings clamped() const;

  friend bool operator==(const EqSettings&, const EqSettings&) = default;
};

// One equaliser value in dB as the engine takes it: 0 when not finite (NaN
// or infinite), else clamped to -12 ... +12. The loader of "config.toml"
// applies it to the setting and to every preset.
float clamp_eq_db(float db);

}  // namespace tavro_core::persist
