#pragma once
// A fresh library.db in a per-test folder, for tests of the library's
// queries and stores.

#include "library/db.h"
#include "support/library_rows.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavro_test {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A track of `library` filed under `group`, who is also its artist.
  static TrackRow row(std::int64_t library, std::string rel, std::string title, std::string group,
                      std::optional<std::string> album = std::nullopt);

  // The single integer a statement such as "SELECT COUNT(*) …" answers (test
  // failure and 0 when it answers something else).
  std::int64_t scalar(const std::string& sql);

  // Narrows the connection's scope as set_scope would.
  void scope_to(std::int64_t library_id);

  // `count` tracks "song0.flac" … of `library` in `folder`, each a copy of
  // `file` with a row of its size.
  void add_copies(std::int64_t library, const std::filesystem::path& folder, const std::filesystem::path& file,
                  int count);

  TempDir tmp_;
  tavro_core::library::LibraryDb db_;
};

}  // namespace tavro_test
