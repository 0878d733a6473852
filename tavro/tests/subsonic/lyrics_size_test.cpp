// Lyrics built to be slow or large, over real HTTP: time tags that repeat a
// long text, and lyrics tags and ".lrc" files full of "<" or of lines ended
// by a lone CR. Each answer comes at once and stays a few times the size of
// the lyrics it was made of.

#include "library/db/libraries.h"
#include "library/scan/scan.h"
#include "music_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace tavro::server::subsonic {
namespace {

namespace fs = std::filesystem;
namespace library = tavro_core::library;
using nlohmann::json;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class LyricsSize : public tavro_test::MusicServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MusicServer::SetUp());
    auto libraries = library::server_libraries(db(), *state_.config->current());
    ASSERT_TRUE(libraries);
    for (const auto& lib : *libraries) {
      if (lib.name == "anna_music") anna_ = lib;
    }
    ASSERT_NE(anna_.id, 0);
    folder_ = anna_.root / "Hostile Lyrics";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A half-second FLAC titled `title`, with `lyrics` in its LYRICS tag when
  // given; the tags go through a metadata file, as they are too long for
  // a command line.
  void make_flac(const std::string& title, const std::string& lyrics = "") {
    fs::create_directories(folder_);
    const fs::path meta = tmp_ / (title + ".meta");
    std::string text = ";FFMETADATA1\ntitle=" + title + "\nartist=Hostile\n";
    if (!lyrics.empty()) text += "LYRICS=" + lyrics + "\n";
    tavro_test::write_file(meta, text);
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.5 -f ffmetadata -i '" +
        meta.string() + "' -map 0 -map_metadata 1 '" + (folder_ / (title + ".flac")).string() + "'";
    ASSERT_EQ(tavro_test::run(command), 0);
  }
  void write_lrc(const std::string& title, const std::string& text) {
    tavro_test::write_file(folder_ / (title + ".lrc"), text);
  }
  void scan() {
    std::lock_guard lock(db_mutex());
    const std::atomic<bool> stop{false};
    library::scan::ScanReport report;
    auto scanned = library::scan::scan_library(db(), anna_.id, anna_.root, stop, report, {},
                                               library::scan::FolderLinks::InsideRoot);
    ASSERT_TRUE(scanned) << library::to_string(scanned.error());
  }
  // The song's structured lyrics and the size of the whole answer.
  std::pair<json, std::size_t> lyrics_of(const std::string& title) {
    std::string id;
    {
      std::lock_guard lock(db_mutex());
      id = song_id(title);
    }
    const tavro_test::HttpAnswer a = raw("anna", "getLyricsBySongId", "id=" + id + "&f=json");
    EXPECT_EQ(a.status, 200) << a.curl_error;
    const json env = json::parse(a.body, nullptr, false);
    return {env["subsonic-response"]["lyricsList"]["structuredLyrics"], a.body.size()};
  }

  library::ServerLibrary anna_;
  fs::path folder_;
};

TEST_F(LyricsSize, TimeTagsRepeatALongTextOnlyAFewTimes) {
  // 2,000 times of a 250 kB text: once a 500 MB answer.
  const std::string tagged = repeated("[0:00]", 2000) + std::string(250'000, 'w');
  // An ".lrc" at its 512 KiB limit: one line of 43,690 tags and a long text.
  const std::string lrc = repeated("[0:00]", 43'690) + std::string(512 * 1024 - 6 * 43'690, 'w');
  ASSERT_NO_FATAL_FAILURE(make_flac("Many Times", tagged));
  ASSERT_NO_FATAL_FAILURE(make_flac("Full File"));
  write_lrc("Full File", lrc);
  ASSERT_NO_FATAL_FAILURE(scan());

  const struct {
    const char* title;
    std::size_t input;
    const char* source;
  } cases[] = {{"Many Times", tagged.size(), "tags"}, {"Full File", lrc.size(), "file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto [structured, bytes] = lyrics_of(c.title);
    ASSERT_EQ(structured.size(), 1u);
    EXPECT_EQ(structured[0]["tavroSource"], c.source);
    EXPECT_EQ(structured[0]["synced"], true);
    const json& lines = structured[0]["line"];
    ASSERT_FALSE(lines.empty());
    // The first times keep the whole text; the answer stays within a few
    // times the lyrics' size.
    EXPECT_EQ(lines[0]["value"].get<std::string>().size(), c.input - 6 * (c.input == tagged.size() ? 2000 : 43'690));
    EXPECT_LE(bytes, 5 * c.input);
  }
}

TEST_F(LyricsSize, LongRunsOfAngleBracketsAndCarriageReturnsAnswerAtOnce) {
  constexpr std::size_t kTag = 4 * 1024 * 1024;
  constexpr std::size_t kLrc = 512 * 1024;
  // A lyrics tag larger than an ".lrc" may be is passed over.
  ASSERT_NO_FATAL_FAILURE(make_flac("Big Tag", "[00:01.00]" + std::string(kTag, '<')));
  ASSERT_NO_FATAL_FAILURE(make_flac("Angles"));
  write_lrc("Angles", "[00:01.00]" + std::string(kLrc - 10, '<'));
  ASSERT_NO_FATAL_FAILURE(make_flac("Returns"));
  write_lrc("Returns", repeated("[00:01.00]a\r", kLrc / 12));
  ASSERT_NO_FATAL_FAILURE(scan());

  EXPECT_EQ(lyrics_of("Big Tag").first, json::array());

  const json angles = lyrics_of("Angles").first;
  ASSERT_EQ(angles.size(), 1u);
  ASSERT_EQ(angles[0]["line"].size(), 1u);
  EXPECT_EQ(angles[0]["line"][0]["value"], std::string(kLrc - 10, '<'));

  const json returns = lyrics_of("Returns").first;
  ASSERT_EQ(returns.size(), 1u);
  EXPECT_EQ(returns[0]["line"].size(), kLrc / 12);
  EXPECT_EQ(returns[0]["line"].back(), (json{{"start", 1000}, {"value", "a"}}));
}

}  // namespace
}  // namespace tavro::server::subsonic
