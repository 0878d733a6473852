#pragma once
// The card layout: the player card on one side of the window, the visual and
// the lyrics on the other, and the texts of the card.

#include "features/radio.h"
#include "gui/runtime/layout.h"
#include "settings/play_modes.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tavro::gui {

struct App;
class Ui;

void card_layout(const App& app, Ui& ui, Rect window);

// "C", "C#" … "B" for the pitch class of the key taken modulo 12.
std::string key_name(unsigned key);

// "{tempo} · {key} · bright {}% · energy {}% · dynamics {}%", with "no beat"
// for a tempo that is not above 0.
std::string sound_line(const tavro_core::radio::Profile& profile);

struct NextUp {
  std::optional<std::filesystem::path> current;   // the current entry, when it is in its queue
  std::optional<std::filesystem::path> upcoming;  // what plays after it
  std::string upcoming_label;                     // the upcoming song's label
  tavro_core::RepeatMode repeat = tavro_core::RepeatMode::Off;
  bool radio = false;  // a radio seed is set
  std::string queue_name;
};
// The next-up line; none without a current entry.
std::optional<std::string> next_up_line(const NextUp& next);

}  // namespace tavro::gui
