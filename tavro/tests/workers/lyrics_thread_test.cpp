// The lyrics thread against a stand-in on 127.0.0.1 that plays both a
// connected server and the LRCLIB service, over a library of the test's own.

#include "gui/workers/lyrics.h"

#include "workers_fixture.h"

#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/mirror/mirror.h"
#include "library/scan/scan.h"
#include "remote/listing.h"
#include "support/stand_in_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace db = tavro_core::library;
using namespace std::chrono_literals;

// Creates missing parent folders and replaces a file that is already there, so a test can
// overwrite the "song.lrc" written in SetUp.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Tests prepare files and rows first, then start the thread on the same "library.db" that db_
// holds open. Commands go in through sender_ and answers come back through gui_. Only a Lookup is
// answered, so after SetOffset or ReportWrong a test does another lookup: commands are taken in
// the order sent, and its answer shows that the earlier one has been handled.
class LyricsThread : public WorkersTest {
 protected:
  LyricsThread()
      : stand_in_([this](const StandInRequest& r) {
          std::lock_guard lock(mutex_);
          if (r.path.find("/api/") == 0) return lrclib_;
          if (r.path.find("getLyricsBySongId") != std::string::npos) return server_lyrics_;
          return StandInReply{200, R"({"subsonic-response":{"status":"ok","version":"1.16.1"}})", {}};
        }) {}

  void SetUp() override {
    WorkersTest::SetUp();
    music_ = tmp_ / "music";
    fs::create_directories(music_);
    fs::copy_file(fixture(), music_ / "song.flac");
    write(music_ / "song.lrc", "[00:01.00]from the file\n[00:02.00]second\n");
    auto opened = db::open_db(tmp_ / "library.db");
    ASSERT_TRUE(opened);
    db_.emplace(std::move(opened->db));
    const std::vector<fs::path> roots{music_};
    auto libraries = db::sync_local_libraries(*db_, db::UserId::LOCAL, roots);
    ASSERT_TRUE(libraries && libraries->size() == 1);
    std::atomic<bool> stop{false};
    db::scan::ScanReport report;
    // The scan gives song.flac a row in the local library, which a stored offset needs. `stop` is
    // never set, so the scan runs to its end before a thread exists.
    ASSERT_TRUE(db::scan::scan_library(*db_, libraries->front().id, music_, stop, report, {}));
  }

  void TearDown() override {
    // Dropping the sender comes first: the closed channel is what lets the thread end, and
    // join_all would otherwise wait out its 10 seconds.
    sender_.reset();
    EXPECT_TRUE(workers_.join_all(10s));
    WorkersTest::TearDown();
  }

  void start(std::vector<tavro_core::remote::ServerEntry> servers = {}) {
    sender_ = gui::workers::start_lyrics_thread(gui::default_spawn(), workers_, tmp_ / "library.db",
                                                std::move(servers), gui_.sender(), stand_in_.base());
    ASSERT_TRUE(sender_.has_value());
  }

  // "home", whose mirror holds song.flac at the same place below its root.
  tavro_core::remote::ServerEntry mirror_home(const std::string& url) {
    tavro_core::remote::RemoteSong song;
    song.id = "s1";
    song.path = "song.flac";
    song.title = "One";
    song.artist = "Artist";
    song.size = 1;
    song.format = "flac";
    // Only rows are written. No file appears below the cache folder unless the test puts one
    // there.
    EXPECT_TRUE(db_->replace_mirror("home", tmp_ / "cache/server/home", std::vector{song}));
    return {"home", url, "device-key", std::nullopt};
  }

  // A send returns an error or nothing, so an empty result means the command was accepted.
  void send(gui::LyricsCommand command) { ASSERT_FALSE(sender_->send(std::move(command))); }

  // The next lyrics answer: its path and lyrics (null: none).
  gui::msg::LyricsArrived answer() {
    // Other messages are skipped, and the 20 seconds apply to each wait, not to the whole loop. On
    // a timeout the recorded failure fails the test even where it expects no lyrics.
    for (;;) {
      auto m = gui_.next(20s);
      if (!m) {
        ADD_FAILURE() << "no lyrics answer";
        return {};
      }
      if (const auto* a = gui::message_as<gui::msg::LyricsArrived>(*m)) return *a;
    }
  }

  // One lookup is open at a time, so the next answer belongs to it.
  gui::msg::LyricsArrived look_up(const fs::path& path, bool online = false) {
    send(gui::lyrics::Lookup{online, path});
    return answer();
  }

