#pragma once
// Library roots and the relative paths stored in track rows, and the checks
// that keep a file a client asked for inside its library.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tavro_core::library {

// The root with each "/"-separated piece of `rel` appended as a component.
std::filesystem::path join_rel_path(const std::filesystem::path& root, std::string_view rel);

// The file's path below `root` as components joined by "/"; none when the
// file is not under the root (whole components compared), is the root
// itself, or a remaining component is not a plain name or not valid UTF-8.
std::optional<std::string> relative_path(const std::filesystem::path& file, const std::filesystem::path& root);

// True when `inner` is `outer` or lies below it, comparing whole components
// after lexical normalisation.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

enum class PathRefusalKind {
  Absolute,         // the relative text has a root
  ParentComponent,  // the relative text has a ".." component
  Empty,            // the relative text is empty
  NoSuchLibrary,    // no root is known for the library id
  Outside,          // with every link resolved, the file lies outside its root
  NotFound,         // the file does not exist
  Io,               // any other failure while resolving or opening it
};

// Why a requested file is not served. The server answers every refusal as
// "not found"; the texts are for its log.
struct PathRefusal {
  PathRefusalKind kind = PathRefusalKind::Io;
  std::string requested;       // Absolute, ParentComponent, Empty
  std::int64_t library_id = 0; // NoSuchLibrary
  std::filesystem::path path;  // NotFound
  std::error_code error;       // Io

  friend bool operator==(const PathRefusal&, const PathRefusal&) = default;
};

std::string to_string(const PathRefusal& refusal);

// A library id with its root made canonical.
struct LibraryRoot {
  std::int64_t id = 0;
  std::filesystem::path root;
};

// A checked file: canonical, inside the root of `library_id`.
struct ResolvedPath {
  std::filesystem::path path;
  std::int64_t library_id = 0;
  friend bool operator==(const ResolvedPath&, const ResolvedPath&) = default;
};

// The path with every link resolved; NotFound when the file (or a folder on
// the way) does not exist, Io for any other failure.
std::expected<std::filesystem::path, PathRefusal> canonical_path(const std::filesystem::path& path);

// A file found on disk (a cover picture): canonical, with the id of the first
// root in `roots` under which it lies; Outside when none.
std::expected<ResolvedPath, PathRefusal> resolve_library_path(std::span<const LibraryRoot> roots,
                                                              const std::filesystem::path& path);

// A track row's file: `rel` must be a relative text of plain names ("."
// passed over) and, joined onto the library's root with every link resolved,
// must stay inside that root. Refusals of the text itself touch no disk.
std::expected<ResolvedPath, PathRefusal> resolve_track_path(std::span<const LibraryRoot> roots,
                                                            std::int64_t library_id, std::string_view rel);

// An open file descriptor, closed when destroyed. Move-only.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens a resolved regular file for reading so that it cannot lie outside
// `root` even when a folder on the way was swapped for a link after the
// check: every component is resolved beneath the root by the kernel
// (openat2, RESOLVE_BENEATH). Kernels without openat2 get open_checked.
// `file` and `root` are canonical, `file` under `root`. Anything that is not
// a regular file is refused (a FIFO would block the reader).
std::expected<OpenFile, PathRefusal> open_beneath(const std::filesystem::path& root,
                                                  const std::filesystem::path& file);

// The fallback of open_beneath: opens the file, then checks that the path
// still resolves inside the root to the very file that was opened (same
// device and inode). Leaves a short window a swap can slip through, which
// openat2 closes; public so it is tested on kernels that have openat2.
std::expected<OpenFile, PathRefusal> open_checked(const std::filesystem::path& root,
                                                  const std::filesystem::path& file);

}  // namespace tavro_core::library
