#include "config/queries.h"

#include "read_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro_core::config {
namespace {

class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto read = tavro_test::read_text(
        "[[users]]\nname = \"anna\"\nadmin = true\nshared_libraries = [\"s1\", \"x\"]\n"
        "[[users]]\nname = \"ben\"\nupload_library = \"b2\"\n"
        "[[users]]\nname = \"cleo\"\n"
        "[[users]]\nname = \"dan\"\nupload_library = \"s1\"\n"
        "[[libraries]]\nid = \"s2\"\npath = \"/s2\"\nshared = true\n"
        "[[libraries]]\nid = \"a\"\npath = \"/a\"\nowner = \"anna\"\n"
        "[[libraries]]\nid = \"b1\"\npath = \"/b1\"\nowner = \"ben\"\n"
        "[[libraries]]\nid = \"s1\"\npath = \"/s1\"\nshared = true\n"
        "[[libraries]]\nid = \"b2\"\npath = \"/b2\"\nowner = \"ben\"\n"
        "[[libraries]]\nid = \"g\"\npath = \"/g\"\nowner = \"ghost\"\n"
        "[quota.overrides]\nanna = 0\n");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    config = *read;
  }

  std::vector<std::string> visible(std::string_view name) const {
    std::vector<std::string> ids;
    for (const auto* library : libraries_visible_to(config, name)) ids.push_back(library->id);
    return ids;
  }

  ServerConfig config;
};

TEST_F(Queries, FindUserIsExact) {
  ASSERT_NE(find_user(config, "ben"), nullptr);
  EXPECT_EQ(find_user(config, "ben")->upload_library, "b2");
  EXPECT_EQ(find_user(config, "Ben"), nullptr);
  EXPECT_EQ(find_user(config, ""), nullptr);
}

TEST_F(Queries, VisibleLibrariesInFileOrder) {
  // Owned a and listed shared s1; x does not exist, s2 is shared but not listed.
  EXPECT_EQ(visible("anna"), (std::vector<std::string>{"a", "s1"}));
  EXPECT_EQ(visible("ben"), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_TRUE(visible("cleo").empty());
  // A name without a user sees only what names it as owner.
  EXPECT_EQ(visible("ghost"), (std::vector<std::string>{"g"}));
  EXPECT_TRUE(visible("nobody").empty());
}

TEST_F(Queries, QuotaOverrideOrDefault) {
  EXPECT_EQ(quota_of(config, "anna"), 0u);
  EXPECT_EQ(quota_of(config, "ben"), 10737418240u);
  EXPECT_EQ(quota_of(config, "nobody"), 10737418240u);
}

TEST_F(Queries, UploadLibrary) {
  struct Case {
    const char* user;
    const char* library;  // null: none
  };
  const Case cases[] = {
      {"anna", "a"},     // the first and only one she owns
      {"ben", "b2"},     // named, though b1 comes first
      {"cleo", nullptr},  // owns none
      {"dan", nullptr},   // names a shared library: never used, no fallback
      {"ghost", nullptr},  // owns g but is no user
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const LibraryConfig* library = upload_library_of(config, c.user);
    if (c.library) {
      ASSERT_NE(library, nullptr);
      EXPECT_EQ(library->id, c.library);
    } else {
      EXPECT_EQ(library, nullptr);
    }
  }
  config.users[1].upload_library.reset();
  ASSERT_NE(upload_library_of(config, "ben"), nullptr);
  EXPECT_EQ(upload_library_of(config, "ben")->id, "b1");
}

}  // namespace
}  // namespace tavro_core::config
