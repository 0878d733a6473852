/*
 * Brings the stored libraries, users and grants in line with a wanted set of folders, and reads
 * them back. Both syncs work inside one write transaction and in the same order: adopt rows that
 * spell a wanted folder differently, insert or update, read the rows again, delete what is not
 * wanted. An error returns before the commit, and results are read only after it. Paths are stored
 * and compared in the form library_key gives, so a raw path must pass through it before it meets a
 * key. The browsing scope is separate and lives in a temporary table of the connection.
 */
#include "library/db/libraries.h"

#include "base/text.h"
#include "config/server_config.h"
#include "library/db/rows.h"

#include <algorithm>

namespace tavro_core::library {
namespace {

// A cached statement run once more with new arguments.
template <typename... Args>
sql::Status run_again(sql::Statement& stmt, const Args&... args) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // comes first.
  stmt.reset();
  if (auto b = stmt.bind_all(args...); !b) return b;
  return stmt.run();
}

// For statements needed once, with or without arguments; loops prepare their statement outside and
// call run_again.
template <typename... Args>
sql::Status run_once(sql::Connection& conn, std::string_view text, const Args&... args) {
  auto stmt = conn.prepare(text);
  if (!stmt) return std::unexpected(stmt.error());
  return run_again(*stmt, args...);
}

// The single number a cached "SELECT count(*) …" statement answers.
template <typename Arg>
sql::Result<std::int64_t> count_of(sql::Connection& conn, std::string_view text, const Arg& arg) {
  auto stmt = conn.prepare(text);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(arg); !b) return std::unexpected(b.error());
  // An aggregate without GROUP BY yields exactly one row, so only an error needs checking here.
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return stmt->i64(0);
}

// Compares byte for byte, so both sides must already be in the library_key form to count as the
// same folder.
bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Deletes every row of `rows` whose key is not in `kept`; the cascades take
// its tracks, grants and what hangs on them. The tracks that go are added to
// `removed_tracks`.
sql::Status delete_unkept(sql::Connection& conn, const std::vector<IdText>& rows,
                          const std::vector<std::string>& kept, std::uint64_t* removed_tracks) {
  auto del = conn.prepare("DELETE FROM libraries WHERE id = ?1");
  if (!del) return std::unexpected(del.error());
  for (const auto& row : rows) {
    if (contains(kept, row.text)) continue;
    // Counted before the delete, since afterwards the cascade has taken the tracks. The count is
    // added to the caller's number, which must therefore be initialised.
    if (removed_tracks != nullptr) {
      auto n = count_of(conn, "SELECT count(*) FROM tracks WHERE library_id = ?1", row.id);
      if (!n) return std::unexpected(n.error());
      *removed_tracks += static_cast<std::uint64_t>(*n);
    }
    if (auto s = run_again(*del, row.id); !s) return s;
  }
  return {};
}

// A row whose key spells a wanted folder another way ("/m/a/", "/m//a",
// written before keys were normalised) takes the normal key, and so do the
// plays, playlist entries and track stars that name it: the folder keeps its
// id, its tracks and what hangs on them. A row already holding the normal key
// wins; the other spelling is then left to go as unkept.
sql::Status adopt_respelled(sql::Connection& conn, const std::vector<IdText>& rows,
                            const std::vector<std::string>& wanted) {
  for (const auto& row : rows) {
    if (contains(wanted, row.text)) continue;
    // The stored key is normalised again to see which folder it means: "/m/a/" gives "/m/a".
    const std::string key = library_key(std::filesystem::path(row.text));
    // An unchanged key is simply unwanted, and a normal form that nobody wants is no reason to
    // keep the row; both are left for delete_unkept.
    if (key == row.text || !contains(wanted, key)) continue;
    // Asked afresh for each row and across all owners. With "/m/a/" and "/m//a" both stored, the
    // first takes "/m/a" and the second then finds it taken.
    auto taken = count_of(conn, "SELECT count(*) FROM libraries WHERE key = ?1", key);
    if (!taken) return std::unexpected(taken.error());
    if (*taken > 0) continue;
    // Key and root change together, because sync_local_libraries finds its results by comparing
    // the root with the key.
    if (auto s = run_once(conn, "UPDATE libraries SET key = ?2, root = ?2 WHERE id = ?1", row.id, key); !s) return s;
    // A play already counted under the normal key stays as it is.
    if (auto s = run_once(conn, "UPDATE OR IGNORE plays SET library_key = ?2 WHERE library_key = ?1", row.text, key);
        !s) {
      return s;
    }
    if (auto s = run_once(conn, "UPDATE playlist_entries SET library_key = ?2 WHERE library_key = ?1", row.text, key);
        !s) {
      return s;
    }
    // The conditions on kind and server leave other favorites alone, even when their name happens
    // to be the same text.
    if (auto s = run_once(conn,
                          "UPDATE OR IGNORE favorites SET name = ?2 "
                          "WHERE kind = 'track' AND server IS NULL AND name = ?1",
                          row.text, key);
        !s) {
      return s;
    }
  }
  return {};
}

