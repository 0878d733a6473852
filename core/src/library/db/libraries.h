#pragma once
// Libraries and who may see them: the desktop's music folders, the server's
// configured users, libraries and grants, and the per-connection scope that
// narrows every browsing query (the condition itself is in
// library/visibility.h).

#include "library/db/db.h"
#include "library/db/paths.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::config {
struct ServerConfig;
}

namespace tavro_core::library {

// One row of `libraries` as the desktop and the command line use it.
struct Library {
  std::int64_t id = 0;
  std::filesystem::path root;
  std::optional<UserId> owner;  // absent for a shared library
  bool shared = false;
  friend bool operator==(const Library&, const Library&) = default;
};

// A configured server library joined with its row.
struct ServerLibrary {
  std::int64_t id = 0;
  std::string name;             // the library's id in server.toml
  std::filesystem::path root;   // its path in server.toml
  std::optional<UserId> owner;
  bool shared = false;
  friend bool operator==(const ServerLibrary&, const ServerLibrary&) = default;
};

// The text a folder is known by in `libraries.key` and `root`, and the one
// form in which library paths are compared: its path made lexically normal
// without a trailing separator ("/m//a/" is "/m/a"), with bytes that are not
// UTF-8 replaced by U+FFFD.
std::string library_key(const std::filesystem::path& folder);

// Makes the owner's own libraries of this machine (mirrors aside) exactly
// `folders`, in one transaction: new folders get rows, rows of folders no
// longer listed go with their tracks (counted into `removed_tracks` when
// given). Folders are keyed by `library_key`; a row spelling a listed folder
// another way is taken over with what names it. Returns the libraries of
// `folders` in their order, each once; a folder whose row belongs to another
// owner is left out.
sql::Result<std::vector<Library>> sync_local_libraries(LibraryDb& db, UserId owner,
                                                       std::span<const std::filesystem::path> folders,
                                                       std::uint64_t* removed_tracks = nullptr);

// The owner's libraries that are not mirrors, by id.
sql::Result<std::vector<Library>> list_local_libraries(LibraryDb& db, UserId owner);

// How many tracks the owner's music folder (not a mirror) holds in the index;
// 0 for a folder that is not one of them.
sql::Result<std::uint64_t> folder_track_count(LibraryDb& db, UserId owner, const std::filesystem::path& folder);

// Makes users, libraries and grants match the server's configuration, in one
// transaction (on failure the previous state stays). Users missing from the
// configuration are kept; libraries missing from it are deleted with their
// tracks (counted into `removed_tracks` when given); entries without a known
// owner and not shared are skipped. Paths are keyed as sync_local_libraries
// keys them.
sql::Result<std::vector<ServerLibrary>> sync_server_accounts(LibraryDb& db, const config::ServerConfig& config,
                                                         std::uint64_t* removed_tracks = nullptr);

// The configured libraries that have a row, in the configuration's order.
sql::Result<std::vector<ServerLibrary>> server_libraries(LibraryDb& db, const config::ServerConfig& config);

// The roots the path resolvers compare with: each library's root made
// canonical; a root that cannot be, or is not a folder, is left out (its
// files are then never served).
std::vector<LibraryRoot> canonical_roots(std::span<const ServerLibrary> libraries);

// The id of the user with this sign-in name; none when there is none.
sql::Result<std::optional<UserId>> user_id(LibraryDb& db, std::string_view name);

// Replaces the connection's scope. None: nothing is narrowed; an empty list
// shows nothing. On failure the ids inserted so far stay.
sql::Status set_scope(LibraryDb& db, std::optional<std::span<const std::int64_t>> ids);

}  // namespace tavro_core::library
