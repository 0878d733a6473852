/*
 * Keeps cached files below one root folder, away from the music folders, and trims them to a size
 * limit. validate_folder makes a SongCache with the root and the music folders that the later
 * checks compare against. A new file goes from file_path to create_part, is filled through
 * PartFile::write, and ends in commit_part or discard_part; create_part does not repeat the name
 * check of file_path. check_inside compares names only, while check_path and check_planned resolve
 * links on disk. No index is kept: sizes and ages are read from the folder tree on each call.
 */
#include "cache/song_cache.h"

#include "base/files.h"
#include "base/numbers.h"
#include "base/user_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace tavro_core::cache {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to run before another system call can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

constexpr std::uint64_t writeback_stretch = 8 * 1024 * 1024;
constexpr std::string_view part_suffix = ".part";

// The components that count in comparisons: "." and the empty name of a
// trailing separator are left out.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    out.push_back(name);
  }
  return out;
}

// Compares whole names, so "/music2" is not below "/music". A path counts as starting with itself.
bool starts_with(const fs::path& path, const fs::path& prefix) {
  const auto p = components(path);
  const auto q = components(prefix);
  return q.size() <= p.size() && std::equal(q.begin(), q.end(), p.begin());
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// The name comparisons rely on this: "/cache/../x" starts with "/cache" by its names yet lies
// outside it.
bool plain_absolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// Follows links and needs the whole path to exist; a missing part is an error.
std::expected<fs::path, std::error_code> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return out;
}

// The canonical form of the nearest ancestor that resolves, with the missing
// names after it; the path unchanged when nothing resolves.
fs::path resolve_nearest(const fs::path& path) {
  // Gathered from the deepest name upwards, hence added back in reverse. If only /c exists, /c/a/b
  // stores "b", then "a", and yields the real path of /c followed by a/b.
  std::vector<fs::path> missing;
  fs::path at = path;
  for (;;) {
    if (auto resolved = resolve(at)) {
      fs::path out = *resolved;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out;
    }
    const fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return path;
    // A trailing slash gives an empty name, which is not worth putting back.
    if (!at.filename().empty() && at.filename() != ".") missing.push_back(at.filename());
    at = parent;
  }
}

// lstat looks at the link itself. A path that does not exist counts as no link, so a file still to
// be written passes.
bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Lists what it can: a folder that cannot be read or an entry that has vanished is passed over
// without an error. Links are passed over too, so the walk neither leaves the tree nor runs in
// circles.
void list_into(const fs::path& folder, std::vector<CachedFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      list_into(path, out);
      continue;
    }
    // The nanoseconds are kept so that trim can order files written within the same second.
    const auto since_epoch = std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec};
    out.push_back(CachedFile{path, static_cast<std::uint64_t>(st.st_size),
                             std::chrono::system_clock::time_point(
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))});
  }
}

// The rule of unfit_path on a path's count of names below its folder and its
// whole length.
std::optional<std::string_view> unfit(std::size_t levels, std::size_t length) {
  if (levels > max_levels) return reason::too_deep;
  // Leaves room for the suffix of the part file and the closing NUL. With a PATH_MAX of 4096, a
  // length of 4090 passes and 4091 is refused.
  if (length + part_suffix.size() >= PATH_MAX) return reason::too_long;
  return std::nullopt;
}

// Makes the folder and each missing folder above it, top down. The topmost
// folder made, none when all were there; on a failure the folders made so far
// are removed again, so a failed download leaves no empty tree behind.
std::expected<std::optional<fs::path>, std::error_code> make_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as an existing folder here; the callers'
    // checks deal with where it leads.
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      break;
    }
    // Only ENOENT means the folder is missing. Other errors, such as a denied search, end the
    // attempt before anything is made.
    if (errno != ENOENT) return std::unexpected(last_error());
    missing.push_back(at);
    if (at.parent_path() == at) break;
  }
  std::vector<const fs::path*> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) == 0) {
      // Only folders made by this call are noted. One that appeared in the meantime (EEXIST)
      // belongs to someone else and is not removed on a failure. The pointers stay valid because
      // `missing` no longer changes.
      made.push_back(&*it);
    } else if (errno != EEXIST) {
      const auto failed = last_error();
      // Deepest first, as rmdir takes only empty folders.
      for (auto back = made.rbegin(); back != made.rend(); ++back) ::rmdir((*back)->c_str());
      return std::unexpected(failed);
    }
  }
  if (made.empty()) return std::nullopt;
  return *made.front();
}

// "cover.jpg" is a cover. "cover.part" is not, and neither is "cover.jpg.part", whose stem is
// "cover.jpg"; unfinished covers can therefore be trimmed.
bool is_cover(const fs::path& path) {
  const std::string ext = path.extension().string();
  return path.stem() == "cover" && ext != ".part";
}

}  // namespace

