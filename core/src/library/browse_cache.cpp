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

struct Stamp {
  std::int64_t data_version = -1;
  std::int64_t changes = -1;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct ConnectionLists {
  Stamp stamp;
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

Result<Stamp> stamp_of(LibraryDb& db) {
  TAVRO_TRY(stmt, db.prepare("PRAGMA data_version"));
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::unexpected(DbError::sqlite(SQLITE_DONE, "PRAGMA data_version gave no row"));
  TAVRO_TRY(version, stmt->i64(0));
  return Stamp{*version, static_cast<std::int64_t>(sqlite3_total_changes64(db.handle()))};
}

}  // namespace

Result<Lists> Lists::of(LibraryDb& db, UserId user) {
  Lists out;
  ConnectionLists* conn = nullptr;
  if (sqlite3_txn_state(db.handle(), nullptr) != SQLITE_TXN_WRITE) conn = lists_of(db.handle());
  if (conn == nullptr) {
    out.own_ = std::make_unique<UserLists>();
    out.own_->user = user;
    out.lists_ = out.own_.get();
    return out;
  }
  TAVRO_TRY(stamp, stamp_of(db));
  if (*stamp != conn->stamp) {
    // The size hints outlive a change of state: they are only hints.
    for (auto& u : conn->users) {
      const UserId id = u->user;
      const std::size_t hint = u->tracks_hint;
      *u = UserLists{};
      u->user = id;
      u->tracks_hint = hint;
    }
    conn->stamp = *stamp;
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

}  // namespace tavro_core::library::query::cache
