/*
 * Turns one media-control event into a transport action and carries it out. on_media_control takes
 * a single engine status, media_action visits the event with the position and length from it, and
 * a second visitor applies the action that comes back. Choosing depends only on the event,
 * position and length, so it needs no player. Resume, pause, seeking and skipping go straight to
 * the engine or player, while play/pause, stop and volume pass through update_playback.
 */
#include "gui/actions/media_mapping.h"

#include "base/numbers.h"
#include "gui/app/app.h"
#include "gui/platform/media_controls.h"

#include <algorithm>
#include <cmath>

namespace tavro::gui {

namespace {

using std::chrono::nanoseconds;
using tavro_core::base::sat_add;
using tavro_core::base::sat_sub;

constexpr nanoseconds kSeekStep = std::chrono::seconds(5);

// Within 0 … length.
nanoseconds within(nanoseconds position, std::optional<nanoseconds> length) {
  // With no known length there is no upper bound, only this lower one.
  if (position < nanoseconds(0)) return nanoseconds(0);
  // The inner max matters for a negative length: without it a position of 0 would come back below
  // zero.
  if (length && position > *length) return std::max(*length, nanoseconds(0));
  return position;
}

nanoseconds moved(nanoseconds position, media::Direction direction, nanoseconds amount) {
  const auto p = position.count();
  // A negative amount counts as zero, so a seek cannot run against its direction. The saturating
  // sum may still leave the track, and within() brings it back: 5 s backward from 3 s gives -2 s,
  // which becomes 0.
  const auto a = std::max<nanoseconds::rep>(amount.count(), 0);
  return nanoseconds(direction == media::Direction::Forward ? sat_add(p, a) : sat_sub(p, a));
}

std::optional<nanoseconds> track_length(const tavro_core::engine::EngineStatus& status) {
  // A zero sample rate would be a division by zero below; it is treated as an unknown length.
  if (!status.track || !status.track->frames || status.track->sample_rate == 0) return std::nullopt;
  // 441000 frames at 44100 per second are 10 s, or 10,000,000,000 ns.
  const long double seconds = static_cast<long double>(*status.track->frames) / status.track->sample_rate;
  return nanoseconds(tavro_core::base::sat_cast<nanoseconds::rep>(seconds * 1e9L));
}

struct Mapper {
  nanoseconds position;
  std::optional<nanoseconds> length;

  MediaAction operator()(const media::Play&) const { return media_act::Resume{}; }
  MediaAction operator()(const media::Pause&) const { return media_act::Pause{}; }
  MediaAction operator()(const media::Toggle&) const { return media_act::PlayPause{}; }
  MediaAction operator()(const media::Next&) const { return media_act::SkipNext{}; }
  MediaAction operator()(const media::Previous&) const { return media_act::Previous{}; }
  MediaAction operator()(const media::Stop&) const { return media_act::Stop{}; }
  MediaAction operator()(const media::Seek& e) const {
    return media_act::SeekTo{within(moved(position, e.direction, kSeekStep), length)};
  }
  MediaAction operator()(const media::SeekBy& e) const {
    return media_act::SeekTo{within(moved(position, e.direction, e.amount), length)};
  }
  MediaAction operator()(const media::SetPosition& e) const { return media_act::SeekTo{within(e.position, length)}; }
  MediaAction operator()(const media::SetVolume& e) const {
    // Tested before the clamp because NaN compares false with both bounds and std::clamp would
    // hand it through.
    if (!std::isfinite(e.volume)) return media_act::Nothing{};
    return media_act::Volume{static_cast<float>(std::clamp(e.volume, 0.0, 1.0))};
  }
  // std::visit compiles only with an overload for each kind of event, so the ones that change
  // nothing are listed too.
  MediaAction operator()(const media::Raise&) const { return media_act::Nothing{}; }
  MediaAction operator()(const media::OpenUri&) const { return media_act::Nothing{}; }
  MediaAction operator()(const media::Quit&) const { return media_act::Nothing{}; }
};

}  // namespace

MediaAction media_action(const MediaControlEvent& event, nanoseconds position, std::optional<nanoseconds> length) {
  return std::visit(Mapper{position, length}, event.kind);
}

ArmResult on_media_control(App& app, const MediaControlEvent& event) {
  if (!app.player) return {};
  tavro_core::player::Player& player = *app.player;
  // One snapshot gives both position and length, so a seek target is not mixed from two moments.
  const tavro_core::engine::EngineStatus status = player.engine().status();
  const MediaAction action = media_action(event, status.position, track_length(status));
  // The transport arms' tasks are dropped: the event asked for the sound only.
  struct Apply {
    App& app;
    tavro_core::player::Player& player;
    void operator()(const media_act::Nothing&) const {}
    void operator()(const media_act::Resume&) const { player.engine().resume(); }
    void operator()(const media_act::Pause&) const { player.engine().pause(); }
    void operator()(const media_act::SeekTo& a) const { player.engine().seek(a.position); }
    void operator()(const media_act::SkipNext&) const { player.skip_next(); }
    void operator()(const media_act::Previous&) const { player.previous(); }
    void operator()(const media_act::PlayPause&) const { update_playback(app, msg::PlayPause{}); }
    void operator()(const media_act::Stop&) const { update_playback(app, msg::Stop{}); }
    void operator()(const media_act::Volume& a) const { update_playback(app, msg::SetVolume{a.volume}); }
  };
  std::visit(Apply{app, player}, action);
  return {};
}

}  // namespace tavro::gui
