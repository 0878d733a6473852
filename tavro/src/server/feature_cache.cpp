/*
 * Compares a fingerprint of the stored features with that of the last build, and decodes the rows
 * again only on a difference.
 */
#include "server/feature_cache.h"

#include "server/web_lookups.h"
#include "server/state.h"

namespace tavro::server {

namespace library = tavro_core::library;
namespace radio = tavro_core::radio;

std::shared_ptr<FeatureIndexCache> new_feature_index_cache() { return std::make_shared<FeatureIndexCache>(); }

std::expected<std::shared_ptr<const radio::FeatureIndex>, library::DbError> FeatureIndexCache::get(
    library::LibraryDb& db) {
  auto stats = library::features_stats(db);
  if (!stats) return std::unexpected(std::move(stats.error()));
  std::lock_guard lock(mutex_);
  if (index_ && built_ == *stats) return index_;
  auto rows = library::features_of_tracks(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const auto records = radio::decode_rows(*rows);
  index_ = std::make_shared<const radio::FeatureIndex>(radio::build_index(records));
  // This fingerprint was read before the rows, so a change between the two reads leaves a mismatch
  // and the next call rebuilds. A failed read keeps the previous pair.
  built_ = *stats;
  return index_;
}

}  // namespace tavro::server
