#include "engine/equalizer.h"

#include "engine/eq_design.h"

#include <algorithm>
#include <cmath>

namespace tavro_core::engine {

Equalizer::Equalizer(const persist::EqSettings& settings, std::uint32_t sample_rate, std::uint16_t channels)
    : preamp_(std::pow(10.0, static_cast<double>(settings.preamp_db) / 20.0)),
      channels_(std::max<std::size_t>(channels, 1)) {
  for (std::size_t i = 0; i < eq::BAND_FREQUENCIES_HZ.size(); ++i) {
    if (const auto band = eq::design_band(i, eq::BAND_FREQUENCIES_HZ[i], settings.gains_db[i], sample_rate)) {
      bands_.push_back(*band);
    }
  }
  states_.assign(bands_.size() * channels_, BiquadState{});
}

void Equalizer::reset() { std::fill(states_.begin(), states_.end(), BiquadState{}); }

bool is_off(const persist::EqSettings& settings) {
  if (!settings.enabled) return true;
  if (settings.preamp_db != 0.0f) return false;
  return std::all_of(settings.gains_db.begin(), settings.gains_db.end(), [](float g) { return g == 0.0f; });
}

std::optional<Equalizer> equalizer_for(const persist::EqSettings& settings, std::uint32_t sample_rate,
                                       std::uint16_t channels) {
  if (is_off(settings)) return std::nullopt;
  return Equalizer(settings, sample_rate, channels);
}

}  // namespace tavro_core::engine
