/*
 * Runs lookup_song_info against a local server that answers for the web services, with a library
 * database as the cache. A lookup goes from the recording search to the recording and its summary,
 * then to the artist and its summary; both halves are stored under keys made from the song text,
 * and later calls read them back until they go stale. A busy service leaves a short-lived note in
 * the client instead of a cache entry. Two times are in play: the fake clock drives notes and
 * throttling, while cache age is counted from library::now_secs.
 */
#include "info/info_lookup.h"

#include "library/db/db.h"
#include "support/fake_clock.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/stand_in_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tavro_core::info {
namespace {

using namespace std::chrono_literals;
using tavro_test::StandInReply;
using tavro_test::StandInRequest;

constexpr const char* kRec = "11111111-2222-3333-4444-555555555555";
constexpr const char* kArt = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// MusicBrainz, Wikidata and Wikipedia in one stand-in; a test may replace
// the answer of one path.
class InfoLookupTest : public tavro_test::LibraryTest {
 protected:
  // The second service entry is the base of the MusicBrainz links put into the results, not an
  // address that is asked; the requests go to server_.
  InfoLookupTest()
      : server_([this](const StandInRequest& r) { return answer(r); }),
        client_(lookup::http_agent(std::nullopt),
                lookup::LookupServices{server_.base(), "https://mb.example", server_.base(), server_.base()}, clock_) {}

  // Called by the server for each request. An override for the path wins and is returned without
  // waiting at the gate; otherwise a fixed answer follows, or 404 for an unknown path.
  StandInReply answer(const StandInRequest& r) {
    {
      // The lock ends with this block, before the wait at the gate, so a held answer does not
      // block set_override.
      std::lock_guard lock(mutex_);
      if (const auto it = overrides_.find(r.path); it != overrides_.end()) return it->second;
    }
    if (gate_) gate_->wait();
    if (r.path == "/ws/2/recording") {
      return {200, std::string(R"({"recordings":[{"id":")") + kRec +
                       R"(","title":"Night Train","length":215000,"first-release-date":"1969-02-01",)"
                       R"("releases":[{}],"artist-credit":[{"name":"Quiet Owls","artist":{"id":")" +
                       kArt + R"(","name":"The Quiet Owls"}}]}]})",
              {}};
    }
    if (r.path == std::string("/ws/2/recording/") + kRec) {
      // 1970 is later than the 1969 from the search, and the full lookup expects the earlier year.
      // The composer and the wikidata link sit under the related work, not on the recording
      // itself.
      return {200, R"({"id":"x","first-release-date":"1970","relations":[{"target-type":"work","type":"performance",
        "work":{"relations":[{"target-type":"artist","type":"composer","artist":{"name":"Ann"}},
        {"target-type":"url","type":"wikidata","url":{"resource":"https://www.wikidata.org/wiki/Q2"}}]}}]})",
              {}};
    }
    if (r.path == "/ws/2/artist") {
      return {200, std::string(R"({"artists":[{"id":")") + kArt + R"(","name":"The Quiet Owls"}]})", {}};
    }
    if (r.path == std::string("/ws/2/artist/") + kArt) {
      return {200, R"({"name":"The Quiet Owls","type":"Group","life-span":{"begin":"1965"},
        "relations":[{"target-type":"url","type":"wikidata","url":{"resource":"https://www.wikidata.org/wiki/Q1"}}]})",
              {}};
    }
    if (r.path == "/w/api.php") {
      const std::string id = r.param("ids").value_or("");
      const std::string title = id == "Q1" ? "The Quiet Owls" : "Night Train (song)";
      return {200, R"({"entities":{")" + id + R"(":{"sitelinks":{"enwiki":{"title":")" + title + R"("}}}}})", {}};
    }
    if (r.path == "/api/rest_v1/page/summary/The_Quiet_Owls") return {200, R"({"extract":"A band."})", {}};
    if (r.path == "/api/rest_v1/page/summary/Night_Train_(song)") return {200, R"({"extract":"A song."})", {}};
    return {404, "", {}};
  }

  void set_override(const std::string& path, StandInReply reply) {
    std::lock_guard lock(mutex_);
    overrides_[path] = std::move(reply);
  }
  void clear_overrides() {
    std::lock_guard lock(mutex_);
    overrides_.clear();
  }
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  void age(LookupKind kind, std::int64_t secs) {
    // Moves fetched_at back instead of the clock, because freshness does not follow clock_. It
    // changes the entries of that kind together.
    tavro_test::exec_ok(db_, "UPDATE lookups SET fetched_at = fetched_at - " + std::to_string(secs) +
                                 " WHERE kind = '" + std::string(library::lookup_kind_word(kind)) + "'");
  }

  // Chosen to need cleaning: the key becomes "quiet owls|night train|215", without The, feat.
  // Guest, (Live) and the 400 ms, while the spaces round the album are trimmed for display.
  SongQuery song_{215'400, "The Quiet Owls feat. Guest", "Night Train (Live)", " Greatest Songs (Remaster) ", 2009};
  std::mutex mutex_;  // protects overrides_
  std::map<std::string, StandInReply> overrides_;
  std::shared_future<void>* gate_ = nullptr;  // when set, answers wait for it
  // Declared after mutex_, overrides_ and gate_, which its handler uses, so it is built later and
  // destroyed before them. client_ comes last because it takes server_.base() and clock_.
  tavro_test::StandInServer server_;
  tavro_test::FakeClock clock_;
  lookup::LookupClient client_;
};

