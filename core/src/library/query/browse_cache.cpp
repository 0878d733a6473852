#include "library/query/browse_cache.h"

#include "library/db/rows.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tavro_core::library::query::cache {
namespace {

// The lists a file keeps (users and scopes), the least recently asked for
// let go first.
constexpr std::size_t kSharedLists = 8;

// What the lists were read from (see the header).
struct Stamp {
  std::int64_t changes = 0;          // browse_changes.n
  std::optional<std::string> scope;  // the ids of lib_scope joined by commas; none when empty
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Which file a connection reads: its device and inode while it has a name,
// else the connection itself. A file stays what it is while any connection
// has it open, and no shared lists outlive their file's last connection.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  const void* alone = nullptr;  // a file without a name (in memory, temporary)
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct ConnectionLists {
  FileId file;
  std::uint64_t number = 0;    // connection_number
  std::optional<Stamp> stamp;  // none until the first lists are asked for
  std::uint64_t drops = 0;
};

// One user's lists under one scope of one file, at the latest state asked
// for; a connection still at an older state gets lists of its own for it.
struct Slot {
  FileId file;
  std::optional<std::string> scope;
  UserId user;
  std::int64_t changes = 0;
  std::shared_ptr<SharedLists> lists;
  std::uint64_t used = 0;  // when last asked for, by the registry's clock
};

// SQLite 3.40 has no client data on a connection, so the values are found
// by the handle, and a function registered on the connection frees them from
// its destructor when the connection closes: a later connection at the same
// address never sees them.
struct Registry {
  std::mutex mutex;  // guards the maps and the clock; the entries follow the thread model of the header
  std::unordered_map<sqlite3*, std::unique_ptr<ConnectionLists>> connections;
  std::vector<Slot> slots;
  std::uint64_t clock = 0;
  std::uint64_t connections_made = 0;
};

Registry& registry() {
  // Never destroyed: a connection closed during exit still finds it.
  static auto* r = new Registry;
  return *r;
}

void forget(void* entry) {
  auto& r = registry();
  // Freed after the lock: the lists may be large.
  std::unique_ptr<ConnectionLists> gone;
  std::vector<Slot> slots;
  std::lock_guard lock(r.mutex);
  const auto it = std::find_if(r.connections.begin(), r.connections.end(),
                               [entry](const auto& kv) { return kv.second.get() == entry; });
  if (it == r.connections.end()) return;
  gone = std::move(it->second);
  r.connections.erase(it);
  // The shared lists of a file no connection has open any more go with it.
  for (const auto& [handle, conn] : r.connections) {
    if (conn->file == gone->file) return;
  }
  for (auto s = r.slots.begin(); s != r.slots.end();) {
    if (s->file == gone->file) {
      slots.push_back(std::move(*s));
      s = r.slots.erase(s);
    } else {
      ++s;
    }
  }
}

void no_result(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

FileId file_of(sqlite3* handle) {
  const char* name = sqlite3_db_filename(handle, "main");
  struct stat st {};
  if (name == nullptr || *name == '\0' || ::stat(name, &st) != 0) return FileId{0, 0, handle};
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), nullptr};
}

ConnectionLists* lists_of(sqlite3* handle) {
  auto& r = registry();
  ConnectionLists* entry = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto& slot = r.connections[handle];
    if (slot) return slot.get();
    slot = std::make_unique<ConnectionLists>();
    slot->file = file_of(handle);
    slot->number = ++r.connections_made;
    entry = slot.get();
  }
  // Outside the lock: SQLite calls forget itself when the registration fails.
  const int rc = sqlite3_create_function_v2(handle, "tavro_browse_lists", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, entry,
                                            no_result, nullptr, nullptr, forget);
  return rc == SQLITE_OK ? entry : nullptr;
}

// None when the file has no count to read: then nothing moves it, and
// nothing may be kept.
Result<std::optional<Stamp>> stamp_of(LibraryDb& db) {
  TAVRO_TRY(stmt, db.prepare("SELECT (SELECT n FROM main.browse_changes), (SELECT group_concat(library_id) FROM "
                             "(SELECT library_id FROM temp.lib_scope ORDER BY library_id))"));
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::unexpected(DbError::sqlite(SQLITE_DONE, "the browsing lists' stamp gave no row"));
  TAVRO_TRY(changes, stmt->opt_i64(0));
  if (!*changes) return std::optional<Stamp>{};
  TAVRO_TRY(scope, stmt->opt_text(1));
  return std::optional<Stamp>(Stamp{**changes, std::move(*scope)});
}

ConnectionLists* kept_by(sqlite3* handle) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.connections.find(handle);
  return found == r.connections.end() ? nullptr : found->second.get();
}

