// The window's start-up without a window: the session and the command line
// into the player, the song cache's rule, the start-up message, which
// workers start, a worker that cannot start, and the close.

#include "gui/app/app.h"
#include "gui/app/info_card.h"
#include "gui/app/library_pane.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/window/boot.h"
#include "library_fixture.h"
#include "support/audio_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace player = tavro_core::player;
using namespace std::chrono_literals;


// The start-up's first job (the library open) run here, its answer applied
// as the window would after the first frame.
gui::Booted after_first_frame(gui::Booted booted) {
  // Effects that hold no job are skipped, and a job that answers nothing leaves the app as it was.
  // Only one round runs: whatever update gives back is not carried on here.
  for (auto& effect : booted.task.effects) {
    if (auto* job = std::get_if<gui::Job>(&effect)) {
      if (auto answer = job->run()) gui::update(booted.app, std::move(*answer));
    }
  }
  // The jobs have run, so the task is emptied; a caller that looks at it again finds no effect to
  // run a second time.
  booted.task = {};
  return booted;
}

// Each test gets its own temporary home and boots the real app in it through start(), which
// replaces two hooks: spawn, which notes every thread name asked for and can refuse one, and
// levels, which starts a thread that does no measuring. The hooks capture this, so a Booted must
// end before the fixture does; as a local of the test body it does.
class Boot : public ::testing::Test {
 protected:
  // The environment has to point into the temporary folder before the test body boots anything,
  // since the tests put their config, data and cache files there for the start-up to find.
  void SetUp() override { point_env_at(tmp_.path()); }

  // Can be called again within a test to move to a fresh home, as the start-up message test does
  // for each of its cases.
  void point_env_at(const fs::path& home) {
    env_.set("HOME", home.string());
    env_.set("XDG_CONFIG_HOME", (home / "config").string());
    env_.set("XDG_DATA_HOME", (home / "data").string());
    env_.set("XDG_CACHE_HOME", (home / "cache").string());
    env_.set("XDG_STATE_HOME", (home / "state").string());
    // SDL's dummy driver takes the audio without a sound device, so playback states can be tested
    // on a machine that has none.
    env_.set("SDL_AUDIODRIVER", "dummy");
  }

