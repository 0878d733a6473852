// Mirroring through the library thread against the real server on
// 127.0.0.1, over the API tests' library.

#include "music_fixture.h"
#include "workers_fixture.h"

#include "library/db/db.h"
#include "support/scoped_env.h"

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace req = tavro::gui::library;
using namespace std::chrono_literals;

// Runs two sides in one process: the real server with its own library, and a library thread with a
// separate desktop database. A test sends a server list over link_, waits for the report in gui_,
// and only then reads the desktop database, so that it sees the finished mirror.
class MirrorThroughThread : public MusicServer {
 protected:
  void SetUp() override {
    MusicServer::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    // Set before the thread starts, so that its cache lies below the test's folder and not in the
    // user's own.
    env_.set("XDG_CACHE_HOME", (tmp_ / "desktop-cache").string());
    auto link = gui::workers::spawn_library_thread({.db_path = tmp_ / "desktop/library.db",
                                                    .rescan_every = std::nullopt,
                                                    .gui = gui_.sender(),
                                                    .timings = {},
                                                    .watcher_builds = nullptr});
    ASSERT_TRUE(link) << link.error();
    link_.emplace(std::move(*link));
  }
  void TearDown() override {
    if (link_) EXPECT_TRUE(link_->close(10s));
  }

  // Opens the database anew for each query and reads the first column of the first row, so `sql`
  // must yield a row. The -1 on a failed open matches no expected count.
  std::int64_t desk(const std::string& sql) {
    auto opened = tavro_core::library::open_db(tmp_ / "desktop/library.db");
    EXPECT_TRUE(opened);
    if (!opened) return -1;
    auto stmt = opened->db.prepare_uncached(sql);
    EXPECT_TRUE(stmt && *stmt->step()) << sql;
    return *stmt->i64(0);
  }

  tavro_core::remote::ServerEntry home() const { return {"home", server_->url(""), keys_.at("anna"), std::nullopt}; }

  ScopedEnv env_;
  Recorder gui_;
  std::optional<gui::workers::LibraryLink> link_;
};

TEST_F(MirrorThroughThread, OneOutcomePerServerInOrderAndTheEmptyListRemovesTheMirror) {
  // Made on the server before the first mirroring, so that there is a playlist to copy and later
  // to remove.
  const auto made = call("anna", "createPlaylist", "name=Road&songId=" + song_id("Dawn"));
  ASSERT_EQ(made["status"], "ok") << made.dump();

  // The two servers that must fail come first, which shows that a failure does not keep "home"
  // from being mirrored.
  ASSERT_FALSE(link_->sender.send(req::SetServers{{
      {"down", "http://127.0.0.1:9", "key", std::nullopt},
      {"../escape", server_->url(""), keys_.at("anna"), std::nullopt},
      home(),
  }}));
  const auto report = gui_.synced();
  ASSERT_EQ(report.outcomes.size(), 3u);
  EXPECT_EQ(report.outcomes[0].server, "down");
  ASSERT_FALSE(report.outcomes[0].result);
  EXPECT_NE(report.outcomes[0].result.error().find("cannot reach the server"), std::string::npos)
      << report.outcomes[0].result.error();
  // A name that is not one plain folder name never becomes a path.
  EXPECT_EQ(report.outcomes[1].server, "../escape");
  ASSERT_FALSE(report.outcomes[1].result);
  EXPECT_EQ(report.outcomes[1].result.error(), "refused ../escape: not a plain folder name");
  EXPECT_EQ(report.outcomes[2].server, "home");
  ASSERT_TRUE(report.outcomes[2].result) << report.outcomes[2].result.error();
  const auto songs = report.outcomes[2].result->songs;
  EXPECT_GT(songs, 3u);
  // The desktop database starts empty, so each mirrored song counts as added.
  EXPECT_EQ(report.outcomes[2].result->counts.added, songs);

  EXPECT_EQ(desk("SELECT COUNT(*) FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE l.server = 'home'"),
            static_cast<std::int64_t>(songs));
  EXPECT_EQ(desk("SELECT COUNT(*) FROM playlists WHERE server = 'home'"), 1);
  // Joined to a folder directly below tmp_, such as "desktop-cache", the name "../escape" would
  // have ended up here.
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));

  // Mirrored again: nothing new.
  ASSERT_FALSE(link_->sender.send(req::SetServers{{home()}}));
  const auto again = gui_.synced();
  ASSERT_EQ(again.outcomes.size(), 1u);
  ASSERT_TRUE(again.outcomes[0].result);
  EXPECT_EQ(again.outcomes[0].result->counts.added, 0u);

  // The last server removed: its songs and playlists go.
  ASSERT_FALSE(link_->sender.send(req::SetServers{{}}));
  // An empty list is still reported, with no outcomes, which gives the test something to wait for
  // before it queries.
  EXPECT_TRUE(gui_.synced().outcomes.empty());
  EXPECT_EQ(desk("SELECT COUNT(*) FROM libraries WHERE server = 'home'"), 0);
  EXPECT_EQ(desk("SELECT COUNT(*) FROM playlists WHERE server = 'home'"), 0);
  // Counted without a filter on the server, so tracks left behind without their library would show
  // as well.
  EXPECT_EQ(desk("SELECT COUNT(*) FROM tracks"), 0);
}

}  // namespace
}  // namespace tavro_test
