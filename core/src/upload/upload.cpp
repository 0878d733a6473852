/*
 * Brings an upload from the path a sender asked for to a file in the library's upload folder.
 * resolve_folder opens that folder once, and the later steps work through its open descriptor.
 * create_temp_file checks the requested path and starts a temporary file there, write_chunk
 * appends to it, and finish syncs it, tests it as audio and puts it under a free name or reports
 * an identical file. The done_ flag decides whether a temporary file still has to be deleted.
 * Beside this path stand helpers that sweep leftovers, add up folder sizes, hash files and derive
 * a server path from tags.
 */
#include "upload/upload.h"

#include "base/text.h"
#include "library/db/ids.h"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

namespace tavro_core::upload {
namespace {

namespace fs = std::filesystem;
using decode::UniqueFd;

// Lower case and without the dot: playable lowers what it is given first, but is_temp_name
// compares as is. An entry added here widens both the accepted uploads and the names the sweep may
// delete.
constexpr std::array<std::string_view, 11> kPlayable = {"mp3", "m4a", "mp4",  "aac",  "wav", "aif",
                                                         "ogg", "oga", "flac", "aiff", "opus"};
// Counted in bytes, not characters, so a name in a multi-byte script reaches it sooner.
constexpr std::size_t kMaxPartBytes = 255;
// Includes the file name: at most five folders and the file.
constexpr std::size_t kMaxParts = 6;
// The plain name counts as 1, so the last name tried ends in " (999)".
constexpr int kMaxNumber = 999;
constexpr std::size_t kDigestPiece = 64 * 1024;
constexpr std::uint64_t kWriteBackBytes = 8 * 1024 * 1024;

// Held only around the check and rename of the fallback placement.
std::mutex placement_mutex;

bool playable(std::string_view ext) {
  return std::find(kPlayable.begin(), kPlayable.end(), text::ascii_lower(ext)) != kPlayable.end();
}

UploadError make_error(UploadErrorKind kind, std::string path) { return UploadError{kind, std::move(path), {}, 0}; }

// The error number comes in as an argument, so callers read errno before the strings built here
// could change it.
UploadError io_error(const fs::path& path, int errnum) {
  return UploadError{UploadErrorKind::Io, path.string(), std::strerror(errnum), errnum};
}

// The part after its last "." when something precedes that "."; empty otherwise.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // ".mp3" has no extension, while "song." passes this test and yields an empty one; callers treat
  // both alike.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Names Windows keeps for devices, with an extension or without: "COM1.mp3" is cut to "com1" and
// matches, "com10" is too long.
bool reserved_device(std::string_view part) {
  const auto dot = part.rfind('.');
  const std::string base =
      text::ascii_lower(dot == std::string_view::npos || dot == 0 ? part : part.substr(0, dot));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9';
}

// Control characters and the punctuation Windows refuses in names. Slashes are missing here
// because check_upload_path has already split on them.
bool forbidden(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '|';
}

// One part of a requested path as it is stored; empty when it goes.
std::string clean_part(std::string_view raw) {
  std::string replaced;
  // Invalid bytes are replaced first, so the loop below decodes well-formed UTF-8.
  const std::string valid = text::lossy_utf8(raw);
  for (std::size_t pos = 0; pos < valid.size();) {
    const char32_t c = text::next_code_point(valid, pos);
    if (forbidden(c)) {
      replaced.push_back('_');
    } else {
      text::append_utf8(replaced, c);
    }
  }
  // Trimming follows the replacement: " ..a?b. " becomes "..a_b." and then "a_b". The last trim is
  // for spaces that the removed dots leave in front, as in ". x". A part of nothing but dots ends
  // up empty.
  std::string_view part = text::trim(replaced);
  while (!part.empty() && part.front() == '.') part.remove_prefix(1);
  while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
  return std::string(text::trim(part));
}

// Whether `fd` and `other` are the same folder.
bool same_file(int fd, int other) {
  // Device and inode together identify a folder; an inode number alone may recur on another file
  // system. A failed fstat counts as a different folder.
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes a single name, since O_NOFOLLOW guards just the last component; callers go down one folder
// at a time. On failure the result is empty, and walk_into_folder reads errno right after.
UniqueFd open_folder_at(int base, const char* name) {
  int fd;
  do {
    fd = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Whether the folder's path, walked again without following links, still
// leads to the folder held open.
bool still_in_place(const UploadFolder& folder) {
  UniqueFd at(::open(folder.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (const auto& c : folder.components) {
    if (!at) return false;
    at = open_folder_at(at.get(), c.c_str());
  }
  // With no components this compares the root itself.
  return at && same_file(at.get(), folder.dir->get());
}

// Reads from the descriptor's current offset to the end, so it needs a freshly opened one. OpenSSL
// failures set no errno and are reported as ENOMEM.
std::expected<Digest, UploadError> digest_of(int fd, const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(io_error(path, ENOMEM));
  std::vector<char> piece(kDigestPiece);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(path, errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n)) != 1) {
      return std::unexpected(io_error(path, ENOMEM));
    }
  }
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    return std::unexpected(io_error(path, ENOMEM));
  }
  return out;
}

// Opens the name relative to `dir` without following a link; `path` serves the error text alone.
std::expected<Digest, UploadError> digest_at(int dir, const std::string& name, const fs::path& path) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error(path, errno));
  return digest_of(fd.get(), path);
}

// A best-effort sum: folders that cannot be listed and files whose size cannot be read add
// nothing. Links are neither followed nor counted, which also keeps the recursion from looping.
std::uint64_t size_below(const fs::path& folder, bool skip_temp) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(status)) {
      // Temporary files are made directly in the upload folder, so below the top level a file with
      // such a name counts like any other.
      total += size_below(it->path(), false);
    } else if (fs::is_regular_file(status)) {
      if (skip_temp && is_temp_name(it->path().filename().string())) continue;
      const auto size = it->file_size(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      total += size;
    }
  }
  return total;
}

}  // namespace

