/*
 * Reduces the player's status, its queue and the current track's tags to one snapshot, and sends
 * it to the desktop only when it differs from what the desktop can already work out. Attaching
 * creates the controls and publishes through the same path as later updates. The controls object
 * remembers the last state and its time, and the next comparison is made against those. Without
 * controls, publishing does nothing.
 */
#include "gui/app/media_state.h"

#include "base/numbers.h"
#include "base/text.h"
#include "gui/app/app.h"
#include "gui/platform/media_controls.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tavro::gui {

namespace {

using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

}  // namespace

MediaState media_state(const App& app) {
  MediaState state;
  state.volume = app.status.volume;
  switch (app.status.state) {
    case tavro_core::engine::PlayState::Playing: state.playback = MediaPlayback::Playing; break;
    case tavro_core::engine::PlayState::Paused: state.playback = MediaPlayback::Paused; break;
    case tavro_core::engine::PlayState::Stopped: state.playback = MediaPlayback::Stopped; break;
  }
  state.position = std::chrono::duration_cast<microseconds>(app.status.position);
  // The position is kept from going below zero; -5 ms becomes 0.
  if (state.position.count() < 0) state.position = microseconds(0);

  // With no current entry this stays empty and is still passed to next_playable, so "next" can be
  // offered before anything plays. "Play" needs a current entry or a queue that isn't empty;
  // "previous" and "pause" need a current entry.
  std::optional<std::uint64_t> current;
  if (app.player) {
    if (const auto entry = app.player->queue().current_entry()) current = entry->id;
    state.can_next = app.player->next_playable(current).has_value();
    state.can_play = current.has_value() || !app.player->queue().entries.empty();
  }
  state.can_previous = current.has_value();
  state.can_pause = current.has_value();

  if (app.now_playing) {
    const tavro_core::engine::TrackInfo& track = *app.now_playing;
    state.track_id = current;
    const tavro_core::tags::TrackTags* tags = track.tags ? &*track.tags : nullptr;
    // D-Bus refuses a string that is not UTF-8, and with it the whole reply.
    const auto text = [](const std::optional<std::string>& s) -> std::optional<std::string> {
      if (!s) return std::nullopt;
      return tavro_core::text::lossy_utf8(*s);
    };
    if (tags && tags->title) {
      state.title = text(tags->title);
    } else if (!track.path.filename().empty()) {
      // Without a title tag the file name minus its extension stands in, so "intro.flac" shows as
      // "intro".
      state.title = tavro_core::text::lossy_utf8(track.path.stem().native());
    }
    if (tags) {
      state.artist = text(tags->artist);
      state.album = text(tags->album);
    }
    state.art_url = text(app.now_playing_cover);
    // Length and seeking come together: both need a frame count and a nonzero rate, which also
    // rules out dividing by zero. 441000 frames at 44100 Hz give 10 s, or 10000000 microseconds.
    if (track.frames && track.sample_rate > 0) {
      const double seconds = static_cast<double>(*track.frames) / track.sample_rate;
      state.length = microseconds(tavro_core::base::sat_cast<std::int64_t>(std::llround(seconds * 1e6)));
      state.can_seek = true;
    }
  }
  return state;
}

void publish_media_state(App& app) {
  if (!app.media_controls) return;
  MediaControls& controls = *app.media_controls;
  const MediaState state = media_state(app);
  const auto& last = controls.published();
  if (!last) {
    controls.publish(state, false);
    return;
  }
  if (!state.shows_same(*last)) {
    controls.publish(state, false);
    return;
  }
  // Same track and state: a position more than a second away from where the
  // last one would have run to is a seek.
  const auto expected = position_at(*last, controls.published_at(), Clock::now());
  // Subtracting the smaller from the larger catches jumps both ways. With 15 s expected, 15.4 s
  // sends nothing, while 40 s or 3 s goes out as a seek.
  const auto drift = state.position > expected ? state.position - expected : expected - state.position;
  if (drift > std::chrono::seconds(1)) controls.publish(state, true);
}

void attach_media_controls(App& app) {
  // The old controls go before new ones start, so a failed start leaves none and
  // publish_media_state returns early.
  app.media_controls.reset();
  auto controls = MediaControls::start(app.message_sender);
  if (!controls) {
    static std::atomic<bool> printed{false};
    if (!printed.exchange(true)) {
      std::fprintf(stderr, "tavro: media controls unavailable: %s\n", controls.error().c_str());
      std::fflush(stderr);
    }
    return;
  }
  app.media_controls = std::move(*controls);
  publish_media_state(app);
}

}  // namespace tavro::gui
