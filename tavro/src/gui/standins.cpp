// Stand-ins for operations whose areas are being built; each goes when its
// area's own file defines it.

#include "gui/app.h"
#include "gui/browse.h"
#include "gui/desktop.h"
#include "gui/file_dialog.h"
#include "gui/library_pane.h"
#include "gui/paths.h"
#include "gui/queue_ops.h"
#include "gui/settings_writer.h"
#include "gui/uploads.h"
#include "library/libraries.h"
#include "library/playlists.h"
#include "library/rows.h"

namespace tavro::gui {

// file dialogs
DialogRequest& DialogRequest::add_filter(std::string name, std::vector<std::string> extensions) {
  // Filters pile up in call order, while the other setters replace what was there; each returns
  // the request itself, so calls can be chained.
  filters.push_back({std::move(name), std::move(extensions)});
  return *this;
}
DialogRequest& DialogRequest::set_start_folder(const std::filesystem::path& folder) {
  // An empty path unsets the folder, so this setter never stores an empty one.
  if (folder.empty()) start_folder.reset();
  else start_folder = folder;
  return *this;
}
DialogRequest& DialogRequest::set_suggested_name(std::string name) {
  suggested_name = std::move(name);
  return *this;
}
DialogRequest& DialogRequest::set_title(std::string text) {
  title = std::move(text);
  return *this;
}
DialogRequest open_file_dialog(const App&, std::string title) {
  DialogRequest r;
  r.title = std::move(title);
  return r;
}
Task show_dialog(DialogRequest, DialogKind, DialogAnswer) { return {}; }
Task focus_prompt() { return Task(Focus{"prompt-input"}); }
namespace dialog {
std::vector<std::string> upper_case_extensions(const std::vector<std::string>& extensions) { return extensions; }
}  // namespace dialog

// desktop
Task show_in_folder(const std::filesystem::path&) { return {}; }
Task open_link(const std::string&) { return {}; }

// queue
namespace queue {
void extend_at(App& app, std::span<const std::filesystem::path> tracks, bool start) {
  // Without a player the tracks are dropped silently. append_opened comes through here too, with
  // `start` set.
  if (app.player) app.player->insert_paths(tracks, std::nullopt, start);
}
void insert_one(App& app, const std::filesystem::path& track) {
  // The span views the caller's path in place as a range of one, so no vector is built; it must
  // not be kept longer than `track` lives.
  if (app.player) app.player->insert_paths(std::span(&track, 1), std::nullopt, false);
}
void append_opened(App& app, std::span<const std::filesystem::path> tracks) { extend_at(app, tracks, true); }
// Copies the paths in queue order, repeats included, so the result stays valid when the queue
// changes later. Empty without a player.
std::vector<std::filesystem::path> track_refs(const App& app) {
  std::vector<std::filesystem::path> out;
  if (app.player) {
    for (const auto& e : app.player->queue().entries) out.push_back(e.path);
  }
  return out;
}
}  // namespace queue
namespace radio {
std::vector<std::filesystem::path> pick_songs(std::span<const std::filesystem::path>,
                                              std::span<const std::filesystem::path>,
                                              std::set<std::filesystem::path>&, std::size_t) {
  return {};
}
}  // namespace radio

// paths
bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }
// Only the last extension goes: "a.tar.gz" gives "a.tar". path_title below keeps the whole file
// name instead.
std::string path_stem_text(const std::filesystem::path& path) { return path.stem().string(); }
std::string path_title(const App&, const std::filesystem::path& path) { return path.filename().string(); }

// uploads
void start_upload(App&, std::vector<std::filesystem::path>) {}

// settings writer
void write_settings_file(App&, std::filesystem::path, std::string, bool) {}

// browser
namespace browse {
std::optional<std::filesystem::path> listed_folder(const App&) { return std::nullopt; }
}  // namespace browse

// library pane: tracks and playlists resolve through the index as they are,
// without the pane's own rules (album grouping, unplayable files).
namespace library_pane {
namespace {
// Appends to `out` instead of returning a list, so nested selections flatten in order: a list of
// track A and a playlist of B and C gives A, B, C. Repeats are kept, and an item of another kind
// adds nothing.
void resolve(const App& app, const LibraryItem& item, std::vector<std::filesystem::path>& out) {
  if (const auto* t = std::get_if<lib::Track>(&item.value)) {
    out.push_back(t->path);
  } else if (const auto* p = std::get_if<lib::Playlist>(&item.value)) {
    // The connection is the window thread's own; a stand-in may borrow it.
    auto& db = const_cast<App&>(app).library_pane.db;
    // Ends this item only: paths already in `out` stay, and an enclosing list goes on with its
    // next item.
    if (!db) return;
    (void)tavro_core::library::set_scope(*db, std::nullopt);  // playlists see every library
    // Only the id is taken from the item; the tracks come from the database as it is at this call.
    auto found = db->playlist(tavro_core::library::UserId::LOCAL, p->id);
    // Both layers must hold a value before the tracks are read; a playlist that is not found adds
    // nothing.
    if (found && *found) {
      for (const auto& track : (*found)->tracks) out.push_back(track.path);
    }
  } else if (const auto* list = std::get_if<std::vector<LibraryItem>>(&item.value)) {
    for (const auto& inner : *list) resolve(app, inner, out);
  }
}
}  // namespace
std::vector<std::filesystem::path> selected_tracks(const App& app, const LibraryItem& item) {
  std::vector<std::filesystem::path> out;
  resolve(app, item, out);
  return out;
}
void reload(App&) {}
void prepare_scope(App&) {}
std::optional<std::filesystem::path> open_tab(App& app, LibraryView view) {
  app.library_pane.view = std::move(view);
  // The selection and its anchor are cleared together with the change of view, so neither carries
  // over into the new one.
  app.library_pane.selection.clear();
  app.library_pane.anchor.reset();
  return std::nullopt;
}
// Nullopt stands alike for no open database, a failed lookup and a path without a track; the
// caller cannot tell them apart.
std::optional<LibraryTrack> library_track(App& app, const std::filesystem::path& path) {
  auto& db = app.library_pane.db;
  if (!db) return std::nullopt;
  auto track = tavro_core::library::query::track_by_path(*db, tavro_core::library::UserId::LOCAL, path);
  if (!track || !*track) return std::nullopt;
  // Moves the track out of the lookup's result, so `track` must not be read after this. The server
  // starts unset.
  LibraryTrack out{std::move(**track), std::nullopt};
  // The server is an extra: when the mirror lookup yields nothing, the track is still returned,
  // with `server` left unset.
  if (auto mirror = db->mirror_of_file(path); mirror && *mirror) out.server = (*mirror)->first.server;
  return out;
}
}  // namespace library_pane

}  // namespace tavro::gui