// The query must select id and key in that order, and contain ?1 exactly when an owner is given.
// The rows are collected in full before returning, so callers can change the table while they walk
// the list.
sql::Result<std::vector<IdText>> id_and_key(sql::Connection& conn, std::string_view text,
                                            std::optional<std::int64_t> owner) {
  auto stmt = conn.prepare(text);
  if (!stmt) return std::unexpected(stmt.error());
  if (owner) {
    if (auto b = stmt->bind(1, *owner); !b) return std::unexpected(b.error());
  }
  return sql::collect<IdText>(*stmt, rows::next_id_text);
}

std::optional<UserId> as_user(std::optional<std::int64_t> id) {
  if (!id) return std::nullopt;
  return UserId{*id};
}

}  // namespace

std::string library_key(const std::filesystem::path& folder) {
  // Works on the text alone: the folder need not exist and symbolic links are not followed.
  // "/m/x/../a" becomes "/m/a". The root "/" has no relative part, so the step below leaves it its
  // slash.
  auto normal = folder.lexically_normal();
  // "/m/a/" normalises to "/m/a/": its last name is empty.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return text::lossy_utf8(normal.native());
}

sql::Result<std::vector<Library>> sync_local_libraries(LibraryDb& db, UserId owner,
                                                       std::span<const std::filesystem::path> folders,
                                                       std::uint64_t* removed_tracks) {
  // The distinct keys in the order of `folders`, which is also the order of the result: "/m/a/",
  // "/m/b", "/m//a" give "/m/a", "/m/b".
  std::vector<std::string> keys;
  keys.reserve(folders.size());
  for (const auto& folder : folders) {
    // One folder listed twice, however spelled, is one library.
    if (auto key = library_key(folder); !contains(keys, key)) keys.push_back(std::move(key));
  }
  {
    // The enclosing block ends the transaction before the libraries are listed again.
    auto txn = db.begin_write();
    if (!txn) return std::unexpected(txn.error());
    auto& conn = txn->connection();
    // Mirrors have a server and are filtered out here and in the second read, so the deletion
    // below cannot reach them.
    auto before = id_and_key(conn, "SELECT id, key FROM libraries WHERE owner_id = ?1 AND server IS NULL", owner.value);
    if (!before) return std::unexpected(before.error());
    // Must come before the insert. Otherwise the insert would create the normal key, adoption
    // would find it taken, and the old row would be deleted with its tracks.
    if (auto s = adopt_respelled(conn, *before, keys); !s) return std::unexpected(s.error());
    // An existing key is left untouched, so its row keeps its id, and a row of another owner stays
    // with that owner.
    auto insert = conn.prepare("INSERT OR IGNORE INTO libraries (key, root, owner_id, shared) VALUES (?1, ?1, ?2, 0)");
    if (!insert) return std::unexpected(insert.error());
    for (const auto& key : keys) {
      if (auto s = run_again(*insert, key, owner.value); !s) return std::unexpected(s.error());
    }
    // Read again because adoption changed keys: the earlier list still has the old spelling, and
    // delete_unkept would take the adopted row for an unwanted one.
    auto own = id_and_key(conn, "SELECT id, key FROM libraries WHERE owner_id = ?1 AND server IS NULL", owner.value);
    if (!own) return std::unexpected(own.error());
    if (auto s = delete_unkept(conn, *own, keys, removed_tracks); !s) return std::unexpected(s.error());
    if (auto s = txn->commit(); !s) return std::unexpected(s.error());
  }

  auto listed = list_local_libraries(db, owner);
  if (!listed) return listed;
  std::vector<Library> out;
  for (const auto& key : keys) {
    // A key whose row belongs to another owner is not among the listed ones, so it finds nothing
    // and is passed over.
    auto found = std::find_if(listed->begin(), listed->end(),
                              [&](const Library& l) { return l.root.native() == key; });
    if (found != listed->end()) out.push_back(*found);
  }
  return out;
}

