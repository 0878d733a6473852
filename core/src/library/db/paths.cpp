/*
 * Converts between files on disk and the relative paths stored for them, and takes a requested
 * path in two stages to an open descriptor. The resolve functions make the path canonical and
 * compare its components with the root's; open_beneath then enforces the same bound while opening,
 * because the disk can change in between. The comparisons work on text alone, so they speak for
 * the disk only when both sides are already canonical. Failures travel as PathRefusal values whose
 * kind decides which other fields matter.
 */
#include "library/db/paths.h"

#include "base/text.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

namespace tavro_core::library {
namespace {

// Components of a normalised path, without the empty one a trailing
// separator leaves.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  // "/music/a/../b/" becomes "/", "music", "b". Links are not followed here.
  std::vector<std::filesystem::path> out;
  for (const auto& part : p.lexically_normal()) {
    if (part.empty()) continue;
    out.push_back(part);
  }
  return out;
}

// Normalising keeps a leading ".." in a relative path, and the root "/" is a component of its own;
// both are turned down here.
bool is_plain_name(const std::filesystem::path& part) {
  const std::string s = part.string();
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

PathRefusal refusal(PathRefusalKind kind) {
  PathRefusal r;
  r.kind = kind;
  return r;
}

PathRefusal requested(PathRefusalKind kind, std::string_view text) {
  PathRefusal r = refusal(kind);
  r.requested = std::string(text);
  return r;
}

// A failed system call on `path`: a missing file or folder on the way is
// NotFound, anything else Io.
PathRefusal from_errno(int err, const std::filesystem::path& path) {
  if (err == ENOENT || err == ENOTDIR) {
    PathRefusal r = refusal(PathRefusalKind::NotFound);
    r.path = path;
    return r;
  }
  PathRefusal r = refusal(PathRefusalKind::Io);
  r.error = std::error_code(err, std::generic_category());
  return r;
}

// O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps the
// descriptor out of programs started later.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Hands back a regular file only, in blocking mode again (O_NONBLOCK was
// there so that opening a FIFO could not hang).
std::expected<OpenFile, PathRefusal> regular_only(OpenFile file, const struct stat& st) {
  // Both error numbers come out as Io, which does not use the path, so an empty one will do. The
  // file is held by value and is closed on each early return.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, {}));
  }
  // The flags are read first so that only O_NONBLOCK is cleared and the other status flags stay.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(from_errno(errno, {}));
  }
  return file;
}

}  // namespace

std::string to_string(const PathRefusal& refusal) {
  switch (refusal.kind) {
    case PathRefusalKind::Absolute:
      // Client text and file names can hold control characters, so they are escaped before they
      // reach the log.
      return fmt::format("absolute path refused: {}", text::escape_controls(refusal.requested));
    case PathRefusalKind::ParentComponent:
      return fmt::format("path with a '..' component refused: {}", text::escape_controls(refusal.requested));
    case PathRefusalKind::Empty: return "empty path refused";
    case PathRefusalKind::NoSuchLibrary: return fmt::format("no library with id {}", refusal.library_id);
    case PathRefusalKind::Outside: return "leads outside the library";
    case PathRefusalKind::NotFound:
      return fmt::format("{}: no such file", text::escape_controls(text::lossy_utf8(refusal.path.native())));
    case PathRefusalKind::Io: return refusal.error.message();
  }
  return {};
}

std::filesystem::path join_rel_path(const std::filesystem::path& root, std::string_view rel) {
  // Stored paths have no empty pieces: one concatenation gives the same path
  // as appending piece by piece, without a temporary per piece.
  if (!rel.empty() && rel.front() != '/' && rel.back() != '/' && rel.find("//") == std::string_view::npos) {
    std::string joined = root.native();
    // A root of "/" already ends in a separator and must not get a second one.
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(rel);
    return std::filesystem::path(std::move(joined));
  }
  // Appending "/a" whole would replace the root, as operator/= does with an absolute path. Split
  // at the slashes, no piece starts with one: "/music" takes the empty piece, then "a", and gives
  // "/music/a". An empty rel gives "/music/".
  std::filesystem::path out = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view piece = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    out /= std::filesystem::path(std::string(piece));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> relative_path(const std::filesystem::path& file, const std::filesystem::path& root) {
  const auto f = components(file);
  const auto r = components(root);
  // A file with no more components than the root is the root itself or not below it, and past this
  // test f[i] is in range for the loop. For "/music/a/b.flac" under "/music" the sizes are 4 and
  // 2, and the last two components give "a/b.flac".
  if (f.size() <= r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (f[i] != r[i]) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = r.size(); i < f.size(); ++i) {
    if (!is_plain_name(f[i])) return std::nullopt;
    const std::string name = f[i].string();
    if (!text::is_valid_utf8(name)) return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out += name;
  }
  return out;
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto i = components(inner);
  const auto o = components(outer);
  // Allows equal length, so a path is within itself. Whole components are compared: "/music2/x" is
  // not within "/music".
  if (i.size() < o.size()) return false;
  for (std::size_t k = 0; k < o.size(); ++k) {
    if (i[k] != o[k]) return false;
  }
  return true;
}

std::expected<std::filesystem::path, PathRefusal> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) {
    // Only in these two categories is the value an errno number that from_errno can sort; an error
    // of another category is kept as it came.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
      return std::unexpected(from_errno(ec.value(), path));
    }
    PathRefusal r = refusal(PathRefusalKind::Io);
    r.error = ec;
    return std::unexpected(r);
  }
  return out;
}

