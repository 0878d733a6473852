#pragma once
// A fresh library.db in a per-test folder, for tests of the library's
// queries and stores.

#include "library/db/db.h"
#include "support/library_rows.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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

  // A fixed sequence of numbers, each below the n asked for.
  class Draws {
   public:
    explicit Draws(std::uint32_t seed) : seed_(seed) {}
    std::uint32_t next(std::uint32_t n) {
      seed_ = seed_ * 1103515245u + 12345u;
      return (seed_ >> 16) % n;
    }

   private:
    std::uint32_t seed_;
  };

  // `count` tracks "f0.flac" … of `library` with titles, artists and albums
  // of words that share first letters, with accents, letters the index
  // keeps (ß, ø, æ) and case, drawn from `seed`; `more` may set further
  // columns of each row from the same draws.
  void insert_word_tracks(std::int64_t library, int count, std::uint32_t seed,
                          const std::function<void(TrackRow&, Draws&)>& more = {});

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