std::string to_string(const UploadError& error) {
  switch (error.kind) {
    case UploadErrorKind::BadName:
      return fmt::format("bad file name: {}", error.path);
    case UploadErrorKind::NotPlayable:
      return fmt::format("not an audio file Tavro can play: {}", error.path);
    case UploadErrorKind::BadFolder:
      return fmt::format("{}: not a usable upload folder (missing, or a link out of the library)", error.path);
    case UploadErrorKind::TooMany:
      return fmt::format("{}: too many files with this name", error.path);
    case UploadErrorKind::Io:
      return fmt::format("{}: {}", error.path, error.reason);
  }
  return {};
}

// EDQUOT is the file system's own quota, not the one QuotaError speaks of. Io errors made without
// an errno carry 0 and do not match.
bool out_of_space(const UploadError& error) {
  return error.kind == UploadErrorKind::Io && (error.errnum == ENOSPC || error.errnum == EDQUOT);
}

// The limit means different things: the largest single upload for TooLarge, the space remaining
// for OverQuota.
std::string to_string(const QuotaError& error) {
  switch (error.kind) {
    case QuotaErrorKind::TooLarge:
      return fmt::format("file is {} bytes; the maximum single upload is {} bytes", error.size, error.limit);
    case QuotaErrorKind::OverQuota:
      return fmt::format("upload of {} bytes exceeds remaining quota of {} bytes", error.size, error.limit);
  }
  return {};
}

