/*
 * Wraps a message's update so that the fetch worker hears what it changed, and carries slider
 * changes to the equaliser. update_then_notify notes facts about the message, runs the update,
 * then asks for a playlist flush and compares the player's needs with those last sent. The needs
 * travel in a shared object behind a mutex; the message only announces them. The band and preamp
 * setters meet in apply_eq, which clamps before the engine or the status copy sees a value.
 */
#include "gui/update/update_glue.h"

#include "gui/actions/snapshot.h"
#include "gui/app/app.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"

#include <algorithm>
#include <utility>

namespace tavro::gui {

namespace {

// The songs the player plays and will need: the current entry and the
// upcoming one; and what must be fetched before it can play.
FetchNeeds needs_of(const tavro_core::player::Player& player) {
  FetchNeeds needs;
  if (const auto current = player.queue().current_entry()) needs.playing.push_back(current->path);
  if (auto next = player.upcoming()) needs.playing.push_back(std::move(*next));
  needs.wanted = player.paths_to_fetch();
  return needs;
}

void tell_fetch_needs(App& app) {
  if (!app.fetch.sender || !app.player) return;
  FetchNeeds needs = needs_of(*app.player);
  // Both lists are compared in order, the current song before the upcoming one. A move to the next
  // song therefore counts as a change even when nothing new has to be fetched.
  if (needs.wanted == app.fetch.sent_wanted && needs.playing == app.fetch.sent_playing) return;
  {
    // The lists are copied in under the lock, which is released before the message goes out. The
    // worker woken by it then finds the new needs and does not wait for this thread.
    std::lock_guard lock(app.fetch.needs->mutex);
    app.fetch.needs->needs = needs;
  }
  app.fetch.sent_wanted = std::move(needs.wanted);
  app.fetch.sent_playing = std::move(needs.playing);
  send_to_worker(app.fetch.sender, FetchCommand(fetch::NeedsChanged{}));
}

}  // namespace

// Judged by type alone: a menu entry or dialog that touched no playlist also counts, at the cost
// of one extra flush.
bool changes_playlists(const Message& m) {
  return message_as<msg::SaveQueueToPlaylist>(m) || message_as<msg::PlaylistsImported>(m) ||
         message_as<msg::AddToPlaylist>(m) || message_as<msg::RemoveFromPlaylist>(m) ||
         message_as<msg::DialogSubmit>(m) || message_as<msg::SaveAsNewPlaylist>(m) ||
         message_as<msg::SaveToQueuePlaylist>(m) || message_as<msg::MenuEntryChosen>(m);
}

Task update_then_notify(App& app, Message message) {
  // Both facts are read before the message is moved into update; afterwards its contents may be
  // gone.
  const bool playlists = changes_playlists(message);
  // Tags arrive a file at a time for a whole queue and touch no player:
  // the needs, a walk of the play order, stay as they were.
  const bool player_untouched = message_as<msg::TagsArrived>(message) != nullptr;
  Task task = update(app, std::move(message));
  if (playlists && !app.servers.empty()) send_to_worker(app.fetch.sender, FetchCommand(fetch::FlushOutbox{}));
  if (!player_untouched) tell_fetch_needs(app);
  return task;
}

void apply_eq(App& app) {
  app.prefs.eq = app.prefs.eq.clamped();
  // A hand-moved slider no longer matches the named preset. Code that sets a preset must therefore
  // not come through here after naming it.
  app.prefs.eq_preset.reset();
  app.config_unsaved = true;
  if (app.player) app.player->engine().set_eq(app.prefs.eq);
  app.status.eq = app.prefs.eq;
}

void set_eq_preamp(App& app, float db) {
  app.prefs.eq.preamp_db = db;
  apply_eq(app);
}

void set_eq_band(App& app, std::size_t band, float db) {
  if (band >= app.prefs.eq.gains_db.size()) return;
  app.prefs.eq.gains_db[band] = db;
  apply_eq(app);
}

void report_eq_choice(App& app) {
  if (!app.prefs.auto_eq || !app.now_playing || !app.fetch.sender) return;
  // Starts as the answer for a switched-off equaliser, "Flat" with no gain; an enabled one
  // overwrites all three values. Its preset is empty when the sliders were moved by hand.
  fetch::ReportEqChoice choice{app.now_playing->path, std::string("Flat"), {}, 0.0f};
  if (app.prefs.eq.enabled) {
    choice.preset = app.prefs.eq_preset;
    choice.preamp = app.prefs.eq.preamp_db;
    std::copy(app.prefs.eq.gains_db.begin(), app.prefs.eq.gains_db.end(), choice.gains.begin());
  }
  send_to_worker(app.fetch.sender, FetchCommand(std::move(choice)));
  app.auto_eq_status = "Auto: your choice for this song";
}

bool is_radio_queue(const App& app) { return app.radio_seed && has_radio_prefix(app.queue_pane.queue_name); }

}  // namespace tavro::gui
