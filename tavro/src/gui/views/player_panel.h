#pragma once
// The player panel: what plays, the time read-out, the seek slider, the
// transport buttons, the window chips and the volume. A pure view of the
// window's state; its texts are functions of their own.

#include "engine/status.h"
#include "engine/track_info.h"
#include "gui/messages/common.h"
#include "gui/runtime/layout.h"
#include "gui/runtime/style.h"
#include "settings/play_modes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::gui {

struct App;
class Ui;

enum class StarState : std::uint8_t { NotStarred = 0, Starred = 1, Hidden = 2 };

// What the panel shows; references into the window's state.
struct PlayerPanelView {
  std::optional<std::string> title_override;  // "Downloading {}…"
  std::optional<float> seek_preview;
  const tavro_core::engine::EngineStatus* status = nullptr;
  const tavro_core::engine::TrackInfo* now_playing = nullptr;
  std::optional<TextureKey> cover;
  std::uint64_t marquee_step = 0;
  Color accent = palette::accent;
  bool show_remaining = false;
  bool shuffle = false;
  bool mini = false;
  bool card_view = false;
  bool always_on_top = false;
  bool info_pane = false;
  tavro_core::RepeatMode repeat = tavro_core::RepeatMode::Off;
  StarState star = StarState::Hidden;
};

PlayerPanelView player_panel_view(const App& app);

// "{m}:{ss}" of whole seconds, minutes not limited (75:03); negative is 0.
std::string time_text(double seconds);
// How far a title too long for its room has run at `step`: one character
// of `char_width` a step through the cycle of the title and "   ***   "
// (`cycle_width` wide), back at 0 when the cycle is through.
float marquee_offset(std::uint64_t step, float char_width, float cycle_width);
// Frames ÷ rate, 0 when unknown or nothing plays.
double panel_duration(const PlayerPanelView& view);
// The dragged or engine position, at most the duration; 0 without one.
double shown_position(const PlayerPanelView& view);
std::string time_readout(const PlayerPanelView& view);
std::string title_line(const PlayerPanelView& view);
// "artist - title", the title alone, or the file name.
std::string now_playing_title(const tavro_core::engine::TrackInfo& info);
std::string tag_line(const tavro_core::engine::TrackInfo& info);
std::string format_line(const tavro_core::engine::TrackInfo& info);
// "{:>3.0}%" of the volume.
std::string volume_text(float volume);
std::string_view repeat_label(tavro_core::RepeatMode mode);

// The height the panel takes in its form.
float player_panel_height(const PlayerPanelView& view);
// Draws the panel into `rect`.
void player_view(const PlayerPanelView& view, Ui& ui, Rect rect);
// The panel of the window's state, where the main view puts it.
void player_panel(const App& app, Ui& ui, Rect rect);

}  // namespace tavro::gui
