#include "lyrics/lyrics_find.h"

#include "library/db/db.h"
#include "support/fake_clock.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tavro_core::lyrics {
namespace {

using namespace std::chrono_literals;
using tavro_test::StandInReply;
using tavro_test::StandInRequest;
using tavro_test::write_file;

// The order of the members matters: the reply and the gate exist before the server that reads
// them, and the server and the clock before the client built from them. Destruction runs the other
// way, so the client goes first.
class LyricsFindTest : public tavro_test::LibraryTest {
 protected:
  // The handler reads the gate and the reply at each request, so a test can change what the server
  // says between two lookups.
  LyricsFindTest()
      : server_([this](const StandInRequest& r) {
          if (gate_) gate_->wait();
          if (r.path == "/api/search") return search_;
          return StandInReply{404, "", {}};
        }),
        client_(lookup::http_agent(std::nullopt), server_.base(), clock_) {}

  // Moves all stored lookups into the past, because the fake clock belongs to the client and does
  // not age database rows.
  void age(std::int64_t secs) {
    tavro_test::exec_ok(db_, "UPDATE lookups SET fetched_at = fetched_at - " + std::to_string(secs));
  }
  // Most tests never create this file; its path is still enough to find a "song.lrc" beside it.
  std::filesystem::path song_file() const { return tmp_ / "music" / "song.ogg"; }

  SongQuery song_{200'000, "Quiet Owls", "Night Train", std::nullopt, std::nullopt};
  StandInReply search_{200, R"([{"trackName":"Night Train","artistName":"Quiet Owls","syncedLyrics":"[00:01.00]web"}])",
                       {}};
  std::shared_future<void>* gate_ = nullptr;  // when set, answers wait for it
  tavro_test::StandInServer server_;
  tavro_test::FakeClock clock_;
  lookup::LyricsClient client_;
};

// All four sources are ready at the start and are taken away one by one, so each step shows which
// comes next.
TEST_F(LyricsFindTest, FileOverTagOverCacheOverWeb) {
  const auto music = tmp_ / "music";
  std::filesystem::create_directories(music);
  // Makes a short silent Ogg file whose tag holds lyrics of its own, so the tags are read from
  // real audio.
  ASSERT_EQ(tavro_test::run("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i anullsrc=r=44100:cl=mono "
                            "-t 0.2 -c:a libvorbis -metadata 'LYRICS=[00:02.00]from the tag' '" +
                            song_file().string() + "'"),
            0);
  DbLookupCache cache(db_);
  cache.put(LookupKind::Lyrics, lookup::song_key(song_), "lrclib", std::string("[00:03.00]cached"));
  write_file(music / "song.lrc", "[ar:Quiet Owls]\n[00:01.00]from the file\n");
  auto found = find(song_file(), song_, cache, &client_, 5s);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->source, "file");
  EXPECT_EQ(found->plain_text(), "from the file");

