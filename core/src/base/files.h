#pragma once
// Whole-file writes that replace a file completely or not at all.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tavro_core::files {

struct WriteOptions {
  // Mode of a newly made file; 0600 for files that hold hashes or keys.
  unsigned mode = 0644;
  // Mode of folders made on the way; 0700 beside secrets.
  unsigned folder_mode = 0755;
};

// Writes `bytes` to "<path>.tmp" (created or truncated, never through a
// link), flushes it to the storage device and renames it over `path`.
// Missing folders are created first. On failure the temporary file is removed
// and the target is exactly as before; the first error is returned.
std::error_code write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                 const WriteOptions& options = {});

// Creates `folder` and its missing ancestors; folders made here get `mode`.
std::error_code create_folders(const std::filesystem::path& folder, unsigned mode = 0755);

// The path with `suffix` appended to its whole file name
// ("library.db" + ".bad" gives "library.db.bad").
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Reads a whole file.
std::error_code read_file(const std::filesystem::path& path, std::string& out);

}  // namespace tavro_core::files
