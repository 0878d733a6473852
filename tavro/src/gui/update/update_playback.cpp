// The arms of transport, engine events and media keys.

#include "gui/update/update_playback.h"

#include "base/numbers.h"
#include "gui/actions/engine_events.h"
#include "gui/actions/media_mapping.h"
#include "gui/actions/snapshot.h"
#include "gui/app/app.h"
#include "gui/app/update_areas.h"
#include "gui/update/update_glue.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace tavro::gui {

namespace {

using namespace std::chrono;
using tavro_core::RepeatMode;
using tavro_core::engine::PlayState;

// With nothing cued and no current entry there is nothing to play.
void play_or_resume(App& app) {
  if (!app.player) return;
  // A cued track wins; resuming is tried only when nothing was cued and the queue has a current
  // entry.
  if (!app.player->play_cued() && app.player->queue().current_entry()) app.player->engine().resume();
}

// Writes the target into the status copy at once, so the new position is there before the engine
// next reports, and also when there is no player.
void seek_to(App& app, nanoseconds target) {
  if (app.player) app.player->engine().seek(target);
  app.status.position = target;
  save_session(app);
}

// One overload for each transport message, run by update_playback. Most arms do without a missing
// player, and those that change a setting still flip or store it and save the session.
struct PlaybackArms {
  App& app;

  ArmResult operator()(msg::EngineEvent&& m) {
    if (m.event) route_engine_event(app, *m.event);
    return {};
  }
  ArmResult operator()(msg::MediaControl&& m) {
    if (!m.event) return {};
    return on_media_control(app, *m.event);
  }
  ArmResult operator()(msg::PlayPause&&) {
    if (app.status.state == PlayState::Playing) {
      if (app.player) app.player->engine().pause();
    } else {
      play_or_resume(app);
    }
    return {};
  }
  ArmResult operator()(msg::Play&&) {
    play_or_resume(app);
    return {};
  }
  ArmResult operator()(msg::Stop&&) {
    stop_playback(app);
    return {};
  }
  ArmResult operator()(msg::Next&&) {
    if (app.player) app.player->skip_next();
    return {};
  }
  ArmResult operator()(msg::Previous&&) {
    if (app.player) app.player->previous();
    return {};
  }
  ArmResult operator()(msg::ToggleShuffle&&) {
    if (app.player) app.player->set_shuffle(!app.player->shuffle_order().has_value());
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::CycleRepeat&&) {
    if (app.player) {
      app.player->set_repeat(next_repeat(app.player->repeat()));
      // Which track follows can depend on the repeat mode, so the next one is prepared again.
      app.player->prepare_next();
    }
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::SeekBy&& m) {
    // A fresh position: the status copy may be a tick old.
    const nanoseconds now = app.player ? app.player->engine().status().position : app.status.position;
    seek_to(app, seek_target(now, m.seconds));
    return {};
  }
  ArmResult operator()(msg::SeekDragged&& m) {
    // Dragging only records a preview; the engine seeks once, on release.
    app.seek_preview = m.seconds;
    return {};
  }
  ArmResult operator()(msg::SeekReleased&&) {
    if (!app.seek_preview) return {};
    // Taking the value also clears the preview, so a second release finds nothing and returns
    // above.
    const float secs = std::exchange(app.seek_preview, std::nullopt).value();
    // NaN, infinite and negative values become 0 before the conversion to integer nanoseconds.
    const double at = std::isfinite(secs) && secs > 0.0f ? static_cast<double>(secs) : 0.0;
    seek_to(app, duration_cast<nanoseconds>(duration<double>(at)));
    return {};
  }
  ArmResult operator()(msg::VolumeStep&& m) {
    // Goes back through update as SetVolume, so the engine, status and session are changed in one
    // place.
    return {update_then_notify(app, msg::SetVolume{volume_step(app.status.volume, m.steps)}), true};
  }
  ArmResult operator()(msg::SetVolume&& m) {
    if (app.player) app.player->engine().set_volume(m.volume);
    app.status.volume = m.volume;
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::ToggleShowRemaining&&) {
    app.show_remaining = !app.show_remaining;
    save_session(app);
    return {};
  }
};

}  // namespace

nanoseconds seek_target(nanoseconds position, std::int64_t seconds) {
  if (position < nanoseconds::zero()) position = nanoseconds::zero();
  if (seconds < 0) {
    // Negating INT64_MIN would overflow, so it counts as INT64_MAX.
    const std::int64_t back = seconds == INT64_MIN ? INT64_MAX : -seconds;
    const auto whole = duration_cast<std::chrono::seconds>(position).count();
    // Compared in whole seconds before the step becomes nanoseconds, which keeps that conversion
    // in range. Back 5 from 12.7 s gives 7.7 s; from 4.3 s, 4 is less than 5 and gives 0.
    if (whole < back) return nanoseconds::zero();
    return position - std::chrono::seconds(back);
  }
  // Both the product and the sum saturate, so a huge step ends at the largest nanosecond count
  // instead of wrapping.
  const std::int64_t ahead = tavro_core::base::sat_mul(seconds, std::int64_t{1'000'000'000});
  return nanoseconds(tavro_core::base::sat_add(position.count(), ahead));
}

float volume_step(float volume, std::int64_t steps) {
  const double current = std::isfinite(volume) ? volume : 0.0;
  // Steps are added before rounding to the grid: one step up from 0.37 is 0.42, or 8.4 grid units,
  // which rounds to 8 and gives 0.40.
  const double v = std::round((static_cast<double>(steps) * 0.05 + current) / 0.05) * 0.05;
  return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

RepeatMode next_repeat(RepeatMode mode) {
  switch (mode) {
    case RepeatMode::Off: return RepeatMode::All;
    case RepeatMode::All: return RepeatMode::One;
    case RepeatMode::One: return RepeatMode::Off;
  }
  return RepeatMode::Off;
}

void stop_playback(App& app) {
  if (!app.player) return;
  app.player->stop();
  // The cursor and selection survive a stop that stays on the shown queue; otherwise they belong
  // to the queue being left and are dropped.
  if (app.player->active() == app.queue_pane.shown_queue) return;
  app.queue_pane.shown_queue = app.player->active();
  app.queue_pane.cursor.reset();
  app.queue_pane.selected.clear();
  app.follow_current = true;
}

ArmResult update_playback(App& app, PlaybackMsg&& message) {
  return std::visit(PlaybackArms{app}, std::move(message));
}

}  // namespace tavro::gui
