/*
 * Fixes how file paths and library roots relate: cutting a relative path out of a full one,
 * joining it back and testing containment. Comparison goes by whole components, so a root never
 * matches a longer sibling name.
 */
#include "library/db/paths.h"

#include <gtest/gtest.h>

namespace tavro_core::library {
namespace {

TEST(LibraryPaths, RelativePath) {
  struct Case {
    const char* file;
    const char* root;
    std::optional<std::string> expected;
  };
  // ".." is resolved before the comparison: "/m/a/x/../../b/y.flac" is really "/m/b/y.flac" and
  // lies outside. The root itself has no relative path.
  const Case cases[] = {
      {"/m/a/x/y.flac", "/m/a", "x/y.flac"},
      {"/m/a/x/y.flac", "/m/a/", "x/y.flac"},
      {"/m/a", "/m/a", std::nullopt},
      {"/m/b/y.flac", "/m/a", std::nullopt},
      {"/m/ab/y.flac", "/m/a", std::nullopt},  // whole components only
      {"/m/a/x/../../b/y.flac", "/m/a", std::nullopt},
      {"/m/a/\xff.flac", "/m/a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " under " + c.root);
    EXPECT_EQ(relative_path(c.file, c.root), c.expected);
  }
}

TEST(LibraryPaths, JoinAndWithin) {
  EXPECT_EQ(join_rel_path("/m/a", "x/y.flac"), std::filesystem::path("/m/a/x/y.flac"));
  EXPECT_EQ(join_rel_path("/m/a", "y.flac"), std::filesystem::path("/m/a/y.flac"));
  // The text is the same whichever way the join is made.
  struct Case {
    const char* root;
    const char* rel;
    const char* native;
  };
  const Case cases[] = {
      {"/m/a", "x/y.flac", "/m/a/x/y.flac"}, {"/m/a/", "y.flac", "/m/a/y.flac"}, {"", "x/y.flac", "x/y.flac"},
      {"/m/a", "x//y.flac", "/m/a/x/y.flac"}, {"/m/a", "", "/m/a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.rel);
    // Compares the text, since path equality works by component and would accept "x//y.flac" as
    // equal to "x/y.flac".
    EXPECT_EQ(join_rel_path(c.root, c.rel).native(), c.native);
  }
  EXPECT_TRUE(is_within("/m/a/b", "/m/a"));
  // The folder itself counts as within, unlike in relative_path.
  EXPECT_TRUE(is_within("/m/a/", "/m/a"));
  EXPECT_FALSE(is_within("/m/ab", "/m/a"));
  EXPECT_FALSE(is_within("/m", "/m/a"));
}

}  // namespace
}  // namespace tavro_core::library
