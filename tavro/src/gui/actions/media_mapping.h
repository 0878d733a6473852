#pragma once
// What the window does with a media-control event (media keys, the
// desktop's now-playing panel). Seeks saturate and stay within the track;
// a volume that is not finite is ignored.

#include "gui/app/update_areas.h"

#include <chrono>
#include <optional>
#include <variant>

namespace tavro::gui {

struct App;
struct MediaControlEvent;

namespace media_act {
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Resume {
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Pause {
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct SeekTo {
  std::chrono::nanoseconds position{0};
  friend bool operator==(const SeekTo&, const SeekTo&) = default;
};
struct SkipNext {
  friend bool operator==(const SkipNext&, const SkipNext&) = default;
};
struct Previous {
  friend bool operator==(const Previous&, const Previous&) = default;
};
// These three go through the transport's own arms, as the keys do.
struct PlayPause {
  friend bool operator==(const PlayPause&, const PlayPause&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Volume {
  float volume = 0.0f;  // 0 … 1
  friend bool operator==(const Volume&, const Volume&) = default;
};
}  // namespace media_act

using MediaAction = std::variant<media_act::Nothing, media_act::Resume, media_act::Pause, media_act::SeekTo,
                                 media_act::SkipNext, media_act::Previous, media_act::PlayPause, media_act::Stop,
                                 media_act::Volume>;

// The action for an event at `position` in a track of `length` (none when
// the length is not known).
MediaAction media_action(const MediaControlEvent& event, std::chrono::nanoseconds position,
                         std::optional<std::chrono::nanoseconds> length);

// The MediaControl arm: takes the engine's position now and carries the
// action out. Without a player nothing happens.
ArmResult on_media_control(App& app, const MediaControlEvent& event);

}  // namespace tavro::gui
