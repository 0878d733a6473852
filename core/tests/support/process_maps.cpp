/*
 * Answers questions about processes and threads by scanning the text files under /proc, where each
 * call reads the current state afresh.
 */
#include "support/process_maps.h"

#include <filesystem>
#include <fstream>

namespace tavro_test {

std::optional<std::string> mapped_line(const std::string& pid, std::initializer_list<std::string_view> names) {
  std::ifstream maps("/proc/" + pid + "/maps");
  for (std::string line; std::getline(maps, line);) {
    for (std::string_view name : names) {
      // A plain substring match; the earliest matching line wins, whatever the order of the names.
      if (line.find(name) != std::string::npos) return line;
    }
  }
  return std::nullopt;
}

namespace {

// The /proc folder of this process's thread with the name.
std::optional<std::filesystem::path> task_named(std::string_view name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread may end during the scan; its comm then fails to read and is passed over. Linux
    // keeps at most 15 bytes of a name, so a longer one never matches.
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return task.path();
  }
  return std::nullopt;
}

}  // namespace

bool has_thread_named(std::string_view name) { return task_named(name).has_value(); }

std::optional<long> voluntary_switches(std::string_view name) {
  const auto task = task_named(name);
  if (!task) return std::nullopt;
  std::ifstream status(*task / "status");
  constexpr std::string_view key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    // Matching at the start matters: "nonvoluntary_ctxt_switches:" also contains the key. stol
    // skips the blank before the number.
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return std::nullopt;
}

}  // namespace tavro_test
