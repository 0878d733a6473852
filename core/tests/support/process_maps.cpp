#include "support/process_maps.h"

#include <fstream>

namespace tavro_test {

std::optional<std::string> mapped_line(const std::string& pid, std::initializer_list<std::string_view> names) {
  std::ifstream maps("/proc/" + pid + "/maps");
  for (std::string line; std::getline(maps, line);) {
    for (std::string_view name : names) {
      if (line.find(name) != std::string::npos) return line;
    }
  }
  return std::nullopt;
}

}  // namespace tavro_test
