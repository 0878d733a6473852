#pragma once
// The Settings tab: ReplayGain, track change, library, server.

#include "gui/runtime/layout.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::gui {

struct App;
class Ui;

namespace settings {
// "+1.5 dB" of the preamp as the slider shows it (−15 … 15).
std::string preamp_text(float db);
// "1.5 s" of the transition length as the slider shows it (0.5 … 3).
std::string seconds_text(float seconds);
// The levels thread's note, none before its first report.
std::optional<std::string> levels_note(std::optional<std::uint64_t> left);
// "512 MB", "2.0 GB".
std::string cache_text(std::uint64_t bytes);
// Whether "Rename" applies to the typed name.
bool can_rename(const App& app);
bool can_connect(const App& app);
}  // namespace settings

void settings_view(const App& app, Ui& ui, Rect rect);

}  // namespace tavro::gui