// Works on the text alone and touches no disk. The result has one to six cleaned parts, the last
// being the file name: "A/./b?.mp3" gives "A" and "b_.mp3".
std::expected<std::vector<std::string>, UploadError> check_upload_path(std::string_view sent) {
  const auto bad = [&] { return std::unexpected(make_error(UploadErrorKind::BadName, std::string(sent))); };
  // Only plain relative paths: no root, no drive.
  if (sent.starts_with('/') || sent.starts_with('\\')) return bad();
  if (sent.size() >= 2 && sent[1] == ':' && ((sent[0] >= 'A' && sent[0] <= 'Z') || (sent[0] >= 'a' && sent[0] <= 'z'))) {
    return bad();
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    // Both slashes separate, so a path sent from Windows splits into folders as well.
    const std::size_t end = sent.find_first_of("/\\", start);
    const std::string_view raw = sent.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Judged before cleaning, which would strip the dots and silently drop the part instead of
    // refusing the path.
    if (raw == "..") return bad();
    std::string part = clean_part(raw);
    // Parts that clean to nothing are skipped, so "a//b.mp3" has two parts and "song.mp3/" still
    // names a file.
    if (!part.empty()) {
      if (part.size() > kMaxPartBytes) return bad();
      // "con.mp3" is stored as "_con.mp3".
      if (reserved_device(part)) part.insert(0, "_");
      parts.push_back(std::move(part));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.empty() || parts.size() > kMaxParts) return bad();
  const std::string_view ext = extension_of(parts.back());
  if (ext.empty() || !playable(ext)) {
    return std::unexpected(make_error(UploadErrorKind::NotPlayable, std::string(sent)));
  }
  return parts;
}

// Goes down from `base` one name at a time, making missing folders, and returns the last one held
// open. Each step starts from the descriptor of the step before, so renaming a parent meanwhile
// cannot lead it elsewhere. Folders already made stay when a later step fails.
std::expected<OpenFolder, UploadError> walk_into_folder(int base, const fs::path& base_path,
                                                        std::span<const std::string> names) {
  // A duplicate, so the caller keeps its own descriptor; with no names the result is the base
  // folder itself.
  OpenFolder out{base_path, UniqueFd(::fcntl(base, F_DUPFD_CLOEXEC, 0))};
  if (!out.dir) return std::unexpected(io_error(base_path, errno));
  for (const auto& name : names) {
    out.path /= name;
    struct stat st {};
    if (::fstatat(out.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(io_error(out.path, errno));
      // Someone else may make it at the same moment; the open below judges it.
      if (::mkdirat(out.dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(io_error(out.path, errno));
      }
    } else if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(make_error(UploadErrorKind::BadFolder, out.path.string()));
    }
    // Opened without following links, because the name may have changed hands since the check
    // above.
    UniqueFd next = open_folder_at(out.dir.get(), name.c_str());
    if (!next) {
      const int error = errno;
      // A link or a file in its place: not ours to enter.
      if (error == ELOOP || error == ENOTDIR) {
        return std::unexpected(make_error(UploadErrorKind::BadFolder, out.path.string()));
      }
      return std::unexpected(io_error(out.path, error));
    }
    out.dir = std::move(next);
  }
  return out;
}

// Links in the root's own path are resolved once, here; below the root a link is refused. An empty
// `upload_dir` means the root itself, and missing folders are created.
std::expected<UploadFolder, UploadError> resolve_folder(const fs::path& root, std::string_view upload_dir) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(make_error(UploadErrorKind::BadFolder, root.string()));
  UniqueFd root_fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) return std::unexpected(make_error(UploadErrorKind::BadFolder, root.string()));

  std::vector<std::string> components;
  const fs::path dir(upload_dir);
  const auto refused = [&] {
    return std::unexpected(make_error(UploadErrorKind::BadFolder, (root / fs::path(upload_dir)).string()));
  };
  if (dir.has_root_path()) return refused();
  for (const auto& c : dir) {
    const std::string name = c.string();
    // Iterating a path that ends in a slash yields an empty last element.
    if (name.empty() || name == ".") continue;
    if (name == ".." || name.starts_with('.')) return refused();
    components.push_back(name);
  }
  auto walked = walk_into_folder(root_fd.get(), canonical, components);
  if (!walked) return std::unexpected(std::move(walked.error()));
  UploadFolder folder;
  folder.path = walked->path;
  folder.root = canonical;
  for (const auto& c : components) folder.relative = join_relative(folder.relative, c);
  folder.components = std::move(components);
  // Shared, so the copy of the folder kept in each upload holds the same descriptor open.
  folder.dir = std::make_shared<UniqueFd>(std::move(walked->dir));
  return folder;
}