  // Counts requests whose path contains `part`; each adds 0 or 1.
  std::size_t requests_to(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& r : stand_in_.requests()) n += r.path.find(part) != std::string::npos;
    return n;
  }

  std::int64_t offsets() { return scalar("SELECT COUNT(*) FROM lyrics_offsets"); }

  std::mutex mutex_;  // protects the replies below
  StandInReply lrclib_{404, "", {}};
  // A successful reply with an empty list: the server says it has no lyrics, which is not the same
  // as a failed request.
  StandInReply server_lyrics_{
      200, R"({"subsonic-response":{"status":"ok","version":"1.16.1","lyricsList":{"structuredLyrics":[]}}})", {}};
  // Declared after the mutex and the replies its handler reads, so it is built after them and
  // destroyed before them.
  StandInServer stand_in_;
  fs::path music_;
  std::optional<db::LibraryDb> db_;
  gui::WorkerSet workers_;
  std::optional<tavro_core::base::Sender<gui::LyricsCommand>> sender_;
};

TEST_F(LyricsThread, LocalFileWithItsLrcAndTheOffsetStoredForIt) {
  start();
  const auto first = look_up(music_ / "song.flac");
  ASSERT_NE(first.lyrics, nullptr);
  EXPECT_EQ(first.path, music_ / "song.flac");
  EXPECT_EQ(first.lyrics->lyrics.source, "file");
  EXPECT_TRUE(first.lyrics->lyrics.synced);
  EXPECT_EQ(first.lyrics->user_offset_ms, 0);

  send(gui::lyrics::SetOffset{music_ / "song.flac", 1'500});
  EXPECT_EQ(look_up(music_ / "song.flac").lyrics->user_offset_ms, 1'500);
  EXPECT_EQ(scalar("SELECT offset_ms FROM lyrics_offsets WHERE user_id = 1"), 1'500);
  // A song in no library and on no server stores nothing.
  send(gui::lyrics::SetOffset{tmp_ / "elsewhere/song.flac", 500});
  // Waits until the SetOffset above has been handled; counting at once could pass merely because
  // it was still queued. The one row is the 1500 ms from before.
  look_up(music_ / "song.flac");
  EXPECT_EQ(offsets(), 1);
  EXPECT_EQ(stand_in_.count(), 0u);
}

TEST_F(LyricsThread, WhatGivesNoLyricsAnswersNone) {
  start();
  // Unreadable tags outside every library: the ".lrc" beside it is not read.
  write(tmp_ / "loose/broken.flac", "not audio at all");
  write(tmp_ / "loose/broken.lrc", "[00:01.00]never shown\n");
  // Online is allowed here, so the zero requests at the end show that the search stops before it
  // reaches the service.
  const auto broken = look_up(tmp_ / "loose/broken.flac", true);
  EXPECT_EQ(broken.path, tmp_ / "loose/broken.flac");
  EXPECT_EQ(broken.lyrics, nullptr);
  // Lyrics that parse to no lines.
  write(music_ / "song.lrc", "[ar:Artist]\n[ti:One]\n");
  EXPECT_EQ(look_up(music_ / "song.flac").lyrics, nullptr);
  EXPECT_EQ(stand_in_.count(), 0u);
}

TEST_F(LyricsThread, OnlineOnlyWhenAllowedAndAReportKeepsTheServiceAway) {
  // With the ".lrc" gone, only the service can supply lyrics.
  fs::remove(music_ / "song.lrc");
  {
    std::lock_guard lock(mutex_);
    lrclib_ = StandInReply{
        200, R"({"trackName":"One","artistName":"Artist","albumName":"Album","duration":0.1,"instrumental":false,)"
             R"("plainLyrics":"web","syncedLyrics":"[00:03.00]from the web"})",
        {}};
  }
  start();
  // This empty answer must not stick: the same song looked up online next still has to reach the
  // service.
  EXPECT_EQ(look_up(music_ / "song.flac", false).lyrics, nullptr);
  EXPECT_EQ(stand_in_.count(), 0u);

  const auto web = look_up(music_ / "song.flac", true);
  ASSERT_NE(web.lyrics, nullptr);
  EXPECT_EQ(web.lyrics->lyrics.source, "lrclib");
  EXPECT_EQ(web.lyrics->lyrics.plain_text(), "from the web");
  // The number of requests one lookup makes is left open, so it is noted here and compared after
  // the report.
  const std::size_t asked = requests_to("/api/");
  EXPECT_GE(asked, 1u);

  send(gui::lyrics::ReportWrong{music_ / "song.flac"});
  EXPECT_EQ(look_up(music_ / "song.flac", true).lyrics, nullptr);
  // An unchanged count shows that after the report the service is not asked again, and the null
  // above that its earlier answer is not reused.
  EXPECT_EQ(requests_to("/api/"), asked);
}

TEST_F(LyricsThread, AServerSongAsksItsServerWhoseNoIsFinal) {
  start({mirror_home(stand_in_.base())});
  // The local file is also the server's song: the server has none, so the
  // ".lrc" beside the file is not used.
  EXPECT_EQ(look_up(music_ / "song.flac").lyrics, nullptr);
  EXPECT_EQ(requests_to("getLyricsBySongId"), 1u);

  {
    std::lock_guard lock(mutex_);
    server_lyrics_.body =
        R"({"subsonic-response":{"status":"ok","version":"1.16.1","lyricsList":{"structuredLyrics":[)"
        R"({"synced":true,"offset":700,"tavroUserOffset":200,"line":[{"start":1000,"value":"from the server"}]}]}}})";
  }
  // The server's earlier "none" is not remembered: the changed reply shows up on the very next
  // lookup.
  const auto served = look_up(music_ / "song.flac");
  ASSERT_NE(served.lyrics, nullptr);
  EXPECT_EQ(served.lyrics->lyrics.plain_text(), "from the server");
  EXPECT_EQ(served.lyrics->user_offset_ms, 200);
  // The server's offset of 700 already includes the user's 200, so 700 - 200 = 500 is left as the
  // file's own.
  EXPECT_EQ(served.lyrics->lyrics.file_offset_ms, 500);

  // Timing and reports go to the server, and nothing is stored here.
  send(gui::lyrics::SetOffset{music_ / "song.flac", -500});
  send(gui::lyrics::ReportWrong{music_ / "song.flac"});
  look_up(music_ / "song.flac");
  EXPECT_EQ(requests_to("setLyricsOffset"), 1u);
  EXPECT_EQ(requests_to("reportLyrics"), 1u);
  EXPECT_EQ(offsets(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lookups"), 0);
}

TEST_F(LyricsThread, AnUnreachableServerFallsBackToTheLocalSearch) {
  // Nothing is expected to listen on this port, so the request fails instead of answering "none",
  // and only a failure opens the way to the ".lrc".
  start({mirror_home("http://127.0.0.1:9")});
  const auto local = look_up(music_ / "song.flac");
  ASSERT_NE(local.lyrics, nullptr);
  EXPECT_EQ(local.lyrics->lyrics.source, "file");
  // The offset falls back too and lands on the local row.
  send(gui::lyrics::SetOffset{music_ / "song.flac", 2'000});
  look_up(music_ / "song.flac");
  EXPECT_EQ(offsets(), 1);
}

TEST_F(LyricsThread, WithoutItsServerAMirrorSongIsLocal) {
  const auto entry = mirror_home(stand_in_.base());
  const fs::path cached = tmp_ / "cache/server/home/song.flac";
  fs::create_directories(cached.parent_path());
  fs::copy_file(fixture(), cached);
  write(cached.parent_path() / "song.lrc", "[00:01.00]beside the cached copy\n");
  start({entry});
  // While "home" is connected its "none" counts for the cached copy too, despite the ".lrc" beside
  // it.
  EXPECT_EQ(look_up(cached).lyrics, nullptr);
  EXPECT_EQ(requests_to("getLyricsBySongId"), 1u);

  // An empty list disconnects the server but leaves the mirror's rows, so the cached path is still
  // a known song.
  send(gui::lyrics::SetServers{});
  const auto local = look_up(cached);
  ASSERT_NE(local.lyrics, nullptr);
  EXPECT_EQ(local.lyrics->lyrics.plain_text(), "beside the cached copy");
  EXPECT_EQ(requests_to("getLyricsBySongId"), 1u);
  // Its offset is kept on the mirror's row.
  send(gui::lyrics::SetOffset{cached, 1'000});
  EXPECT_EQ(look_up(cached).lyrics->user_offset_ms, 1'000);
}

TEST_F(LyricsThread, ADatabaseThatCannotOpenEndsTheThread) {
  // A folder stands where the database file should be, so opening it fails.
  fs::create_directories(tmp_ / "blocked");
  sender_ = gui::workers::start_lyrics_thread(gui::default_spawn(), workers_, tmp_ / "blocked", {}, gui_.sender(),
                                              stand_in_.base());
  ASSERT_TRUE(sender_.has_value());
  // sender_ is still held, so the thread has to end by itself and not because its channel closed.
  ASSERT_TRUE(workers_.join_all(10s));
  // The receiver is gone, so the window's next send fails.
  EXPECT_TRUE(sender_->send(gui::lyrics::Lookup{false, music_ / "song.flac"}).has_value());
}

}  // namespace
}  // namespace tavro_test