PartFile::PartFile(fs::path part_path, fs::path final_path, int fd, std::optional<fs::path> made)
    : part_path_(std::move(part_path)), final_path_(std::move(final_path)), fd_(fd), made_(std::move(made)) {}

// The source gives up its descriptor, so that only one of the two objects closes it.
PartFile::PartFile(PartFile&& other) noexcept
    : part_path_(std::move(other.part_path_)),
      final_path_(std::move(other.final_path_)),
      fd_(other.fd_),
      made_(std::move(other.made_)),
      written_(other.written_),
      flushing_from_(other.flushing_from_) {
  other.fd_ = -1;
}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten while open.
    close();
    part_path_ = std::move(other.part_path_);
    final_path_ = std::move(other.final_path_);
    fd_ = other.fd_;
    made_ = std::move(other.made_);
    written_ = other.written_;
    flushing_from_ = other.flushing_from_;
    other.fd_ = -1;
  }
  return *this;
}

// Closes the descriptor only. The file stays on disk until commit_part renames it, or discard_part
// or trim removes it.
PartFile::~PartFile() { close(); }

void PartFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The system may take fewer bytes than offered or be interrupted by a signal, so the loop goes on
// until all are written or an error comes.
std::error_code PartFile::write(std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // No progress on a non-empty rest would otherwise keep the loop running forever.
    if (n == 0) return files::make_error_code(files::FileErrc::write_zero);
    done += static_cast<std::size_t>(n);
  }
  written_ += bytes.size();
  // Starts the disk writing of each finished stretch while the download goes
  // on, so the flush at the commit waits for the last stretch only. A hint:
  // its failure changes nothing.
  if (written_ - flushing_from_ >= writeback_stretch) {
    (void)::sync_file_range(fd_, static_cast<off64_t>(flushing_from_), static_cast<off64_t>(written_ - flushing_from_),
                            SYNC_FILE_RANGE_WRITE);
    // Moves on even if the hint failed, since the fsync in commit_part covers the whole file. With
    // writes of 3 MiB, stretches start at 9 and 18 MiB.
    flushing_from_ = written_;
  }
  return {};
}

// Works on names alone and touches no disk. The root itself is refused, as only things below it
// are cache entries.
std::expected<fs::path, CacheError> SongCache::check_inside(const fs::path& path) const {
  if (!plain_absolute(path)) return std::unexpected(CacheError::refused(path, reason::not_plain_path));
  if (!starts_with(path, root_) || same_path(path, root_)) {
    return std::unexpected(CacheError::refused(path, reason::outside));
  }
  for (const auto& music : music_folders_) {
    if (starts_with(path, music)) return std::unexpected(CacheError::refused(path, reason::inside_music));
  }
  return path;
}

std::expected<void, CacheError> SongCache::check_resolved_folder(const fs::path& path, const fs::path& folder,
                                                                 const fs::path& root) const {
  // `folder` and `root` arrive resolved, so a link in the middle of the path shows up as a folder
  // elsewhere. The last name of `path` is not part of `folder`, which is why it gets its own link
  // check below.
  if (!starts_with(folder, root)) return std::unexpected(CacheError::refused(path, reason::leads_outside));
  for (const auto& music : music_folders_) {
    if (starts_with(folder, music)) return std::unexpected(CacheError::refused(path, reason::leads_into_music));
  }
  if (is_link(path)) return std::unexpected(CacheError::refused(path, reason::is_link));
  return {};
}

std::expected<void, CacheError> SongCache::check_path(const fs::path& path) const {
  // Resolves the parent, not the path, because the file itself may not exist yet.
  fs::path base = path.parent_path();
  if (base.empty()) base = path;
  auto folder = resolve(base);
  if (!folder) return std::unexpected(CacheError::failed(base, folder.error()));
  auto root = resolve(root_);
  if (!root) return std::unexpected(CacheError::failed(root_, root.error()));
  return check_resolved_folder(path, *folder, *root);
}

// The form for folders not made yet: missing names are kept as written behind the nearest folder
// that resolves. check_path fails in that case.
std::expected<void, CacheError> SongCache::check_planned(const fs::path& path, const fs::path& folder) const {
  return check_resolved_folder(path, resolve_nearest(folder), resolve_nearest(root_));
}

std::expected<void, CacheError> SongCache::check_fits(const fs::path& path) const {
  const std::size_t names = components(path).size();
  const std::size_t above = components(root_).size();
  // The root /c/s counts 3 names with the leading "/", and /c/s/a/b.mp3 counts 5, which gives 2
  // levels. The comparison keeps the unsigned difference from wrapping.
  if (auto reason = unfit(names > above ? names - above : 0, path.native().size())) {
    return std::unexpected(CacheError::refused(path, *reason));
  }
  return {};
}

