#include "library/browse_cache.h"

#include "library/rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tavro_core::library::query::cache {
namespace {

// The users whose lists one connection keeps; a server's shared connection
// answers many, most recent last.
constexpr std::size_t kUsers = 4;

// What the lists were read from (see the header).
struct Stamp {
  std::int64_t changes = 0;          // browse_changes.n
  std::optional<std::string> scope;  // the ids of lib_scope joined by commas; none when empty
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct ConnectionLists {
  std::optional<Stamp> stamp;  // none until the first lists are kept
  std::uint64_t drops = 0;
  std::vector<std::unique_ptr<UserLists>> users;
};

// SQLite 3.40 has no client data on a connection, so the lists are found by
// the handle, and a function registered on the connection frees them from
// its destructor when the connection closes: a later connection at the same
// address never sees them.
struct Registry {
  std::mutex mutex;  // guards `lists`; the entries themselves follow the thread model of the header
  std::unordered_map<sqlite3*, std::unique_ptr<ConnectionLists>> lists;
};

Registry& registry() {
  // Never destroyed: a connection closed during exit still finds it.
  static auto* r = new Registry;
  return *r;
}

void forget(void* entry) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.lists, [entry](const auto& kv) { return kv.second.get() == entry; });
}

void no_result(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

ConnectionLists* lists_of(sqlite3* handle) {
  auto& r = registry();
  ConnectionLists* entry = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto& slot = r.lists[handle];
    if (slot) return slot.get();
    slot = std::make_unique<ConnectionLists>();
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
  const auto found = r.lists.find(handle);
  return found == r.lists.end() ? nullptr : found->second.get();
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
    out.own_ = std::make_unique<UserLists>();
    out.own_->user = user;
    out.lists_ = out.own_.get();
    return out;
  }
  if (stamp != conn->stamp) {
    if (conn->stamp) ++conn->drops;
    // The size hints outlive a change of state: they are only hints.
    for (auto& u : conn->users) {
      const UserId id = u->user;
      const std::size_t hint = u->tracks_hint;
      const std::size_t text_hint = u->tracks_text_hint;
      *u = UserLists{};
      u->user = id;
      u->tracks_hint = hint;
      u->tracks_text_hint = text_hint;
    }
    conn->stamp = std::move(stamp);
  }
  auto found = std::find_if(conn->users.begin(), conn->users.end(), [&](const auto& u) { return u->user == user; });
  std::unique_ptr<UserLists> entry;
  if (found != conn->users.end()) {
    entry = std::move(*found);
    conn->users.erase(found);
  } else {
    if (conn->users.size() == kUsers) conn->users.erase(conn->users.begin());
    entry = std::make_unique<UserLists>();
    entry->user = user;
  }
  out.lists_ = entry.get();
  conn->users.push_back(std::move(entry));
  return out;
}

Result<WriteStamp> write_stamp(LibraryDb& db) {
  TAVRO_TRY(stmt, db.prepare("PRAGMA main.data_version"));
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::unexpected(DbError::sqlite(SQLITE_DONE, "PRAGMA data_version gave no row"));
  TAVRO_TRY(version, stmt->i64(0));
  return WriteStamp{*version, static_cast<std::int64_t>(sqlite3_total_changes64(db.handle()))};
}

Result<const AlbumPlayCounts*> album_play_counts(LibraryDb& db, UserId user, UserLists& lists) {
  return until_write(db, lists.album_plays, [&] { return query::album_play_counts(db, user); });
}

std::uint64_t drops(LibraryDb& db) {
  const ConnectionLists* conn = kept_by(db.handle());
  return conn == nullptr ? 0 : conn->drops;
}

void keep_track_list(LibraryDb& db, UserLists& lists, const TrackList& list) {
  lists.track_list = list;
  ConnectionLists* conn = kept_by(db.handle());
  if (conn == nullptr) return;
  for (auto& u : conn->users) {
    if (u.get() != &lists) u->track_list.reset();
  }
}

}  // namespace tavro_core::library::query::cache
