/*
 * Feeds path strings to lowercase_extension and is_playlist_file and checks the answers, which
 * depend on the text of the path and not on a file being there.
 */
#include "library/db/playlist.h"

#include <gtest/gtest.h>

namespace tavro_core::playlist {
namespace {

TEST(PlaylistNames, LowercaseExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // An empty extension is not the same as none: "name." ends in its dot and gives "", while ".m3u"
  // has just a leading dot and gives nullopt. In "..m3u" the last dot is the second character, so
  // "m3u" counts.
  const Case cases[] = {
      {"Mix.M3U", "m3u"},
      {"/music/a/Song.FlAc", "flac"},
      {"a.tar.GZ", "gz"},
      {"x.\xC3\x84" "B", "\xC3\x84" "b"},  // only ASCII letters are lowered
      {"name.", ""},
      {"..m3u", "m3u"},
      {".m3u", std::nullopt},
      {"dir/.hidden", std::nullopt},
      {"noext", std::nullopt},
      {"dir.d/file", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"music/", std::nullopt},
      {"", std::nullopt},
      {"x.\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lowercase_extension(c.path), c.want);
  }
}

TEST(PlaylistNames, IsPlaylistFile) {
  struct Case {
    std::string path;
    bool want;
  };
  // A leading dot or a bare "m3u" makes no extension, so neither name is a playlist.
  const Case cases[] = {
      {"x.m3u", true},       {"/a/X.M3U8", true},  {"list.Pls", true},       {"x.m3u.bak", false},
      {".m3u", false},       {"m3u", false},       {"list.txt", false},      {"x.\xFF", false},
      {"/no/such/y.pls", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_playlist_file(c.path), c.want);
  }
}

}  // namespace
}  // namespace tavro_core::playlist