void SongCache::remove_made_folders(const fs::path& from, const fs::path& made) const {
  // Climbs from `from` up to and including `made`, but never removes the root. The first folder
  // that is not empty stops it, so folders that gained other files stay.
  for (fs::path folder = from; starts_with(folder, made) && starts_with(folder, root_) && !same_path(folder, root_);
       folder = folder.parent_path()) {
    if (::rmdir(folder.c_str()) != 0) break;
  }
}

std::expected<fs::path, CacheError> SongCache::file_path(const fs::path& path) const {
  auto inside = check_inside(path);
  if (!inside) return std::unexpected(inside.error());
  // Before anything on disk: each level of a path is resolved below.
  if (auto fits = check_fits(path); !fits) return std::unexpected(fits.error());
  if (auto checked = check_planned(path, path.parent_path()); !checked) {
    return std::unexpected(checked.error());
  }
  return path;
}

std::expected<PartFile, CacheError> SongCache::create_part(const fs::path& final_path) const {
  fs::path folder = final_path.parent_path();
  if (folder.empty()) folder = root_;
  if (auto fits = check_fits(final_path); !fits) return std::unexpected(fits.error());
  // Folders are made only where they would resolve inside the cache, so a
  // link on the way cannot have them made elsewhere.
  if (auto checked = check_planned(final_path, folder); !checked) {
    return std::unexpected(checked.error());
  }
  auto made = make_folders(folder);
  if (!made) return std::unexpected(CacheError::failed(folder, made.error()));
  const auto undo = [&](CacheError error) -> std::expected<PartFile, CacheError> {
    // `*made` is empty when all folders were there already, and then nothing is removed.
    if (*made) remove_made_folders(folder, **made);
    return std::unexpected(std::move(error));
  };
  fs::path part_path = files::with_suffix(final_path, part_suffix);
  // Checked again now that the folders exist, as the disk may have changed since the planned
  // check.
  if (auto checked = check_path(part_path); !checked) return undo(checked.error());
  // O_TRUNC starts a leftover part file afresh. O_NOFOLLOW makes the open fail if the last name
  // has become a link since the check.
  const int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return undo(CacheError::failed(part_path, last_error()));
  // The part file remembers the topmost folder made, so discard_part can undo the folders later.
  return PartFile(std::move(part_path), final_path, fd, std::move(*made));
}

std::expected<void, CacheError> SongCache::commit_part(PartFile part) const {
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(part.fd_) != 0) {
    const auto failed = last_error();
    part.close();
    return std::unexpected(CacheError::failed(part.part_path_, failed));
  }
  const int fd = part.fd_;
  // Given up before closing: Linux releases the descriptor even when close reports an error, and
  // the destructor must not close it a second time.
  part.fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(CacheError::failed(part.part_path_, last_error()));
  if (auto checked = check_path(part.final_path_); !checked) return std::unexpected(checked.error());
  // Replaces an existing file in one step, so readers see either the old file or the whole new
  // one.
  if (::rename(part.part_path_.c_str(), part.final_path_.c_str()) != 0) {
    return std::unexpected(CacheError::failed(part.final_path_, last_error()));
  }
  return {};
}

void SongCache::discard_part(PartFile part) const {
  part.close();
  // Nothing is unlinked unless the path still resolves inside the cache. If the file stays, its
  // folder is not empty and the clean-up below stops there.
  if (check_path(part.part_path_)) ::unlink(part.part_path_.c_str());
  if (part.made_) remove_made_folders(part.part_path_.parent_path(), *part.made_);
}

// Sets the file's times to now. trim removes the oldest modification time first, so a touched file
// moves to the back of the queue.
std::expected<void, CacheError> SongCache::touch(const fs::path& path) const {
  if (auto checked = check_path(path); !checked) return std::unexpected(checked.error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CacheError::failed(path, last_error()));
  const int set = ::futimens(fd, nullptr);
  // Saved before close, which may change errno; it is used only when futimens failed.
  const auto failed = last_error();
  ::close(fd);
  if (set != 0) return std::unexpected(CacheError::failed(path, failed));
  return {};
}

// Counts covers and part files as well. A folder that cannot be read adds nothing.
std::uint64_t SongCache::total_size() const {
  std::uint64_t total = 0;
  for (const auto& file : list_files(root_)) total = base::sat_add(total, file.size);
  return total;
}

