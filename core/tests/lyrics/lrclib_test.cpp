#include "lookup/lrclib.h"

#include "support/fake_clock.h"
#include "support/stand_in_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace tavro_core::lookup {
namespace {

using namespace std::chrono_literals;
using tavro_test::StandInReply;
using tavro_test::StandInRequest;

// A stand-in LRCLIB answering "get" and "search" with what the test set.
struct Fixture {
  Fixture()
      : server([this](const StandInRequest& r) {
          std::lock_guard lock(mutex);
          const auto it = replies.find(r.path);
          // A path the test has not set answers 404, which the client treats as "no record" and
          // not as an error.
          return it == replies.end() ? StandInReply{404, "", {}} : it->second;
        }),
        client(http_agent(std::nullopt), server.base(), clock) {}

  // Holds the throttle's mutex for the whole fetch, since the client's own fetch is called here
  // with that lock already taken.
  std::expected<LrclibOutcome, WebError> fetch(const LyricsAsk& song) {
    std::lock_guard lock(client.throttle.mutex);
    return client.fetch(song);
  }
  void set(const std::string& path, StandInReply reply) {
    std::lock_guard lock(mutex);
    replies[path] = std::move(reply);
  }

  std::mutex mutex;  // protects replies
  // Declared before the server, like the mutex, so that both exist before its handler can run and
  // outlive it. The client comes last because it is built from the server's base address and the
  // clock.
  std::map<std::string, StandInReply> replies;
  tavro_test::StandInServer server;
  tavro_test::FakeClock clock;
  LyricsClient client;
};

// The values exercise the request building: "(Live)" is left out of the title sent, spaces become
// %20, and 215.5 s is sent as 216.
const LyricsAsk kSong{"The Quiet Owls", "Night Train (Live)", "Nights", 215.5};

TEST(Lrclib, GetThenSearch) {
  Fixture f;
  // Synced lyrics of nothing but spaces count as missing, so the plain text is taken. The names x
  // and y do not match the song, which shows that a "get" record is accepted without comparing
  // names.
  f.set("/api/get", {200, R"({"trackName":"x","artistName":"y","syncedLyrics":"  ","plainLyrics":"la la"})", {}});
  auto got = f.fetch(kSong);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, LrclibOutcome(LrclibText{"la la"}));
  const StandInRequest get = f.server.requests().front();
  EXPECT_EQ(get.target, "/api/get?artist_name=The%20Quiet%20Owls&track_name=Night%20Train&album_name=Nights&duration=216");

  // An empty record goes on to the search, a turn later.
  f.set("/api/get", {200, R"({"syncedLyrics":"","plainLyrics":null,"instrumental":false})", {}});
  // The first entry matches (217.4 is 1.9 s more than 215.5) but has plain text alone. The second
  // has synced text but is 84.5 s too long. The third has no duration, which does not rule it out,
  // and its synced text wins over the earlier plain text.
  f.set("/api/search", {200, R"([{"trackName":"night train","artistName":"Quiet Owls","duration":217.4,"plainLyrics":"plain"},
      {"trackName":"Night Train","artistName":"quiet owls feat. X","duration":300,"syncedLyrics":"[00:01.00]too long"},
      {"trackName":"Night Train","artistName":"The Quiet Owls","syncedLyrics":"[00:01.00]synced"}])", {}});
  auto searched = f.fetch(kSong);
  EXPECT_EQ(*searched, LrclibOutcome(LrclibText{"[00:01.00]synced"}));
  const auto sleeps = f.clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.back(), 1s);
  const StandInRequest search = f.server.requests().back();
  // Neither album nor duration is sent to the search, so the length has to be compared on the
  // entries that come back.
  EXPECT_EQ(search.target, "/api/search?artist_name=The%20Quiet%20Owls&track_name=Night%20Train");

  // The search reply set above still holds a matching synced text, so falling through to the
  // search would give that text instead.
  f.set("/api/get", {200, R"({"instrumental":true})", {}});
  EXPECT_EQ(*f.fetch(kSong), LrclibOutcome(LrclibInstrumental{}));
}

