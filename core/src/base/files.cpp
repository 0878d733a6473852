/*
 * Replaces, sets aside and reads whole files through direct POSIX calls, reporting failures as
 * error codes. write_atomically makes the folders, fills an exclusive temporary file, flushes it
 * and only then renames it over the target, so opening the path finds either the old bytes or the
 * new ones. move_aside_numbered scans the folder for the highest copy number, renames without
 * replacing, and scans again if the name was taken meanwhile. No locks are held; competing writers
 * are kept apart by exclusive creation and, where supported, RENAME_NOREPLACE.
 */
#include "base/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

namespace tavro_core::files {
namespace {

// Must run before any other call that may change errno, such as close or unlink.
std::error_code last_error() { return {errno, std::generic_category()}; }

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavro.files"; }
  std::string message(int value) const override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::write_zero:
        return "failed to write whole buffer";
    }
    return "unknown file error";
  }
};

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t done = 0;
  while (done < sizeof value) {
    // getrandom may be interrupted or deliver fewer bytes than asked, so the loop resumes at the
    // first unfilled byte.
    const ssize_t n = ::getrandom(bytes + done, sizeof value - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's generator the name only has to differ from the
      // names tried so far; O_EXCL still refuses a clash.
      static std::atomic<std::uint64_t> counter{0};
      return (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
             static_cast<std::uint64_t>(::clock());
    }
    done += static_cast<std::size_t>(n);
  }
  return value;
}

// Whoever receives this must close the descriptor and either rename or unlink the path.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
};

// Creates a temporary file that no one else has open: "<name>.tmp" when it is
// free (the usual case, and the name a reader of the folder expects), else a
// random name. A stale "<name>.tmp" may belong to a writer that is still
// running, so it is never truncated or removed here.
std::error_code create_temp(const std::filesystem::path& path, unsigned mode, TempFile& out) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  constexpr int attempts = 16;
  // Attempt 0 takes the plain name and attempts 1 to 16 random ones. Only EEXIST leads to another
  // try, since a different name would not cure other errors.
  for (int i = 0; i <= attempts; ++i) {
    auto candidate = i == 0 ? with_suffix(path, ".tmp") : with_suffix(path, fmt::format(".{:016x}.tmp", random_u64()));
    const int fd = ::open(candidate.c_str(), flags, static_cast<mode_t>(mode));
    if (fd >= 0) {
      out.fd = fd;
      out.path = std::move(candidate);
      return {};
    }
    if (errno != EEXIST) return last_error();
  }
  return std::make_error_code(std::errc::file_exists);
}

}  // namespace

const std::error_category& file_category() {
  // Error codes compare their categories by address, so a single instance has to serve all of
  // them.
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) { return {static_cast<int>(e), file_category()}; }

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL means the file system does not support the flag, ENOSYS that the kernel lacks the call;
  // other errors are final.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  struct stat st {};
  // lstat does not follow links, so a dangling link at the target also counts as existing.
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

