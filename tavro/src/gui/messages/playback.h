/*
 * Defines the playback payloads and ties them to PlaybackMsg. Message uses AreaOf to wrap a struct
 * in this variant, and message_number later turns the variant's index into a number through the
 * table. A new message therefore needs a struct, a place in the variant, a number at the same
 * index and an AreaOf entry.
 */
#pragma once
// Messages of one area of the window: transport, engine events and media keys.
// One small struct per message; the area's variant lists them in the order
// of their numbers.

#include "gui/messages/common.h"

#include "engine/commands.h"
#include <memory>

#include <cstdint>
#include <variant>

namespace tavro::gui {
namespace msg {

// The payload type must stay fully qualified, since inside this struct the plain name EngineEvent
// means the message itself.
struct EngineEvent {
  std::shared_ptr<const tavro_core::engine::EngineEvent> event;
};
struct MediaControl {
  std::shared_ptr<const MediaControlEvent> event;
};
struct PlayPause {};
struct ToggleShuffle {};
struct CycleRepeat {};
struct Play {};
struct Stop {};
struct SeekBy {
  std::int64_t seconds = 0;
};
// Holds -128 to 127; braces reject a wider variable without a cast.
struct VolumeStep {
  std::int8_t steps = 0;
};
struct Next {};
struct Previous {};
struct SeekDragged {
  float seconds = 0.0f;
};
// Carries no position, so a handler that needs one must have kept it, for example from the last
// SeekDragged.
struct SeekReleased {};
// The value is stored as given, with no clamping here.
struct SetVolume {
  float volume = 0.0f;
};
struct ToggleShowRemaining {};

}  // namespace msg

using PlaybackMsg = std::variant<msg::EngineEvent, msg::MediaControl, msg::PlayPause, msg::ToggleShuffle, msg::CycleRepeat, msg::Play, msg::Stop, msg::SeekBy, msg::VolumeStep, msg::Next, msg::Previous, msg::SeekDragged, msg::SeekReleased, msg::SetVolume, msg::ToggleShowRemaining>;

// The message number of each alternative of PlaybackMsg, by index.
inline constexpr std::uint8_t kPlaybackMsgNumbers[] = {0, 1, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

template <>
struct AreaOf<msg::EngineEvent> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::MediaControl> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::PlayPause> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::ToggleShuffle> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::CycleRepeat> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::Play> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::Stop> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::SeekBy> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::VolumeStep> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::Next> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::Previous> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::SeekDragged> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::SeekReleased> {
  using type = PlaybackMsg;
};
template <>
struct AreaOf<msg::SetVolume> {
  using type = PlaybackMsg;
};
// Last of 15 alternatives: index 14 gives number 25.
template <>
struct AreaOf<msg::ToggleShowRemaining> {
  using type = PlaybackMsg;
};

}  // namespace tavro::gui
