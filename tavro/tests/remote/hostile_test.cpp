// Servers that send more than any library holds: answers that would cost
// gigabytes as trees, and a listing that never ends.

#include "stand_in.h"

#include "remote/client.h"
#include "remote/details.h"
#include "remote/listing.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro_test {
namespace {

namespace remote = tavro_core::remote;

tavro::server::Response ok_json(std::string body) {
  tavro::server::Response r;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

std::string page_of(const std::string& song_list) {
  return R"({"subsonic-response":{"status":"ok","version":"1.16.1","searchResult3":{"song":)" + song_list + "}}}";
}

constexpr std::size_t kHostileBytes = 60 * 1000 * 1000;

TEST(RemoteHostile, SixtyMegabytePagesAreRefusedOrReadPast) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // none: the listing ends empty
  };
  const std::size_t depth = kHostileBytes / 2;
  // "[0,0,…,0]"
  std::string flat(kHostileBytes + 1, ',');
  for (std::size_t i = 1; i < flat.size(); i += 2) flat[i] = '0';
  flat.front() = '[';
  flat.back() = ']';
  const Case cases[] = {
      {"nested arrays", page_of(std::string(depth, '[') + std::string(depth, ']')),
       "the server's answer was not understood: nested more than 512 deep"},
      {"a flat array of songs", page_of(flat),
       "the server's answer was not understood: more than 96 MiB to keep in memory"},
      // Members the listing does not read are never stored (a part of the
      // array is enough to show it: reading past is as slow as reading).
      {"a flat array beside the songs",
       R"({"subsonic-response":{"status":"ok","junk":)" + flat.substr(0, 4'000'000) + R"(],"searchResult3":{"song":[]}}})",
       std::nullopt},
  };
  StandIn stand_in;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in.answer([&](const tavro::server::Request&) { return ok_json(c.body); });
    const auto got = stand_in.client().list_songs();
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(remote::to_string(got.error()), *c.error);
    } else {
      ASSERT_TRUE(got) << remote::to_string(got.error());
      EXPECT_TRUE(got->empty());
    }
  }
}

TEST(RemoteHostile, AHugeLyricsAnswerIsRefusedUnread) {
  std::string line = R"({"start":0,"value":"la"})";
  std::string lines = "[" + line;
  while (lines.size() < 16 * 1000 * 1000) lines += "," + line;
  lines += "]";
  StandIn stand_in;
  stand_in.answer([&](const tavro::server::Request&) {
    return ok_json(R"({"subsonic-response":{"status":"ok","lyricsList":{"structuredLyrics":[{"synced":true,"line":)" +
                   lines + "}]}}}");
  });
  const auto got = stand_in.client().lyrics_by_song_id("1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, remote::RemoteErrorKind::Transport);
}

// Every page holds 500 new ids: the listing ends at the server's own count
// (with room for a scan adding songs), not when memory runs out.
TEST(RemoteHostile, AListingThatNeverEndsStopsAtTheServersCount) {
  StandIn stand_in;
  stand_in.answer([](const tavro::server::Request& r) {
    if (r.path == "/rest/getScanStatus") {
      return ok_json(R"({"subsonic-response":{"status":"ok","scanStatus":{"count":2000,"scanning":false}}})");
    }
    std::uint64_t offset = 0;
    const std::string query = r.query.value_or("");
    if (const auto at = query.find("songOffset="); at != std::string::npos) offset = std::stoull(query.substr(at + 11));
    std::string songs = "[";
    for (std::uint64_t i = offset; i < offset + remote::song_page; ++i) {
      if (i != offset) songs += ',';
      songs += R"({"id":")" + std::to_string(i) + R"(","path":"a/)" + std::to_string(i) + R"(.mp3","title":"t"})";
    }
    return ok_json(page_of(songs + "]"));
  });
  const auto got = stand_in.client().list_songs();
  ASSERT_FALSE(got);
  EXPECT_EQ(remote::to_string(got.error()), "the server's answer was not understood: more songs than the 2000 the server counts");
  // 2000 songs, room for 10,000 more: 24 pages and one count.
  EXPECT_EQ(stand_in.requests().size(), 25u);
}

}  // namespace
}  // namespace tavro_test
