// The playlist arms: playing a playlist (with its confirmations), saving the
// queue into one, import and export, rename, delete, adding and removing
// songs, the prompt's field and confirm, and the queue's save menu.

#include "base/text.h"
#include "gui/actions/file_dialog.h"
#include "gui/actions/keys.h"
#include "gui/actions/playlists_ui.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/overlay.h"
#include "gui/app/paths.h"
#include "gui/app/queue_ops.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/app/update_areas.h"
#include "gui/views/queue_pane.h"
#include "library/db/libraries.h"
#include "library/users/playlists.h"

#include <utility>

namespace tavro::gui {

namespace {

using Paths = std::vector<std::filesystem::path>;

ArmResult no_task() { return ArmResult{Task{}, true}; }
ArmResult own(Task task) { return ArmResult{std::move(task), true}; }

// How many songs went in, for the status texts: 10 given with 3 left out is 7. The comparison
// keeps the unsigned subtraction from wrapping when more were left out than given.
std::uint64_t written(std::size_t given, std::uint64_t left_out) {
  return given > left_out ? given - left_out : 0;
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Loads the header anew on each call, so a rename shows at once. An empty result means the header
// could not be loaded; confirm_replace_queue then treats the queue as unsaved, and the status
// texts fall back to an empty name.
std::optional<std::string> playlist_name(App& app, std::int64_t id) {
  auto header = library_pane::load_playlist_header(app, id);
  if (!header) return std::nullopt;
  return header->name;
}

// Opens the prompt in place of any other, closing the open menu; prompts
// with a field come with the task that focuses it.
ArmResult open_prompt(App& app, Prompt prompt) {
  app.menu.reset();
  // Read first, because the next line moves the prompt away.
  const bool field = prompt.has_input;
  app.prompt = std::move(prompt);
  if (field) return own(focus_prompt());
  return {};
}

// Replaces the main queue with the playlist's songs and keeps the old queue in pane.cleared. The
// songs are resolved before anything is touched, so a playlist that yields none leaves the queue
// as it was. The callers that ask or save first all end here.
ArmResult play_playlist(App& app, std::int64_t id) {
  const Paths tracks = library_pane::selected_tracks(app, LibraryItem{lib::Playlist{id}});
  if (tracks.empty()) return no_task();
  QueuePane& pane = app.queue_pane;
  Paths queued = queue::track_refs(app);
  // Must come before the player is cleared and before the name and playlist id are overwritten
  // below. An empty queue makes no new record, so one kept earlier stays.
  if (!queued.empty()) pane.cleared = ClearedQueue{std::move(queued), pane.queue_name, pane.queue_playlist, std::nullopt, {}};
  if (app.player) app.player->clear();
  // The selection and cursor refer to entries that have just been cleared.
  pane.selected.clear();
  pane.cursor.reset();
  queue::extend_at(app, tracks, true);
  pane.queue_name = playlist_name(app, id);
  pane.queue_playlist = id;
  pane.shown_queue = tavro_core::player::QueueSide::Main;
  pane.scroll_y = 0.0f;
  request_queue_tags(app);
  save_session(app);
  return {};
}

// Decides whether playing a playlist needs a question first. An empty queue, or one equal to the
// playlist it belongs to, is replaced at once. A queue that differs from its playlist offers to
// save into it, and a queue without a playlist that can still be loaded offers to save under a new
// name.
ArmResult confirm_replace_queue(App& app, std::int64_t id) {
  const Paths queued = queue::track_refs(app);
  const std::size_t n = queued.size();
  const std::optional<std::int64_t> own_list = app.queue_pane.queue_playlist;
  if (own_list) {
    if (const auto name = playlist_name(app, *own_list)) {
      const Paths saved = library_pane::selected_tracks(app, LibraryItem{lib::Playlist{*own_list}});
      // The paths are compared in order, so a saved list of a, b and a queue of b, a count as
      // different, just as an added or removed song does.
      if (n > 0 && queued != saved) {
        Prompt p;
        p.title = "Your queue has changes not saved to " + in_quotes(*name) + ". Playing this playlist replaces the queue.";
        // The id here is the playlist to play after saving. Where the queue is saved is read from
        // queue_playlist when the message arrives.
        p.action = PromptAction{"Save to " + in_quotes(*name) + " first", BoxedMessage(msg::SaveQueueToPlaylist{id})};
        p.ok_label = "Replace queue";
        p.submit = prompt_submit::ReplaceQueue{id};
        return open_prompt(app, std::move(p));
      }
      return play_playlist(app, id);
    }
  }
  if (n == 0) return play_playlist(app, id);
  Prompt p;
  p.title = "Your queue (" + std::to_string(n) + " song" + (n == 1 ? "" : "s") +
            ") is not saved as a playlist. Playing this playlist replaces it.";
  // The id travels on through AskPlaylistName into SaveQueueAndPlay, so the chosen playlist still
  // plays once the name is confirmed.
  p.action = PromptAction{"Save queue first\xE2\x80\xA6", BoxedMessage(msg::AskPlaylistName{id})};
  p.ok_label = "Replace queue";
  p.submit = prompt_submit::ReplaceQueue{id};
  return open_prompt(app, std::move(p));
}

// Saves the queue into the playlist it belongs to, then plays then_play. A failed save returns
// before play_playlist, so the unsaved queue is not replaced.
ArmResult save_queue_to_playlist(App& app, std::int64_t then_play) {
  // This message comes from the prompt's extra button, not through dialog_submit, so the prompt
  // has to be closed here.
  app.prompt.reset();
  const std::optional<std::int64_t> id = app.queue_pane.queue_playlist;
  if (!id) return no_task();
  const Paths queued = queue::track_refs(app);
  const auto left = library_pane::save_into_playlist(app, *id, queued);
  if (!left) {
    app.status_text = "Cannot save the playlist: " + left.error();
    return {};
  }
  app.status_text = saved_text(written(queued.size(), *left), playlist_name(app, *id).value_or(""), *left);
  return play_playlist(app, then_play);
}

ArmResult import_playlists(App& app) {
  DialogRequest request = open_file_dialog(app, "Import playlists");
  request.add_filter("Playlists", {"m3u8", "m3u", "pls"});
  return own(show_dialog(std::move(request), DialogKind::PickFiles,
                         [](Paths files) -> std::optional<Message> { return Message(msg::PlaylistsImported{files}); }));
}

// The files are read by a job; its answer, the same files again, finds
// what was read waiting in the job's record.
ArmResult playlists_imported(App& app, const Paths& files) {
  if (files.empty()) return no_task();
  std::optional<std::vector<ImportRead>> reads;
  // PlaylistsImported arrives twice for one import. The first time no record matches and a job is
  // started; the second time the file list equals the job's and its reads are taken.
  if (app.import_job && app.import_job->files == files) {
    // The job fills reads on its own thread under this mutex. The guard ends with this block,
    // before import_job is reset below, so the mutex is not destroyed while locked.
    std::lock_guard lock(app.import_job->mutex);
    reads = std::move(app.import_job->reads);
  }
  if (!reads) {
    auto job = std::make_shared<ImportJob>();
    job->files = files;
    app.import_job = job;
    // The closure shares ownership of the record, so it stays alive while the job runs even if
    // app.import_job is replaced.
    return own(Task(Job{"read playlists", [job]() -> std::optional<Message> {
                          // Files are read into a local list without the lock, which is then held
                          // only to hand over the result, so the arm above never waits for file
                          // reading.
                          std::vector<ImportRead> read;
                          read.reserve(job->files.size());
                          for (const auto& f : job->files) read.push_back(read_import(f));
                          std::lock_guard lock(job->mutex);
                          job->reads = std::move(read);
                          return Message(msg::PlaylistsImported{job->files});
                        }}));
  }
  app.import_job.reset();
  app.status_text = apply_imports(app, *reads);
  // Turns to the playlists view and scrolls it to the top, where the result of the import can be
  // seen.
  app.side_tab = SideTab::Library;
  library_pane::open_tab(app.library_pane, LibraryView{lib::Playlists{}});
  return own(Task(ScrollTo{"library-list", 0.0f}));
}

ArmResult export_picked(App& app, const std::optional<std::filesystem::path>& chosen, std::int64_t id) {
  if (!chosen) return no_task();
  const std::filesystem::path path = ensure_m3u8_extension(*chosen);
  const auto lines = library_pane::export_playlist(app, id);
  if (!lines) {
    app.status_text = "Cannot export the playlist: " + lines.error();
    return {};
  }
  if (auto w = tavro_core::playlist::write_m3u(path, *lines); !w) {
    app.status_text = "Cannot export the playlist: " + w.error().message;
    return {};
  }
  app.status_text = "Exported " + std::to_string(lines->size()) + " songs to " +
                    tavro_core::text::lossy_utf8(path.string());
  return {};
}

ArmResult show_playlist_choices(App& app, const Paths& tracks) {
  ContextMenu menu;
  // A submenu opens where the menu it replaces stood. The MenuEntryChosen arm leaves app.menu in
  // place for this message so that its position can be read here; without an open menu the
  // cursor's position is used.
  if (app.menu) {
    menu.x = app.menu->x;
    menu.y = app.menu->y;
  } else {
    const Point at = last_cursor_position();
    menu.x = at.x;
    menu.y = at.y;
  }
  // An entry without a playlist id makes add_to_playlist ask for a name. Each entry carries its
  // own copy of the tracks, since any one of them may be chosen.
  menu.entries.push_back(
      MenuEntry{"New playlist\xE2\x80\xA6", BoxedMessage(msg::AddToPlaylist{std::nullopt, tracks})});
  for (auto& [name, id] : library_pane::playlist_choices(app)) {
    menu.entries.push_back(MenuEntry{name, BoxedMessage(msg::AddToPlaylist{id, tracks})});
  }
  app.menu = std::move(menu);
  return {};
}

// Without an id nothing is written yet: the tracks wait in the prompt's submit value until a name
// is confirmed. With an id they are appended at once.
ArmResult add_to_playlist(App& app, const std::optional<std::int64_t>& id, Paths tracks) {
  if (!id) {
    Prompt p;
    p.title = "New playlist";
    p.ok_label = "Create";
    p.has_input = true;
    p.submit = prompt_submit::CreatePlaylist{std::move(tracks)};
    return open_prompt(app, std::move(p));
  }
  const auto left = library_pane::append_to_playlist(app, *id, tracks);
  if (!left) app.status_text = "Cannot change the playlist: " + left.error();
  else app.status_text = added_text(written(tracks.size(), *left), playlist_name(app, *id).value_or(""), *left);
  return {};
}

// A status that names the playlist in quotes names it as it is called now.
void rename_quoted(std::string& status, const std::string& was, const std::string& now) {
  const std::string from = "\"" + was + "\"";
  const std::string to = "\"" + now + "\"";
  // The search goes on after the inserted text. A new name may contain the old one in quotes, and
  // searching from the same place would then find it again without end.
  for (std::size_t at = status.find(from); at != std::string::npos; at = status.find(from, at + to.size())) {
    status.replace(at, from.size(), to);
  }
}

// Carries out a confirmed prompt, one overload for each kind of submit value. The text member
// refers to the value of the prompt held locally by dialog_submit, so a Submit must not outlive
// that call.
struct Submit {
  App& app;
  const std::string& text;

  ArmResult operator()(const prompt_submit::None&) const { return {}; }
  ArmResult operator()(const prompt_submit::ReplaceQueue& s) const { return play_playlist(app, s.playlist); }
  ArmResult operator()(const prompt_submit::CreatePlaylist& s) const {
    const auto made = library_pane::create_playlist(app, text, s.tracks);
    if (!made) app.status_text = "Cannot make the playlist: " + made.error();
    else app.status_text = added_text(written(s.tracks.size(), made->left_out), made->name, made->left_out);
    return {};
  }
  ArmResult operator()(const prompt_submit::RenamePlaylist& s) const {
    // The old name has to be read before the rename, as it can't be looked up afterwards and the
    // status text is searched for it.
    const std::optional<std::string> was = playlist_name(app, s.playlist);
    const auto name = library_pane::set_playlist_name(app, s.playlist, text);
    if (!name) {
      app.status_text = "Cannot rename the playlist: " + name.error();
      return {};
    }
    if (was && app.status_text) rename_quoted(*app.status_text, *was, *name);
    QueuePane& pane = app.queue_pane;
    // The record of the cleared queue keeps its own copy of the name, so it is updated too. Only a
    // change to the current queue's name saves the session.
    if (pane.cleared && pane.cleared->queue_playlist == s.playlist) pane.cleared->queue_name = *name;
    if (pane.queue_playlist == s.playlist) {
      pane.queue_name = *name;
      save_session(app);
    }
    return {};
  }
  ArmResult operator()(const prompt_submit::DeletePlaylist& s) const {
    if (const auto error = library_pane::delete_playlist(app, s.playlist)) {
      app.status_text = "Cannot delete the playlist: " + *error;
      return {};
    }
    // The queue no longer belongs to a playlist, nor does the one an undo brings back.
    QueuePane& pane = app.queue_pane;
    if (pane.cleared && pane.cleared->queue_playlist == s.playlist) {
      pane.cleared->queue_playlist.reset();
      pane.cleared->queue_name.reset();
    }
    if (pane.queue_playlist == s.playlist) {
      pane.queue_playlist.reset();
      pane.queue_name.reset();
      save_session(app);
    }
    return {};
  }
  ArmResult operator()(const prompt_submit::RemoveMusicFolder& s) const {
    return {update(app, Message(msg::RemoveMusicFolder{s.folder, true})), true};
  }
  ArmResult operator()(const prompt_submit::TypedPath& s) const { return own(submit_path_prompt(app, s.asked, text)); }
  ArmResult operator()(const prompt_submit::SaveQueueAndPlay& s) const {
    // The queue is written out before play_playlist replaces it, and a failure returns early so
    // that it stays.
    const Paths queued = queue::track_refs(app);
    const auto made = library_pane::create_playlist(app, text, queued);
    if (!made) {
      app.status_text = "Cannot make the playlist: " + made.error();
      return {};
    }
    app.status_text = saved_text(written(queued.size(), made->left_out), made->name, made->left_out);
    return play_playlist(app, s.playlist);
  }
};

ArmResult dialog_submit(App& app) {
  if (!app.prompt) return no_task();
  // The prompt is taken out of app before its submit value runs. An arm that opens another prompt
  // then neither destroys the value being visited nor has its new prompt cleared afterwards.
  Prompt prompt = std::move(*app.prompt);
  app.prompt.reset();
  // Enter follows the OK button: a field left blank keeps the prompt open.
  if (!prompt_ok_enabled(prompt)) {
    app.prompt = std::move(prompt);
    return no_task();
  }
  return std::visit(Submit{app, prompt.value}, prompt.submit);
}

ArmResult save_as_new_playlist(App& app) {
  QueuePane& pane = app.queue_pane;
  // No value means the name field is closed; a name of nothing but blanks is refused as well. Both
  // leave the field as it is.
  if (!pane.new_playlist_name || tavro_core::text::trim(*pane.new_playlist_name).empty()) return no_task();
  const Paths queued = queue::track_refs(app);
  const auto made = library_pane::create_playlist(app, *pane.new_playlist_name, queued);
  // On failure the field keeps the typed name, so another attempt can start from it.
  if (!made) {
    app.status_text = "Cannot make the playlist: " + made.error();
    return {};
  }
  app.status_text = saved_text(written(queued.size(), made->left_out), made->name, made->left_out);
  // The queue now belongs to the new playlist, under the name create_playlist returned and not the
  // typed text. Later saves go to this id, and confirm_replace_queue compares against it.
  pane.queue_name = made->name;
  pane.queue_playlist = made->id;
  pane.new_playlist_name.reset();
  save_session(app);
  return {};
}

ArmResult save_to_queue_playlist(App& app) {
  QueuePane& pane = app.queue_pane;
  if (!pane.queue_playlist || !saves_main_queue(app)) return no_task();
  const Paths queued = queue::track_refs(app);
  const auto left = library_pane::save_into_playlist(app, *pane.queue_playlist, queued);
  if (!left) app.status_text = "Cannot save the playlist: " + left.error();
  else app.status_text = saved_text(written(queued.size(), *left), playlist_name(app, *pane.queue_playlist).value_or(""), *left);
  // The name field closes whether or not the save worked, unlike in save_as_new_playlist.
  pane.new_playlist_name.reset();
  return {};
}

Prompt rename_prompt(App& app, std::int64_t id) {
  Prompt p;
  p.title = "Rename playlist";
  // The field starts with the current name, or blank if it can't be loaded.
  p.value = playlist_name(app, id).value_or("");
  p.ok_label = "Rename";
  p.has_input = true;
  p.submit = prompt_submit::RenamePlaylist{id};
  return p;
}

Prompt delete_prompt(App& app, std::int64_t id) {
  Prompt p;
  p.title = "Delete the playlist " + in_quotes(playlist_name(app, id).value_or("")) + "? Its songs stay in your library.";
  p.ok_label = "Delete";
  p.submit = prompt_submit::DeletePlaylist{id};
  return p;
}

ArmResult export_playlist(App& app, std::int64_t id) {
  DialogRequest request = open_file_dialog(app, "Export playlist");
  request.add_filter("M3U8 playlist", {"m3u8"});
  request.set_suggested_name(export_file_name(playlist_name(app, id).value_or("")));
  // The id is captured by value because the callback runs after this function has returned. An
  // empty choice becomes a message without a path, which export_picked ignores.
  return own(show_dialog(std::move(request), DialogKind::Save, [id](Paths chosen) -> std::optional<Message> {
    std::optional<std::filesystem::path> path;
    if (!chosen.empty()) path = chosen.front();
    return Message(msg::ExportDestinationPicked{path, id});
  }));
}

}  // namespace

// Routes each playlist message to its helper. Questions take two rounds: an arm opens a prompt
// that holds a submit value, DialogTextChanged fills its text, and DialogSubmit runs the value
// through Submit. File dialogs answer with a message of their own, PlaylistsImported or
// ExportDestinationPicked. The message is visited as an lvalue, so arms take references and may
// move tracks or text out of it.
ArmResult update_playlist(App& app, PlaylistMsg&& message) {
  struct Arms {
    App& app;
    ArmResult operator()(msg::ConfirmReplaceQueue& m) const { return confirm_replace_queue(app, m.playlist); }
    ArmResult operator()(msg::PlayPlaylist& m) const { return play_playlist(app, m.playlist); }
    ArmResult operator()(msg::SaveQueueToPlaylist& m) const { return save_queue_to_playlist(app, m.playlist); }
    ArmResult operator()(msg::AskPlaylistName& m) const {
      Prompt p;
      p.title = "Save the queue as a playlist";
      p.ok_label = "Save and play";
      p.has_input = true;
      p.submit = prompt_submit::SaveQueueAndPlay{m.playlist};
      return open_prompt(app, std::move(p));
    }
    ArmResult operator()(msg::ImportPlaylists&) const { return import_playlists(app); }
    ArmResult operator()(msg::PlaylistsImported& m) const { return playlists_imported(app, m.files); }
    ArmResult operator()(msg::RenamePlaylist& m) const { return open_prompt(app, rename_prompt(app, m.playlist)); }
    ArmResult operator()(msg::DeletePlaylist& m) const { return open_prompt(app, delete_prompt(app, m.playlist)); }
    ArmResult operator()(msg::ExportPlaylist& m) const { return export_playlist(app, m.playlist); }
    ArmResult operator()(msg::ExportDestinationPicked& m) const { return export_picked(app, m.path, m.playlist); }
    ArmResult operator()(msg::ShowPlaylistChoices& m) const { return show_playlist_choices(app, m.tracks); }
    ArmResult operator()(msg::AddToPlaylist& m) const { return add_to_playlist(app, m.playlist, std::move(m.tracks)); }
    ArmResult operator()(msg::RemoveFromPlaylist& m) const {
      if (!m.key) return {};
      if (const auto error = library_pane::remove_from_playlist(app, *m.key)) {
        app.status_text = "Cannot change the playlist: " + *error;
      }
      return {};
    }
    ArmResult operator()(msg::DialogTextChanged& m) const {
      if (app.prompt) app.prompt->value = std::move(m.text);
      return {};
    }
    ArmResult operator()(msg::DialogSubmit&) const { return dialog_submit(app); }
    ArmResult operator()(msg::ToggleSaveMenu&) const {
      // Whether this optional holds a value is what marks the save menu as open; an empty string
      // is an open field with nothing typed.
      auto& name = app.queue_pane.new_playlist_name;
      if (name) {
        name.reset();
        return {};
      }
      // Save… stays pressable on an empty queue, so it says why it opens nothing.
      if (const auto* q = shown_queue(app); !q || q->entries.empty()) {
        app.status_text = std::string(queue_pane::kNothingToSave);
        return {};
      }
      // Opened to be typed into, as a prompt is.
      name = std::string();
      return own(Task(Focus{std::string(queue_pane::kNewNameField)}));
    }
    ArmResult operator()(msg::NewPlaylistNameChanged& m) const {
      app.queue_pane.new_playlist_name = std::move(m.text);
      return {};
    }
    ArmResult operator()(msg::SaveAsNewPlaylist&) const { return save_as_new_playlist(app); }
    ArmResult operator()(msg::SaveToQueuePlaylist&) const { return save_to_queue_playlist(app); }
  };
  return std::visit(Arms{app}, message);
}

}  // namespace tavro::gui