// Fresh lists for state `changes`, with the size hints and the track order
// of the user's lists of another state: they are only hints, and an order
// checked against the rows before use. The lists that state read (or had
// from the one before it) are passed on to be patched.
std::shared_ptr<SharedLists> fresh_lists(UserId user, SharedLists* before, std::int64_t changes) {
  auto made = std::make_shared<SharedLists>();
  made->lists.user = user;
  made->lists.changes = changes;
  if (before != nullptr) {
    // Lists in use elsewhere pass nothing on.
    std::unique_lock lock(before->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      UserLists& was = before->lists;
      made->lists.tracks = was.tracks;
      made->lists.tracks_hint = was.tracks_hint;
      made->lists.tracks_text_hint = was.tracks_text_hint;
      made->lists.words = std::move(was.words);
      was.words.reset();
      made->lists.terms = std::move(was.terms);
      was.terms.reset();
      if (was.changes > 0 && was.changes < changes) {
        if (was.track_list || was.summary) {
          // The summary and albums are taken, not copied, to be patched in
          // place: lists of an older state asked for again read them anew.
          Earlier earlier;
          earlier.changes = was.changes;
          earlier.track_list = was.track_list;
          earlier.summary = std::move(was.summary);
          was.summary.reset();
          if (earlier.summary && was.albums && was.albums_from_summary) {
            earlier.albums = std::move(was.albums);
            // Orders go with the albums they index.
            earlier.name_order = std::move(was.name_order);
            earlier.artist_order = std::move(was.artist_order);
            earlier.newest_order = std::move(was.newest_order);
          }
          was.albums.reset();
          was.name_order.reset();
          was.artist_order.reset();
          was.newest_order.reset();
          was.albums_from_summary = false;
          made->lists.earlier = std::move(earlier);
        } else if (was.earlier) {
          made->lists.earlier = std::move(was.earlier);
          made->lists.earlier->changed.reset();
          made->lists.earlier->album_moves.reset();
          was.earlier.reset();
        }
      }
    }
  }
  return made;
}

// The shared lists of `user` for the connection's file and stamp.
std::shared_ptr<SharedLists> shared_for(const FileId& file, const Stamp& stamp, UserId user) {
  auto& r = registry();
  std::shared_ptr<SharedLists> replaced;  // freed after the lock
  std::lock_guard lock(r.mutex);
  const auto it = std::find_if(r.slots.begin(), r.slots.end(), [&](const Slot& s) {
    return s.file == file && s.scope == stamp.scope && s.user == user;
  });
  if (it != r.slots.end()) {
    it->used = ++r.clock;
    if (it->changes == stamp.changes) return it->lists;
    // A connection still at an older state reads its own lists for it.
    if (stamp.changes < it->changes) return fresh_lists(user, nullptr, 0);
    replaced = std::move(it->lists);
    it->lists = fresh_lists(user, replaced.get(), stamp.changes);
    it->changes = stamp.changes;
    return it->lists;
  }
  if (std::count_if(r.slots.begin(), r.slots.end(), [&](const Slot& s) { return s.file == file; }) >=
      static_cast<std::ptrdiff_t>(kSharedLists)) {
    auto oldest = r.slots.end();
    for (auto s = r.slots.begin(); s != r.slots.end(); ++s) {
      if (s->file == file && (oldest == r.slots.end() || s->used < oldest->used)) oldest = s;
    }
    replaced = std::move(oldest->lists);
    r.slots.erase(oldest);
  }
  Slot slot{file, stamp.scope, user, stamp.changes, fresh_lists(user, nullptr, stamp.changes), ++r.clock};
  r.slots.push_back(slot);
  return slot.lists;
}

}  // namespace

Result<Lists> Lists::of(LibraryDb& db, UserId user) {
  Lists out;
  ConnectionLists* conn = nullptr;
  std::optional<Stamp> stamp;
  if (sqlite3_txn_state(db.handle(), nullptr) != SQLITE_TXN_WRITE) {
    TAVRO_TRY(now, stamp_of(db));
    stamp = std::move(*now);
    if (stamp) conn = lists_of(db.handle());
  }
  if (conn == nullptr) {
    out.shared_ = fresh_lists(user, nullptr, 0);
    return out;
  }
  if (stamp != conn->stamp) {
    if (conn->stamp) ++conn->drops;
    conn->stamp = stamp;
  }
  out.shared_ = shared_for(conn->file, *stamp, user);
  return out;
}

std::uint64_t connection_number(LibraryDb& db) {
  // Connections without an entry keep nothing beyond one Lists, so they
  // need no number of their own.
  const ConnectionLists* conn = kept_by(db.handle());
  return conn == nullptr ? 0 : conn->number;
}

Result<WriteStamp> write_stamp(LibraryDb& db) {
  TAVRO_TRY(stmt, db.prepare("PRAGMA main.data_version"));
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::unexpected(DbError::sqlite(SQLITE_DONE, "PRAGMA data_version gave no row"));
  TAVRO_TRY(version, stmt->i64(0));
  return WriteStamp{*version, static_cast<std::int64_t>(sqlite3_total_changes64(db.handle()))};
}

