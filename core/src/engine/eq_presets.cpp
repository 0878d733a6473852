/*
 * Builds a new list on each call, in which every preset but Flat pairs its boosts with a cut that
 * stays within 1 dB of the largest one: Rock lifts 31 Hz by 4 dB against a cut of 3.
 */
#include "engine/eq_presets.h"

namespace tavro_core::eq {

std::vector<persist::EqPreset> builtin_presets() {
  // Gains from 31 Hz to 16 kHz, then the preamp, in dB.
  return {
      {"Flat", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Rock", -3, {4, 3, 1.5, -0.5, -1, 0, 1.5, 3, 3.5, 3.5}},
      {"Pop", -2, {-1, 0.5, 2, 3, 2.5, 0.5, -0.5, -0.5, 0.5, 1}},
      {"Jazz", -2, {2.5, 2, 1, 1.5, -1, -1, 0, 1, 2, 2.5}},
      {"Classical", -2, {3, 2, 1, 0, 0, 0, -1, -1, 1, 2}},
      {"Dance", -4, {5, 4.5, 2.5, 0, 0, -1, -1, 0, 2.5, 3}},
      {"Bass Boost", -5, {6, 5, 3.5, 1.5, 0, 0, 0, 0, 0, 0}},
      {"Treble Boost", -5, {0, 0, 0, 0, 0, 0.5, 1.5, 3.5, 5, 6}},
      {"Vocal", -2, {-2, -1.5, -1, 1, 3, 3, 2.5, 1, 0, -1}},
      {"Loudness", -4, {5, 3.5, 1, 0, -1, 0, 0, 1, 3, 4}},
  };
}

}  // namespace tavro_core::eq