// The requested path is checked before anything is created, so a refused one leaves no file
// behind.
std::expected<IncomingUpload, UploadError> create_temp_file(const UploadFolder& folder, std::string_view sent) {
  auto components = check_upload_path(sent);
  if (!components) return std::unexpected(std::move(components.error()));
  // Lowered because is_temp_name accepts lower-case extensions alone; otherwise the sweep would
  // miss a leftover from "Song.MP3".
  const std::string ext = text::ascii_lower(extension_of(components->back()));
  std::array<unsigned char, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    // Without a random name the upload could meet another's file.
    return std::unexpected(UploadError{UploadErrorKind::Io, folder.path.string(), "no random source", 0});
  }
  IncomingUpload upload;
  // Sixteen random bytes become 32 hex digits, the length is_temp_name expects between the prefix
  // and the dot.
  upload.temp_name_ = fmt::format("{}{}.{}", kTempPrefix,
                                  ids::hex_encode(std::string_view(reinterpret_cast<const char*>(random.data()),
                                                                   random.size())),
                                  ext);
  upload.temp_path_ = folder.path / upload.temp_name_;
  int fd;
  do {
    // O_EXCL makes an existing name an error instead of writing into that file.
    fd = ::openat(folder.dir->get(), upload.temp_name_.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io_error(upload.temp_path_, errno));
  upload.file_ = UniqueFd(fd);
  upload.folder_ = folder;
  upload.components_ = std::move(*components);
  // From here on a file exists, and discard will remove it unless it gets placed.
  upload.done_ = false;
  return upload;
}

// The source is marked done, so its destructor does not delete the file that now belongs to this
// object.
IncomingUpload::IncomingUpload(IncomingUpload&& other) noexcept
    : file_(std::move(other.file_)),
      folder_(std::move(other.folder_)),
      components_(std::move(other.components_)),
      temp_name_(std::move(other.temp_name_)),
      temp_path_(std::move(other.temp_path_)),
      written_(other.written_),
      started_back_(other.started_back_),
      done_(std::exchange(other.done_, true)) {}

IncomingUpload& IncomingUpload::operator=(IncomingUpload&& other) noexcept {
  // Without this test, moving an upload onto itself would delete its own temporary file.
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
    folder_ = std::move(other.folder_);
    components_ = std::move(other.components_);
    temp_name_ = std::move(other.temp_name_);
    temp_path_ = std::move(other.temp_path_);
    written_ = other.written_;
    started_back_ = other.started_back_;
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

IncomingUpload::~IncomingUpload() { discard(); }

// Safe to repeat: the second call finds done_ set. The file is removed through the open folder, so
// this works even if the folder has since been renamed.
void IncomingUpload::discard() {
  file_ = UniqueFd();
  if (done_) return;
  done_ = true;
  if (folder_.dir) (void)::unlinkat(folder_.dir->get(), temp_name_.c_str(), 0);  // gone already is fine
}

// Loops because write may take fewer bytes than offered. On an error, bytes already taken stay in
// the file and in written_.
std::expected<void, UploadError> IncomingUpload::write_chunk(std::span<const char> bytes) {
  if (!file_) return std::unexpected(UploadError{UploadErrorKind::Io, temp_path_.string(), "already finished", 0});
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(temp_path_, errno));
    if (n == 0) return std::unexpected(UploadError{UploadErrorKind::Io, temp_path_.string(), "wrote nothing", 0});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  // Start writing back what has arrived while the rest is still on its way,
  // so the flush that ends the upload has little left to wait for.
  if (written_ - started_back_ >= kWriteBackBytes) {
    (void)::sync_file_range(file_.get(), static_cast<off_t>(started_back_),
                            static_cast<off_t>(written_ - started_back_), SYNC_FILE_RANGE_WRITE);  // advice only
    // The next range starts here. With chunks of 3 MiB, the third starts bytes 0 to 9 MiB and the
    // sixth 9 to 18 MiB.
    started_back_ = written_;
  }
  return {};
}

// Consumes the upload. After a failure or a duplicate, discard deletes the temporary file; after a
// placement done_ is set and nothing is left to delete.
std::expected<PlacedUpload, UploadError> IncomingUpload::finish() && {
  auto placed = place();
  discard();
  return placed;
}

