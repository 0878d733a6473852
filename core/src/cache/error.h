#pragma once
// The error of the song cache folder: a path it refused, with one of its fixed
// reasons, or a file-system failure on a path.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tavro_core::cache {

enum class CacheErrorKind {
  Refused,  // a check refused the path; `reason` says which
  Io,       // the operating system failed on the path; `io` says how
};

struct CacheError {
  CacheErrorKind kind = CacheErrorKind::Refused;
  std::filesystem::path path;
  std::string_view reason;  // Refused: one of the fixed texts below
  std::error_code io;       // Io

  static CacheError refused(std::filesystem::path path, std::string_view reason);
  static CacheError failed(std::filesystem::path path, std::error_code io);
};

// The fixed reasons of a refusal.
namespace reason {
inline constexpr std::string_view no_cache_folder = "no cache folder on this system";
inline constexpr std::string_view not_plain_folder = "not a plain absolute folder";
inline constexpr std::string_view not_plain_name = "not a plain folder name";
inline constexpr std::string_view overlaps_music = "overlaps a music folder";
inline constexpr std::string_view not_plain_path = "not a plain absolute path";
inline constexpr std::string_view outside = "outside the cache folder";
inline constexpr std::string_view inside_music = "inside a music folder";
inline constexpr std::string_view leads_outside = "leads outside the cache folder";
inline constexpr std::string_view leads_into_music = "leads into a music folder";
inline constexpr std::string_view is_link = "is a link";
inline constexpr std::string_view too_deep = "more folders deep than the cache takes";
inline constexpr std::string_view too_long = "longer than a path may be";
}  // namespace reason

// "refused {path}: {reason}" or "{path}: {error}".
std::string to_string(const CacheError& error);

}  // namespace tavro_core::cache
