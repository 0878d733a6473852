#pragma once
// The desktop's folder of songs and covers from other servers. Every change
// it makes is checked to stay inside the cache folder, outside every music
// folder and off links, because this code deletes files.

#include "cache/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavro_core::cache {

// The most names a path below the cache folder may have, its file's own
// included. A server's tree deeper than this is no music library, and every
// level costs a resolution on each check.
inline constexpr std::size_t max_levels = 32;

// The reason a path `relative` below `folder` cannot be kept in the cache,
// judged by its text alone: more than max_levels names, or longer (with its
// ".part" name) than the system takes a path. None when it fits.
std::optional<std::string_view> unfit_path(const std::filesystem::path& folder, std::string_view relative);

struct CachedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

struct TrimReport {
  std::uint64_t removed_files = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t total_bytes = 0;  // of all listed files after the removals
  friend bool operator==(const TrimReport&, const TrimReport&) = default;
};

// A download in progress: the ".part" file beside its final path. Closes
// its file when dropped; only commit_part gives it the final name.
class PartFile {
 public:
  // `made` is the topmost folder that was made for this file, if any.
  PartFile(std::filesystem::path part_path, std::filesystem::path final_path, int fd,
           std::optional<std::filesystem::path> made = std::nullopt);
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  const std::filesystem::path& part_path() const { return part_path_; }
  const std::filesystem::path& final_path() const { return final_path_; }
  // Writes all of `bytes`, repeating interrupted writes.
  std::error_code write(std::span<const char> bytes);

 private:
  friend class SongCache;
  void close();

  std::filesystem::path part_path_;
  std::filesystem::path final_path_;
  int fd_ = -1;
  std::optional<std::filesystem::path> made_;  // removed again, when empty, by a discard
  std::uint64_t written_ = 0;
  std::uint64_t flushing_from_ = 0;  // writeback has been started below this
};

class SongCache {
 public:
  // The folder exactly as it was validated (not resolved).
  const std::filesystem::path& root() const { return root_; }
  // The music folders, resolved where they could be.
  const std::vector<std::filesystem::path>& music_folders() const { return music_folders_; }

  // A check of the text alone: a plain absolute path strictly below the
  // root and not in a music folder.
  std::expected<std::filesystem::path, CacheError> check_inside(const std::filesystem::path& path) const;
  // The check on disk before every change: the path's folder resolves inside
  // the resolved root and outside the music folders, and the path itself is
  // no link.
  std::expected<void, CacheError> check_path(const std::filesystem::path& path) const;
  // The cache file of a song's path: check_inside, then the path's nearest
  // existing folder must resolve inside the root and outside the music
  // folders, and the path must not be a link. Folders still missing (a song
  // not yet downloaded) are no failure. A path that unfit_path refuses is
  // refused before anything on disk is looked at.
  std::expected<std::filesystem::path, CacheError> file_path(const std::filesystem::path& path) const;

  // Creates the final path's missing folders and its ".part" file, truncated;
  // a path that unfit_path refuses makes nothing. Folders it made are
  // removed again when it fails after making them.
  std::expected<PartFile, CacheError> create_part(const std::filesystem::path& final_path) const;
  // Flushes and closes the file, then renames it over the final path. On a
  // failure the ".part" file stays for the next trim.
  std::expected<void, CacheError> commit_part(PartFile part) const;
  // Closes the file and removes it when it still passes check_path, then the
  // folders create_part made for it that are empty now (never the root).
  void discard_part(PartFile part) const;

  // Sets the file's modification time to now, so a trim keeps it longest.
  std::expected<void, CacheError> touch(const std::filesystem::path& path) const;

  std::uint64_t total_size() const;
  // Removes ".part" files first, then the least recently modified files,
  // until the listed total is at most `limit`; never a cover, a kept path,
  // a link or anything outside the root. Emptied folders go too, never the
  // root.
  TrimReport trim(std::uint64_t limit, std::span<const std::filesystem::path> keep) const;
  TrimReport clear(std::span<const std::filesystem::path> keep) const;

 private:
  friend std::expected<SongCache, CacheError> validate_folder(const std::filesystem::path&,
                                                              std::span<const std::filesystem::path>);
  // The checks of check_path on a folder already resolved, against a root
  // resolved too.
  std::expected<void, CacheError> check_resolved_folder(const std::filesystem::path& path,
                                                        const std::filesystem::path& folder,
                                                        const std::filesystem::path& root) const;
  // The same for a path whose folders, the root's included, may not exist
  // yet: each resolved as far as it exists.
  std::expected<void, CacheError> check_planned(const std::filesystem::path& path,
                                                const std::filesystem::path& folder) const;

  // unfit_path of a path below the root, as a refusal.
  std::expected<void, CacheError> check_fits(const std::filesystem::path& path) const;
  // Removes `from` and its parents while they are empty, up to `made`, never
  // the root or above it.
  void remove_made_folders(const std::filesystem::path& from, const std::filesystem::path& made) const;

  std::filesystem::path root_;
  std::vector<std::filesystem::path> music_folders_;
};

// The per-user cache folder joined with "server"; none without one.
std::optional<std::filesystem::path> default_folder();
// The default folder joined with a server's name; none without a default
// folder or when the name is not one plain folder name (letters, digits,
// ".", "_", "-"; not "." or "..").
std::optional<std::filesystem::path> default_subfolder(std::string_view name);
// The validated cache folder of a server's name.
std::expected<SongCache, CacheError> resolve_folder(std::string_view name,
                                                    std::span<const std::filesystem::path> music_folders);
// A plain absolute folder below the file system's root that neither lies in
// nor around a music folder, also through links.
std::expected<SongCache, CacheError> validate_folder(const std::filesystem::path& folder,
                                                     std::span<const std::filesystem::path> music_folders);
// Every file below the folder, links neither listed nor entered; what cannot
// be read is skipped.
std::vector<CachedFile> list_files(const std::filesystem::path& folder);

}  // namespace tavro_core::cache