std::expected<PlacedUpload, UploadError> IncomingUpload::place() {
  if (!file_) return std::unexpected(UploadError{UploadErrorKind::Io, temp_path_.string(), "already finished", 0});
  // Synced before the file gets its final name, so a crash afterwards does not leave that name on
  // data still unwritten.
  if (::fsync(file_.get()) != 0) return std::unexpected(io_error(temp_path_, errno));
  struct stat temp {};
  if (::fstat(file_.get(), &temp) != 0) return std::unexpected(io_error(temp_path_, errno));
  // From now on write_chunk and a second placement answer "already finished".
  file_ = UniqueFd();
  const int folder = folder_.dir->get();

  // The folder held open must still be the one at its path, or the stored
  // path would name whatever was put there instead.
  if (!still_in_place(folder_)) return std::unexpected(make_error(UploadErrorKind::BadFolder, folder_.path.string()));

  std::string rel;
  for (const auto& c : components_) rel = join_relative(rel, c);
  // Read through the open folder, not by a path someone could redirect.
  const fs::path through = fs::path(fmt::format("/proc/self/fd/{}", folder)) / temp_name_;
  // Serves as the test that the content can be read as audio; the tags themselves are dropped.
  if (!tags::read_tags(through)) return std::unexpected(make_error(UploadErrorKind::NotPlayable, rel));

  // check_upload_path returns at least one part, so the subtraction cannot wrap.
  const std::span<const std::string> folders(components_.data(), components_.size() - 1);
  // The requested subfolders are made after the audio test, so a refused file leaves no empty
  // folders.
  auto dir = walk_into_folder(folder, folder_.path, folders);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::string rel_dir = folder_.relative;
  for (const auto& c : folders) rel_dir = join_relative(rel_dir, c);

  const std::string& name = components_.back();
  const auto dot = name.rfind('.');
  // "a.b.mp3" splits into "a.b" and ".mp3", and its second name is "a.b (2).mp3".
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  std::optional<Digest> own;

  for (int n = 1; n <= kMaxNumber; ++n) {
    const std::string candidate = n == 1 ? name : fmt::format("{} ({}){}", stem, n, ext);
    // The number can push a name over the limit: 253 bytes and " (2)" make 257. Later numbers are
    // no shorter, so the search ends.
    if (candidate.size() > kMaxPartBytes) return std::unexpected(make_error(UploadErrorKind::BadName, rel));
    const fs::path dest = dir->path / candidate;
    struct stat st {};
    if (::fstatat(dir->dir.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Folders, links and anything that is no plain file only take the name away.
      if (!S_ISREG(st.st_mode) || st.st_size != temp.st_size) continue;
      // Only a file of equal size is worth hashing. The upload's own digest is computed at the
      // first such match and reused for later candidates.
      if (!own) {
        auto mine = digest_at(folder, temp_name_, temp_path_);
        if (!mine) return std::unexpected(std::move(mine.error()));
        own = *mine;
      }
      auto theirs = digest_at(dir->dir.get(), candidate, dest);
      if (!theirs) return std::unexpected(std::move(theirs.error()));
      if (*theirs != *own) continue;
      // The same bytes are already stored: the existing file's path is returned, and finish
      // deletes the temporary one.
      return PlacedUpload{true, join_relative(rel_dir, candidate)};
    }
    // linkat fails with EEXIST instead of replacing, so checking the name and taking it are a
    // single step, whatever appeared since the stat above.
    if (::linkat(folder, temp_name_.c_str(), dir->dir.get(), candidate.c_str(), 0) == 0) {
      (void)::unlinkat(folder, temp_name_.c_str(), 0);  // the placed link holds the bytes; a stray name is swept later
      // The temporary name has been dealt with, so discard must not try it again.
      done_ = true;
      return PlacedUpload{false, join_relative(rel_dir, candidate)};
    }
    if (errno == EEXIST) continue;
    // No hard links here: move the file itself, never over another.
    if (::renameat2(folder, temp_name_.c_str(), dir->dir.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
      done_ = true;
      return PlacedUpload{false, join_relative(rel_dir, candidate)};
    }
    if (errno == EEXIST) continue;
    // EINVAL and ENOSYS mean that the file system or kernel lacks RENAME_NOREPLACE, and the plain
    // rename below is tried. Other errors end the placement.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(io_error(dest, errno));
    std::lock_guard lock(placement_mutex);
    // A plain rename would replace a file of this name, so the check is repeated under the lock,
    // which orders the threads of this process.
    if (::fstatat(dir->dir.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (::renameat(folder, temp_name_.c_str(), dir->dir.get(), candidate.c_str()) != 0) {
      return std::unexpected(io_error(dest, errno));
    }
    done_ = true;
    return PlacedUpload{false, join_relative(rel_dir, candidate)};
  }
  return std::unexpected(make_error(UploadErrorKind::TooMany, (dir->path / name).string()));
}

// Demands the whole pattern, since sweep_leftovers deletes what matches: the prefix, 32 lower-case
// hex digits, a dot at index 32 and a playable extension.
bool is_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  if (name.size() < 33 || name[32] != '.') return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view ext = name.substr(33);
  return std::find(kPlayable.begin(), kPlayable.end(), ext) != kPlayable.end();
}

// Cannot tell a leftover from a temporary file still being written, so no upload may be under way
// in the folder. Failures are passed over, and the result lists what was really deleted.
std::vector<fs::path> sweep_leftovers(const UploadFolder& folder) {
  std::vector<fs::path> removed;
  if (!folder.dir) return removed;
  // Opened anew rather than duplicated: the listing gets its own read position, and closedir
  // closes this descriptor, not the shared one.
  const int fd = ::openat(folder.dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return removed;
  struct CloseDir {
    void operator()(DIR* d) const { (void)::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::fdopendir(fd));
  // fdopendir takes over the descriptor only when it succeeds.
  if (!listing) {
    ::close(fd);
    return removed;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!is_temp_name(name)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) removed.push_back(folder.path / name);
  }
  return removed;
}

// Leaves out temporary files directly in the folder, so uploads in progress do not count.
std::uint64_t folder_size(const fs::path& folder) { return size_below(folder, true); }

// Follows links, unlike digest_at.
std::expected<Digest, UploadError> file_digest(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error(path, errno));
  return digest_of(fd.get(), path);
}

std::string join_relative(std::string_view folder, std::string_view name) {
  // Avoids a leading slash, which would turn the relative path into an absolute one.
  if (folder.empty()) return std::string(name);
  return fmt::format("{}/{}", folder, name);
}

namespace {

// A name part for the server: trimmed, separators made "_"; none when it
// could not stand as a plain name.
std::optional<std::string> remote_part(std::string_view raw) {
  std::string part(text::trim(raw));
  std::replace(part.begin(), part.end(), '/', '_');
  std::replace(part.begin(), part.end(), '\\', '_');
  // Tested after the separators are replaced: "AC/DC" passes as "AC_DC", while ".." is refused.
  if (part.empty() || part == "." || part == "..") return std::nullopt;
  const bool control = std::any_of(part.begin(), part.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would count as control
    // characters without the cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (control) return std::nullopt;
  return part;
}

std::optional<std::string> tag_part(const std::optional<std::string>& value) {
  return value ? remote_part(*value) : std::nullopt;
}

std::optional<std::string> folder_part(const fs::path& folder) {
  const fs::path name = folder.filename();
  if (name.empty()) return std::nullopt;
  const std::string text = name.string();
  // Refused rather than repaired, so the server is not given a name that differs from the
  // folder's.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return remote_part(text);
}

}  // namespace

// Builds artist/album/file, filling what the tags lack from the two folders above:
// "/music/Band/Disc/01.mp3" without tags gives "Band/Disc/01.mp3". None is returned only when the
// file name itself is unusable.
std::optional<std::string> remote_path_for(const fs::path& local, const std::optional<tags::TrackTags>& tags) {
  const std::string file = local.filename().string();
  if (file.empty() || !text::is_valid_utf8(file)) return std::nullopt;
  const auto name = remote_part(file);
  if (!name) return std::nullopt;
  const fs::path folder = local.parent_path();
  // A file directly in the root has no folder name to offer.
  const bool has_folder = local.has_parent_path() && folder != local.root_path();

  std::optional<std::string> artist;
  std::optional<std::string> album;
  if (tags) {
    artist = tag_part(tags->album_artist);
    // Also reached when the album artist is present but unusable, such as blank or "..".
    if (!artist) artist = tag_part(tags->artist);
    album = tag_part(tags->album);
  }
  if (!artist && has_folder) {
    const fs::path above = folder.parent_path();
    // The parent of a root path is that path itself, hence the comparison. For "/Disc/01.mp3" the
    // folder above is the root, which has no name, so the artist stays absent.
    if (folder.has_parent_path() && above != folder) artist = folder_part(above);
  }
  if (!album && has_folder) album = folder_part(folder);

  std::string out;
  for (const auto& part : {artist, album, name}) {
    // Absent parts leave no gap: with the album alone the result is "Disc/01.mp3".
    if (part) out = join_relative(out, *part);
  }
  return out;
}

}  // namespace tavro_core::upload