TEST_F(InfoLookupTest, FullLookupThenFreshFromTheCache) {
  DbLookupCache cache(db_);
  const Info info = lookup_song_info(song_, cache, &client_, 10s);
  ASSERT_TRUE(info.song.has_value());
  ASSERT_TRUE(info.artist.has_value());
  EXPECT_EQ(info.song->year, 1969);
  EXPECT_EQ(info.song->writers, std::vector<std::string>{"Ann"});
  EXPECT_EQ(info.song->story, (Wiki{"A song.", server_.base() + "/wiki/Night_Train_(song)"}));
  EXPECT_EQ(info.song->musicbrainz_url, std::string("https://mb.example/recording/") + kRec);
  EXPECT_EQ(info.song->copy, "2009 \xC2\xB7 Greatest Songs (Remaster)");
  EXPECT_EQ(info.artist->bio, (Wiki{"A band.", server_.base() + "/wiki/The_Quiet_Owls"}));
  EXPECT_EQ(info.artist->musicbrainz_url, std::string("https://mb.example/artist/") + kArt);
  // The recording named its artist: no artist search.
  EXPECT_EQ(requests_to("/ws/2/artist"), 0u);
  const auto song_entry = cache.get(LookupKind::Song, "quiet owls|night train|215");
  ASSERT_TRUE(song_entry && song_entry->body);
  EXPECT_EQ(song_entry->source, "musicbrainz-3");
  // copy is made from the caller's own year and album. The key holds neither, so a stored copy
  // could be shown for a file from another album.
  EXPECT_EQ(song_entry->body->find("copy"), std::string::npos);
  EXPECT_EQ(cache.get(LookupKind::Artist, "quiet owls")->source, "musicbrainz");
  EXPECT_FALSE(needs_lookup(song_, cache));

  const std::size_t sent = server_.count();
  EXPECT_EQ(lookup_song_info(song_, cache, &client_, 10s), info);
  EXPECT_EQ(server_.count(), sent);
  // Without a client, even stale entries are answered as they are.
  age(LookupKind::Song, 100 * 86400);
  EXPECT_TRUE(needs_lookup(song_, cache));
  EXPECT_EQ(lookup_song_info(song_, cache, nullptr, 10s), info);
  EXPECT_EQ(server_.count(), sent);
}

TEST_F(InfoLookupTest, Freshness) {
  const std::int64_t now = library::now_secs();
  // Found entries last under 90 days or so and empty ones 30: at 2,592,000 s they are already
  // stale. A song entry also needs the source musicbrainz-3, an artist entry does not. A reported
  // entry is still fresh after ten years, and a future time counts as fresh. INT64_MIN would
  // overflow a plain now − fetched_at.
  const struct {
    const char* name;
    CachedLookup entry;
    bool song_fresh;
    bool artist_fresh;
  } cases[] = {
      {"old builder", {"musicbrainz", now - 3600, "{}"}, false, true},
      {"other suffix", {"musicbrainz-2", now - 3600, "{}"}, false, true},
      {"current, 89 days", {"musicbrainz-3", now - 89 * 86400, "{}"}, true, true},
      {"current, 91 days", {"musicbrainz-3", now - 91 * 86400, "{}"}, false, false},
      {"nothing found, just fresh", {"musicbrainz-3", now - 2'591'999, std::nullopt}, true, true},
      {"nothing found, stale", {"musicbrainz-3", now - 2'592'000, std::nullopt}, false, false},
      {"reported long ago", {"reported", now - 10 * 365 * 86400, std::nullopt}, true, true},
      {"from the future", {"musicbrainz-3", now + 86400, std::nullopt}, true, true},
      {"far past", {"musicbrainz-3", INT64_MIN, "{}"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_fresh(c.entry), c.song_fresh);
    EXPECT_EQ(is_artist_fresh(c.entry), c.artist_fresh);
  }
  EXPECT_FALSE(is_fresh(std::nullopt));
}

TEST_F(InfoLookupTest, BusyServiceLeavesANote) {
  tavro_test::TargetLog log("tavro_core::info");
  DbLookupCache cache(db_);
  set_override("/ws/2/recording", {503, "", {}});
  const Info info = lookup_song_info(song_, cache, &client_, 10s);
  EXPECT_EQ(info, Info{});
  // Nothing is stored for either half: an empty entry would pass as nothing found and hold off
  // lookups for 30 days.
  EXPECT_EQ(cache.get(LookupKind::Song, lookup::song_key(song_)), std::nullopt);
  EXPECT_EQ(cache.get(LookupKind::Artist, "quiet owls"), std::nullopt);
  EXPECT_EQ(requests_to(std::string("/ws/2/artist/") + kArt), 0u);
  EXPECT_EQ(recent_outcome(client_, song_), "127.0.0.1 is busy (HTTP 503)");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, log::Level::Info);
  EXPECT_EQ(log.records()[0].message,
            "info: The Quiet Owls feat. Guest - Night Train (Live): 127.0.0.1 is busy (HTTP 503)");
  EXPECT_FALSE(is_in_progress(client_, song_));

  clock_.advance(599s);
  EXPECT_TRUE(recent_outcome(client_, song_).has_value());
  clock_.advance(1s);
  EXPECT_FALSE(recent_outcome(client_, song_).has_value());

  // A later lookup that ends without a note removes the note at once.
  clock_.advance(-600s + 1s);
  clear_overrides();
  // A blank throttle state drops the wait left by the 503, so the next search can go out at once.
  client_.musicbrainz.state = lookup::ThrottleState{lookup::kMusicBrainzInterval, {}, 0};
  EXPECT_TRUE(recent_outcome(client_, song_).has_value());
  EXPECT_TRUE(lookup_song_info(song_, cache, &client_, 10s).song.has_value());
  EXPECT_FALSE(recent_outcome(client_, song_).has_value());
}