sql::Result<std::vector<Library>> list_local_libraries(LibraryDb& db, UserId owner) {
  auto stmt = db.prepare("SELECT id, root, owner_id, shared FROM libraries WHERE owner_id = ?1 AND server IS NULL "
                         "ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, owner.value); !b) return std::unexpected(b.error());
  return sql::collect<Library>(*stmt, rows::next_library);
}

sql::Result<std::uint64_t> folder_track_count(LibraryDb& db, UserId owner, const std::filesystem::path& folder) {
  // A folder without a matching row makes the inner query empty, and the count over it is 0, not
  // an error.
  auto stmt = db.prepare(
      "SELECT COUNT(*) FROM tracks WHERE library_id IN "
      "(SELECT id FROM libraries WHERE key = ?1 AND owner_id = ?2 AND server IS NULL)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, library_key(folder)); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(2, owner.value); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::uint64_t{0};
  return stmt->size(0);
}

sql::Result<std::vector<ServerLibrary>> sync_server_accounts(LibraryDb& db, const config::ServerConfig& config,
                                                         std::uint64_t* removed_tracks) {
  {
    auto txn = db.begin_write();
    if (!txn) return std::unexpected(txn.error());
    auto& conn = txn->connection();

    // Holds every configured path, including entries the loop below skips. It only guides the
    // respelling; `kept` decides which rows survive.
    std::vector<std::string> wanted;
    for (const auto& lib : config.libraries) wanted.push_back(library_key(lib.path));
    auto before = id_and_key(conn, "SELECT id, key FROM libraries WHERE server IS NULL", std::nullopt);
    if (!before) return std::unexpected(before.error());
    if (auto s = adopt_respelled(conn, *before, wanted); !s) return std::unexpected(s.error());

    // Runs before the libraries because their owners are looked up by name. On a conflict only the
    // role changes, so a known user keeps the same id.
    auto upsert_user = conn.prepare(
        "INSERT INTO users (name, role) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET role = excluded.role");
    if (!upsert_user) return std::unexpected(upsert_user.error());
    for (const auto& user : config.users) {
      const char* role = user.admin ? "admin" : "user";
      if (auto s = run_again(*upsert_user, user.name, role); !s) return std::unexpected(s.error());
    }

    // A conflict updates owner and sharing but leaves the id, so the tracks already indexed stay
    // attached.
    auto upsert_library = conn.prepare(
        "INSERT INTO libraries (key, root, owner_id, shared) VALUES (?1, ?1, ?2, ?3) "
        "ON CONFLICT (key) DO UPDATE SET owner_id = excluded.owner_id, shared = excluded.shared");
    if (!upsert_library) return std::unexpected(upsert_library.error());
    std::vector<std::string> kept;
    for (const auto& lib : config.libraries) {
      // Stays empty for a shared library, even if the configuration names an owner for it.
      std::optional<std::int64_t> owner;
      if (!lib.shared) {
        if (!lib.owner) continue;
        auto id = user_id(db, *lib.owner);
        if (!id) return std::unexpected(id.error());
        // Skipped before reaching `kept`, so a row already stored for this path is deleted below.
        if (!*id) continue;
        owner = (*id)->value;
      }
      std::string key = library_key(lib.path);
      if (auto s = run_again(*upsert_library, key, owner, lib.shared ? 1 : 0); !s) return std::unexpected(s.error());
      kept.push_back(std::move(key));
    }

    // Unlike the read before adoption, this one has no condition on server: mirror rows are listed
    // too, and go unless their key was kept.
    auto all = id_and_key(conn, "SELECT id, key FROM libraries", std::nullopt);
    if (!all) return std::unexpected(all.error());
    if (auto s = delete_unkept(conn, *all, kept, removed_tracks); !s) return std::unexpected(s.error());

    // Grants are rebuilt from nothing, so one taken out of the configuration disappears. The
    // transaction keeps the gap from being seen by other connections.
    if (auto s = run_once(conn, "DELETE FROM user_library_access"); !s) return std::unexpected(s.error());
    // The select turns both names into ids. If either has no row it inserts nothing and raises no
    // error; a grant listed twice is ignored the second time.
    auto grant = conn.prepare(
        "INSERT OR IGNORE INTO user_library_access (user_id, library_id) "
        "SELECT u.id, l.id FROM users u, libraries l WHERE u.name = ?1 AND l.key = ?2");
    if (!grant) return std::unexpected(grant.error());
    for (const auto& user : config.users) {
      for (const auto& name : user.shared_libraries) {
        // Users refer to libraries by configured id, while rows are found by key, hence the detour
        // through the configuration. An id that is unknown or not shared grants nothing.
        auto lib = std::find_if(config.libraries.begin(), config.libraries.end(),
                                [&](const config::LibraryConfig& l) { return l.id == name && l.shared; });
        if (lib == config.libraries.end()) continue;
        if (auto s = run_again(*grant, user.name, library_key(lib->path)); !s) return std::unexpected(s.error());
      }
    }
    if (auto s = txn->commit(); !s) return std::unexpected(s.error());
  }
  return server_libraries(db, config);
}

sql::Result<std::vector<ServerLibrary>> server_libraries(LibraryDb& db, const config::ServerConfig& config) {
  auto stmt = db.prepare("SELECT id, owner_id, shared FROM libraries WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ServerLibrary> out;
  for (const auto& lib : config.libraries) {
    // The previous round left the statement standing on its row, so it is reset before the next
    // key is bound.
    stmt->reset();
    if (auto b = stmt->bind(1, library_key(lib.path)); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // Entries that sync_server_accounts skipped have no row and are left out here.
    if (!*row) continue;
    auto id = stmt->i64(0);
    if (!id) return std::unexpected(id.error());
    auto owner = stmt->opt_i64(1);
    if (!owner) return std::unexpected(owner.error());
    auto shared = stmt->boolean(2);
    if (!shared) return std::unexpected(shared.error());
    // Name and root come from the configuration as written there, not from the normalised key;
    // owner and sharing come from the row.
    out.push_back(ServerLibrary{*id, lib.id, lib.path, as_user(*owner), *shared});
  }
  return out;
}

std::vector<LibraryRoot> canonical_roots(std::span<const ServerLibrary> libraries) {
  std::vector<LibraryRoot> out;
  for (const auto& lib : libraries) {
    auto root = canonical_path(lib.root);
    std::error_code ec;
    // The error_code overload does not throw, so an unreadable or missing folder drops out and the
    // rest are still examined.
    if (root && std::filesystem::is_directory(*root, ec)) out.push_back({lib.id, std::move(*root)});
  }
  return out;
}

sql::Result<std::optional<UserId>> user_id(LibraryDb& db, std::string_view name) {
  auto stmt = db.prepare("SELECT id FROM users WHERE name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // An unknown name is a successful empty answer, distinct from a database error;
  // sync_server_accounts relies on this to skip an entry instead of failing.
  if (!*row) return std::optional<UserId>{};
  auto id = stmt->i64(0);
  if (!id) return std::unexpected(id.error());
  return std::optional<UserId>(UserId{*id});
}

sql::Status set_scope(LibraryDb& db, std::optional<std::span<const std::int64_t>> ids) {
  // Plain statements, no transaction: the scope is the connection's own
  // temporary table, and BEGIN IMMEDIATE would wait on the database's writer
  // lock for nothing.
  if (auto s = run_once(db, "DELETE FROM temp.lib_scope"); !s) return s;
  // The table is now empty, which is the state that means no narrowing.
  if (!ids) return {};
  // An empty choice shows nothing, not everything: -1 is no library's id.
  static constexpr std::int64_t kNothing[] = {-1};
  const std::span<const std::int64_t> list = ids->empty() ? std::span<const std::int64_t>(kNothing) : *ids;
  auto insert = db.prepare("INSERT OR IGNORE INTO temp.lib_scope VALUES (?1)");
  if (!insert) return std::unexpected(insert.error());
  for (const std::int64_t id : list) {
    if (auto s = run_again(*insert, id); !s) return s;
  }
  return {};
}

}  // namespace tavro_core::library
