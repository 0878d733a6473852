/*
 * Puts the cached lookup rows behind two classes. DbLookupCache runs the statement and turns any
 * error into a warning, so a caller of get cannot tell a failed read from a missing entry and a
 * caller of put is not told of a lost write. LockedLookupCache does the same work under the shared
 * mutex.
 */
#include "library/db/lookup_cache.h"

#include "base/log.h"
#include "library/db/db.h"

namespace tavro_core {

namespace {
constexpr std::string_view kTarget = "tavro_core::lookup";
}

std::optional<CachedLookup> DbLookupCache::get(LookupKind kind, std::string_view key) {
  auto entry = library::lookups_get(db_, kind, key);
  if (!entry) {
    log::warn(kTarget, "lookups: {}", library::to_string(entry.error()));
    return std::nullopt;
  }
  return std::move(*entry);
}

void DbLookupCache::put(LookupKind kind, std::string_view key, std::string_view source,
                        const std::optional<std::string>& body) {
  if (auto done = library::lookups_put(db_, kind, key, source, body); !done) {
    log::warn(kTarget, "lookups: {}", library::to_string(done.error()));
  }
}

std::optional<CachedLookup> LockedLookupCache::get(LookupKind kind, std::string_view key) {
  std::lock_guard lock(mutex_);
  // The lock is declared first, so the statement inside has ended before the mutex is released.
  return DbLookupCache(db_).get(kind, key);
}

void LockedLookupCache::put(LookupKind kind, std::string_view key, std::string_view source,
                            const std::optional<std::string>& body) {
  std::lock_guard lock(mutex_);
  DbLookupCache(db_).put(kind, key, source, body);
}

}  // namespace tavro_core