// Covers and the files in `keep` count towards the total but are never removed, so the result can
// stay above `limit`; total_bytes tells. With files of 5, 3 and 4 bytes from oldest to newest and
// a limit of 8, the total of 12 falls to 7 after the first and the rest stay. A part file still
// being written is spared only if its own path is in `keep`.
TrimReport SongCache::trim(std::uint64_t limit, std::span<const fs::path> keep) const {
  const auto files = list_files(root_);
  TrimReport report;
  std::uint64_t total = 0;
  for (const auto& file : files) total = base::sat_add(total, file.size);

  std::vector<const CachedFile*> candidates;
  for (const auto& file : files) {
    if (is_cover(file.path)) continue;
    if (std::any_of(keep.begin(), keep.end(), [&](const fs::path& k) { return same_path(k, file.path); })) continue;
    candidates.push_back(&file);
  }
  // Part files go first, then the oldest. Equal times keep the order of the listing.
  std::stable_sort(candidates.begin(), candidates.end(), [](const CachedFile* a, const CachedFile* b) {
    const bool a_part = a->path.extension() == ".part";
    const bool b_part = b->path.extension() == ".part";
    if (a_part != b_part) return a_part;
    return a->modified < b->modified;
  });

  for (const CachedFile* file : candidates) {
    if (total <= limit) break;
    // A file that fails a check or cannot be unlinked stays in the total, so later candidates make
    // up for it.
    if (!check_inside(file->path) || !check_path(file->path)) continue;
    if (::unlink(file->path.c_str()) != 0) continue;
    report.removed_files += 1;
    report.removed_bytes = base::sat_add(report.removed_bytes, file->size);
    total = base::sat_sub(total, file->size);
    // Removes the folders this file leaves empty, up to but not including the root.
    for (fs::path folder = file->path.parent_path(); starts_with(folder, root_) && !same_path(folder, root_);
         folder = folder.parent_path()) {
      if (::rmdir(folder.c_str()) != 0) break;
    }
  }
  report.total_bytes = total;
  return report;
}

// Removes candidates while any bytes are left; covers and the files in `keep` stay.
TrimReport SongCache::clear(std::span<const fs::path> keep) const { return trim(0, keep); }

// Needs no cache and no disk access, so a name can be tested beforehand. "artist/album/song.flac"
// counts as 3 levels.
std::optional<std::string_view> unfit_path(const fs::path& folder, std::string_view relative) {
  return unfit(components(fs::path(relative)).size(), (folder / relative).native().size());
}

std::optional<fs::path> default_folder() {
  const auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  return dirs->cache / "server";
}

std::optional<fs::path> default_subfolder(std::string_view name) {
  if (!plain_name(name)) return std::nullopt;
  auto folder = default_folder();
  if (!folder) return std::nullopt;
  return *folder / std::string(name);
}

std::expected<SongCache, CacheError> resolve_folder(std::string_view name, std::span<const fs::path> music_folders) {
  auto folder = default_folder();
  if (!folder) return std::unexpected(CacheError::refused(std::string(name), reason::no_cache_folder));
  // A name is one folder below the default, never a path of its own.
  if (!plain_name(name)) return std::unexpected(CacheError::refused(std::string(name), reason::not_plain_name));
  return validate_folder(*folder / std::string(name), music_folders);
}

std::expected<SongCache, CacheError> validate_folder(const fs::path& folder, std::span<const fs::path> music_folders) {
  // "/" itself counts as one name, so the second test refuses the bare root directory while
  // "/cache" has two names and passes.
  if (!plain_absolute(folder) || components(folder).size() < 2) {
    return std::unexpected(CacheError::refused(folder, reason::not_plain_folder));
  }
  std::vector<fs::path> music;
  for (const auto& m : music_folders) {
    auto resolved = resolve(m);
    // A music folder that does not resolve, perhaps because it is not mounted, still counts under
    // the name given.
    music.push_back(resolved ? *resolved : m);
  }
  const fs::path resolved = resolve_nearest(folder);
  for (const auto& m : music) {
    // Tested both ways round: a cache inside a music folder would write there, and a music folder
    // inside the cache could be trimmed away. Using the written and the resolved form also catches
    // an overlap through a link.
    if (starts_with(folder, m) || starts_with(m, folder) || starts_with(resolved, m) || starts_with(m, resolved)) {
      return std::unexpected(CacheError::refused(folder, reason::overlaps_music));
    }
  }
  SongCache cache;
  // The root stays as written, because check_inside compares names with the caller's spelling. The
  // disk checks resolve it anew each time.
  cache.root_ = folder;
  cache.music_folders_ = std::move(music);
  return cache;
}

std::vector<CachedFile> list_files(const fs::path& folder) {
  std::vector<CachedFile> out;
  list_into(folder, out);
  return out;
}

}  // namespace tavro_core::cache