namespace {

// The figures read by `read` (a Result of figures) into a value to share.
template <typename Figures, typename Read>
auto shared_figures(Read read) {
  return [read]() -> Result<std::shared_ptr<const Figures>> {
    auto figures = read();
    if (!figures) return std::unexpected(std::move(figures.error()));
    return std::make_shared<const Figures>(std::move(*figures));
  };
}

}  // namespace

Result<std::shared_ptr<const AlbumPlayFigures>> album_play_figures(LibraryDb& db, UserId user, UserLists& lists) {
  TAVRO_TRY(kept, until_write(db, lists.album_plays, shared_figures<AlbumPlayFigures>([&] {
                                return query::album_play_figures(db, user);
                              })));
  return **kept;
}

Result<std::shared_ptr<const TrackPlayFigures>> track_play_figures(LibraryDb& db, UserId user, UserLists& lists) {
  TAVRO_TRY(kept, until_write(db, lists.track_plays, shared_figures<TrackPlayFigures>([&] {
                                return query::track_play_figures(db, user);
                              })));
  return **kept;
}

Result<const AlbumPlayCounts*> album_play_counts(LibraryDb& db, UserId user, UserLists& lists) {
  TAVRO_TRY(figures, album_play_figures(db, user, lists));
  if (!(*figures)->errors.empty()) return std::unexpected((*figures)->errors.begin()->second);
  // The lists keep the same value until the next read.
  return &(*figures)->figures;
}

Result<const ChangedRows*> changed_rows(LibraryDb& db, UserLists& lists) {
  if (!lists.earlier) return nullptr;
  auto& changed = lists.earlier->changed;
  if (!changed) {
    changed.emplace();
    // Past this many rows a full read costs less than the patch.
    constexpr std::int64_t kMostRows = 2000;
    const std::int64_t from = lists.earlier->changes;
    const std::int64_t to = lists.changes;
    if (to - from > kMostRows) return nullptr;
    TAVRO_TRY(stmt, db.prepare("SELECT track_id, old_group, old_album FROM main.browse_log WHERE n > ?1 AND n <= ?2"));
    if (auto b = stmt->bind_all(from, to); !b) return std::unexpected(b.error());
    sqlite3_stmt* s = stmt->handle();
    ChangedRows rows;
    std::int64_t logged = 0;
    for (;;) {
      TAVRO_TRY(row, stmt->step());
      if (!*row) break;
      ++logged;
      if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) return nullptr;
      rows.ids.push_back(sqlite3_column_int64(s, 0));
      // Bytes as stored: a group the summary does not model leaves it to a full read.
      const int group_type = sqlite3_column_type(s, 1);
      const int album_type = sqlite3_column_type(s, 2);
      if (group_type == SQLITE_NULL) continue;  // a row added
      if (group_type != SQLITE_TEXT || (album_type != SQLITE_TEXT && album_type != SQLITE_NULL)) return nullptr;
      const auto text = [s](int col) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, col)),
                           static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
      };
      rows.old_albums.emplace_back(text(1), album_type == SQLITE_NULL ? std::nullopt : std::optional(text(2)));
    }
    // A count without its row is a write the log does not tell of.
    if (logged != to - from) return nullptr;
    std::sort(rows.ids.begin(), rows.ids.end());
    rows.ids.erase(std::unique(rows.ids.begin(), rows.ids.end()), rows.ids.end());
    std::sort(rows.old_albums.begin(), rows.old_albums.end());
    rows.old_albums.erase(std::unique(rows.old_albums.begin(), rows.old_albums.end()), rows.old_albums.end());
    *changed = std::move(rows);
  }
  return *changed ? &**changed : nullptr;
}

namespace {
std::atomic<std::uint64_t> patched{0};
}  // namespace

std::uint64_t patches() { return patched.load(); }
void count_patch() { ++patched; }

namespace {
std::atomic<std::uint64_t> orders_patched{0};
}  // namespace

std::uint64_t order_patches() { return orders_patched.load(); }
void count_order_patch() { ++orders_patched; }

std::uint64_t drops(LibraryDb& db) {
  const ConnectionLists* conn = kept_by(db.handle());
  return conn == nullptr ? 0 : conn->drops;
}

void keep_track_list(LibraryDb& db, UserLists& lists, const TrackList& list) {
  lists.track_list = list;
  const ConnectionLists* conn = kept_by(db.handle());
  if (conn == nullptr) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& slot : r.slots) {
    if (!(slot.file == conn->file) || &slot.lists->lists == &lists) continue;
    // Lists another call is reading keep theirs until the next list is kept.
    std::unique_lock other(slot.lists->mutex, std::try_to_lock);
    if (other.owns_lock()) slot.lists->lists.track_list.reset();
  }
}

}  // namespace tavro_core::library::query::cache