  // A file with metadata but no lyric lines counts as having no lyrics, so the search goes on to
  // the tags.
  write_file(music / "song.lrc", "[ar:Quiet Owls]\n[ti:Night Train]\n");
  EXPECT_EQ(find(song_file(), song_, cache, &client_, 5s)->source, "tags");
  // Without the audio file there are no tags to read, which leaves the cache.
  std::filesystem::remove(song_file());
  const auto cached = find(song_file(), song_, cache, &client_, 5s);
  EXPECT_EQ(cached->source, "lrclib");
  EXPECT_EQ(cached->plain_text(), "cached");
  EXPECT_EQ(server_.count(), 0u);
  // Own lyrics are never cached.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lookups"), 1);
}

TEST_F(LyricsFindTest, LrcFilesReadWithCare) {
  const auto music = tmp_ / "music";
  const auto lrc = music / "song.lrc";
  // The byte E9 is "é" in Latin-1 but not valid UTF-8; it is replaced by U+FFFD and the rest of
  // the text is kept.
  const std::string head = "[00:01.00]caf\xE9\n";
  // Filled up to exactly the size limit, the file is still read; one byte more, below, and it is
  // refused as a whole. The added line ends carry no time, so they add no lyric lines.
  write_file(lrc, head + std::string(kMaxLrcBytes - head.size(), '\n'));
  auto latin1 = from_local(song_file());
  ASSERT_TRUE(latin1.has_value());
  EXPECT_EQ(latin1->plain_text(), "caf\xEF\xBF\xBD");
  write_file(lrc, head + std::string(kMaxLrcBytes - head.size() + 1, '\n'));
  EXPECT_FALSE(from_local(song_file()).has_value());
  std::filesystem::remove(lrc);
  // A directory with the expected name must give no lyrics instead of an error.
  std::filesystem::create_directories(lrc);
  EXPECT_FALSE(from_local(song_file()).has_value());
  // No extension: ".lrc" is added.
  write_file(music / "bare.lrc", "words");
  EXPECT_EQ(from_local(music / "bare")->plain_text(), "words");
  // The byte order mark must not end up in the text, and the symbolic link is followed to its
  // target.
  write_file(music / "target.lrc", "\xEF\xBB\xBFlinked");
  std::filesystem::create_symlink(music / "target.lrc", music / "link.lrc");
  EXPECT_EQ(from_local(music / "link.flac")->plain_text(), "linked");
}

TEST_F(LyricsFindTest, WebAnswersAreCachedAndNothingIsRetriedAfterThirtyDays) {
  DbLookupCache cache(db_);
  EXPECT_TRUE(needs_lookup(song_, cache));
  auto web = find(song_file(), song_, cache, &client_, 5s);
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->source, "lrclib");
  EXPECT_EQ(cache.get(LookupKind::Lyrics, lookup::song_key(song_))->body, "[00:01.00]web");
  EXPECT_FALSE(needs_lookup(song_, cache));
  // The second call must give equal lyrics from the cache, source included, with the request count
  // still at 1.
  EXPECT_EQ(find(song_file(), song_, cache, &client_, 5s), web);
  EXPECT_EQ(server_.count(), 1u);

  // Nothing found: asked again only after 30 days.
  search_ = {200, "[]", {}};
  const SongQuery other{std::nullopt, "Someone", "Else", std::nullopt, std::nullopt};
  EXPECT_FALSE(find(song_file(), other, cache, &client_, 5s).has_value());
  // Nothing found is stored as a row without a body, which is different from having no row at all.
  EXPECT_EQ(cache.get(LookupKind::Lyrics, "someone|else|0")->body, std::nullopt);
  const std::size_t sent = server_.count();
  // Thirty days are 2,592,000 s. This leaves the row 10 s short of that, so it still blocks a
  // request; the 10 s taken off further down bring it to the limit.
  tavro_test::exec_ok(db_, "UPDATE lookups SET fetched_at = fetched_at - 2591990 WHERE key = 'someone|else|0'");
  EXPECT_FALSE(find(song_file(), other, cache, &client_, 5s).has_value());
  EXPECT_FALSE(needs_lookup(other, cache));
  EXPECT_EQ(server_.count(), sent);
  tavro_test::exec_ok(db_, "UPDATE lookups SET fetched_at = fetched_at - 10 WHERE key = 'someone|else|0'");
  EXPECT_TRUE(needs_lookup(other, cache));
  // Clears the wait left by the previous request, so the result depends on the age of the row
  // alone.
  client_.throttle.state.next_turn.reset();
  EXPECT_FALSE(find(song_file(), other, cache, &client_, 5s).has_value());
  EXPECT_EQ(server_.count(), sent + 1);

  // Instrumental: lyrics without lines, from the cache afterwards.
  search_ = {200, R"([{"trackName":"Calm","artistName":"Quiet Owls","instrumental":true}])", {}};
  const SongQuery calm{std::nullopt, "Quiet Owls", "Calm", std::nullopt, std::nullopt};
  client_.throttle.state.next_turn.reset();
  auto instrumental = find(song_file(), calm, cache, &client_, 5s);
  ASSERT_TRUE(instrumental.has_value());
  EXPECT_TRUE(instrumental->lines.empty());
  EXPECT_EQ(instrumental->source, "lrclib");
  // A song without words must stay apart from nothing found after its trip through the cache, so
  // the two results have to be equal.
  EXPECT_EQ(find(song_file(), calm, cache, &client_, 5s), instrumental);
  EXPECT_EQ(server_.count(), sent + 2);
}

