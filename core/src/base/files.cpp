#include "base/files.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

namespace tavro_core::files {
namespace {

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
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) { return {static_cast<int>(e), file_category()}; }

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

std::error_code create_folders(const std::filesystem::path& folder, unsigned mode) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto e = create_folders(parent, mode)) return e;
  }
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

  auto fail = [&](std::error_code e) {
    if (tmp.fd >= 0) ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return e;
  };
  if (options.exact_mode && ::fchmod(tmp.fd, static_cast<mode_t>(options.mode)) != 0) return fail(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(make_error_code(FileErrc::write_zero));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(tmp.fd) != 0) return fail(last_error());
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return fail(last_error());
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return fail(last_error());
  return {};
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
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
