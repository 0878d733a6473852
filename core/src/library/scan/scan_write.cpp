// The scan's statements: reading and writing track rows, group artists, and
// indexing a single file.

#include "library/scan/scan.h"

#include "base/log.h"
#include "base/numbers.h"
#include "library/db/libraries.h"
#include "library/db/paths.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <type_traits>

namespace tavro_core::library::scan {
namespace {

constexpr std::string_view kTarget = "tavro_core::library::scan";
constexpr std::string_view kVariousArtists = "Various Artists";
constexpr std::string_view kUnknownArtist = "Unknown artist";

constexpr std::string_view kInsertTracks =
    "INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, artist, album, "
    "album_artist, group_artist, track_no, disc_no, year, genre, duration_ms, artist_sort, album_artist_sort) VALUES ";
constexpr std::string_view kOnConflict =
    " ON CONFLICT (library_id, rel_path) DO UPDATE SET mtime_ns = excluded.mtime_ns, size = excluded.size, "
    "format = excluded.format, playable = excluded.playable, title = excluded.title, artist = excluded.artist, "
    "album = excluded.album, album_artist = excluded.album_artist, group_artist = excluded.group_artist, "
    "track_no = excluded.track_no, disc_no = excluded.disc_no, year = excluded.year, genre = excluded.genre, "
    "duration_ms = excluded.duration_ms, artist_sort = excluded.artist_sort, "
    "album_artist_sort = excluded.album_artist_sort";
constexpr int kColumns = 19;
// The full-text indexes write their pending terms out at the start of every
// statement of a transaction that has touched them, so a batch goes in as
// few statements as SQLite's limit of bound values allows rather than one
// per row. 32,766 values is the smallest limit of the SQLite versions we run on.
constexpr std::size_t kRowsPerStatement = 32'766 / kColumns;

// The upsert of `rows` rows, with `suffix` after it.
std::string upsert_sql(std::size_t rows, std::string_view suffix) {
  std::string sql(kInsertTracks);
  sql.reserve(sql.size() + rows * 4 * kColumns + kOnConflict.size() + suffix.size());
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ",(";
    for (int c = 0; c < kColumns; ++c) sql += c == 0 ? "?" : ",?";
    sql += ")";
  }
  sql += kOnConflict;
  sql += suffix;
  return sql;
}

// Binds the values of `row` from parameter `first` on. Its texts are read in
// place: `row` outlives the statement.
sql::Status bind_row(sql::Statement& stmt, int first, const ScannedTrack& row, std::int64_t added_at) {
  int index = first;
  sql::Status status;
  const auto bind = [&]<typename T>(const T& value) {
    if (!status) return;
    if constexpr (std::is_same_v<T, std::string>) {
      status = stmt.bind_in_place(index++, value);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      status = value ? stmt.bind_in_place(index++, *value) : stmt.bind(index++, std::nullopt);
    } else {
      status = stmt.bind(index++, value);
    }
  };
  bind(row.library_id);
  bind(row.rel_path);
  bind(row.mtime_ns);
  bind(base::sat_cast<std::int64_t>(row.size));
  bind(added_at);
  bind(row.format);
  bind(row.playable ? 1 : 0);
  bind(row.title);
  bind(row.artist);
  bind(row.album);
  bind(row.album_artist);
  bind(row.group_artist);
  bind(row.track_no);
  bind(row.disc_no);
  if (row.year) {
    bind(std::uint32_t{*row.year});
  } else {
    bind(std::nullopt);
  }
  bind(row.genre);
  bind(row.duration_ms);
  bind(row.artist_sort);
  bind(row.album_artist_sort);
  return status;
}

// Upserts the rows in as few statements as the limit allows.
sql::Status upsert_tracks(sql::WriteTxn& txn, std::span<const ScannedTrack> rows) {
  const std::int64_t added_at = now_secs();
  for (std::size_t done = 0; done < rows.size();) {
    const std::size_t n = std::min(rows.size() - done, kRowsPerStatement);
    auto stmt = txn.connection().prepare(upsert_sql(n, ""));
    if (!stmt) return std::unexpected(stmt.error());
    for (std::size_t r = 0; r < n; ++r) {
      if (auto b = bind_row(*stmt, static_cast<int>(r) * kColumns + 1, rows[done + r], added_at); !b) return b;
    }
    if (auto s = stmt->run(); !s) return s;
    done += n;
  }
  return {};
}

// The files directly in the root: no prefix to narrow by.
constexpr const char* kRootTracks =
    "SELECT id, artist, album, album_artist, group_artist FROM tracks WHERE library_id = ?1 "
    "AND substr(rel_path, 1, ?3) = ?2 AND instr(substr(rel_path, ?3 + 1), '/') = 0";
// The same for a folder, with the prefix also as a range of rel_path
// (?2 <= rel_path < ?4, ?4 being the folder followed by '0', the byte after
// '/'), so the (library_id, rel_path) index finds the folder instead of every
// row of the library being tested for each folder.
constexpr const char* kFolderTracks =
    "SELECT id, artist, album, album_artist, group_artist FROM tracks WHERE library_id = ?1 "
    "AND substr(rel_path, 1, ?3) = ?2 AND instr(substr(rel_path, ?3 + 1), '/') = 0 "
    "AND rel_path >= ?2 AND rel_path < ?4";

// SQLite's substr counts characters, not bytes.
std::int64_t char_count(std::string_view text) {
  return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

}  // namespace

sql::Result<std::vector<TextAndCounts>> existing_tracks(LibraryDb& db, std::int64_t library_id) {
  auto stmt = db.prepare("SELECT rel_path, size, mtime_ns FROM tracks WHERE library_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, library_id); !b) return std::unexpected(b.error());
  return sql::collect<TextAndCounts>(*stmt, rows::next_text_and_counts);
}

sql::Result<bool> delete_track(sql::WriteTxn& txn, std::int64_t library_id, std::string_view rel_path) {
  auto& db = txn.connection();
  auto stmt = db.prepare("DELETE FROM tracks WHERE library_id = ?1 AND rel_path = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(library_id, rel_path); !b) return std::unexpected(b.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return db.changes() > 0;
}

sql::Result<std::int64_t> upsert_track(sql::WriteTxn& txn, const ScannedTrack& row) {
  static const std::string sql = upsert_sql(1, " RETURNING id");
  auto stmt = txn.connection().prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = bind_row(*stmt, 1, row, now_secs()); !b) return std::unexpected(b.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::unexpected(DbError::sqlite(SQLITE_DONE, "upsert returned no id"));
  auto id = stmt->i64(0);
  if (!id) return std::unexpected(id.error());
  if (auto s = stmt->run(); !s) return std::unexpected(s.error());
  return *id;
}

sql::Status write_batch(LibraryDb& db, std::vector<ScannedTrack>& rows) {
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(txn.error());
  if (auto s = upsert_tracks(*txn, rows); !s) return s;
  if (auto c = txn->commit(); !c) return c;
  rows.clear();
  return {};
}

sql::Status write_batch_holding_merges(LibraryDb& db, std::vector<ScannedTrack>& rows, HeldMerges& held) {
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(txn.error());
  // In a savepoint, so a failure leaves no setting half changed.
  if (auto s = db.exec("SAVEPOINT hold_merges"); !s) return s;
  auto found = hold_merges(*txn);
  if (!found) {
    log::warn(kTarget, "cannot hold off the full-text merges for the scan: {}", to_string(found.error()));
    if (auto s = db.exec("ROLLBACK TO hold_merges"); !s) return s;
  }
  if (auto s = db.exec("RELEASE hold_merges"); !s) return s;
  if (auto s = upsert_tracks(*txn, rows); !s) return s;
  if (auto c = txn->commit(); !c) return c;
  rows.clear();
  if (found) held = std::move(*found);
  return {};
}

sql::Result<std::vector<FolderTrack>> folder_tracks(sql::Connection& db, std::int64_t library_id,
                                                    std::string_view folder) {
  std::string prefix(folder);
  if (!prefix.empty()) prefix.push_back('/');
  auto stmt = db.prepare(folder.empty() ? kRootTracks : kFolderTracks);
  if (!stmt) return std::unexpected(stmt.error());
  auto b = stmt->bind_all(library_id, prefix, char_count(prefix));
  if (b && !folder.empty()) {
    std::string end(folder);
    end.push_back('0');
    b = stmt->bind(4, end);
  }
  if (!b) return std::unexpected(b.error());
  return sql::collect<FolderTrack>(*stmt, rows::next_folder_track);
}

sql::Status set_group_artist(sql::WriteTxn& txn, std::int64_t track_id, std::string_view group_artist) {
  auto stmt = txn.connection().prepare("UPDATE tracks SET group_artist = ?2 WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(track_id, group_artist); !b) return b;
  return stmt->run();
}

std::string group_artist_for(const FolderTrack& row, std::span<const FolderTrack> folder) {
  if (row.album_artist) return *row.album_artist;
  if (row.album) {
    // Distinct artists of the folder's rows of the same album without an
    // album artist; a compilation as soon as there are two.
    std::vector<std::string_view> artists;
    for (const auto& other : folder) {
      if (other.album_artist || !other.album || !other.artist || *other.album != *row.album) continue;
      if (std::find(artists.begin(), artists.end(), *other.artist) != artists.end()) continue;
      artists.push_back(*other.artist);
      if (artists.size() >= 2) return std::string(kVariousArtists);
    }
  }
  if (row.artist) return *row.artist;
  return std::string(kUnknownArtist);
}

sql::Status regroup_folder(sql::WriteTxn& txn, std::int64_t library_id, std::string_view folder) {
  auto rows = folder_tracks(txn.connection(), library_id, folder);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    const std::string group = group_artist_for(row, *rows);
    if (group == row.group_artist) continue;
    if (auto s = set_group_artist(txn, row.id, group); !s) return s;
  }
  return {};
}

sql::Result<std::optional<std::int64_t>> index_file(LibraryDb& db, const Library& library, std::string_view rel_path) {
  const std::filesystem::path path = join_rel_path(library.root, rel_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !is_audio_file(path)) return std::nullopt;
  const auto entry = file_entry(path);
  if (!entry) return std::nullopt;
  const ScannedTrack row = read_file(library.id, rel_path, *entry);

  auto txn = db.begin_write();
  if (!txn) return std::unexpected(txn.error());
  auto id = upsert_track(*txn, row);
  if (!id) return std::unexpected(id.error());
  if (auto s = regroup_folder(*txn, library.id, folder_of(rel_path)); !s) return std::unexpected(s.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return *id;
}

}  // namespace tavro_core::library::scan
