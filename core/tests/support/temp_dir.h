#pragma once
// A per-test temporary folder made with mkdtemp and removed with its contents.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating missing folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Everything left to read from `fd` (until end of file or an error such as a
// pseudo-terminal's EIO once its child is gone); closes it.
std::string drain(int fd);

// Runs a command through /bin/sh (test fixtures only: ffmpeg, sox) and returns
// its exit status.
int run(const std::string& command);

}  // namespace tavro_test
