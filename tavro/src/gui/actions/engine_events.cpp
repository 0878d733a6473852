/*
 * Brings what the audio engine reports into the window's state. route_engine_event() lets the
 * player turn an engine event into notices, and handle_engine_event() applies them in order: a new
 * song goes to started(), a plain engine event to forwarded(), and the engine's status is copied
 * last. record_play() relies on that status and on the play_counted flag that started() resets.
 * Slow work goes to the workers or into a returned Task.
 */
#include "gui/actions/engine_events.h"

#include "base/text.h"
#include "gui/actions/snapshot.h"
#include "gui/app/app.h"
#include "gui/app/requests.h"
#include "library/db/db.h"
#include "library/query/plays.h"
#include "settings/prefs.h"

#include <cstdio>
#include <set>
#include <type_traits>
#include <utility>

namespace tavro::gui {

namespace {

namespace notice = tavro_core::player::notice;
namespace event = tavro_core::engine::event;
using tavro_core::engine::PlayState;

void say(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

// A second connection to the window's index; it never moves a damaged file
// aside, which only the window's own opening may do.
std::expected<tavro_core::library::LibraryDb, tavro_core::library::DbError> open_for_play(
    const std::filesystem::path& path) {
  auto conn = tavro_core::library::sql::Connection::open(path);
  if (!conn) return std::unexpected(conn.error());
  return tavro_core::library::setup_connection(std::move(*conn));
}

// Replaces what belonged to the previous song and asks the workers for what the new one needs. The
// requests that get only app come after now_playing is set, and the session is saved last, when
// the fields here have their new values.
void started(App& app, const tavro_core::engine::TrackInfo& info) {
  const std::filesystem::path path = info.path;
  send_to_worker(app.fetch.sender, FetchCommand(fetch::Played{path}));
  if (info.tags) {
    app.tags[path] = *info.tags;
    app.tags_changed.push_back(path);
  }
  // Marked as asked even when the engine brought no tags along.
  app.tags_asked.insert(path);
  send_to_worker(app.meta_sender, MetaRequest(meta::Picture{path}));
  app.now_playing = info;
  app.tick_count = 0;
  // The old cover goes at once, so it does not stand beside the new song until the next picture
  // arrives.
  app.now_playing_cover.reset();
  request_sound_profile(app, path, false);
  request_lyrics(app);
  request_song_info(app);
  radio_top_up(app);
  if (app.prefs.auto_eq) send_to_worker(app.fetch.sender, FetchCommand(fetch::AskEq{path}));
  app.follow_current = true;
  // Lets record_play() count this start, also when the same song begins again.
  app.play_counted = false;
  save_session(app);
}

// Also used as a marker: forwarded() clears the status line on playing only while it still holds
// this very text, so a later message stays.
constexpr const char* kOutputLost = "Output device lost; press play to retry";

void forwarded(App& app, const tavro_core::engine::EngineEvent& e) {
  if (const auto* state = std::get_if<event::State>(&e)) {
    // No visual frames come while stopped: the last picture would stay.
    if (state->state == PlayState::Stopped) visual::reset(app.visual);
    // Playing again, the retry it asked for has worked.
    if (state->state == PlayState::Playing && app.status_text == kOutputLost) app.status_text.reset();
    save_session(app);
  } else if (std::holds_alternative<event::OutputLost>(e)) {
    app.status_text = kOutputLost;
  } else if (const auto* error = std::get_if<event::Error>(&e)) {
    say("tavro: " + error->text);
    app.status_text = error->text;
  }
}

}  // namespace

// For /music/a.flac the text is "Skipped a.flac: cannot open it".
std::string skipped_status(const std::filesystem::path& path) {
  return "Skipped " + tavro_core::text::lossy_utf8(path.filename().string()) + ": cannot open it";
}

// The reason should be a whole sentence with its full stop: "No device." gives "No device. Press
// play to try again."
std::string unavailable_status(const std::string& reason) { return reason + " Press play to try again."; }

void route_engine_event(App& app, const tavro_core::engine::EngineEvent& e) {
  if (!app.player) return;
  const auto before = app.player->active();
  auto notices = app.player->handle_event(e);
  // The event moved playback to another queue. The pane follows it, and the cursor and selection
  // are dropped because they were made in the queue shown before.
  if (app.player->active() != before) {
    app.queue_pane.shown_queue = app.player->active();
    app.queue_pane.cursor.reset();
    app.queue_pane.selected.clear();
  }
  handle_engine_event(app, std::move(notices));
}

void handle_engine_event(App& app, std::vector<tavro_core::player::PlayerEvent> notices) {
  for (auto& n : notices) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, notice::NowPlaying>) {
            started(app, v.info);
          } else if constexpr (std::is_same_v<T, notice::Skipped>) {
            // The cause goes to standard error; the status line gets the short text with the file
            // name.
            say("tavro: skipping: " + v.error);
            app.status_text = skipped_status(v.path);
          } else if constexpr (std::is_same_v<T, notice::Notice>) {
            say("tavro: " + v.text);
            app.status_text = unavailable_status(v.text);
          } else if constexpr (std::is_same_v<T, notice::End>) {
            save_session(app);
          } else {
            forwarded(app, v.event);
          }
        },
        n);
  }
  // Refreshed after the notices, even when there were none, so that state and position are current
  // for record_play().
  if (app.player) app.status = app.player->engine().status();
}

