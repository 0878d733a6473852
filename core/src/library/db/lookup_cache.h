#pragma once
// The one way to the lookups table for every lookup. A database failure
// never fails a lookup: it is logged once and reads as nothing cached.

#include "library/db/lookups.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::library {
class LibraryDb;
}

namespace tavro_core {

using library::CachedLookup;
using library::LookupKind;

class LookupCache {
 public:
  virtual ~LookupCache() = default;
  virtual std::optional<CachedLookup> get(LookupKind kind, std::string_view key) = 0;
  virtual void put(LookupKind kind, std::string_view key, std::string_view source,
                   const std::optional<std::string>& body) = 0;
};

// Over a connection the calling thread owns, or already holds locked.
class DbLookupCache final : public LookupCache {
 public:
  explicit DbLookupCache(library::LibraryDb& db) : db_(db) {}
  std::optional<CachedLookup> get(LookupKind kind, std::string_view key) override;
  void put(LookupKind kind, std::string_view key, std::string_view source,
           const std::optional<std::string>& body) override;

 private:
  library::LibraryDb& db_;
};

// Over the server's shared connection: each call takes the mutex for itself,
// so a caller must not hold it.
class LockedLookupCache final : public LookupCache {
 public:
  LockedLookupCache(std::mutex& mutex, library::LibraryDb& db) : mutex_(mutex), db_(db) {}
  std::optional<CachedLookup> get(LookupKind kind, std::string_view key) override;
  void put(LookupKind kind, std::string_view key, std::string_view source,
           const std::optional<std::string>& body) override;

 private:
  std::mutex& mutex_;  // guards db_
  library::LibraryDb& db_;
};

}  // namespace tavro_core
