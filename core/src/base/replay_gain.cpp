#include "base/replay_gain.h"

#include <limits>

namespace tavro_core::base {

std::optional<float> taken_gain_db(double db) {
  // Written so that NaN fails both comparisons.
  if (!(db >= -kGainBoundDb && db <= kGainBoundDb)) return std::nullopt;
  return static_cast<float>(db);
}

std::optional<float> taken_peak(double peak) {
  if (!(peak > 0.0 && peak <= static_cast<double>(std::numeric_limits<float>::max()))) return std::nullopt;
  // A peak too small for a float would become 0, which is no peak.
  const float taken = static_cast<float>(peak);
  if (taken == 0.0f) return std::nullopt;
  return taken;
}

std::optional<float> taken_gain_db(std::optional<double> db) { return db ? taken_gain_db(*db) : std::nullopt; }

std::optional<float> taken_peak(std::optional<double> peak) { return peak ? taken_peak(*peak) : std::nullopt; }

}  // namespace tavro_core::base
