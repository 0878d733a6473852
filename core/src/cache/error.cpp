/*
 * Builds the two kinds of cache error and puts them into words, with each kind using only its own
 * detail field.
 */
#include "cache/error.h"

#include <fmt/core.h>

namespace tavro_core::cache {

// `reason` is kept as a view, so its text must outlive the error, as the fixed constants do.
CacheError CacheError::refused(std::filesystem::path path, std::string_view reason) {
  return CacheError{CacheErrorKind::Refused, std::move(path), reason, {}};
}

CacheError CacheError::failed(std::filesystem::path path, std::error_code io) {
  return CacheError{CacheErrorKind::Io, std::move(path), {}, io};
}

std::string to_string(const CacheError& error) {
  if (error.kind == CacheErrorKind::Refused) return fmt::format("refused {}: {}", error.path.string(), error.reason);
  return fmt::format("{}: {}", error.path.string(), error.io.message());
}

}  // namespace tavro_core::cache
