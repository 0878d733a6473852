/*
 * Writes actions meant for a server into the `remote_outbox` table, and maps a local file back to
 * the id and size of the server's song through the library that mirrors it.
 */
#include "library/remote_rows.h"

#include "library/paths.h"
#include "library/rows.h"

#include <vector>

namespace tavro_core::library {
namespace {

struct MirrorRoot {
  std::int64_t id = 0;
  std::string server;
  std::string root;
};

// Reads the columns by position, so the order must stay that of the SELECT in
// `remote_id_of_track`: id, server, root.
sql::Result<MirrorRoot> next_mirror_root(const sql::Statement& s) {
  TAVRO_TRY(id, s.i64(0));
  TAVRO_TRY(server, s.text(1));
  TAVRO_TRY(root, s.text(2));
  return MirrorRoot{*id, std::move(*server), std::move(*root)};
}

}  // namespace

std::string_view outbox_word(OutboxAction action) {
  switch (action) {
    case OutboxAction::Play: return "play";
    case OutboxAction::Star: return "star";
    case OutboxAction::Unstar: return "unstar";
    case OutboxAction::PlaylistSave: return "playlist_save";
    case OutboxAction::PlaylistDelete: return "playlist_delete";
  }
  // Reached only by a value that is none of the enumerators above; with no default case, compilers
  // can warn when a new one lacks its word.
  return {};
}

sql::Status LibraryDb::enqueue_remote_action(std::string_view server, OutboxAction action, std::string_view target,
                                             std::int64_t at) {
  TAVRO_TRY(stmt, prepare("INSERT INTO remote_outbox (server, action, target, at) VALUES (?1, ?2, ?3, ?4)"));
  if (auto b = stmt->bind_all(server, outbox_word(action), target, at); !b) return b;
  return stmt->run();
}

sql::Result<std::optional<ServerSong>> LibraryDb::remote_id_of_track(const std::filesystem::path& file) {
  TAVRO_TRY(list, prepare("SELECT id, server, root FROM libraries WHERE server IS NOT NULL ORDER BY id"));
  TAVRO_TRY(mirrors, sql::collect<MirrorRoot>(*list, next_mirror_root));
  // The first mirror whose root leads the path decides; a path it leads but
  // that names no plain file below it is nobody's.
  for (const auto& mirror : *mirrors) {
    // With roots /music (id 1) and /music/jazz (id 2), /music/jazz/a.flac is looked up under id 1
    // alone, even when only id 2 has its row.
    if (!is_within(file, mirror.root)) continue;
    const auto rel = relative_path(file, mirror.root);
    if (!rel) return std::optional<ServerSong>{};
    // The inner join drops a track without a `remote_tracks` row, so it gives none, just as an
    // unindexed path does.
    TAVRO_TRY(stmt, prepare("SELECT r.remote_id, t.size FROM tracks t JOIN remote_tracks r ON r.track_id = t.id "
                      "WHERE t.library_id = ?1 AND t.rel_path = ?2"));
    if (auto b = stmt->bind_all(mirror.id, *rel); !b) return std::unexpected(b.error());
    TAVRO_TRY(row, stmt->step());
    if (!*row) return std::optional<ServerSong>{};
    TAVRO_TRY(remote_id, stmt->text(0));
    TAVRO_TRY(size, stmt->size(1));
    return std::optional<ServerSong>(ServerSong{mirror.server, std::move(*remote_id), *size});
  }
  return std::optional<ServerSong>{};
}


}  // namespace tavro_core::library