TEST(Lrclib, OnlySearchWithoutAlbumOrLength) {
  Fixture f;
  // An empty list is a valid answer that means no lyrics, not a bad reply.
  f.set("/api/search", {200, "[]", {}});
  // "get" needs both an album and a length. A blank album counts as none, so each of these three
  // songs costs one search request.
  for (const LyricsAsk& song : {LyricsAsk{"A", "B", std::nullopt, 100.0}, LyricsAsk{"A", "B", "  ", 100.0},
                                LyricsAsk{"A", "B", "Album", std::nullopt}}) {
    EXPECT_EQ(*f.fetch(song), LrclibOutcome(LrclibNothing{}));
  }
  for (const auto& r : f.server.requests()) EXPECT_EQ(r.path, "/api/search");
  EXPECT_EQ(f.server.count(), 3u);
  // A blank artist is answered without asking the server: the count stays at 3.
  EXPECT_EQ(*f.fetch(LyricsAsk{" ", "B", "Album", 1.0}), LrclibOutcome(LrclibNothing{}));
  EXPECT_EQ(f.server.count(), 3u);
}

TEST(Lrclib, Matching) {
  // Matching drops a leading "The", reads "&" as "and", ignores case, a "feat." suffix and the
  // bracketed "(Remastered)". Lengths may differ by 2 s inclusive: 202.0 passes against 200.0 and
  // 202.5 does not.
  const LyricsAsk song{"The Beatles & Friends", "Help! (Remastered)", std::nullopt, 200.0};
  const struct {
    const char* name;
    lrclib::Entry entry;
    bool matches;
  } cases[] = {
      {"case and article", {"help!", "beatles and friends", 200.0, false, {}, {}}, true},
      {"featured artist", {"Help!", "The Beatles & Friends feat. Y", 201.0, false, {}, {}}, true},
      {"exactly 2 s", {"Help!", "Beatles & Friends", 202.0, false, {}, {}}, true},
      {"2.5 s longer", {"Help!", "Beatles & Friends", 202.5, false, {}, {}}, false},
      {"no duration", {"Help!", "Beatles & Friends", std::nullopt, false, {}, {}}, true},
      {"other title", {"Yesterday", "Beatles & Friends", 200.0, false, {}, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lrclib::entry_matches(c.entry, song), c.matches);
  }
}

TEST(Lrclib, FailuresAndBackOff) {
  Fixture f;
  f.set("/api/get", {503, "", {{"Retry-After", "1"}}});
  auto busy = f.fetch(kSong);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), WebError::busy(503));
  EXPECT_EQ(f.server.count(), 1u);  // no retry, no search
  // The next turn is 10 s away although Retry-After asked for 1 s, so a short header does not
  // shorten the back-off.
  EXPECT_EQ(*f.client.throttle.state.next_turn - f.clock.now(), 10s);

  f.set("/api/get", {404, "", {}});
  f.set("/api/search", {200, R"({"not":"a list"})", {}});
  auto object = f.fetch(kSong);
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error().kind, WebErrorKind::BadReply);
  // The search itself was answered with 200, so its malformed body does not count as a failure for
  // the back-off, and the earlier 503 is no longer counted either.
  EXPECT_EQ(f.client.throttle.state.failures, 0u);

  // One bad entry spoils the whole list: a null title, a repeated key, a string where a boolean or
  // number belongs, or an element that is no object. "get" still answers 404 here, so each body is
  // reached through the search.
  for (const char* body : {R"([{"trackName":null}])", R"([{"trackName":"a","trackName":"b"}])",
                           R"([{"instrumental":"yes"}])", R"([{"duration":"long"}])", "[1]"}) {
    SCOPED_TRACE(body);
    f.set("/api/search", {200, body, {}});
    auto bad = f.fetch(kSong);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, WebErrorKind::BadReply);
  }
  // A second JSON value after the first makes the body a bad reply, even though the first is well
  // formed.
  f.set("/api/get", {200, R"({"trackName":"a"} {"x":1})", {}});
  EXPECT_EQ(f.fetch(kSong).error().kind, WebErrorKind::BadReply);
}

}  // namespace
}  // namespace tavro_core::lookup
