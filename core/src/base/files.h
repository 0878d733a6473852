#pragma once
// Whole-file writes that replace a file completely or not at all.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tavro_core::files {

// Failures of our own that carry no system error number.
enum class FileErrc {
  // A write to the temporary file accepted no bytes.
  write_zero = 1,
};

const std::error_category& file_category();
std::error_code make_error_code(FileErrc e);

struct WriteOptions {
  // Mode of the new file (the umask still applies); 0600 for files that hold
  // hashes or keys.
  unsigned mode = 0644;
  // Mode of folders made on the way; 0700 beside secrets.
  unsigned folder_mode = 0755;
  // Sets `mode` on the new file's descriptor before writing, whatever the
  // umask, so a file of secrets never starts out wider or narrower.
  bool exact_mode = false;
};

// Writes `bytes` to a temporary file of its own beside `path`, flushes it to
// the storage device and renames it over `path`. The temporary file is
// "<name>.tmp" when that name is free, else "<name>.<random>.tmp"; it is
// always created exclusively (never through a link, never shared with another
// writer), so two processes writing the same path each replace it whole.
// Missing folders are created first ("." when the path has no folder part).
// On failure the temporary file is removed and the target is exactly as
// before; the first error is returned.
std::error_code write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                 const WriteOptions& options = {});

// Creates `folder` and its missing ancestors; folders made here get `mode`.
std::error_code create_folders(const std::filesystem::path& folder, unsigned mode = 0755);

// The path with `suffix` appended to its whole file name
// ("library.db" + ".bad" gives "library.db.bad").
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Renames `from` to `to` unless something exists at `to` (EEXIST then).
// File systems that cannot refuse in the same step get a check and a plain
// rename.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Set-aside copies of an unusable file are "<name>.bad", "<name>.bad.1",
// "<name>.bad.2" …: a new copy takes the number above the highest in use, so
// an earlier copy is never replaced.
inline constexpr std::size_t kKeptAsideCopies = 10;

// Moves `path` to its next set-aside name (with each of `companions` appended
// to both names moved along, when present); then, when `keep_newest` is
// given, deletes the copies beyond that many newest with their companions.
// Gives where the file went; the error when it could not be moved (it then
// stays where it was).
std::expected<std::filesystem::path, std::error_code> move_aside_numbered(
    const std::filesystem::path& path, std::span<const std::string_view> companions = {},
    std::optional<std::size_t> keep_newest = kKeptAsideCopies);

// Reads a whole file.
std::error_code read_file(const std::filesystem::path& path, std::string& out);

}  // namespace tavro_core::files

template <>
struct std::is_error_code_enum<tavro_core::files::FileErrc> : std::true_type {};
