#pragma once
// The checks every load of a desktop file shares: a usable file stays as it
// is and gives no notice; an unusable one gives the defaults for every key,
// is moved aside with its bytes, and the notice names where it went.

#include "base/files.h"
#include "persist.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// Writes `text` to `path`, loads it with `load` and checks that it was reset;
// returns the notice's reason ("" when there was no notice).
template <typename Model, typename Load>
std::string reset_reason(const std::filesystem::path& path, const std::string& text, Load&& load) {
  write_file(path, text);
  auto [model, notice] = load(path);
  EXPECT_EQ(model, Model{});
  if (!notice) {
    ADD_FAILURE() << "no notice";
    return "";
  }
  const auto bad = tavro_core::files::with_suffix(path, ".bad");
  EXPECT_EQ(notice->moved_to, bad);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_file(bad), text);
  return notice->reason;
}

}  // namespace tavro_test