  // Makes a real, decodable sine tone, as the engine has to open and play it. The file's stem
  // becomes the title, so x.flac gets the title x; the title goes to the shell unquoted, so names
  // must be free of spaces and shell characters.
  fs::path song(const std::string& name, double seconds = 5.0) {
    const fs::path path = tmp_ / "music" / name;
    fs::create_directories(path.parent_path());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns a path.
    EXPECT_TRUE(make("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                     " -metadata title=" + path.stem().string() + " " + quoted(path)));
    return path;
  }

  // Starts with the thread names recorded (and `refuse` refused).
  gui::Booted start(gui::LaunchRecord launch, std::string refuse = {}, bool open = true) {
    gui::BootHooks hooks;
    // The name is noted before the refusal is looked at, so started() is true for a refused thread
    // too: it tells that the start-up asked for the thread, not that it runs. With the default
    // empty `refuse` no named thread is turned down.
    hooks.spawn = [this, refuse](std::string name, std::function<void()> body)
        -> std::expected<tavro_core::persist::WorkerThread, std::string> {
      {
        // The lock covers just the push; the thread itself is started after it is released.
        std::lock_guard lock(mutex_);
        started_.push_back(name);
      }
      if (name == refuse) return std::unexpected(std::string("refused for the test"));
      return tavro_core::persist::WorkerThread::start(std::move(name), std::move(body));
    };
    // A levels thread that waits for its flag, as the real one measures until it.
    hooks.levels = [this](fs::path, gui::GuiSender, gui::StopFlag stop)
        -> std::expected<tavro_core::persist::WorkerThread, std::string> {
      {
        std::lock_guard lock(mutex_);
        // This hook does not pass through spawn, so it has to note the name itself for
        // started("tavro-levels") to work.
        started_.push_back("tavro-levels");
      }
      // The flag is captured by value, so the loop does not depend on the hook's own parameter,
      // which is gone once the hook returns. The thread ends only when the flag is set, so a close
      // that forgot to set it would show.
      return tavro_core::persist::WorkerThread::start("tavro-levels", [stop] {
        while (!stop->load()) std::this_thread::sleep_for(1ms);
      });
    };
    gui::Booted booted = gui::boot(std::move(launch), std::move(hooks));
    // With `open` false the library job stays in booted.task, and the test decides when it runs.
    // The explicit move is needed because a conditional expression does not move a local by
    // itself.
    return open ? after_first_frame(std::move(booted)) : std::move(booted);
  }

  bool started(const std::string& name) {
    std::lock_guard lock(mutex_);
    return std::find(started_.begin(), started_.end(), name) != started_.end();
  }

  TempDir tmp_;
  ScopedEnv env_;
  std::mutex mutex_;  // protects started_
  // Names in the order they were asked for, with refused ones among them.
  std::vector<std::string> started_;
};

// Waits until the engine's status shows what `ok` wants (at most 5 s).
template <typename F>
bool status_becomes(const gui::App& app, F ok) {
  // The engine changes its status on its own time, so the condition is polled: 500 tries 10 ms
  // apart. It is tested before the first sleep, so a status that already fits costs no wait.
  for (int i = 0; i < 500; ++i) {
    if (ok(app.player->engine().status())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Two queues are in play: the files a and b become the active Side queue, while the saved x and y
// wait in the stash as Main. The saved index 1 turns into the id of y there, paired with its 3 s,
// so going back to Main can resume at that place.
TEST_F(Boot, FilesOnTheCommandLinePlayInTheOpenedQueueAndTheSavedQueueStaysMain) {
  gui::LaunchRecord launch;
  launch.session.queue = {song("x.flac"), song("y.flac")};
  launch.session.current = 1;
  launch.session.position_secs = 3.0;
  const fs::path a = song("a.flac"), b = song("b.flac");
  launch.files = {a, b};
  gui::Booted booted = start(std::move(launch));
  gui::App& app = booted.app;
  const player::Player& p = *app.player;

  EXPECT_EQ(p.active(), player::QueueSide::Side);
  EXPECT_EQ(app.queue_pane.shown_queue, player::QueueSide::Side);
  ASSERT_EQ(p.queue().entries.size(), 2u);
  EXPECT_EQ(p.queue().entries[0].path, a);
  ASSERT_TRUE(p.requested().has_value());
  EXPECT_EQ(p.requested()->id, p.queue().entries[0].id);
  // `start` is what separates this from a plain restore: files named on the command line sound at
  // once, while a saved entry is only loaded.
  EXPECT_TRUE(p.requested()->start);
  ASSERT_TRUE(p.stash().has_value());
  const auto& main = p.stash()->queue;
  ASSERT_EQ(main.entries.size(), 2u);
  ASSERT_TRUE(p.stash()->position.has_value());
  EXPECT_EQ(p.stash()->position->first, main.entries[1].id);
  EXPECT_EQ(p.stash()->position->second, 3s);
  // The request is already made, but the engine still has to open the file, so its status may have
  // no track yet; hence the test for s.track before its path is read.
  EXPECT_TRUE(status_becomes(app, [&](const tavro_core::engine::EngineStatus& s) {
    return s.state == tavro_core::engine::PlayState::Playing && s.track && s.track->path == a;
  }));
}

// The saved index 1 picks y, which is requested with `start` false: the track is loaded and moved
// to its place but stays silent.
TEST_F(Boot, WithoutFilesTheSavedEntryIsLoadedAtItsPositionAndDoesNotSound) {
  gui::LaunchRecord launch;
  const fs::path y = song("y.flac");
  launch.session.queue = {song("x.flac"), y};
  launch.session.current = 1;
  launch.session.position_secs = 3.0;
  gui::Booted booted = start(std::move(launch));
  const player::Player& p = *booted.app.player;
  EXPECT_EQ(p.active(), player::QueueSide::Main);
  EXPECT_EQ(booted.app.queue_pane.shown_queue, player::QueueSide::Main);
  ASSERT_TRUE(p.requested().has_value());
  EXPECT_EQ(p.requested()->id, p.queue().entries[1].id);
  EXPECT_FALSE(p.requested()->start);
  // The saved place is 3 s into a 5 s song; 2900 ms leaves 100 ms for a seek that lands a little
  // early.
  EXPECT_TRUE(status_becomes(booted.app, [&](const tavro_core::engine::EngineStatus& s) {
    return s.track && s.track->path == y && s.position >= 2900ms;
  }));
  // That something does not happen cannot be polled for, so a wrong start gets 200 ms to show
  // itself before the state is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(p.engine().status().state, tavro_core::engine::PlayState::Playing);
}

// The first two cases have one entry, so index 1 is just past the end and 7 far beyond it. In the
// third, index 0 is in range but its file is missing, and the playable x behind it must not be
// taken instead. The queue keeps all its entries in each case; only the current entry is dropped.
TEST_F(Boot, ASavedCurrentPastTheEndOrOnAMissingFileRestoresNone) {
  const fs::path x = song("x.flac", 0.5);
  struct Case {
    std::vector<fs::path> queue;
    std::size_t current;
  } cases[] = {{{x}, 1}, {{x}, 7}, {{tmp_ / "music" / "gone.flac", x}, 0}};
  for (const auto& c : cases) {
    gui::LaunchRecord launch;
    launch.session.queue = c.queue;
    launch.session.current = c.current;
    launch.session.position_secs = 0.2;
    gui::Booted booted = start(std::move(launch));
    const player::Player& p = *booted.app.player;
    EXPECT_FALSE(p.requested().has_value()) << c.current;
    EXPECT_FALSE(p.queue().current_entry().has_value()) << c.current;
    EXPECT_EQ(p.queue().entries.size(), c.queue.size());
  }
}

// Neither file is created, so the folder alone tells them apart: the first lies in tavro/server
// under XDG_CACHE_HOME, the second in the music folder. Both stay in the queue, and only
// `playable` differs.
TEST_F(Boot, AMissingFileUnderTheSongCacheStaysPlayableAndOutsideItDoesNot) {
  gui::LaunchRecord launch;
  const fs::path cached = tmp_ / "cache" / "tavro" / "server" / "home" / "gone.flac";
  const fs::path outside = tmp_ / "music" / "gone.flac";
  launch.session.queue = {cached, outside};
  gui::Booted booted = start(std::move(launch));
  const auto& entries = booted.app.player->queue().entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].playable);
  EXPECT_FALSE(entries[1].playable);
}

// The rank is the entry's notice, then the damaged index, then the servers. Each row drops the
// highest trouble of the row before, so the next one must surface, and the last row has none and
// shows no text.
TEST_F(Boot, TheStartUpMessagePutsTheEntrysNoticeFirst) {
  struct Case {
    bool notice;
    bool damaged_db;
    bool bad_servers;
    std::optional<std::string> shown;
  } cases[] = {
      {true, true, true, "config.toml was unreadable and has been reset"},
      {false, true, true, "The library index was damaged and is being rebuilt"},
      {false, false, true, "Servers: "},
      {false, false, false, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh home for each case, home0 to home3; in a shared one the damaged index or the broken
    // servers.toml of one case would leak into the next.
    const fs::path home = tmp_ / ("home" + std::to_string(n++));
    point_env_at(home);
    if (c.damaged_db) write_file(home / "data" / "tavro" / "library.db", std::string(8192, 'x'));
    // The table header lacks its second closing bracket and the name has no value, so the file
    // cannot be parsed as TOML.
    if (c.bad_servers) write_file(home / "config" / "tavro" / "servers.toml", "[[server]\nname = ");
    gui::LaunchRecord launch;
    if (c.notice) launch.notice = "config.toml was unreadable and has been reset";
    // GoogleTest allows one stderr capture at a time, so each one must be fetched before the next
    // begins, here within the same turn of the loop.
    testing::internal::CaptureStderr();
    gui::Booted booted = start(std::move(launch));
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.shown) {
      EXPECT_FALSE(booted.app.status_text.has_value()) << *booted.app.status_text;
    } else {
      ASSERT_TRUE(booted.app.status_text.has_value());
      // Only the beginning is compared, since after "Servers: " comes the detail of the error.
      EXPECT_TRUE(booted.app.status_text->starts_with(*c.shown)) << *booted.app.status_text;
    }
    // The rebuild is reported on stderr even when the notice takes the status text, as in the
    // first case; outranking a message hides it from the window, not from the log.
    if (c.damaged_db) {
      EXPECT_NE(err.find("tavro: library index rebuilt: "), std::string::npos) << err;
      EXPECT_TRUE(booted.app.library_pane.db.has_value());  // a fresh one
    }
  }
}

TEST_F(Boot, TheLibraryIndexOpensAfterTheFirstFrameAndOnlyThenItsWorkersStart) {
  write_file(tmp_ / "data" / "tavro" / "library.db", std::string(8192, 'x'));  // damaged: mended by the open
  write_file(tmp_ / "config" / "tavro" / "servers.toml", "[[server]\nname = ");
  testing::internal::CaptureStderr();
  // The last argument holds the library open back, so the checks below see the app as it is at its
  // first frame.
  gui::Booted booted = start({}, {}, false);
  gui::App& app = booted.app;
  EXPECT_FALSE(app.library_pane.db.has_value());
  EXPECT_FALSE(started("tavro-levels"));
  EXPECT_TRUE(started("tavro-meta"));
  // The servers file has already been read at this point, so its message shows now and is replaced
  // later by the library's.
  ASSERT_TRUE(app.status_text.has_value());
  EXPECT_TRUE(app.status_text->starts_with("Servers: ")) << *app.status_text;
  // A song that plays from the first frame waits for the lyrics and info
  // threads instead of being told they are gone.
  tavro_core::engine::TrackInfo track;
  track.path = tmp_ / "x.flac";
  app.now_playing = track;
  app.lyrics = true;
  app.info_open = true;
  gui::request_lyrics(app);
  gui::request_song_info(app);
  EXPECT_EQ(app.lyrics_panel.state, gui::LyricsPanel::State::Looking);
  EXPECT_TRUE(std::holds_alternative<gui::info_card::LookingUp>(app.song_info.state));
  // The library open must be the one effect the start-up leaves for after the first frame.
  ASSERT_EQ(booted.task.effects.size(), 1u);
  auto* job = std::get_if<gui::Job>(&booted.task.effects[0]);
  ASSERT_NE(job, nullptr);
  auto answer = job->run();
  ASSERT_TRUE(answer.has_value());
  // Copied before the answer is moved into update, because it is applied a second time at the end
  // of the test.
  const gui::Message copy = gui::clone_message(*answer);
  gui::update(app, std::move(*answer));
  std::ignore = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(app.library_pane.db.has_value());
  EXPECT_TRUE(started("tavro-levels"));
  EXPECT_TRUE(app.levels_stop.has_value());
  // Both were asked once their threads ran.
  EXPECT_EQ(app.lyrics_panel.path, track.path);
  EXPECT_EQ(app.lyrics_panel.state, gui::LyricsPanel::State::Looking);
  EXPECT_EQ(app.song_info.path, track.path);
  EXPECT_TRUE(std::holds_alternative<gui::info_card::LookingUp>(app.song_info.state));
  // The library's message outranks the servers'.
  EXPECT_EQ(app.status_text, "The library index was damaged and is being rebuilt");
  // A second answer (a copy) changes nothing.
  app.status_text.reset();
  // The status text was cleared just before, so a message shown again by this second answer would
  // be noticed.
  gui::update(app, gui::clone_message(copy));
  EXPECT_FALSE(app.status_text.has_value());
  EXPECT_TRUE(app.library_pane.db.has_value());
}

// The pane after the start's open holds what its own reload gives for the
// saved scope (lists, counts, servers, rows), also when the saved server is
// gone or the user chose another scope while the index opened.
TEST_F(Boot, TheFirstListsCountsAndRowsAreThoseOfTheScopeShownWhenTheIndexOpened) {
  // The library goes into the tavro folder under XDG_DATA_HOME, so the start-up opens this very
  // index.
  const LibraryFiles files = make_library(tmp_ / "data" / "tavro");
  struct Case {
    std::string saved;
    std::optional<gui::LibraryScope> chosen_while_opening;
    gui::LibraryScope shown;
  };
  const gui::LibraryScope all{gui::LibraryScope::Kind::All, {}};
  const gui::LibraryScope local{gui::LibraryScope::Kind::Local, {}};
  const gui::LibraryScope home{gui::LibraryScope::Kind::Server, "home"};
  // In order: a plain scope, a saved server that exists, a saved server that is gone and falls
  // back to Local, and a saved Local that gives way to the All chosen meanwhile.
  const Case cases[] = {
      {"all", std::nullopt, all},
      {"server:home", std::nullopt, home},
      {"server:gone", std::nullopt, local},
      {"local", all, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    gui::LaunchRecord launch;
    launch.session.lib_scope = c.saved;
    testing::internal::CaptureStderr();
    gui::Booted booted = start(std::move(launch), {}, false);
    // Set after the boot and before the job runs, which is when a user could pick another scope
    // while the index opens.
    if (c.chosen_while_opening) booted.app.library_pane.scope = *c.chosen_while_opening;
    booted = after_first_frame(std::move(booted));
    std::ignore = testing::internal::GetCapturedStderr();
    const gui::LibraryPane& pane = booted.app.library_pane;
    ASSERT_TRUE(pane.db.has_value());

    // The reference pane opens the same index by itself and goes through the ordinary reload, so
    // the start-up's own way of filling the pane is held against the usual one and not against
    // fixed numbers.
    gui::LibraryPane expected;
    auto opened = tavro_core::library::open_db(files.db);
    ASSERT_TRUE(opened);
    expected.db.emplace(std::move(opened->db));
    expected.scope = c.shown;
    gui::library_pane::reload(expected);
    // Without these two guards a pair of empty panes would compare equal and the test would prove
    // nothing.
    ASSERT_GT(expected.stats.tracks, 0);
    ASSERT_FALSE(expected.rows.empty());

    EXPECT_EQ(pane.scope, c.shown);
    EXPECT_EQ(pane.stats, expected.stats);
    EXPECT_EQ(pane.servers, expected.servers);
    EXPECT_FALSE(pane.error_text.has_value()) << *pane.error_text;
    // Artists are compared by name and in order, the rows below by their number.
    std::vector<std::string> names, expected_names;
    for (const auto& a : pane.lists.artists) names.push_back(a.name);
    for (const auto& a : expected.lists.artists) expected_names.push_back(a.name);
    EXPECT_EQ(names, expected_names);
    EXPECT_EQ(pane.rows.size(), expected.rows.size());
  }
}

// An empty launch has no music folders and the fresh home no servers.toml, so there is nothing for
// the library thread to do. Its absence is then normal, unlike a failed start, and must leave no
// line on stderr.
TEST_F(Boot, WithNoFoldersAndNoServersTheLibraryThreadIsNotStartedButTheOthersAre) {
  testing::internal::CaptureStderr();
  gui::Booted booted = start({});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(booted.app.library_worker.has_value());
  EXPECT_EQ(err.find("library thread"), std::string::npos) << err;
  EXPECT_TRUE(started("tavro-gui-bridge"));
  EXPECT_TRUE(started("tavro-meta"));
  EXPECT_TRUE(started("tavro-levels"));
  EXPECT_TRUE(started("tavro-info"));
  EXPECT_TRUE(booted.app.info_sender.has_value());
  EXPECT_TRUE(started("tavro-fetch"));
  EXPECT_TRUE(booted.app.fetch.sender.has_value());
  EXPECT_TRUE(booted.app.meta_sender.has_value());
  EXPECT_TRUE(booted.app.levels_stop.has_value());
  // The system keeps 15 bytes of a name: the bridge drops its prefix. Each
  // thread names itself as it begins, so give them a moment.
  std::set<std::string> names;
  // The hook saw the full name "tavro-gui-bridge", which at 16 characters is one too long for the
  // system, so the short form is looked for here. Up to 200 rounds, 10 ms apart, give the threads
  // about 2 s; the first round does not sleep.
  for (int i = 0; i < 200 && !(names.count("gui-bridge") && names.count("tavro-meta")); ++i) {
    if (i) std::this_thread::sleep_for(10ms);
    // The set is rebuilt in each round, as a thread listed earlier may have carried its starter's
    // name until it set its own.
    names.clear();
    // Linux keeps one folder per thread of the process here, and its comm file holds the thread's
    // name followed by a newline.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::string comm = read_file(task.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      names.insert(comm);
    }
  }
  EXPECT_TRUE(names.count("gui-bridge")) << "threads: " << names.size();
  EXPECT_TRUE(names.count("tavro-meta"));
  EXPECT_TRUE(booted.app.saver == std::nullopt);  // no session path given
  EXPECT_TRUE(booted.app.library_pane.db.has_value());
  EXPECT_FALSE(booted.app.library_pane.error_text.has_value());

}

// The library hook hands back a link with no thread behind it and keeps the receiving end, so the
// test can read what the start-up sends and in which order. The other hooks keep their defaults.
TEST_F(Boot, WithAMusicFolderTheLibraryThreadGetsTheFoldersThenTheServers) {
  std::vector<tavro_core::base::Receiver<gui::LibraryRequest>> started;
  std::vector<gui::LibraryThreadInputs> inputs;
  gui::BootHooks hooks;
  hooks.library = [&](gui::LibraryThreadInputs in) -> std::expected<gui::LibraryLink, std::string> {
    auto [tx, rx] = tavro_core::base::channel<gui::LibraryRequest>();
    // Kept beyond the hook's return, so the requests sent afterwards wait in the channel until the
    // test takes them.
    started.push_back(std::move(rx));
    inputs.push_back(std::move(in));
    return gui::LibraryLink{std::move(tx), std::make_shared<std::atomic<bool>>(false), std::nullopt};
  };
  gui::LaunchRecord launch;
  launch.prefs.roots = {tmp_ / "music"};
  launch.prefs.rescan_minutes = 30;
  gui::Booted booted = after_first_frame(gui::boot(std::move(launch), std::move(hooks)));
  ASSERT_EQ(started.size(), 1u);
  // The preference is in minutes and the thread's input in seconds: 30 × 60 = 1800.
  EXPECT_EQ(inputs[0].rescan_every, std::chrono::seconds(1800));
  // try_recv does not wait, so both requests must already be in the channel when the library's
  // answer has been applied.
  auto first = started[0].try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<gui::library::SetRoots>(*first));
  EXPECT_EQ(std::get<gui::library::SetRoots>(*first).roots, std::vector<fs::path>{tmp_ / "music"});
  auto second = started[0].try_recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<gui::library::SetServers>(*second));
  EXPECT_TRUE(booted.app.library_worker.has_value());

  // A library thread that cannot start is reported and leaves no link.
  gui::BootHooks refusing;
  refusing.library = [](gui::LibraryThreadInputs) -> std::expected<gui::LibraryLink, std::string> {
    return std::unexpected(std::string("refused for the test"));
  };
  gui::LaunchRecord again;
  // A folder is needed here: with neither folders nor servers the library thread is not asked for,
  // and the refusing hook would not be reached.
  again.prefs.roots = {tmp_ / "music"};
  testing::internal::CaptureStderr();
  gui::Booted none = after_first_frame(gui::boot(std::move(again), std::move(refusing)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavro: cannot start library thread: refused for the test\n"), std::string::npos) << err;
  EXPECT_FALSE(none.app.library_worker.has_value());
}

TEST_F(Boot, AThreadThatCannotStartIsReportedOnceAndItsCommandsAreDropped) {
  gui::LaunchRecord launch;
  launch.session.queue = {song("x.flac", 0.5)};
  testing::internal::CaptureStderr();
  gui::Booted booted = start(std::move(launch), "tavro-meta");
  gui::App& app = booted.app;
  // Two more uses of the missing thread, made while stderr is still captured, so a second report
  // would be caught. The send answers false instead of failing harder.
  gui::request_queue_tags(app);
  EXPECT_FALSE(gui::send_meta_command(app, gui::meta::Tags{"/a.flac"}));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "tavro: cannot start metadata thread: refused for the test\n";
  const auto first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  // The search goes on one character after the first hit, so it can find only a further copy of
  // the line.
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
  EXPECT_FALSE(app.meta_sender.has_value());
  // The rest started as usual.
  EXPECT_TRUE(started("tavro-gui-bridge"));
  EXPECT_TRUE(app.player.has_value());
}

// The queue holds x twice and y once, so three entries lead to two requests: tags are asked for by
// path, not by entry.
TEST_F(Boot, TheQueuesTagsAreAskedOnceEach) {
  gui::LaunchRecord launch;
  const fs::path x = song("x.flac", 0.5);
  launch.session.queue = {x, x, song("y.flac", 0.5)};
  gui::Booted booted = start(std::move(launch));
  gui::App& app = booted.app;
  EXPECT_EQ(app.tags_asked.size(), 2u);
  // The answers come back on the window's channel, one per path.
  std::optional<tavro_core::base::Receiver<gui::Message>> rx;
  {
    // The receiver is moved out of the app under its lock, so the answers come to this test from
    // here on.
    std::lock_guard lock(app.message_receiver->mutex);
    rx = std::move(app.message_receiver->receiver);
  }
  ASSERT_TRUE(rx);
  std::vector<fs::path> answered;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Other messages can arrive on the same channel and are passed over. Each wait lasts at most 100
  // ms, so the 5 s deadline is looked at regularly even when nothing comes.
  while (answered.size() < 2 && std::chrono::steady_clock::now() < until) {
    auto m = rx->recv_for(100ms);
    if (!m) continue;
    if (const auto* t = gui::message_as<gui::msg::TagsArrived>(*m)) {
      ASSERT_NE(t->tags, nullptr);
      answered.push_back(t->path);
    }
  }
  EXPECT_EQ(answered.size(), 2u);
  gui::request_queue_tags(app);  // nothing new to ask
  EXPECT_EQ(app.tags_asked.size(), 2u);
}

// A state path is given, so there is a saver to flush, and a.flac is set playing so that the close
// also has to stop a busy engine.
TEST_F(Boot, ClosingWritesTheLastSnapshotAndEndsEveryWorkerInTime) {
  gui::LaunchRecord launch;
  launch.state_path = tmp_ / "config" / "tavro" / "state.toml";
  launch.session.queue = {song("x.flac", 0.5)};
  launch.files = {song("a.flac", 2.0)};
  // Held by pointer so that the test can end the app at a chosen moment and time it.
  auto booted = std::make_unique<gui::Booted>(start(std::move(launch)));
  ASSERT_TRUE(booted->app.saver.has_value());
  // Asked for right before the close, so the snapshot may still be waiting when the app goes; the
  // file must exist afterwards all the same.
  gui::save_session(booted->app);
  const auto begin = std::chrono::steady_clock::now();
  booted.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_TRUE(fs::exists(tmp_ / "config" / "tavro" / "state.toml"));
}

// A thread not started yet and one that was refused must look different: before the index opens
// the card goes on looking, but after a refusal no answer can come, so it shows the trouble and
// promises no retry.
TEST_F(Boot, WithoutTheInfoThreadTheCardSaysSoInsteadOfLookingForever) {
  testing::internal::CaptureStderr();
  gui::Booted booted = start({}, "tavro-info");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavro: cannot start info thread: refused for the test\n"), std::string::npos) << err;
  gui::App& app = booted.app;
  EXPECT_FALSE(app.info_sender.has_value());
  tavro_core::engine::TrackInfo track;
  track.path = tmp_ / "x.flac";
  app.now_playing = track;
  app.info_open = true;
  gui::request_song_info(app);
  // get_if gives null when the card is in any other state, so the pointer is checked before the
  // error is read.
  const auto* trouble = std::get_if<gui::info_card::Trouble>(&app.song_info.state);
  ASSERT_NE(trouble, nullptr);
  EXPECT_EQ(trouble->error, "the info thread is not running");
  EXPECT_FALSE(trouble->retrying);
}

}  // namespace
}  // namespace tavro_test
