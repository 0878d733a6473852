/*
 * Defines the payloads for changes to settings and for loudness progress, and gathers them in
 * SettingsMsg. Most carry the new value of one setting, so each setting can change without the
 * others being sent along. Values are stored as given; limits have to be applied where the
 * messages are made or handled.
 */
#pragma once
// Messages of one area of the window: the settings panel, the song cache and loudness levels.
// One small struct per message; the area's variant lists them in the order
// of their numbers.

#include "gui/messages/common.h"

#include "engine/commands.h"
#include "settings/play_modes.h"

#include <cstdint>
#include <variant>

namespace tavro::gui {
namespace msg {

// The count is unsigned, so subtracting past zero would wrap to a huge number.
struct LevelsProgress {
  tavro_core::engine::SharedLevels levels;
  std::uint64_t remaining = 0;
};
// Widen to 64 bits before converting to bytes: 5 gigabytes is 5,000,000,000, above the 32-bit
// limit of 4,294,967,295.
struct SetCacheLimit {
  std::uint32_t gigabytes = 0;
};
struct ClearCache {};
struct SetReplayGainMode {
  tavro_core::ReplayGainMode mode = tavro_core::ReplayGainMode::Off;
};
struct SetReplayGainPreamp {
  float db = 0.0f;
};
// Carries the wanted state, not a flip as ToggleShuffle does, so handling it twice gives the same
// result.
struct SetPreventClipping {
  bool on = false;
};
struct SetCountPlays {
  bool on = false;
};
struct SetRescanInterval {
  std::uint32_t minutes = 0;
};
struct SetTransition {
  tavro_core::Transition transition = tavro_core::Transition::Gapless;
};
struct SetTransitionSeconds {
  float seconds = 0.0f;
};
// Names neither a slider nor a value, so both must be known from earlier messages.
struct SettingsSliderReleased {};
struct SetInfoOnline {
  bool on = false;
};
struct SetLyricsOnline {
  bool on = false;
};

}  // namespace msg

using SettingsMsg = std::variant<msg::LevelsProgress, msg::SetCacheLimit, msg::ClearCache, msg::SetReplayGainMode, msg::SetReplayGainPreamp, msg::SetPreventClipping, msg::SetCountPlays, msg::SetRescanInterval, msg::SetTransition, msg::SetTransitionSeconds, msg::SettingsSliderReleased, msg::SetInfoOnline, msg::SetLyricsOnline>;

// The message number of each alternative of SettingsMsg, by index.
inline constexpr std::uint8_t kSettingsMsgNumbers[] = {107, 130, 131, 147, 148, 149, 150, 151, 152, 153, 154, 165, 173};

template <>
struct AreaOf<msg::LevelsProgress> {
  using type = SettingsMsg;
};
template <>
struct AreaOf<msg::SetCacheLimit> {
  using type = SettingsMsg;
};
template <>
struct AreaOf<msg::ClearCache> {
  using type = SettingsMsg;
};
template <>
struct AreaOf<msg::SetReplayGainMode> {
  using type = SettingsMsg;
};
template <>
struct AreaOf<msg::SetReplayGainPreamp> {
  using type = SettingsMsg;
};
template <>
struct AreaOf<msg::SetPreventClipping> {
  using type = SettingsMsg;
};
template <>
struct AreaOf<msg::SetCountPlays> {
  using type = SettingsMsg;
};
template <>
struct AreaOf<msg::SetRescanInterval> {
  using type = SettingsMsg;
};
template <>
struct AreaOf<msg::SetTransition> {
  using type = SettingsMsg;
};
template <>
struct AreaOf<msg::SetTransitionSeconds> {
  using type = SettingsMsg;
};
template <>
struct AreaOf<msg::SettingsSliderReleased> {
  using type = SettingsMsg;
};
template <>
struct AreaOf<msg::SetInfoOnline> {
  using type = SettingsMsg;
};
// Index 12 gives 173, while SetInfoOnline just before it has 165.
template <>
struct AreaOf<msg::SetLyricsOnline> {
  using type = SettingsMsg;
};

}  // namespace tavro::gui
