#pragma once
// The records "tavro-fetch" answers the window with: a song's sound outcome
// and the songs of a radio request.

#include "gui/workers/sound_state.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::gui {

// Never sound::Asking: that is the window's own state while it waits.
struct SoundProfileAnswer {
  SoundState state;
};

struct RadioAnswer {
  std::filesystem::path seed;
  std::vector<std::filesystem::path> songs;  // in pick order; empty on failure
  std::optional<std::string> error;          // only on failure
  bool fresh = false;                         // the request started a radio (no last song)
};

}  // namespace tavro::gui