namespace {

// The number of a set-aside copy's name: 0 for "<name>.bad", n for
// "<name>.bad.n"; none for any other name.
std::optional<std::uint64_t> aside_number(std::string_view entry, std::string_view bad) {
  if (!entry.starts_with(bad)) return std::nullopt;
  entry.remove_prefix(bad.size());
  if (entry.empty()) return 0;
  // Accepts a dot and up to nine digits without a leading zero, so each number has exactly one
  // name: ".12" gives 12, while ".0" and ".012" are refused.
  if (entry.size() < 2 || entry.size() > 10 || entry[0] != '.' || entry[1] == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : entry.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::filesystem::path aside_path(const std::filesystem::path& bad, std::uint64_t n) {
  return n == 0 ? bad : with_suffix(bad, fmt::format(".{}", n));
}

// The numbers of the set-aside copies of `bad`, in ascending order.
std::vector<std::uint64_t> aside_numbers(const std::filesystem::path& bad) {
  std::filesystem::path folder = bad.parent_path();
  if (folder.empty()) folder = ".";
  const std::string name = bad.filename().native();
  std::vector<std::uint64_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (auto n = aside_number(it->path().filename().native(), name)) out.push_back(*n);
  }
  // Directory order is unspecified, but the caller takes the last number as the highest and
  // deletes from the front.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> move_aside_numbered(
    const std::filesystem::path& path, std::span<const std::string_view> companions,
    std::optional<std::size_t> keep_newest) {
  const auto bad = with_suffix(path, ".bad");
  std::error_code moved;
  std::filesystem::path to;
  // Another writer may take the chosen name meanwhile: then the next one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto numbers = aside_numbers(bad);
    // With "x.bad" and "x.bad.3" present the numbers are 0 and 3, so the next is 4; gaps are not
    // refilled, which keeps higher numbers newer.
    to = aside_path(bad, numbers.empty() ? 0 : numbers.back() + 1);
    for (const auto suffix : companions) {
      // A companion left behind without its file must not pair with this one.
      (void)::unlink(with_suffix(to, suffix).c_str());
    }
    moved = rename_no_replace(path, to);
    if (moved != std::errc::file_exists) break;
  }
  // Companions follow only once the file itself has moved, so a failed move leaves them beside it.
  if (moved) return std::unexpected(moved);
  for (const auto suffix : companions) {
    // A companion that is missing or cannot be moved stays behind.
    (void)::rename(with_suffix(path, suffix).c_str(), with_suffix(to, suffix).c_str());
  }

  if (!keep_newest) return to;
  const auto numbers = aside_numbers(bad);
  // Eleven copies with ten to keep delete just numbers[0], the oldest. The comparison also keeps
  // the unsigned subtraction below from wrapping.
  if (numbers.size() > *keep_newest) {
    for (std::size_t i = 0; i < numbers.size() - *keep_newest; ++i) {
      const auto old = aside_path(bad, numbers[i]);
      // A copy that cannot be deleted is only one more kept.
      (void)::unlink(old.c_str());
      for (const auto suffix : companions) (void)::unlink(with_suffix(old, suffix).c_str());
    }
  }
  return to;
}

std::error_code create_folders(const std::filesystem::path& folder, unsigned mode) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    // Recursion climbs to the nearest existing ancestor, and the folders are then made from the
    // outermost inward as the calls return.
    if (auto e = create_folders(parent, mode)) return e;
  }
  // Another process may have made the folder meanwhile, so EEXIST is passed over; the check after
  // it tells a folder from a file of that name.
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return last_error();
  if (!std::filesystem::is_directory(folder, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                 const WriteOptions& options) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (auto e = create_folders(folder, options.folder_mode)) return e;

  TempFile tmp;
  if (auto e = create_temp(path, options.mode, tmp)) return e;

  // Failures after creation leave through here, to remove the temporary file. The error is passed
  // by value, before close and unlink can change errno.
  auto fail = [&](std::error_code e) {
    if (tmp.fd >= 0) ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return e;
  };
  // open reduces the mode by the umask, 0666 under 022 becoming 0644; fchmod sets it as given.
  if (options.exact_mode && ::fchmod(tmp.fd, static_cast<mode_t>(options.mode)) != 0) return fail(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    // Without this, a write that accepts nothing would repeat forever.
    if (n == 0) return fail(make_error_code(FileErrc::write_zero));
    done += static_cast<std::size_t>(n);
  }
  // The bytes must reach the device before the rename, or a crash could leave the target's name on
  // incomplete data.
  if (::fsync(tmp.fd) != 0) return fail(last_error());
  const int fd = tmp.fd;
  // Cleared first so that fail does not close it again: Linux releases the descriptor even when
  // close reports an error, and another thread may already have the number.
  tmp.fd = -1;
  if (::close(fd) != 0) return fail(last_error());
  // The temporary file lies in the target's folder, so the rename stays within one directory.
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return fail(last_error());
  return {};
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // A failed open leaves out untouched, whereas a failed read leaves the bytes read until then.
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto e = last_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace tavro_core::files
