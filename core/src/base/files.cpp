#include "base/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace tavro_core::files {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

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

  const auto tmp = with_suffix(path, ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(options.mode));
  if (fd < 0) return last_error();

  auto fail = [&](std::error_code e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // A stale temporary file keeps its old mode through O_TRUNC; secrets must
  // not stay readable by others.
  if (::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) return fail(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    const auto e = last_error();
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto e = last_error();
    ::unlink(tmp.c_str());
    return e;
  }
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