// None when the length is unknown, and such a song is not counted. The division is done in doubles
// to keep part seconds: 66,150 frames at 44,100 Hz are 1.5 s, not 1 s.
std::optional<std::chrono::nanoseconds> play_count_threshold(const tavro_core::engine::TrackInfo& info) {
  if (!info.frames || info.sample_rate == 0) return std::nullopt;
  const double secs = static_cast<double>(*info.frames) / static_cast<double>(info.sample_rate);
  const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
  return tavro_core::library::play_threshold(length);
}

// Can be called again and again while a song plays: it returns an empty task until the position
// reaches the threshold, and again once the play is counted.
Task record_play(App& app) {
  if (app.play_counted || !app.prefs.playback.count_plays) return {};
  if (app.status.state != PlayState::Playing || !app.now_playing) return {};
  const auto threshold = play_count_threshold(*app.now_playing);
  if (!threshold || app.status.position < *threshold) return {};
  // Set before the job runs, so a call made meanwhile does not record the play twice. A write that
  // fails is therefore not tried again.
  app.play_counted = true;

  // The flush goes out only after the row it should send was written.
  std::optional<tavro_core::base::Sender<FetchCommand>> flush;
  if (app.fetch.sender && !app.servers.empty()) flush = app.fetch.sender;
  // Without a database folder there is no row to wait for, so the flush is requested right away.
  if (!app.library_pane.db_folder) {
    send_to_worker(flush, FetchCommand(fetch::FlushOutbox{}));
    return {};
  }
  // The job gets copies of all it needs, since app may have moved on to another song by the time
  // it runs.
  const std::filesystem::path db_path = *app.library_pane.db_folder / "library.db";
  const std::filesystem::path song = app.now_playing->path;
  // Taken now and not in the job, so a late write still carries the time at which the play
  // counted.
  const std::int64_t at = tavro_core::library::now_secs();
  return Task(Job{"record play", [db_path, song, at, flush]() mutable -> std::optional<Message> {
                    auto db = open_for_play(db_path);
                    if (!db) {
                      say("tavro: cannot record play: " + to_string(db.error()));
                    } else if (auto done = tavro_core::library::record_play(*db, tavro_core::library::UserId::LOCAL,
                                                                            song, at);
                               !done) {
                      say("tavro: cannot record play: " + to_string(done.error()));
                    }
                    send_to_worker(flush, FetchCommand(fetch::FlushOutbox{}));
                    return std::nullopt;
                  }});
}

// True when a request went out. radio_pending keeps a second one from being sent while the first
// is open.
bool radio_top_up(App& app) {
  if (!app.radio_seed || !has_radio_prefix(app.queue_pane.queue_name) || app.radio_pending) return false;
  if (!app.fetch.sender || !app.player) return false;
  const auto& queue = app.player->queue();
  const auto index = queue.current_index();
  if (!index) return false;
  // The current entry is included in the count: with 10 entries, index 5 leaves 5 and nothing
  // happens, while index 6 leaves 4 and more songs are requested.
  if (queue.entries.size() - *index > 4) return false;
  std::set<std::filesystem::path> queued;
  // The request carries the paths already queued, the played ones included, along with the seed
  // and the last entry.
  for (const auto& entry : queue.entries) queued.insert(entry.path);
  app.radio_pending = true;
  send_to_worker(app.fetch.sender,
               FetchCommand(fetch::Radio{*app.radio_seed, queue.entries.back().path, std::move(queued)}));
  return true;
}

// Hands the gain and transition preferences to the running engine; without a player it does
// nothing.
void apply_playback_settings(App& app) {
  if (!app.player) return;
  const auto& playback = app.prefs.playback;
  const auto& engine = app.player->engine();
  engine.set_replay_gain(tavro_core::engine::GainSettings{playback.replay_gain_preamp_db, playback.replay_gain,
                                                          playback.prevent_clipping});
  engine.set_transition(tavro_core::persist::transition_setting(playback));
}

}  // namespace tavro::gui
