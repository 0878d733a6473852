#pragma once
// The checks every load of a desktop file shares: a usable file stays as it
// is and gives no notice; an unusable one gives the defaults for every key,
// is moved aside with its bytes, never over an earlier copy, and the notice
// names where it went.

#include "base/files.h"
#include "settings/persist.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

namespace tavro_test {

// Writes `text` to `path`, loads it with `load`, checks that nothing was
// reported or moved, and returns what was loaded.
template <typename Model, typename Load>
Model loaded_in_place(const std::filesystem::path& path, const std::string& text, Load&& load) {
  write_file(path, text);
  auto [model, notice] = load(path);
  if (notice) ADD_FAILURE() << "unexpected notice: " << notice->reason;
  EXPECT_EQ(read_file(path), text);
  EXPECT_FALSE(std::filesystem::exists(tavro_core::files::with_suffix(path, ".bad")));
  return model;
}

// The set-aside copies of `path` (its name with ".bad" and more appended)
// that exist now, with their bytes.
inline std::map<std::filesystem::path, std::string> set_aside_copies(const std::filesystem::path& path) {
  std::map<std::filesystem::path, std::string> out;
  const std::string prefix = path.filename().string() + ".bad";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix) && entry.is_regular_file()) {
      out.emplace(entry.path(), read_file(entry.path()));
    }
  }
  return out;
}

// Writes `text` to `path`, loads it with `load` and checks that it was reset:
// the file went to a set-aside name of its own, and every earlier set-aside
// copy is as it was (the oldest may have been pruned). Returns the notice's reason ("" when there was no
// notice).
template <typename Model, typename Load>
std::string reset_reason(const std::filesystem::path& path, const std::string& text, Load&& load) {
  const auto earlier = set_aside_copies(path);
  write_file(path, text);
  auto [model, notice] = load(path);
  EXPECT_EQ(model, Model{});
  if (!notice) {
    ADD_FAILURE() << "no notice";
    return "";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  if (!notice->moved_to) {
    ADD_FAILURE() << "not moved";
    return notice->reason;
  }
  const auto& moved_to = *notice->moved_to;
  EXPECT_EQ(moved_to.parent_path(), path.parent_path());
  EXPECT_TRUE(moved_to.filename().string().starts_with(path.filename().string() + ".bad")) << moved_to;
  EXPECT_FALSE(earlier.contains(moved_to)) << moved_to;
  EXPECT_EQ(read_file(moved_to), text);
  // Only the oldest beyond the kept number may have gone.
  for (const auto& [copy, bytes] : earlier) {
    if (std::filesystem::exists(copy)) {
      EXPECT_EQ(read_file(copy), bytes) << copy;
    }
  }
  EXPECT_EQ(set_aside_copies(path).size(), std::min(earlier.size() + 1, tavro_core::files::kKeptAsideCopies));
  return notice->reason;
}

}  // namespace tavro_test