// A report outlasts the 30 days after which an empty answer is asked again: even 20 years later no
// request is sent. The user's own file still wins, as it is looked at before the cache.
TEST_F(LyricsFindTest, ReportedLyricsStayAway) {
  DbLookupCache cache(db_);
  ASSERT_TRUE(find(song_file(), song_, cache, &client_, 5s).has_value());
  report_wrong(song_, cache);
  age(20 * 365 * 86400);
  EXPECT_FALSE(find(song_file(), song_, cache, &client_, 5s).has_value());
  EXPECT_FALSE(find(song_file(), song_, cache, nullptr, 5s).has_value());
  EXPECT_FALSE(needs_lookup(song_, cache));
  EXPECT_EQ(server_.count(), 1u);
  write_file(tmp_ / "music" / "song.lrc", "own words");
  EXPECT_EQ(find(song_file(), song_, cache, &client_, 5s)->source, "file");
}

TEST_F(LyricsFindTest, WithoutAClientOnlyTheCache) {
  DbLookupCache cache(db_);
  EXPECT_FALSE(find(song_file(), song_, cache, nullptr, 5s).has_value());
  cache.put(LookupKind::Lyrics, lookup::song_key(song_), "lrclib", std::string("cached words"));
  // Found lyrics 400 days old are still given.
  age(400 * 86400);
  EXPECT_EQ(find(song_file(), song_, cache, nullptr, 5s)->plain_text(), "cached words");
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(LyricsFindTest, FailuresAreLoggedAndNotStored) {
  // Has to exist before the lookup, so that its message is caught.
  tavro_test::TargetLog log("tavro_core::lyrics");
  DbLookupCache cache(db_);
  search_ = {503, "", {}};
  EXPECT_FALSE(find(song_file(), song_, cache, &client_, 5s).has_value());
  // No row at all, so a passing fault does not block the song for 30 days.
  EXPECT_EQ(cache.get(LookupKind::Lyrics, lookup::song_key(song_)), std::nullopt);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, "lyrics: Quiet Owls - Night Train: the website is busy (HTTP 503)");
  EXPECT_EQ(log.records()[0].level, log::Level::Info);
  // The back-off puts the next turn 10 s away: a 5 s caller does not ask.
  EXPECT_FALSE(find(song_file(), song_, cache, &client_, 5s).has_value());
  EXPECT_EQ(server_.count(), 1u);
  // The mark for a running lookup must be removed after a failure too, or the song could not be
  // asked for again.
  EXPECT_TRUE(client_.in_progress.empty());
}

TEST_F(LyricsFindTest, OneLookupPerSongAndABoundedWait) {
  std::promise<void> open;
  // The server holds its answer until the promise is set, which keeps the first lookup running
  // while the others are tried.
  std::shared_future<void> gate = open.get_future().share();
  gate_ = &gate;
  const auto db_path = tmp_ / "library.db";
  // This thread opens a connection of its own to the same database file, and the test's connection
  // stays with the main thread.
  std::thread first([&] {
    auto db = library::open_db(db_path);
    ASSERT_TRUE(db.has_value());
    DbLookupCache cache(db->db);
    EXPECT_TRUE(find(song_file(), song_, cache, &client_, 5s).has_value());
  });
  while (server_.count() == 0) std::this_thread::sleep_for(1ms);
  // The request has reached the server by now, so the first lookup is certain to be under way.
  DbLookupCache cache(db_);
  // The same song: the second caller does not ask and gets the cache's state.
  EXPECT_FALSE(find(song_file(), song_, cache, &client_, 5s).has_value());
  // Another song waits for the client no longer than its limit (the fake
  // clock moves by each 50 ms poll).
  const SongQuery other{std::nullopt, "Other", "Song", std::nullopt, std::nullopt};
  const auto before = clock_.now();
  EXPECT_FALSE(find(song_file(), other, cache, &client_, 3s).has_value());
  EXPECT_GE(clock_.now() - before, 3s);
  EXPECT_LT(clock_.now() - before, 3s + 100ms);
  EXPECT_EQ(server_.count(), 1u);
  // Must come before the join: the first thread waits for an answer that the server holds back
  // until now.
  open.set_value();
  first.join();
  // The gate is a local of this test while the server lives on in the fixture, so no later request
  // may find the pointer.
  gate_ = nullptr;
  EXPECT_TRUE(client_.in_progress.empty());
  EXPECT_EQ(find(song_file(), song_, cache, &client_, 5s)->plain_text(), "web");
}

}  // namespace
}  // namespace tavro_core::lyrics
