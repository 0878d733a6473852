/*
 * Answers questions that link file paths, mirror tracks and server song ids, and only reads the
 * database. A file below a mirror root is resolved by mirror_of_file to a library and a relative
 * path, which two of the lookups then match against the tracks. Between a local folder and a
 * mirror the main link is an equal relative path; server_copy_of_file falls back to size and
 * title. A miss is an empty result, false or a shorter list, while errors stand for failed
 * database calls.
 */
#include "base/numbers.h"
#include "base/text.h"
#include "library/db/paths.h"
#include "library/db/remote_rows.h"
#include "library/mirror/mirror.h"
#include "library/query/query.h"

namespace tavro_core::library {
namespace {

using MirrorAndPath = std::pair<MirrorLibrary, std::string>;

// The first row of a bound statement, as root joined with relative path.
sql::Result<std::optional<std::filesystem::path>> first_file(sql::Statement& stmt) {
  // Takes just one step, so a caller can step the statement again to learn whether a second row
  // exists, as server_copy_of_file does.
  TAVRO_TRY(row, stmt.step());
  if (!*row) return std::optional<std::filesystem::path>{};
  TAVRO_TRY(file, rows::next_remote_row(stmt));
  return std::optional<std::filesystem::path>(std::move(*file));
}

// Serves two column layouts. With a known server the row holds id and size; without one the server
// name comes first and moves the others along by one.
sql::Result<std::optional<ServerSong>> server_song_row(sql::Statement& stmt, std::optional<std::string> server) {
  TAVRO_TRY(row, stmt.step());
  if (!*row) return std::optional<ServerSong>{};
  // Must be worked out before the server is filled in below, or the id would be read from column
  // 0, which holds the server name in that layout.
  const int base = server ? 0 : 1;
  if (!server) {
    TAVRO_TRY(name, stmt.text(0));
    server = std::move(*name);
  }
  TAVRO_TRY(remote_id, stmt.text(base));
  TAVRO_TRY(size, stmt.size(base + 1));
  return std::optional<ServerSong>(ServerSong{std::move(*server), std::move(*remote_id), *size});
}

}  // namespace

// Compares paths only and looks up no track, so a result says where the file would belong, not
// that a song is stored there. The mirrors are read anew at each call and tried in id order.
sql::Result<std::optional<MirrorAndPath>> LibraryDb::mirror_of_file(const std::filesystem::path& file) {
  TAVRO_TRY(list, mirrors());
  // The first mirror whose root leads the path decides; a path it leads but
  // that names no plain file below it is nobody's.
  for (auto& mirror : *list) {
    if (!is_within(file, mirror.root)) continue;
    auto rel = relative_path(file, mirror.root);
    if (!rel) return std::optional<MirrorAndPath>{};
    return std::optional<MirrorAndPath>(MirrorAndPath{std::move(mirror), std::move(*rel)});
  }
  return std::optional<MirrorAndPath>{};
}

// Answers only for files below a mirror root; locate_song handles those in local folders. The
// inner join means that a track without a remote id gives none.
sql::Result<std::optional<ServerSong>> LibraryDb::remote_id_of_track(const std::filesystem::path& file) {
  TAVRO_TRY(found, mirror_of_file(file));
  if (!*found) return std::optional<ServerSong>{};
  auto& [mirror, rel] = **found;
  TAVRO_TRY(stmt, prepare("SELECT r.remote_id, t.size FROM tracks t JOIN remote_tracks r ON r.track_id = t.id "
                          "WHERE t.library_id = ?1 AND t.rel_path = ?2"));
  if (auto b = stmt->bind_all(mirror.id, rel); !b) return std::unexpected(b.error());
  return server_song_row(*stmt, std::move(mirror.server));
}

sql::Result<std::optional<query::Track>> LibraryDb::mirror_track_of_file(const std::filesystem::path& file) {
  TAVRO_TRY(found, mirror_of_file(file));
  if (!*found) return std::optional<query::Track>{};
  // The aliases t and l have to stay as they are, because the shared column list is written for
  // this pairing and map_track reads its columns in that order.
  TAVRO_TRY(stmt, prepare("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                          "WHERE t.library_id = ?1 AND t.rel_path = ?2"));
  if (auto b = stmt->bind_all((*found)->first.id, (*found)->second); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::optional<query::Track>{};
  TAVRO_TRY(track, query::map_track(*stmt));
  return std::optional<query::Track>(std::move(*track));
}

// Turns a local file into a relative path and looks for a mirror track with the same one. With the
// folder /music, the file /music/A/b.mp3 is sought as "A/b.mp3" in the mirrors of all servers, and
// the lowest track id wins.
sql::Result<std::optional<ServerSong>> LibraryDb::locate_song(const std::filesystem::path& file) {
  TAVRO_TRY(roots_stmt, prepare("SELECT root FROM libraries WHERE server IS NULL"));
  TAVRO_TRY(roots, sql::collect<std::string>(*roots_stmt, rows::next_text));
  for (const auto& root : *roots) {
    const auto rel = relative_path(file, root);
    if (!rel) continue;
    TAVRO_TRY(stmt, prepare("SELECT l.server, r.remote_id, t.size FROM tracks t JOIN libraries l ON l.id = t.library_id "
                            "JOIN remote_tracks r ON r.track_id = t.id WHERE l.server IS NOT NULL AND t.rel_path = ?1 "
                            "ORDER BY t.id LIMIT 1"));
    if (auto b = stmt->bind(1, *rel); !b) return std::unexpected(b.error());
    TAVRO_TRY(song, server_song_row(*stmt, std::nullopt));
    // A miss goes on to the next root. When one local folder lies inside another, the same file
    // has a different relative path under each, and either may match.
    if (*song) return song;
  }
  return std::optional<ServerSong>{};
}

// Ids that no mirror track carries are passed over, so the result can be shorter than the input
// and its positions need not line up with the ids.
sql::Result<std::vector<std::filesystem::path>> LibraryDb::file_of_remote_song(std::string_view server,
                                                                               std::span<const std::string> ids) {
  std::vector<std::filesystem::path> out;
  for (const auto& id : ids) {
    std::string root, rel;
    {
      TAVRO_TRY(stmt, prepare("SELECT l.root, t.rel_path FROM remote_tracks r JOIN tracks t ON t.id = r.track_id "
                              "JOIN libraries l ON l.id = t.library_id WHERE l.server = ?1 AND r.remote_id = ?2"));
      if (auto b = stmt->bind_all(server, id); !b) return std::unexpected(b.error());
      TAVRO_TRY(row, stmt->step());
      if (!*row) continue;
      TAVRO_TRY(r, stmt->text(0));
      TAVRO_TRY(p, stmt->text(1));
      root = std::move(*r);
      rel = std::move(*p);
    }
    // A copy in a local folder is preferred to the cached one.
    TAVRO_TRY(local, prepare("SELECT l.root FROM tracks t JOIN libraries l ON l.id = t.library_id "
                             "WHERE l.server IS NULL AND t.rel_path = ?1 ORDER BY t.id LIMIT 1"));
    if (auto b = local->bind(1, rel); !b) return std::unexpected(b.error());
    TAVRO_TRY(row, local->step());
    // Only the root is exchanged; the relative path is what the local copy was found by, so it
    // holds for both.
    if (*row) {
      TAVRO_TRY(r, local->text(0));
      root = std::move(*r);
    }
    out.push_back(join_rel_path(root, rel));
  }
  return out;
}

// The size must be equal in every case; then either the title or the file name is enough. Titles
// are compared without outer spaces and case, so " Blue Sky" matches "blue sky", while the file
// name must match exactly.
sql::Result<bool> LibraryDb::server_has_song(std::string_view server, std::uint64_t size, std::string_view title,
                                             std::string_view file_name) {
  const std::string wanted = text::unicode_lower(text::trim(title));
  TAVRO_TRY(stmt, prepare("SELECT t.title, t.rel_path FROM tracks t JOIN libraries l ON l.id = t.library_id "
                          "WHERE l.server = ?1 AND t.size = ?2"));
  if (auto b = stmt->bind_all(server, base::sat_cast<std::int64_t>(size)); !b) return std::unexpected(b.error());
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) return false;
    TAVRO_TRY(t, stmt->opt_text(0));
    TAVRO_TRY(rel, stmt->text_view(1));
    if (*t && text::unicode_lower(text::trim(**t)) == wanted) return true;
    // Takes the part after the last slash, so "A/B/c.mp3" is compared as "c.mp3". The path is a
    // view of the current row and must be used before the next step.
    const auto slash = rel->rfind('/');
    if ((slash == std::string_view::npos ? *rel : rel->substr(slash + 1)) == file_name) return true;
  }
}

// Tries the surest link first: the file is itself that server's track, then a track with the same
// relative path, then a single track of equal size and title. A file without a track of its own
// gives none.
sql::Result<std::optional<std::filesystem::path>> LibraryDb::server_copy_of_file(std::string_view server,
                                                                                 const std::filesystem::path& file) {
  using Found = std::optional<std::filesystem::path>;
  TAVRO_TRY(track, query::track_by_path(*this, UserId::LOCAL, file));
  if (!*track) return Found{};
  {
    TAVRO_TRY(own, prepare("SELECT server FROM libraries WHERE id = ?1"));
    if (auto b = own->bind(1, (*track)->library_id); !b) return std::unexpected(b.error());
    TAVRO_TRY(row, own->step());
    if (*row) {
      TAVRO_TRY(name, own->opt_text(0));
      if (*name == server) return Found((*track)->path);
    }
  }
  {
    TAVRO_TRY(same_path, prepare("SELECT l.root, t.rel_path FROM tracks t JOIN libraries l ON l.id = t.library_id "
                                 "WHERE l.server = ?1 AND t.rel_path = ?2 LIMIT 1"));
    if (auto b = same_path->bind_all(server, (*track)->rel_path); !b) return std::unexpected(b.error());
    TAVRO_TRY(found, first_file(*same_path));
    if (*found) return found;
  }
  // Two rows are enough to tell a single match from an ambiguous one, so the search stops there.
  TAVRO_TRY(alike, prepare("SELECT l.root, t.rel_path FROM tracks t JOIN libraries l ON l.id = t.library_id "
                           "WHERE l.server = ?1 AND t.size = ?2 AND t.title = ?3 LIMIT 2"));
  if (auto b = alike->bind_all(server, base::sat_cast<std::int64_t>((*track)->size), (*track)->title); !b) {
    return std::unexpected(b.error());
  }
  TAVRO_TRY(first, first_file(*alike));
  if (!*first) return Found{};
  TAVRO_TRY(second, alike->step());
  // With two candidates it cannot be told which one is meant, so neither is returned.
  if (*second) return Found{};
  return first;
}

}  // namespace tavro_core::library
