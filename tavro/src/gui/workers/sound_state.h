#pragma once
// Where a song's sound lookup stands: the fetch worker answers with it and
// the sound card shows it.

#include "features/radio.h"

#include <string>
#include <variant>
#include <vector>

namespace tavro::gui {

namespace sound {
struct Ready {
  std::vector<std::string> similar;  // as the server names them
  tavro_core::radio::Profile profile;
};
struct NotAnalysed {};
struct NoServer {};
struct Failed {
  std::string error;
};
struct Asking {};
}  // namespace sound
using SoundState = std::variant<sound::Ready, sound::NotAnalysed, sound::NoServer, sound::Failed, sound::Asking>;

}  // namespace tavro::gui