TEST_F(InfoLookupTest, NothingFoundAndSummaryFailures) {
  DbLookupCache cache(db_);
  set_override("/ws/2/recording", {200, R"({"recordings":[]})", {}});
  const Info info = lookup_song_info(song_, cache, &client_, 10s);
  EXPECT_FALSE(info.song.has_value());
  ASSERT_TRUE(info.artist.has_value());
  const auto song_entry = cache.get(LookupKind::Song, lookup::song_key(song_));
  ASSERT_TRUE(song_entry.has_value());
  EXPECT_EQ(song_entry->body, std::nullopt);
  // The artist was searched by the song's own artist text.
  ASSERT_EQ(requests_to("/ws/2/artist"), 1u);
  for (const auto& r : server_.requests()) {
    if (r.path == "/ws/2/artist") {
      EXPECT_EQ(r.param("query"), "artist:\"Quiet Owls\"");
    }
  }

  // A summary that cannot be had in time stores nothing for the song.
  clear_overrides();
  age(LookupKind::Song, 31 * 86400);
  // A next turn an hour away cannot fit in the 10 s allowed, so the summary is given up.
  client_.wikipedia.state.next_turn = clock_.now() + 1h;
  lookup_song_info(song_, cache, &client_, 10s);
  EXPECT_EQ(recent_outcome(client_, song_), "127.0.0.1 is busy; waiting before asking it again");
  // Still the old empty entry. Storing the song without its story would let the incomplete body
  // pass as fresh.
  EXPECT_EQ(cache.get(LookupKind::Song, lookup::song_key(song_))->body, std::nullopt);
  EXPECT_TRUE(needs_lookup(song_, cache));
}

TEST_F(InfoLookupTest, UnreadableSongBodyLeavesTheArtistHalf) {
  DbLookupCache cache(db_);
  lookup_song_info(song_, cache, &client_, 10s);
  // The broken body has the current source and a new time, so it counts as fresh and is not
  // fetched again; only the song half is lost.
  cache.put(LookupKind::Song, lookup::song_key(song_), "musicbrainz-3", std::string("{not json"));
  const std::size_t sent = server_.count();
  const Info info = lookup_song_info(song_, cache, &client_, 10s);
  EXPECT_FALSE(info.song.has_value());
  EXPECT_TRUE(info.artist.has_value());
  EXPECT_EQ(server_.count(), sent);
}

TEST_F(InfoLookupTest, OneSongIsLookedUpByOneThreadAtATime) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  gate_ = &gate;
  auto cache_path = tmp_ / "library.db";
  std::thread first([&] {
    auto db = library::open_db(cache_path);
    ASSERT_TRUE(db.has_value());
    DbLookupCache cache(db->db);
    lookup_song_info(song_, cache, &client_, 10s);
  });
  while (server_.count() == 0) std::this_thread::sleep_for(1ms);
  // The server counts a request before it is answered, so the loop above ends while the first
  // thread is held at the gate.
  EXPECT_TRUE(is_in_progress(client_, song_));
  Info second;
  std::thread other([&] {
    auto db = library::open_db(cache_path);
    ASSERT_TRUE(db.has_value());
    DbLookupCache cache(db->db);
    second = lookup_song_info(song_, cache, &client_, 10s);
  });
  // Returns with the gate still shut, so the second call does not wait for the first: it gives
  // back an empty Info without a request.
  other.join();
  EXPECT_EQ(server_.count(), 1u);
  EXPECT_EQ(second, Info{});
  open.set_value();
  first.join();
  gate_ = nullptr;
  EXPECT_FALSE(is_in_progress(client_, song_));
  // One web step: recording search, recording, its summary (two), artist, its summary (two).
  EXPECT_EQ(server_.count(), 7u);
  DbLookupCache cache(db_);
  // With no client and no time, this can only read what the first thread stored.
  EXPECT_TRUE(lookup_song_info(song_, cache, nullptr, 0s).artist.has_value());
}

}  // namespace
}  // namespace tavro_core::info
