#pragma once
// The equaliser's built-in presets.

#include "settings/prefs.h"

#include <vector>

namespace tavro_core::eq {

// "Flat", "Rock", "Pop", "Jazz", "Classical", "Dance", "Bass Boost",
// "Treble Boost", "Vocal", "Loudness", in this order.
std::vector<persist::EqPreset> builtin_presets();

}  // namespace tavro_core::eq
