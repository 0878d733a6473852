#pragma once
// A server's songs kept as a mirror library beside the local folders: its
// replacement by a fresh listing, the merge of the account's stars and
// plays, and the lookups between files, mirror tracks and server song ids.
// The members are declared in LibraryDb (db.h).

#include "library/db/db.h"
#include "library/db/rows.h"
#include "library/query/query.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::library {

// What one replacement did.
struct MirrorCounts {
  std::uint64_t added = 0;    // paths that had no track before
  std::uint64_t updated = 0;  // paths that had one (rewritten only when it changed)
  std::uint64_t removed = 0;  // tracks no song of the listing has any more
  std::uint64_t skipped = 0;  // songs without a safe path, too deep or long for the cache, or with a path seen before
  friend bool operator==(const MirrorCounts&, const MirrorCounts&) = default;
};

namespace mirror {

// The server's path of a song as a relative path that is safe below the
// mirror root on any file system; none for an absolute path, a drive
// prefix, a ".." segment, a NUL or nothing left.
std::optional<std::string> safe_rel_path(std::string_view path);

}  // namespace mirror

}  // namespace tavro_core::library
