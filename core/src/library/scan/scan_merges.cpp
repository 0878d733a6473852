// The full-text indexes' merges during a large scan: held off while the
// batches are written, then done in one pass.
//
// Each committed batch leaves a new segment in both full-text indexes. With
// their own settings the indexes merge those segments a little after every
// batch, and the work per row grows with the number of levels, that is with
// the library: about 20,000 instructions a row at 10,000 rows and 50,000 at
// 100,000. Merged once after the batches, every row is rewritten once
// whatever the size. The settings live in each index's config table, so
// they are put back as they were, in the transaction that ends the scan.

#include "library/scan/scan.h"

#include <sqlite3.h>

#include <array>

namespace tavro_core::library::scan {
namespace {

constexpr std::array<std::string_view, 2> kIndexes = {"tracks_fts", "tracks_words"};

struct Setting {
  std::string_view key;
  std::int64_t held;  // the value while the batches are written
};
// No merge after a batch; a level is merged at once only when it reaches
// 512 segments (102,400 rows of batches of 200). Searches during the scan
// read every segment: at 500, a search that takes 6-10 ms on the merged
// index takes 50-60 ms.
constexpr std::array<Setting, 2> kHeld = {Setting{"automerge", 0}, Setting{"crisismerge", 512}};
// What the index uses when its config table holds no value.
constexpr std::array<std::int64_t, 2> kDefaults = {4, 16};
// Pages written by one merge step; the steps run until one finds nothing to do.
constexpr int kMergePages = 4096;

// The stored value of `key` in the config table of `index`; none without a row.
sql::Result<std::optional<std::int64_t>> stored(sql::Connection& db, std::string_view index, std::string_view key) {
  auto stmt = db.prepare("SELECT v FROM " + std::string(index) + "_config WHERE k = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, key); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  auto value = stmt->i64(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

// Sets `key` through the index's own command, which also tells the other
// connections to read the config again.
sql::Status set(sql::WriteTxn& txn, std::string_view index, std::string_view key, std::int64_t value) {
  const std::string name(index);
  auto stmt = txn.connection().prepare("INSERT INTO " + name + " (" + name + ", rank) VALUES (?1, ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(key, value); !b) return b;
  return stmt->run();
}

}  // namespace

sql::Result<HeldMerges> hold_merges(sql::WriteTxn& txn) {
  HeldMerges found;
  for (const auto index : kIndexes) {
    for (std::size_t i = 0; i < kHeld.size(); ++i) {
      auto value = stored(txn.connection(), index, kHeld[i].key);
      if (!value) return std::unexpected(value.error());
      // A scan that ended without settling left its own value behind.
      if (*value == kHeld[i].held) value->reset();
      found.kept.push_back(*value);
      if (auto s = set(txn, index, kHeld[i].key, kHeld[i].held); !s) return std::unexpected(s.error());
    }
  }
  found.held = true;
  return found;
}

sql::Status settle_merges(sql::WriteTxn& txn, const HeldMerges& held) {
  auto& db = txn.connection();
  std::size_t n = 0;
  for (const auto index : kIndexes) {
    bool holding = held.held;
    for (std::size_t i = 0; i < kHeld.size(); ++i, ++n) {
      auto value = stored(db, index, kHeld[i].key);
      if (!value) return std::unexpected(value.error());
      if (!held.held && *value != kHeld[i].held) continue;  // not left held by an earlier scan
      holding = true;
      const std::optional<std::int64_t> kept = held.held ? held.kept[n] : std::nullopt;
      if (auto s = set(txn, index, kHeld[i].key, kept.value_or(kDefaults[i])); !s) return s;
      if (!kept) {
        const std::string name(index);
        auto drop = db.prepare("DELETE FROM " + name + "_config WHERE k = ?1");
        if (!drop) return std::unexpected(drop.error());
        if (auto b = drop->bind(1, kHeld[i].key); !b) return b;
        if (auto s = drop->run(); !s) return s;
      }
    }
    if (!holding) continue;
    // A step that merged anything changes at least two rows.
    for (;;) {
      const std::int64_t before = sqlite3_total_changes64(db.handle());
      if (auto s = set(txn, index, "merge", kMergePages); !s) return s;
      if (sqlite3_total_changes64(db.handle()) - before < 2) break;
    }
  }
  return {};
}

}  // namespace tavro_core::library::scan
