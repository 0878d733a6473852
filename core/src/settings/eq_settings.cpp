/*
 * Brings equaliser values into the engine's range, one at a time or for a whole setting.
 */
#include "settings/eq_settings.h"

#include <algorithm>
#include <cmath>

namespace tavro_core::persist {

float clamp_eq_db(float db) {
  // Checked first because std::clamp would pass NaN through and turn infinity into 12.
  if (!std::isfinite(db)) return 0.0f;
  return std::clamp(db, -12.0f, 12.0f);
}

EqSettings EqSettings::clamped() const {
  EqSettings out = *this;
  out.preamp_db = clamp_eq_db(preamp_db);
  for (float& gain : out.gains_db) gain = clamp_eq_db(gain);
  return out;
}

}  // namespace tavro_core::persist
