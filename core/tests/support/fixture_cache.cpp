#include "support/fixture_cache.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tavro_test {

namespace fs = std::filesystem;

fs::path cached_folder(std::string_view recipe, const std::function<bool(const fs::path&)>& make) {
  const fs::path root = TAVRO_TEST_CACHE;
  const fs::path folder = root / fmt::format("{:016x}", std::hash<std::string_view>{}(recipe));
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return folder;
  fs::create_directories(root, ec);
  // Made aside and renamed into place, so a program that finds the folder
  // finds it whole, even while another is making it too.
  std::string pattern = (root / "making-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + root.string());
  const fs::path making = pattern;
  if (!make(making)) {
    fs::remove_all(making, ec);
    return {};
  }
  fs::rename(making, folder, ec);
  if (ec) fs::remove_all(making, ec);  // another program was first: its folder is the same
  return fs::is_directory(folder) ? folder : fs::path{};
}

}  // namespace tavro_test