std::expected<ResolvedPath, PathRefusal> resolve_library_path(std::span<const LibraryRoot> roots,
                                                              const std::filesystem::path& path) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(canonical.error());
  // Only the path was made canonical above, so the roots must be canonical already. With nested
  // roots the order decides: a file in "/music/live" belongs to "/music" if that root is listed
  // first.
  for (const auto& r : roots) {
    if (is_within(*canonical, r.root)) return ResolvedPath{std::move(*canonical), r.id};
  }
  return std::unexpected(refusal(PathRefusalKind::Outside));
}

std::expected<ResolvedPath, PathRefusal> resolve_track_path(std::span<const LibraryRoot> roots,
                                                            std::int64_t library_id, std::string_view rel) {
  const LibraryRoot* root = nullptr;
  for (const auto& r : roots) {
    if (r.id == library_id) {
      root = &r;
      break;
    }
  }
  if (root == nullptr) {
    PathRefusal r = refusal(PathRefusalKind::NoSuchLibrary);
    r.library_id = library_id;
    return std::unexpected(r);
  }
  if (rel.empty()) return std::unexpected(requested(PathRefusalKind::Empty, rel));

  const std::filesystem::path as_path{std::string(rel)};
  if (as_path.has_root_path()) return std::unexpected(requested(PathRefusalKind::Absolute, rel));
  for (const auto& part : as_path) {
    // Refused even where it would stay inside, as in "a/../b".
    if (part == "..") return std::unexpected(requested(PathRefusalKind::ParentComponent, rel));
  }

  // Plain text can still lead out through a link, so the bound is tested on the resolved path. The
  // answer holds only for the moment of the check, and open_beneath enforces it again.
  auto canonical = canonical_path(join_rel_path(root->root, rel));
  if (!canonical) return std::unexpected(canonical.error());
  if (!is_within(*canonical, root->root)) return std::unexpected(refusal(PathRefusalKind::Outside));
  return ResolvedPath{std::move(*canonical), library_id};
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  // Moving an object onto itself would otherwise close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenFile, PathRefusal> open_beneath(const std::filesystem::path& root,
                                                  const std::filesystem::path& file) {
  // Also makes sure that the relative path computed below does not climb out with "..".
  if (!is_within(file, root)) return std::unexpected(refusal(PathRefusalKind::Outside));
  // O_PATH gives a handle that serves only as the starting point for resolution, without needing
  // read permission on the folder.
  OpenFile dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(from_errno(errno, root));

  // RESOLVE_BENEATH rejects absolute paths, so the kernel is given the part below the root. If
  // file equals root this is ".", which opens as a folder and is refused by regular_only.
  const auto rel = file.lexically_relative(root);
  // Zeroed because openat2 fails with EINVAL when mode is set without a flag that creates a file.
  open_how how{};
  how.flags = kOpenFlags;
  // Ordinary links that stay below the root are still followed; magic links, such as those in
  // /proc, are not.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
  if (fd < 0) {
    const int err = errno;
    // ENOSYS: a kernel before 5.6; EPERM: a sandbox that filters the call.
    if (err == ENOSYS || err == EPERM) return open_checked(root, file);
    // EXDEV: resolution would have left the root (a link swapped in).
    if (err == EXDEV) return std::unexpected(refusal(PathRefusalKind::Outside));
    return std::unexpected(from_errno(err, file));
  }
  OpenFile opened(static_cast<int>(fd));
  struct stat st {};
  // Asks the descriptor rather than the path, so the type checked is that of the file actually
  // opened.
  if (::fstat(opened.get(), &st) != 0) return std::unexpected(from_errno(errno, file));
  return regular_only(std::move(opened), st);
}

std::expected<OpenFile, PathRefusal> open_checked(const std::filesystem::path& root,
                                                  const std::filesystem::path& file) {
  if (!is_within(file, root)) return std::unexpected(refusal(PathRefusalKind::Outside));
  // This open follows links wherever they lead; the checks below decide whether the descriptor is
  // handed out, and a refusal closes it.
  OpenFile opened(::open(file.c_str(), kOpenFlags));
  if (!opened) return std::unexpected(from_errno(errno, file));
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return std::unexpected(from_errno(errno, file));

  // Resolved after the open, the path must still lead inside the root to the
  // file that was opened; a link swapped in before the open fails one of
  // the two.
  auto again = canonical_path(file);
  if (!again) return std::unexpected(again.error());
  struct stat now {};
  // The order matters: now is compared only after stat has filled it. An inode number is unique
  // only within its device, so both are compared, and the open descriptor keeps the inode from
  // being reused meanwhile.
  if (!is_within(*again, root) || ::stat(again->c_str(), &now) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return std::unexpected(refusal(PathRefusalKind::Outside));
  }
  return regular_only(std::move(opened), st);
}

}  // namespace tavro_core::library
