#pragma once
// The engine's vocabulary: the commands it accepts and the events it
// reports. Commands arrive on one unbounded channel (many senders, the
// engine thread receives); events leave on another, without
// acknowledgement.

#include "engine/gain.h"
#include "engine/source.h"
#include "engine/track_info.h"
#include "settings/eq_settings.h"
#include "settings/play_modes.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tavro_core::engine {

namespace command {

// Opens the file as the current track, forgetting every other track; leaves
// the engine Stopped at frame 0.
struct Play {
  std::filesystem::path path;
};
// Opens the file in the background as the next track; none forgets it.
struct Preload {
  std::optional<std::filesystem::path> path;
};
// Starts or continues output of the current track.
struct Resume {};
// Pauses output (only while Playing).
struct Pause {};
// Stops, closes the output, rewinds the current track to frame 0. With
// `forget` every track is dropped as well, so a later Resume plays nothing.
struct Stop {
  bool forget = false;
};
// Position from the start of the current track; a negative one counts as 0.
struct Seek {
  std::chrono::nanoseconds position{0};
};
// Linear gain of the output, clamped to [0, 1] by the engine.
struct SetVolume {
  float volume = 1.0f;
};
// The length is clamped to at most 3 s by the engine.
struct SetTransition {
  TransitionSetting transition;
};
struct SetReplayGain {
  GainSettings settings;
};
// Replaces the measured-loudness table.
struct SetLevels {
  SharedLevels levels;
};
// The engine keeps the clamped setting.
struct SetEq {
  persist::EqSettings settings;
};
// Sent only by the engine's own "tavro-open-next" threads.
struct NextOpened {
  std::filesystem::path path;
  std::expected<TrackSource, std::string> result;
  std::uint64_t generation = 0;
};
// Ends the engine thread; commands queued behind it are not applied.
struct Quit {};

}  // namespace command

using EngineCommand =
    std::variant<command::Play, command::Preload, command::Resume, command::Pause, command::Stop, command::Seek,
                 command::SetVolume, command::SetTransition, command::SetReplayGain, command::SetLevels,
                 command::SetEq, command::NextOpened, command::Quit>;

namespace event {

// The play state changed; carries the new one.
struct State {
  PlayState state = PlayState::Stopped;
};
// Play opened its file: the track is current (not yet audible).
struct Started {
  TrackInfo info;
};
// The output reached the first frame of a following track, or a track of
// another format took over after the output had drained.
struct Advanced {
  TrackInfo info;
};
// The last track has been played out and nothing follows.
struct Ended {};
// The file of the current Preload could not be opened.
struct PreloadFailed {
  std::filesystem::path path;  // as asked for
  std::string error;
};
// The output device was (re)opened; its own format.
struct OutputOpened {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};
// A Seek was carried out.
struct Seeked {};
// The output device went away; the engine has paused.
struct OutputLost {};
// An operation failed; the text is shown to the user.
struct Error {
  std::string text;
};

}  // namespace event

using EngineEvent = std::variant<event::State, event::Started, event::Advanced, event::Ended, event::PreloadFailed,
                                 event::OutputOpened, event::Seeked, event::OutputLost, event::Error>;

}  // namespace tavro_core::engine
