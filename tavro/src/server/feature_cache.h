#pragma once
// The radio's feature index, shared by every request that needs it and
// rebuilt only when the stored features change (their row count, sizes or
// track ids), so a quiet library decodes its features once.

#include "features/radio.h"
#include "library/db/db.h"
#include "library/db/measurements.h"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

namespace tavro::server {

class FeatureIndexCache {
 public:
  // The index for the features stored now, read over `db` when they changed
  // since the last build. Callers keep the index as long as they need it; a
  // rebuild never changes one handed out.
  std::expected<std::shared_ptr<const tavro_core::radio::FeatureIndex>, tavro_core::library::DbError> get(
      tavro_core::library::LibraryDb& db);

 private:
  std::mutex mutex_;  // protects built_ and index_; held while a rebuild reads
  std::optional<tavro_core::library::TableFingerprint> built_;
  std::shared_ptr<const tavro_core::radio::FeatureIndex> index_;
};

}  // namespace tavro::server
