/*
 * Keeps playlists in step with a server in both directions. Incoming, sync_server_playlists
 * creates, updates or drops local copies and leaves alone those with a queued local change.
 * Outgoing, the editing methods change the local rows first and then queue an action;
 * playlist_for_sending gathers the content to send, and set_playlist_remote_id records the
 * server's id. Save actions name a playlist by its local row id, delete actions by the server's
 * id. A playlist without a server is edited the same way but queues nothing.
 */
#include "base/numbers.h"
#include "library/db/one_row.h"
#include "library/db/remote_rows.h"
#include "library/users/playlists.h"
#include "remote/listing.h"

#include <sqlite3.h>

#include <unordered_map>
#include <unordered_set>

namespace tavro_core::library {
namespace {

constexpr std::int64_t local_user = UserId::LOCAL.value;

// Sorted by position, so comparing the result with a fresh list also notices a mere change of
// order.
sql::Result<std::vector<KeyAndPath>> stored_entries(LibraryDb& db, std::int64_t playlist_id) {
  TAVRO_TRY(stmt, db.prepare("SELECT library_key, rel_path FROM playlist_entries WHERE playlist_id = ?1 ORDER BY position"));
  if (auto b = stmt->bind(1, playlist_id); !b) return std::unexpected(b.error());
  return sql::collect<KeyAndPath>(*stmt, rows::next_favorite_candidate);
}

// Some playlist of the server waits to be created there.
bool unsent_creation(LibraryDb& db, const std::unordered_set<std::string>& saves) {
  for (const auto& target : saves) {
    // Save targets are row ids written as text, as note_playlist_changed queues them; a target
    // that is no number is passed over.
    const auto id = base::parse_i64(target);
    if (!id) continue;
    auto stmt = db.prepare("SELECT remote_id IS NULL FROM playlists WHERE id = ?1");
    if (!stmt || !stmt->bind(1, *id)) continue;
    auto row = stmt->step();
    // The playlist may have been deleted after its save was queued, in which case nothing is left
    // to create.
    if (!row || !*row) continue;
    auto is_new = stmt->boolean(0);
    if (is_new && *is_new) return true;
  }
  return false;
}

}  // namespace

// Expects the mirror to hold the current songs already, since playlist entries are found through
// its tracks. Each listed playlist is created or compared with its copy, and copies the server no
// longer lists are deleted at the end.
sql::Status LibraryDb::sync_server_playlists(std::string_view server,
                                             std::span<const remote::RemotePlaylist> playlists) {
  // The two sets hold different ids: saves the local row id, deletes the server's id. The lookups
  // below have to use the matching one.
  TAVRO_TRY(saves, pending_targets(server, OutboxAction::PlaylistSave));
  TAVRO_TRY(deletes, pending_targets(server, OutboxAction::PlaylistDelete));
  TAVRO_TRY(txn, begin_write());
  const bool creation_waits = unsent_creation(*this, *saves);

  std::unordered_map<std::string, std::int64_t> copies;
  {
    // Playlists the server has not given an id are left out. Otherwise the last loop would take
    // them for ones removed there and delete them.
    TAVRO_TRY(stmt, prepare("SELECT remote_id, id FROM playlists WHERE server = ?1 AND user_id = ?2 "
                            "AND remote_id IS NOT NULL"));
    if (auto b = stmt->bind_all(server, local_user); !b) return b;
    for (;;) {
      TAVRO_TRY(row, stmt->step());
      if (!*row) break;
      TAVRO_TRY(remote_id, stmt->text(0));
      TAVRO_TRY(id, stmt->i64(1));
      copies.insert_or_assign(std::move(*remote_id), *id);
    }
  }

  const std::int64_t now = now_secs();
  std::unordered_set<std::string> seen;
  for (const auto& playlist : playlists) {
    // Noted before any of the skips below, so a playlist that is listed but passed over is not
    // mistaken for one the server has dropped.
    seen.insert(playlist.remote_id);
    // A playlist deleted here stays listed until the server has been told; without this check it
    // would come back as a new copy.
    if (deletes->contains(playlist.remote_id)) continue;
    std::vector<KeyAndPath> entries;
    for (const auto& song : playlist.song_ids) {
      TAVRO_TRY(stmt, prepare("SELECT l.key, t.rel_path FROM remote_tracks r JOIN tracks t ON t.id = r.track_id "
                              "JOIN libraries l ON l.id = t.library_id WHERE l.server = ?1 AND r.remote_id = ?2"));
      if (auto b = stmt->bind_all(server, song); !b) return b;
      TAVRO_TRY(row, stmt->step());
      // A song without a mirror track, for instance one whose path was refused, is left out while
      // the others keep their order.
      if (!*row) continue;
      TAVRO_TRY(entry, rows::next_favorite_candidate(*stmt));
      entries.push_back(std::move(*entry));
    }
    const auto copy = copies.find(playlist.remote_id);
    if (copy == copies.end()) {
      // The unknown playlist could be one just created from here whose id has not been recorded
      // yet, and a copy would then double it. It is left for a later sync, when no creation waits.
      if (creation_waits) continue;
      TAVRO_TRY(id, create_remote_playlist(*this, local_user, playlist.name, now, server, playlist.remote_id));
      if (auto s = replace_playlist_entries(*txn, *id, entries); !s) return s;
      continue;
    }
    // A local change wins until it has been sent.
    if (saves->contains(std::to_string(copy->second))) continue;
    TAVRO_TRY(name, playlist_name(*this, copy->second));
    // Name and entries are compared before writing, so an unchanged playlist keeps its changed
    // time.
    if (*name != playlist.name) {
      if (auto s = sql::run_one(*this, "UPDATE playlists SET name = ?2, changed_at = ?3 WHERE id = ?1", copy->second,
                           playlist.name, now);
          !s) {
        return s;
      }
    }
    TAVRO_TRY(stored, stored_entries(*this, copy->second));
    if (*stored != entries) {
      if (auto s = replace_playlist_entries(*txn, copy->second, entries); !s) return s;
    }
  }
  // Deletes copies whose playlist is gone from the server, except those with an unsent local
  // change.
  for (const auto& [remote_id, id] : copies) {
    if (seen.contains(remote_id) || saves->contains(std::to_string(id))) continue;
    if (auto s = sql::run_one(*this, "DELETE FROM playlists WHERE id = ?1", id); !s) return s;
  }
  return txn->commit();
}

// Gives none both for a playlist without a server and for one that does not exist or belongs to
// another user; callers treat these alike.
sql::Result<std::optional<std::string>> LibraryDb::playlist_server(std::int64_t playlist_id) {
  TAVRO_TRY(stmt, prepare("SELECT server FROM playlists WHERE id = ?1 AND user_id = ?2"));
  if (auto b = stmt->bind_all(playlist_id, local_user); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::optional<std::string>{};
  return stmt->opt_text(0);
}

// Call it after the change is stored, because the queued action carries only the row id and the
// content is read when it is sent. The row id is used since a new playlist has no server id yet.
sql::Status LibraryDb::note_playlist_changed(std::int64_t playlist_id) {
  TAVRO_TRY(server, playlist_server(playlist_id));
  if (!*server) return {};
  return enqueue_remote_action(**server, OutboxAction::PlaylistSave, std::to_string(playlist_id), now_secs());
}

// For a playlist without a server the result of entries_for_files is passed on as it is. Otherwise
// tracks from elsewhere move to the not-found count: of 5 files with 1 unknown and 2 local, 2 ids
// remain and 3 are reported.
sql::Result<FilesAsTracks> LibraryDb::playlist_tracks_for_files(std::int64_t playlist_id,
                                                                std::span<const std::filesystem::path> files) {
  TAVRO_TRY(found, entries_for_files(UserId::LOCAL, files));
  TAVRO_TRY(server, playlist_server(playlist_id));
  if (!*server) return found;
  // A server's playlist holds only that server's songs.
  FilesAsTracks out{{}, found->not_found};
  for (const std::int64_t id : found->track_ids) {
    TAVRO_TRY(stmt, prepare("SELECT 1 FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE t.id = ?1 "
                            "AND l.server = ?2"));
    if (auto b = stmt->bind_all(id, **server); !b) return std::unexpected(b.error());
    TAVRO_TRY(row, stmt->step());
    if (*row) {
      out.track_ids.push_back(id);
    } else {
      ++out.not_found;
    }
  }
  return out;
}

sql::Result<std::uint64_t> LibraryDb::set_playlist_files(std::int64_t playlist_id,
                                                         std::span<const std::filesystem::path> files) {
  TAVRO_TRY(tracks, playlist_tracks_for_files(playlist_id, files));
  TAVRO_TRY(changed, set_playlist_entries(UserId::LOCAL, playlist_id, tracks->track_ids));
  // Setting the same entries again queues nothing. The count returned tells how many files were
  // left out, whether or not anything changed.
  if (*changed) {
    if (auto s = note_playlist_changed(playlist_id); !s) return std::unexpected(s.error());
  }
  return tracks->not_found;
}

sql::Result<std::uint64_t> LibraryDb::append_playlist_files(std::int64_t playlist_id,
                                                            std::span<const std::filesystem::path> files) {
  TAVRO_TRY(tracks, playlist_tracks_for_files(playlist_id, files));
  PlaylistEdit edit;
  // Just the ids are moved out; the not-found count is still read at the end.
  edit.add = std::move(tracks->track_ids);
  TAVRO_TRY(changed, update_playlist(UserId::LOCAL, playlist_id, edit));
  if (*changed) {
    if (auto s = note_playlist_changed(playlist_id); !s) return std::unexpected(s.error());
  }
  return tracks->not_found;
}

// The playlist belongs to a server only if all its tracks come from that one server. A local
// track, a second server or an empty list makes it a local playlist, which may hold a mixture.
sql::Result<CreatedPlaylist> LibraryDb::create_playlist_from_files(std::string_view name,
                                                                   std::span<const std::filesystem::path> files) {
  TAVRO_TRY(chosen, unique_playlist_name(UserId::LOCAL, name));
  TAVRO_TRY(found, entries_for_files(UserId::LOCAL, files));
  std::optional<std::string> common;
  for (std::size_t i = 0; i < found->track_ids.size(); ++i) {
    TAVRO_TRY(stmt, prepare("SELECT l.server FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE t.id = ?1"));
    if (auto b = stmt->bind(1, found->track_ids[i]); !b) return std::unexpected(b.error());
    TAVRO_TRY(row, stmt->step());
    std::optional<std::string> server;
    if (*row) {
      TAVRO_TRY(s, stmt->opt_text(0));
      server = std::move(*s);
    }
    // The first track has nothing to be compared with, so it sets the common server. With tracks
    // from A, A and B, the third clears it and ends the search.
    if (!server || (i > 0 && server != common)) {
      common.reset();
      break;
    }
    common = std::move(server);
  }
  TAVRO_TRY(id, create_playlist(UserId::LOCAL, *chosen, found->track_ids));
  if (common) {
    if (auto s = sql::run_one(*this, "UPDATE playlists SET server = ?2 WHERE id = ?1", *id, *common); !s) {
      return std::unexpected(s.error());
    }
  }
  // Has to follow the update above: it reads the server from the row, and before that it would
  // find none and queue nothing.
  if (auto s = note_playlist_changed(*id); !s) return std::unexpected(s.error());
  return CreatedPlaylist{std::move(*chosen), *id, found->not_found};
}

// Returns the name really used, which can differ from the one asked for because
// unique_playlist_name has the last word.
sql::Result<std::string> LibraryDb::rename_playlist(std::int64_t playlist_id, std::string_view name) {
  TAVRO_TRY(chosen, unique_playlist_name(UserId::LOCAL, name));
  PlaylistEdit edit;
  edit.name = *chosen;
  TAVRO_TRY(changed, update_playlist(UserId::LOCAL, playlist_id, edit));
  if (*changed) {
    if (auto s = note_playlist_changed(playlist_id); !s) return std::unexpected(s.error());
  }
  return chosen;
}

sql::Status LibraryDb::remove_playlist_positions(std::int64_t playlist_id, std::span<const std::int64_t> positions) {
  PlaylistEdit edit;
  edit.remove.assign(positions.begin(), positions.end());
  TAVRO_TRY(changed, update_playlist(UserId::LOCAL, playlist_id, edit));
  if (*changed) return note_playlist_changed(playlist_id);
  return {};
}

// Server and remote id are read first, as they are gone with the row.
sql::Status LibraryDb::delete_playlist_noting_server(std::int64_t playlist_id) {
  std::optional<std::string> server, remote_id;
  {
    TAVRO_TRY(stmt, prepare("SELECT server, remote_id FROM playlists WHERE id = ?1 AND user_id = ?2"));
    if (auto b = stmt->bind_all(playlist_id, local_user); !b) return b;
    TAVRO_TRY(row, stmt->step());
    if (*row) {
      TAVRO_TRY(s, stmt->opt_text(0));
      TAVRO_TRY(r, stmt->opt_text(1));
      server = std::move(*s);
      remote_id = std::move(*r);
    }
  }
  TAVRO_TRY(deleted, delete_playlist(UserId::LOCAL, playlist_id));
  // A playlist the server never gave an id does not exist there, so there is nothing to delete
  // remotely.
  if (!server || !remote_id) return {};
  return enqueue_remote_action(*server, OutboxAction::PlaylistDelete, *remote_id, now_secs());
}

// Gives none when the playlist has been deleted since the save was queued. An empty remote id in
// the result means that the server has not given it one yet.
sql::Result<std::optional<remote::OutgoingPlaylist>> LibraryDb::playlist_for_sending(std::int64_t playlist_id) {
  remote::OutgoingPlaylist out;
  {
    TAVRO_TRY(stmt, prepare("SELECT remote_id, name FROM playlists WHERE id = ?1 AND user_id = ?2"));
    if (auto b = stmt->bind_all(playlist_id, local_user); !b) return std::unexpected(b.error());
    TAVRO_TRY(row, stmt->step());
    if (!*row) return std::optional<remote::OutgoingPlaylist>{};
    TAVRO_TRY(remote_id, stmt->opt_text(0));
    TAVRO_TRY(name, stmt->text(1));
    out.remote_id = std::move(*remote_id);
    out.name = std::move(*name);
  }
  // Entries are stored by library key and path, so the song ids are looked up at the moment of
  // sending. Entries without a track or a remote id fall out of the joins, and the rest keep their
  // order.
  TAVRO_TRY(stmt, prepare("SELECT r.remote_id FROM playlist_entries e JOIN libraries l ON l.key = e.library_key "
                          "JOIN tracks t ON t.library_id = l.id AND t.rel_path = e.rel_path "
                          "JOIN remote_tracks r ON r.track_id = t.id WHERE e.playlist_id = ?1 ORDER BY e.position"));
  if (auto b = stmt->bind(1, playlist_id); !b) return std::unexpected(b.error());
  TAVRO_TRY(ids, sql::collect<std::string>(*stmt, rows::next_text));
  out.song_ids = std::move(*ids);
  return std::optional<remote::OutgoingPlaylist>(std::move(out));
}

// The duplicate is deleted before the id is set, so two rows of one server never carry the same
// id. The search is tied to this playlist's server because ids of different servers can coincide.
sql::Status LibraryDb::set_playlist_remote_id(std::int64_t playlist_id, std::string_view remote_id) {
  TAVRO_TRY(txn, begin_write());
  // A copy a mirror made before the id was known goes.
  if (auto s = sql::run_one(*this, "DELETE FROM playlists WHERE id != ?1 AND remote_id = ?2 AND server = "
                              "(SELECT server FROM playlists WHERE id = ?1)",
                       playlist_id, remote_id);
      !s) {
    return s;
  }
  if (auto s = sql::run_one(*this, "UPDATE playlists SET remote_id = ?2 WHERE id = ?1", playlist_id, remote_id); !s) {
    return s;
  }
  return txn->commit();
}

// Puts the playlist back in the state of one not yet created on the server. sync_server_playlists
// then no longer counts it among its copies, so it is not deleted for being absent from the
// listing.
sql::Status LibraryDb::clear_playlist_remote_id(std::int64_t playlist_id) {
  return sql::run_one(*this, "UPDATE playlists SET remote_id = NULL WHERE id = ?1", playlist_id);
}

}  // namespace tavro_core::library
