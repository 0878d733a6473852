/*
 * Carries out the window's playlist operations on the library pane's database and words their
 * results. Writes pass through write_all, which widens the scope to all libraries, runs the write
 * and reloads the pane; an export widens the scope itself and calls prepare_scope afterwards. An
 * import has two halves: read_import parses one file without the App, and apply_imports later
 * turns those results into playlists through create_playlist and joins successes, left-out songs
 * and errors into one text. Database errors become display text before they leave these functions.
 */
#include "gui/actions/playlists_ui.h"

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/paths.h"
#include "library/db/error.h"
#include "library/db/libraries.h"
#include "library/users/playlists.h"

#include <algorithm>
#include <chrono>

namespace tavro::gui {

namespace {

using tavro_core::library::LibraryDb;
using tavro_core::library::UserId;

constexpr const char* kNoIndex = "no library index";

std::string text_of(const tavro_core::library::DbError& error) { return tavro_core::library::to_string(error); }

// Runs a write with every library visible, then reloads the pane whatever
// the write answered. A scope that cannot be set is answered at once.
template <typename Write>
auto write_all(App& app, Write write) -> decltype(write(std::declval<LibraryDb&>())) {
  using Answer = decltype(write(std::declval<LibraryDb&>()));
  // The pointer is not tested here, so a caller must have checked that the pane has a database.
  LibraryDb& db = *app.library_pane.db;
  // On this path neither the write nor the reload runs. The error is built as the write's own
  // answer type, so a write passed in must return an expected with a string error.
  if (auto s = tavro_core::library::set_scope(db, std::nullopt); !s) return Answer(std::unexpected(text_of(s.error())));
  Answer answer = write(db);
  // Only the write's answer goes back to the caller; nothing about the reload is reported.
  library_pane::reload(app.library_pane);
  return answer;
}

// " was left out" for one song, " were left out" for more.
const char* left_out_verb(std::uint64_t left_out) { return left_out == 1 ? " was left out" : " were left out"; }

// Zero takes the plural as well: 1 gives "1 song", 0 gives "0 songs".
std::string songs_part(std::string_view verb, std::uint64_t written, std::string_view name) {
  return std::string(verb) + " " + std::to_string(written) + " song" + (written == 1 ? "" : "s") + " to \"" +
         std::string(name) + "\"";
}

}  // namespace

namespace library_pane {

std::optional<tavro_core::library::Playlist> load_playlist_header(App& app, std::int64_t id) {
  if (!app.library_pane.db) return std::nullopt;
  auto found = app.library_pane.db->playlist(UserId::LOCAL, id);
  // There are two layers to test: the outer one is a failed query, the inner one an unknown id.
  if (!found || !*found) return std::nullopt;
  return (*found)->info;
}

namespace {
// Sets or appends a playlist's files; the number of files left out.
using FilesWrite = tavro_core::library::sql::Result<std::uint64_t> (LibraryDb::*)(std::int64_t, Files);
// Common path of saving and appending; the member pointer decides which of the two LibraryDb calls
// runs.
std::expected<std::uint64_t, std::string> write_files(App& app, std::int64_t id, Files files, FilesWrite how) {
  if (!app.library_pane.db) return std::unexpected(kNoIndex);
  return write_all(app, [&](LibraryDb& db) -> std::expected<std::uint64_t, std::string> {
    auto left = (db.*how)(id, files);
    if (!left) return std::unexpected(text_of(left.error()));
    return *left;
  });
}
}  // namespace

std::expected<std::uint64_t, std::string> save_into_playlist(App& app, std::int64_t id, Files files) {
  return write_files(app, id, files, &LibraryDb::set_playlist_files);
}

std::expected<std::uint64_t, std::string> append_to_playlist(App& app, std::int64_t id, Files files) {
  return write_files(app, id, files, &LibraryDb::append_playlist_files);
}

std::expected<CreatedPlaylist, std::string> create_playlist(App& app, std::string_view name, Files files) {
  if (!app.library_pane.db) return std::unexpected(kNoIndex);
  return write_all(app, [&](LibraryDb& db) -> std::expected<CreatedPlaylist, std::string> {
    auto made = db.create_playlist_from_files(name, files);
    if (!made) return std::unexpected(text_of(made.error()));
    return CreatedPlaylist{made->id, std::move(made->name), made->not_found};
  });
}

std::expected<std::string, std::string> set_playlist_name(App& app, std::int64_t id, std::string_view name) {
  if (!app.library_pane.db) return std::unexpected(kNoIndex);
  return write_all(app, [&](LibraryDb& db) -> std::expected<std::string, std::string> {
    auto chosen = db.rename_playlist(id, name);
    if (!chosen) return std::unexpected(text_of(chosen.error()));
    return std::move(*chosen);
  });
}

std::optional<std::string> delete_playlist(App& app, std::int64_t id) {
  LibraryPane& pane = app.library_pane;
  if (!pane.db) return kNoIndex;
  // The pane leaves the doomed playlist before the delete, so the reload inside write_all already
  // works on the Playlists list. The back stack goes too, since it could lead back to the
  // playlist. If the delete then fails, the pane stays on the list.
  if (const auto* shown = std::get_if<lib::Playlist>(&pane.view.value); shown && shown->id == id) {
    pane.back_stack.clear();
    // This replaces the variant's alternative, so shown points to a destroyed object from here on
    // and must not be read again.
    pane.view = LibraryView{lib::Playlists{}};
    pane.selection.clear();
    pane.anchor.reset();
    pane.open_playlist.reset();
  }
  const auto done = write_all(app, [&](LibraryDb& db) -> std::expected<void, std::string> {
    if (auto s = db.delete_playlist_noting_server(id); !s) return std::unexpected(text_of(s.error()));
    return {};
  });
  if (!done) return done.error();
  return std::nullopt;
}

std::expected<std::vector<tavro_core::playlist::PlaylistItem>, std::string> export_playlist(App& app,
                                                                                            std::int64_t id) {
  if (!app.library_pane.db) return std::unexpected(kNoIndex);
  LibraryDb& db = *app.library_pane.db;
  if (auto s = tavro_core::library::set_scope(db, std::nullopt); !s) return std::unexpected(text_of(s.error()));
  auto found = db.playlist(UserId::LOCAL, id);
  // Runs before the result is looked at, so the pane's scope is also put back when the query
  // failed or the playlist is gone.
  prepare_scope(app.library_pane);
  if (!found) return std::unexpected(text_of(found.error()));
  if (!*found) return std::unexpected("the playlist is gone");
  std::vector<tavro_core::playlist::PlaylistItem> lines;
  lines.reserve((*found)->tracks.size());
  for (const auto& t : (*found)->tracks) {
    tavro_core::playlist::PlaylistItem line;
    line.path = t.path;
    // Artist "A" and title "B" give "A - B"; without an artist the title stands alone.
    line.label = t.artist ? *t.artist + " - " + t.title : t.title;
    if (t.duration_ms) line.duration = std::chrono::milliseconds(*t.duration_ms);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<std::string> remove_from_playlist(App& app, const LibraryKey& key) {
  LibraryPane& pane = app.library_pane;
  const auto* shown = std::get_if<lib::Playlist>(&pane.view.value);
  if (!shown) return std::nullopt;
  // Copied out of the view, so the write does not depend on shown staying valid.
  const std::int64_t id = shown->id;
  // Taken before the database test, so the selection is emptied even when the removal cannot run.
  // Moving a std::set keeps its nodes, so a key that refers to one of its elements stays readable
  // for the rest of this function.
  const std::set<LibraryKey> selection = std::move(pane.selection);
  pane.selection.clear();
  pane.anchor.reset();
  if (!pane.db) return kNoIndex;
  // Pressing a key outside the selection acts on that key alone: with A and B selected, pressing C
  // removes only C.
  const bool whole_selection = selection.contains(key) && selection.size() >= 2;
  const auto done = write_all(app, [&](LibraryDb& db) -> std::expected<void, std::string> {
    // The entries as stored now, in position order: what the pane lists.
    auto contents = db.playlist(UserId::LOCAL, id);
    if (!contents) return std::unexpected(text_of(contents.error()));
    // A playlist that is already gone counts as done, not as an error.
    if (!*contents) return {};
    std::vector<std::int64_t> positions;
    const auto& tracks = (*contents)->tracks;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      const LibraryKey entry{lib::Track{tracks[i].path}};
      // The index in the stored list is the position to remove. For tracks A, B, A and key A the
      // positions are 0 and 2. They are collected first and handed over in one call, so none is
      // worked out against a list that has already become shorter.
      if (whole_selection ? selection.contains(entry) : entry == key) positions.push_back(static_cast<std::int64_t>(i));
    }
    if (positions.empty()) return {};
    if (auto s = db.remove_playlist_positions(id, positions); !s) return std::unexpected(text_of(s.error()));
    return {};
  });
  if (!done) return done.error();
  return std::nullopt;
}

std::vector<std::pair<std::string, std::int64_t>> playlist_choices(App& app) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (!app.library_pane.db) return out;
  auto lists = app.library_pane.db->playlists_of_user(UserId::LOCAL);
  if (!lists) return out;
  for (const auto& p : *lists) out.emplace_back(p.name, p.id);
  return out;
}

}  // namespace library_pane

// A failed read is kept as a value beside its file, so the import can name the file in its text
// and go on with the others.
ImportRead read_import(const std::filesystem::path& file) {
  auto read = tavro_core::playlist::read_playlist(file);
  if (!read) return ImportRead{file, std::unexpected(tavro_core::playlist::to_string(read.error()))};
  return ImportRead{file, std::move(*read)};
}

namespace {

// The import's songs under a server source: that server's copies of the
// files, counting those it lacks.
std::expected<std::vector<std::filesystem::path>, std::string> server_copies(
    LibraryDb& db, const std::string& server, const std::vector<std::filesystem::path>& files,
    std::uint64_t& left_out) {
  // Copies keep the order of the input, and a file listed twice is looked up and kept twice.
  std::vector<std::filesystem::path> out;
  for (const auto& f : files) {
    auto copy = db.server_copy_of_file(server, f);
    // One failed lookup gives up the whole list. The count may have risen by then, but the caller
    // adds it to its total only after the playlist was made.
    if (!copy) return std::unexpected(text_of(copy.error()));
    if (*copy) out.push_back(std::move(**copy));
    else ++left_out;
  }
  return out;
}

}  // namespace

std::string apply_imports(App& app, std::span<const ImportRead> reads) {
  LibraryPane& pane = app.library_pane;
  // Decides for the whole import whether songs are first replaced by the server's copies, and how
  // the left-out songs are worded.
  const bool from_server = pane.scope.kind == LibraryScope::Kind::Server;
  std::vector<std::string> errors;
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> destinations;
  std::uint64_t added = 0;
  std::uint64_t left_out = 0;
  for (const ImportRead& r : reads) {
    const std::string shown = tavro_core::text::lossy_utf8(r.file.string());
    if (!r.read) {
      errors.push_back(shown + ": " + r.read.error());
      continue;
    }
    std::string name = tavro_core::text::lossy_utf8(r.file.stem().string());
    // A path without a file name has an empty stem.
    if (name.empty()) name = "Imported";
    std::vector<std::filesystem::path> tracks = r.read->paths;
    std::uint64_t missing = 0;
    if (from_server) {
      // create_playlist has its own test, but the scope is set on the database before that call.
      if (!pane.db) {
        errors.push_back(shown + ": " + kNoIndex);
        continue;
      }
      // The type needs some initial value; both branches below assign it.
      std::expected<std::vector<std::filesystem::path>, std::string> copies =
          std::unexpected(std::string());
      if (auto s = tavro_core::library::set_scope(*pane.db, std::nullopt); !s) copies = std::unexpected(text_of(s.error()));
      else copies = server_copies(*pane.db, pane.scope.server, tracks, missing);
      // Puts the scope back before the result is examined, so the error path is covered too.
      // create_playlist widens it again for its own write.
      library_pane::prepare_scope(app.library_pane);
      if (!copies) {
        errors.push_back(shown + ": " + copies.error());
        continue;
      }
      // From here the list holds only songs the server has. What create_playlist leaves out is
      // therefore counted on top of missing, with no song counted twice.
      tracks = std::move(*copies);
    }
    const auto made = library_pane::create_playlist(app, name, tracks);
    if (!made) {
      errors.push_back(shown + ": " + made.error());
      continue;
    }
    names.push_back(made->name);
    // The comparison keeps the unsigned subtraction from wrapping. Of 10 listed songs with 3
    // missing on the server, 7 go to create_playlist; if it leaves out 1, added grows by 6 and
    // left_out by 4.
    added += tracks.size() > made->left_out ? tracks.size() - made->left_out : 0;
    left_out += missing + made->left_out;
    std::optional<std::string> destination;
    if (pane.db) {
      // When the lookup yields nothing the destination stays empty, which the text below words as
      // this PC.
      if (auto server = pane.db->playlist_server(made->id); server) destination = std::move(*server);
    }
    destinations.push_back(std::move(destination));
  }

  std::string text;
  if (!names.empty()) {
    std::string to;
    // Names and destinations grow together, one of each per playlist made, so front() exists here.
    // With mixed destinations no place is named at all.
    const bool same = std::all_of(destinations.begin(), destinations.end(),
                                  [&](const auto& d) { return d == destinations.front(); });
    if (same && destinations.front()) {
      // A server without a label is shown by the stored value itself.
      const auto label = pane.server_labels.find(*destinations.front());
      to = " to " + (label != pane.server_labels.end() ? label->second : *destinations.front());
    } else if (same) {
      to = " to this PC";
    }
    if (names.size() == 1) text = "Imported \"" + names.front() + "\"";
    else text = "Imported " + std::to_string(names.size()) + " playlists";
    text += to + ": " + std::to_string(added) + " songs";
  }
  // left_out grows only after a playlist was made, so there is text in front of this "; ".
  if (left_out > 0) {
    text += "; " + std::to_string(left_out) + (from_server ? " not on the server" : " not in your library") +
            left_out_verb(left_out);
  }
  if (!errors.empty()) {
    // When no playlist was made, the errors are the whole text and need no separator.
    if (!text.empty()) text += "; ";
    text += "Could not read ";
    for (std::size_t i = 0; i < errors.size(); ++i) text += (i ? ", " : "") + errors[i];
  }
  return text;
}

std::string added_text(std::uint64_t written, std::string_view name, std::uint64_t left_out) {
  std::string text = songs_part("Added", written, name);
  // Three songs written and one left out give: Added 3 songs to "Mix"; 1 not in your library was
  // left out.
  if (left_out != 0) text += "; " + std::to_string(left_out) + " not in your library" + left_out_verb(left_out);
  return text;
}

std::string saved_text(std::uint64_t written, std::string_view name, std::uint64_t left_out) {
  std::string text = songs_part("Saved", written, name);
  if (left_out != 0) {
    text += "; " + std::to_string(left_out) + " not in your library" + left_out_verb(left_out) +
            " (a playlist holds library songs)";
  }
  return text;
}

std::string export_file_name(std::string_view playlist_name) {
  std::string name(playlist_name);
  for (char& c : name) {
    // A slash would split the name into directories, and a NUL would end it early in system calls.
    if (c == '/' || c == '\0') c = '_';
  }
  // "..Mix" becomes "Mix". When there is nothing but dots the search gives npos, so the full size
  // is used to erase everything.
  name.erase(0, name.find_first_not_of('.') == std::string::npos ? name.size() : name.find_first_not_of('.'));
  return name + ".m3u8";
}


}  // namespace tavro::gui
