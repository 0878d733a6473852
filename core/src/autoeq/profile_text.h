#pragma once
// The texts of the window's sound card: one row per measure of a song's
// profile, with what the song measures and what the measure means.

#include "features/radio.h"

#include <string>
#include <vector>

namespace tavro_core::profile {

struct ProfileRow {
  std::string label;
  std::string value;
  std::string explanation;
  friend bool operator==(const ProfileRow&, const ProfileRow&) = default;
};

// Six rows: Tempo, Beat, Key, Brightness, Energy, Dynamics. Numbers show
// without decimals, rounded half to even.
std::vector<ProfileRow> describe(const radio::Profile& profile);

// "F# minor", "Eb major": the tonic (key mod 12) and the mode.
std::string key_name(const radio::Profile& profile);

}  // namespace tavro_core::profile
