// The window's arms for what "tavro-fetch" answers: downloaded songs, covers
// and the cache size; sound profiles, the sound card and the radio.

#include "gui/actions/engine_events.h"
#include "gui/app/app.h"
#include "gui/app/overlay.h"
#include "gui/app/queue_ops.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/app/update_areas.h"
#include "gui/update/update_glue.h"
#include "gui/workers/fetch_answers.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace tavro::gui {

namespace fs = std::filesystem;

namespace {

// A failure goes through the player first, and the event it returns is handled like one from the
// engine. On success the saved position is restored for that path, then the tags and the session
// follow.
void song_downloaded(App& app, msg::SongDownloaded& m) {
  if (!app.player) return;
  if (m.error) {
    handle_engine_event(app, app.player->track_failed(m.path, *m.error));
    return;
  }
  // The path must leave tags_asked before request_queue_tags runs, or it would still count as
  // asked and keep the tags it had without the file.
  app.player->resume_saved_position(m.path);
  // Its tags are read again now that the file is there.
  app.tags_asked.erase(m.path);
  request_queue_tags(app);
  save_session(app);
}

void show_sound_card(App& app, const fs::path& path) {
  close_overlay(app);
  request_sound_profile(app, path, false);
  // Both stay empty when the song's tags have not arrived; sound_card_title also gets the path, so
  // a card can be opened for an untagged file.
  std::optional<std::string> artist;
  std::optional<std::string> title;
  if (const auto found = app.tags.find(path); found != app.tags.end()) {
    artist = found->second.artist;
    title = found->second.title;
  }
  app.sound_card = SoundCard{path, sound_card_title(path, artist, title)};
}

void start_radio(App& app, const fs::path& path) {
  close_overlay(app);
  // The conditions run left to right, so the command is sent only with a server and a worker
  // present. The pending flag is set once the send has succeeded; a send that fails ends at the
  // text below. radio_songs clears the flag.
  if (!app.servers.empty() && app.fetch.sender &&
      send_fetch_command(app, fetch::Radio{path, std::nullopt, {}})) {
    app.radio_pending = true;
    app.status_text = "Starting radio…";
    return;
  }
  app.status_text = "Radio needs a server (Settings)";
}

void radio_songs(App& app, const RadioAnswer& answer) {
  app.radio_pending = false;
  if (answer.error) {
    app.status_text = "Radio: " + *answer.error;
    return;
  }
  // A fresh answer replaces the queue and makes its own start; one that is not fresh only adds
  // songs to the radio already running.
  if (answer.fresh) {
    app.status_text.reset();
    radio::start_queue(app, answer.seed, answer.songs);
    return;
  }
  // More songs only for the radio queue of that seed; anything else was
  // replaced meanwhile.
  if (!is_radio_queue(app) || !app.radio_seed || !(*app.radio_seed == answer.seed)) return;
  queue::extend_at(app, answer.songs, false);
  request_queue_tags(app);
  save_session(app);
}

}  // namespace

// The chain of if constexpr handles the alternatives named here; one not named would compile and
// do nothing. A new message type needs its own branch.
ArmResult update_fetch_answers(App& app, ServerMsg&& message) {
  std::visit(
      [&app](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::SongDownloaded>) {
          song_downloaded(app, m);
        } else if constexpr (std::is_same_v<T, msg::SongUnavailable>) {
          if (app.player) handle_engine_event(app, app.player->give_up_waiting(m.path, m.reason));
        } else if constexpr (std::is_same_v<T, msg::CoverDownloaded>) {
          // The downloaded cover is not used from this message. tavro-meta is asked to read the
          // picture again, now that there is something to find.
          send_meta_command(app, meta::Picture{m.path});
        } else if constexpr (std::is_same_v<T, msg::CacheSize>) {
          app.cache_size = m.bytes;
        }
      },
      message);
  return {};
}

ArmResult update_sound_and_radio(App& app, InfoMsg&& message) {
  std::visit(
      [&app](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::SoundProfileArrived>) {
          // An arrival without a profile keeps whatever was stored for the path before, rather
          // than erasing it.
          if (m.profile) app.profiles[m.path] = m.profile->state;
        } else if constexpr (std::is_same_v<T, msg::ShowSoundCard>) {
          show_sound_card(app, m.path);
        } else if constexpr (std::is_same_v<T, msg::StartRadio>) {
          start_radio(app, m.path);
        } else if constexpr (std::is_same_v<T, msg::RadioSongsArrived>) {
          if (m.answer) radio_songs(app, *m.answer);
        }
      },
      message);
  return {};
}

}  // namespace tavro::gui
