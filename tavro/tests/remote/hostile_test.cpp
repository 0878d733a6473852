// Servers that send more than any library holds: answers that would cost
// gigabytes as trees, and a listing that never ends.

#include "stand_in.h"

#include "remote/client.h"
#include "remote/details.h"
#include "remote/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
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
  EXPECT_EQ(remote::to_string(got.error()), "the server's answer was not understood: too large (more than 4 MiB)");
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

std::uint64_t offset_of(const tavro::server::Request& r) {
  const std::string query = r.query.value_or("");
  const auto at = query.find("songOffset=");
  return at == std::string::npos ? 0 : std::stoull(query.substr(at + 11));
}

#ifdef __SANITIZE_ADDRESS__
// The sanitiser keeps freed blocks resident for a while (its quarantine,
// 256 MB by default), so under it the resident size says little of what a
// call holds: its own count of live bytes does, with a peak kept by hooks.
extern "C" {
// The sanitiser's allocator interface (g++ ships no header for it).
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
std::size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
std::atomic<std::uint64_t> live_bytes{0};
std::atomic<std::uint64_t> live_peak{0};

void count_malloc(const volatile void*, std::size_t size) {
  const std::uint64_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::uint64_t peak = live_peak.load(std::memory_order_relaxed);
  while (now > peak && !live_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void count_free(const volatile void* block) {
  live_bytes.fetch_sub(__sanitizer_get_allocated_size(block), std::memory_order_relaxed);
}
// Hooks go in before main, while this is the only thread.
const bool hooked = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) != 0;

// The live heap now, and its peak since the last reset, in bytes.
std::uint64_t heap_bytes() { return __sanitizer_get_current_allocated_bytes(); }
std::uint64_t heap_peak() { return std::max(live_peak.load(), heap_bytes()); }
void reset_peak() {
  live_bytes = heap_bytes();
  live_peak = live_bytes.load();
}
#else
// This process's resident size and its peak since the last reset, in bytes.
std::uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}
std::uint64_t heap_bytes() { return status_bytes("VmRSS:"); }
std::uint64_t heap_peak() { return status_bytes("VmHWM:"); }
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
#endif

// Pages of 500 songs whose six texts are each just within the field bound:
// 10 MB a page, kept as read. The server would send 30 pages.
TEST(RemoteHostile, FatPagesAreRefusedAtTheBudget) {
  constexpr std::uint64_t budget = 16ull * 1024 * 1024;
  constexpr std::uint64_t pages = 30;
  const std::string fat(3500, 'f');
  StandIn stand_in;
  stand_in.answer([&](const tavro::server::Request& r) {
    const std::uint64_t offset = offset_of(r);
    if (offset >= pages * remote::song_page) return ok_json(page_of("[]"));
    std::string songs = "[";
    for (std::uint64_t i = offset; i < offset + remote::song_page; ++i) {
      if (i != offset) songs += ',';
      songs += R"({"id":")" + std::to_string(i) + R"(","path":")" + fat + R"(","title":")" + fat +
               R"(","artist":")" + fat + R"(","album":")" + fat + R"(","albumArtist":")" + fat + R"(","genre":")" +
               fat + R"("})";
    }
    return ok_json(page_of(songs + "]"));
  });
  const std::uint64_t page_bytes = remote::song_page * 6 * fat.size();
#ifdef __SANITIZE_ADDRESS__
  ASSERT_TRUE(hooked);
#endif
  reset_peak();
  const std::uint64_t before = heap_bytes();
  const auto got = stand_in.client().list_songs(budget);
  const std::uint64_t peak = heap_peak();
  ASSERT_FALSE(got);
  EXPECT_EQ(remote::to_string(got.error()),
            "the server's answer was not understood: the song listing takes more than 16 MiB");
  // Refused on the page that crossed the budget.
  EXPECT_EQ(stand_in.requests().size(), budget / page_bytes + 1);
  // The kept songs, the pages read (text and tree) and the stand-in's own
  // copies of them (75 MB here); the 300 MB of the whole listing never.
  EXPECT_LT(peak - std::min(peak, before), budget + 8 * page_bytes) << peak << " " << before;
}

TEST(RemoteHostile, ASongFieldPastTheBoundRefusesTheListing) {
  struct Case {
    const char* name;
    std::string song;
    std::optional<std::string> error;  // none: the song is listed
  };
  const std::string at_bound(remote::song_field_limit, 't');
  const std::string past(128 * 1024, 't');
  const Case cases[] = {
      {"a title at the bound", R"({"id":"1","path":"a.mp3","title":")" + at_bound + R"("})", std::nullopt},
      {"a title of 128 KiB", R"({"id":"1","path":"a.mp3","title":")" + past + R"("})",
       "the server's answer was not understood: a song's title is longer than 4 KiB"},
      {"a long path", R"({"id":"1","path":")" + past + R"(","title":"t"})",
       "the server's answer was not understood: a song's path is longer than 4 KiB"},
      {"a long id", R"({"id":")" + past + R"(","path":"a.mp3","title":"t"})",
       "the server's answer was not understood: a song's id is longer than 4 KiB"},
      {"a long genre", R"({"id":"1","path":"a.mp3","title":"t","genre":")" + past + R"("})",
       "the server's answer was not understood: a song's genre is longer than 4 KiB"},
  };
  StandIn stand_in;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in.answer([&](const tavro::server::Request&) { return ok_json(page_of("[" + c.song + "]")); });
    const auto got = stand_in.client().list_songs();
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(remote::to_string(got.error()), *c.error);
    } else {
      ASSERT_TRUE(got) << remote::to_string(got.error());
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].title, at_bound);
    }
  }
}

// Asking for a million playlists one by one would take hours.
TEST(RemoteHostile, TooManyPlaylistsAreRefusedUnasked) {
  std::string list = "[";
  for (std::size_t i = 0; i <= remote::playlist_count_limit; ++i) list += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
  list += "]";
  StandIn stand_in;
  stand_in.answer_ok(R"("playlists":{"playlist":)" + list + "}");
  const auto got = stand_in.client().playlists();
  ASSERT_FALSE(got);
  EXPECT_EQ(remote::to_string(got.error()), "the server's answer was not understood: more than 2000 playlists");
  EXPECT_EQ(stand_in.requests().size(), 1u);
}

}  // namespace
}  // namespace tavro_test
