#pragma once
// The desktop's media controls: an MPRIS player ("org.mpris.MediaPlayer2.tavro")
// on the D-Bus session bus, served from its own thread "tavro-mpris". That
// thread touches nothing of App: a method call or a property write from the
// bus becomes one Message::MediaControl on the window's channel, and the
// window hands it what to show with publish_media_state. No D-Bus header is
// seen outside media_controls.cpp.

#include "gui/runtime/sender.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tavro::gui {

namespace media {
enum class Direction : std::uint8_t { Forward = 0, Backward = 1 };
struct Play {};
struct Pause {};
struct Toggle {};
struct Next {};
struct Previous {};
struct Stop {};
// One step of the seek buttons (5 s).
struct Seek {
  Direction direction = Direction::Forward;
};
struct SeekBy {
  Direction direction = Direction::Forward;
  std::chrono::nanoseconds amount{0};
};
// From the start of the current track.
struct SetPosition {
  std::chrono::nanoseconds position{0};
};
// Clamped to 0 … 1 when applied.
struct SetVolume {
  double volume = 0.0;
};
// Platforms may send these three; the window ignores them.
struct Raise {};
struct OpenUri {
  std::string uri;
};
struct Quit {};
}  // namespace media

struct MediaControlEvent {
  std::variant<media::Play, media::Pause, media::Toggle, media::Next, media::Previous, media::Stop, media::Seek,
               media::SeekBy, media::SetPosition, media::SetVolume, media::Raise, media::OpenUri, media::Quit>
      kind;
};

enum class MediaPlayback : std::uint8_t { Stopped, Paused, Playing };

// What the controls show, built from App.
struct MediaState {
  MediaPlayback playback = MediaPlayback::Stopped;
  // The current queue entry; none shows "no track".
  std::optional<std::uint64_t> track_id;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> art_url;
  std::optional<std::chrono::microseconds> length;
  std::chrono::microseconds position{0};
  double volume = 1.0;
  bool can_play = false;
  bool can_pause = false;
  bool can_next = false;
  bool can_previous = false;
  bool can_seek = false;

  // Everything but the position, which moves on its own while playing.
  bool shows_same(const MediaState& other) const;
};

// The object path of an entry's track id: "/org/tavro/track/<id>".
std::string media_track_path(std::uint64_t id);

// Where a state's position has run to by `now`: it moves only while playing,
// and not past the track's end.
std::chrono::microseconds position_at(const MediaState& state, std::chrono::steady_clock::time_point since,
                                      std::chrono::steady_clock::time_point now);

class MediaControls {
 public:
  // Connects to the session bus, takes the name (with ".instance<pid>" when
  // it is taken) and starts the bus thread. The error is the text shown
  // after "media controls unavailable: ".
  static std::expected<std::unique_ptr<MediaControls>, std::string> start(std::optional<GuiSender> sender);
  ~MediaControls();  // leaves the bus and joins its thread
  MediaControls(const MediaControls&) = delete;
  MediaControls& operator=(const MediaControls&) = delete;

  // Window thread: hands the state to the bus thread, which announces what
  // changed; `seeked` also sends the Seeked signal.
  void publish(const MediaState& state, bool seeked);
  // The state last handed over, if any.
  const std::optional<MediaState>& published() const { return published_; }
  // When it was handed over (the published position was true then).
  std::chrono::steady_clock::time_point published_at() const { return published_at_; }
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit MediaControls(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::optional<MediaState> published_;
  std::chrono::steady_clock::time_point published_at_{};
};

}  // namespace tavro::gui
