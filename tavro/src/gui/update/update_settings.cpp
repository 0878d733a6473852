// The settings panel's arms: playback, library and lookups, the song cache
// and the levels thread's answers.

#include "gui/actions/engine_events.h"
#include "gui/actions/settings_writer.h"
#include "gui/app/app.h"
#include "gui/app/info_card.h"
#include "gui/app/requests.h"
#include "gui/app/update_areas.h"
#include "gui/workers/info.h"

#include <cmath>
#include <utility>

namespace tavro::gui {

namespace {

// A setting is stored in `app.prefs` first, because the calls that apply or save it take only
// `app`. Switches and choices are saved at once. Slider values are applied on each move but only
// marked unsaved, and SettingsSliderReleased writes them, so a drag does not write the file at
// every step.
struct SettingsArms {
  App& app;

  ArmResult operator()(msg::LevelsProgress&& m) {
    // The remaining count below is updated even when the message brings no levels or there is no
    // player.
    if (app.player && m.levels) app.player->engine().set_levels(m.levels);
    app.levels_progress = m.remaining;
    return {};
  }
  ArmResult operator()(msg::SetCacheLimit&& m) {
    app.prefs.server_cache_gb = m.gigabytes;
    save_config(app);
    send_to_worker(app.fetch.sender, FetchCommand(fetch::SetCacheLimit{m.gigabytes}));
    return {};
  }
  ArmResult operator()(msg::ClearCache&&) {
    if (!app.fetch.sender) return {};
    for (const auto& server : app.servers) send_to_worker(app.fetch.sender, FetchCommand(fetch::ClearCache{server.name}));
    return {};
  }
  ArmResult operator()(msg::SetReplayGainMode&& m) {
    app.prefs.playback.replay_gain = m.mode;
    apply_playback_settings(app);
    save_config(app);
    return {};
  }
  ArmResult operator()(msg::SetReplayGainPreamp&& m) {
    // NaN and infinity are dropped before they can reach the stored settings or the player.
    if (!std::isfinite(m.db)) return {};
    app.prefs.playback.replay_gain_preamp_db = m.db;
    app.config_unsaved = true;
    apply_playback_settings(app);
    return {};
  }
  ArmResult operator()(msg::SetPreventClipping&& m) {
    app.prefs.playback.prevent_clipping = m.on;
    apply_playback_settings(app);
    save_config(app);
    return {};
  }
  ArmResult operator()(msg::SetCountPlays&& m) {
    app.prefs.playback.count_plays = m.on;
    save_config(app);
    return {};
  }
  ArmResult operator()(msg::SetRescanInterval&& m) {
    app.prefs.rescan_minutes = m.minutes;
    // The running library gets the new period now, while the preference keeps the plain minutes.
    set_library_rescan(app, rescan_period(m.minutes));
    save_config(app);
    return {};
  }
  ArmResult operator()(msg::SetTransition&& m) {
    app.prefs.playback.transition = m.transition;
    apply_playback_settings(app);
    save_config(app);
    return {};
  }
  ArmResult operator()(msg::SetTransitionSeconds&& m) {
    if (!std::isfinite(m.seconds)) return {};
    app.prefs.playback.transition_secs = m.seconds;
    app.config_unsaved = true;
    apply_playback_settings(app);
    return {};
  }
  ArmResult operator()(msg::SettingsSliderReleased&&) {
    save_config(app);
    return {};
  }
  // Switching off keeps whatever the card shows. Switching on asks again for the playing song.
  ArmResult operator()(msg::SetInfoOnline&& m) {
    app.prefs.info_online = m.on;
    save_config(app);
    // An answer that found nothing was found offline: forget it so that the
    // playing song is asked about again.
    if (!m.on) return {};
    const auto* found = std::get_if<info_card::Found>(&app.song_info.state);
    // Only a finished answer with neither artist nor song is reset. One with either part is kept,
    // as are the looking-up and trouble states, for which `found` is null.
    if (found && !(found->answer && (found->answer->info.artist || found->answer->info.song))) {
      app.song_info = SongInfoState{};
    }
    request_song_info(app);
    return {};
  }
  ArmResult operator()(msg::SetLyricsOnline&& m) {
    app.prefs.lyrics_online = m.on;
    save_config(app);
    // Lyrics already found are left alone. After a failed search, both the state and the
    // remembered path are reset before the new request, so the panel no longer counts the song as
    // searched.
    if (m.on && app.lyrics_panel.state == LyricsPanel::State::NotFound) {
      app.lyrics_panel.state = LyricsPanel::State::Idle;
      app.lyrics_panel.path.reset();
      request_lyrics(app);
    }
    return {};
  }
};

}  // namespace

ArmResult update_settings(App& app, SettingsMsg&& message) {
  return std::visit(SettingsArms{app}, std::move(message));
}

}  // namespace tavro::gui
