// The workers' frame without a window: the bridge on a scripted clock, the
// metadata thread on real files, the availability rule of the song cache,
// the thread set's close and the request helpers' drop rule.

#include "gui/app/app.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/window/boot.h"
#include "gui/workers/bridge.h"
#include "gui/workers/frame.h"
#include "gui/workers/meta.h"
#include "support/audio_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace engine = tavro_core::engine;
using namespace std::chrono_literals;
using tavro::gui::BridgeSource;
using tavro::gui::Message;
using Clock = BridgeSource::Clock;

// Events at given times on a clock that only moves when the bridge waits.
class ScriptedSource final : public BridgeSource {
 public:
  // `when` counts from the start of the script, not from the event before it. The source looks
  // just at the front entry, so entries must stand in order of time.
  struct At {
    Clock::duration when;
    engine::EngineEvent event;
  };
  // `end` is the moment the engine goes, also counted from the start. It has to lie at or after
  // the last event, since it matters once the script has run out.
  ScriptedSource(std::vector<At> script, Clock::duration end) : script_(script.begin(), script.end()), end_(end) {}

  // Stands in for a blocking receive: it returns the next event, or nullopt with the reason in
  // `why`. The fake time jumps straight to whichever comes first, deadline, event or end, so five
  // scripted seconds take no real time.
  std::optional<engine::EngineEvent> wait(std::optional<Clock::time_point> deadline,
                                          tavro_core::base::RecvError& why) override {
    // With no events left, the end of the script is the next thing to happen. Deadlines before it
    // still time out, so a bridge that is playing goes on ticking until the end.
    const Clock::time_point next = script_.empty() ? start_ + end_ : start_ + script_.front().when;
    // Strictly less, so an event due exactly at the deadline wins over the timeout. With ticks at
    // 5100 to 5900 ms and a pause at 6000 ms, the tick due at 6000 is not sent, which leaves nine.
    if (deadline && *deadline < next) {
      now_ = *deadline;
      why = tavro_core::base::RecvError::Timeout;
      return std::nullopt;
    }
    // The max keeps the clock from running backwards when the entry's time has already passed.
    now_ = std::max(now_, next);
    if (script_.empty()) {
      why = tavro_core::base::RecvError::Disconnected;
      return std::nullopt;
    }
    auto event = std::move(script_.front().event);
    script_.pop_front();
    return event;
  }
  Clock::time_point now() override { return now_; }

 private:
  // Must be declared before `now_`, which is initialised from it: members are built in the order
  // of their declaration.
  Clock::time_point start_{Clock::duration(1'000'000'000)};
  Clock::time_point now_ = start_;
  std::deque<At> script_;
  Clock::duration end_;
};

// What the bridge sent: E(state) for engine events, T for ticks, V for visual
// frames, each with the fake time in ms.
struct Sent {
  // Runs parallel to `at_ms`: both get one entry per send, so the same index in both means the
  // same message.
  std::vector<std::string> names;
  std::vector<long> at_ms;
};

// Runs the bridge over a script on the calling thread and returns what it sent. `stop_after` plays
// the closed window: with 3, the first two sends return true and the third returns false. The
// default of 1000 also bounds a bridge that would not stop by itself.
Sent run_script(std::vector<ScriptedSource::At> script, Clock::duration end, bool visual,
                std::size_t stop_after = 1000) {
  ScriptedSource source(std::move(script), end);
  std::atomic<bool> flag{visual};
  Sent sent;
  // Taken before the bridge runs, as the fake clock does not start at zero. Subtracting it makes
  // `at_ms` comparable with the times in the script.
  const auto origin = source.now();
  tavro::gui::run_bridge(source, flag, [&](Message m) {
    // Stays empty for a message of another type, so an unexpected one shows up as an empty name in
    // the list instead of being lost.
    std::string name;
    if (const auto* e = tavro::gui::message_as<tavro::gui::msg::EngineEvent>(m)) {
      if (const auto* s = std::get_if<engine::event::State>(e->event.get())) {
        name = s->state == engine::PlayState::Playing ? "E:play" : s->state == engine::PlayState::Paused ? "E:pause" : "E:stop";
      } else if (std::holds_alternative<engine::event::Seeked>(*e->event)) {
        name = "E:seeked";
      } else {
        name = "E:other";
      }
    } else if (tavro::gui::message_as<tavro::gui::msg::Tick>(m)) {
      name = "T";
    } else if (tavro::gui::message_as<tavro::gui::msg::VisualFrame>(m)) {
      name = "V";
    }
    sent.names.push_back(name);
    sent.at_ms.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(source.now() - origin).count()));
    // The message is recorded before the answer is given, so the send that reports failure is
    // counted too.
    return sent.names.size() < stop_after;
  });
  return sent;
}

// Wraps a play state as the event type the script holds, to keep the scripts below short.
engine::EngineEvent state(engine::PlayState s) { return engine::event::State{s}; }

// Covers both silent stretches in one run: a tick during the first 5 s or after the pause would
// add names to the list and break the comparison.
TEST(Bridge, NothingWhilePausedOrStoppedAndATickPerHundredMillisecondsOfQuietWhilePlaying) {
  // Stopped for 5 s, playing for 1 s, then paused for 5 s before the engine goes.
  const Sent sent = run_script({{5000ms, state(engine::PlayState::Playing)}, {6000ms, state(engine::PlayState::Paused)}},
                               11000ms, false);
  std::vector<std::string> expected{"E:play"};
  // Nine, not ten: the tenth tick would be due at 6000 ms, where the pause arrives and takes its
  // place.
  for (int i = 0; i < 9; ++i) expected.push_back("T");
  expected.push_back("E:pause");
  EXPECT_EQ(sent.names, expected);
  // Skips the first and last entries, which are the two engine events. Entry 1 must be at 5100 ms
  // and entry 9 at 5900 ms. Writing `i + 1 < size` avoids the wrap that `size - 1` would give on
  // an empty list.
  for (std::size_t i = 1; i + 1 < sent.at_ms.size(); ++i) EXPECT_EQ(sent.at_ms[i], 5000 + 100 * static_cast<long>(i));
}

// With the flag set the quiet is cut into 33 ms steps, and a tick can go out just on one of those
// steps. That is why the ticks here come later than every 100 ms.
TEST(Bridge, VisualFramesOnlyWithTheFlagAndTicksAtMostEveryHundredMilliseconds) {
  const Sent sent = run_script({{0ms, state(engine::PlayState::Playing)}}, 300ms, true);
  std::size_t ticks = 0, frames = 0;
  // Zero is the time of the play event, so the first tick is also held to at least 100 ms after
  // playing began.
  long last_tick = 0;
  for (std::size_t i = 0; i < sent.names.size(); ++i) {
    if (sent.names[i] == "T") {
      ++ticks;
      EXPECT_GE(sent.at_ms[i] - last_tick, 100);
      last_tick = sent.at_ms[i];
    }
    if (sent.names[i] == "V") ++frames;
  }
  EXPECT_EQ(frames, 9u);  // every 33 ms of quiet up to 297 ms
  // At 99 ms the first tick is 1 ms short, so it waits for the step at 132. At 231 ms again just
  // 99 ms have passed since then, so the second falls on 264.
  EXPECT_EQ(ticks, 2u);   // at 132 and 264 ms
  const Sent hidden = run_script({{0ms, state(engine::PlayState::Playing)}}, 300ms, false);
  for (const auto& n : hidden.names) EXPECT_NE(n, "V");
}

// Events come 50 ms apart, half the tick period, so each one has to restart the wait. A deadline
// kept from the first event would have let ticks in between them from 100 ms on.
TEST(Bridge, EventsInOrderWithoutTicksWhileTheyComeFasterThanTheDeadline) {
  std::vector<ScriptedSource::At> script{{0ms, state(engine::PlayState::Playing)}};
  for (int i = 1; i <= 20; ++i) script.push_back({std::chrono::milliseconds(50 * i), engine::event::Seeked{}});
  script.push_back({1050ms, state(engine::PlayState::Stopped)});
  const Sent sent = run_script(script, 2000ms, false);
  // One play, twenty seeks and one stop. The script runs on to 2000 ms, so the exact count also
  // shows that no tick follows the stop.
  ASSERT_EQ(sent.names.size(), 22u);
  EXPECT_EQ(sent.names.front(), "E:play");
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(sent.names[i], "E:seeked");
  EXPECT_EQ(sent.names.back(), "E:stop");
}

TEST(Bridge, EndsWhenTheWindowIsGone) {
  // The script would play for 100 s, with a tick for each 100 ms of quiet. A bridge that ignored
  // the false from the third send would therefore leave far more than three names.
  const Sent sent = run_script({{0ms, state(engine::PlayState::Playing)}}, 100000ms, false, 3);
  EXPECT_EQ(sent.names.size(), 3u);  // the third send failed and nothing followed
}

// The same loop on a real channel and a real thread, where the end comes from dropping the sender
// instead of from a script.
TEST(Bridge, RealChannelEndsWhenTheEngineGoes) {
  auto [tx, rx] = tavro_core::base::channel<engine::EngineEvent>();
  tavro::gui::ChannelBridgeSource source(std::move(rx));
  std::atomic<bool> flag{false};
  // Filled on the bridge thread without a lock. Reading it is sound just after `join`, which
  // orders those writes before the checks.
  std::vector<Message> got;
  std::thread bridge([&] { tavro::gui::run_bridge(source, flag, [&](Message m) { got.push_back(std::move(m)); return true; }); });
  (void)tx.send(engine::event::Seeked{});
  // Drops the last sender. The bridge must still deliver the event already queued and then return;
  // without this line it would wait on and the join would hang.
  tx = {};
  bridge.join();
  // A seek does not start playback, so no tick joins it, however long the thread takes.
  ASSERT_EQ(got.size(), 1u);
}

// All four requests are queued before the loop starts, so it can run on the test's own thread and
// the order of the answers is fixed.
TEST(Meta, AnswersInOrderAndAMissingFileWithNoTags) {
  TempDir tmp;
  const fs::path song = tmp / "a.flac";
  // Makes a short real file with a title tag, which needs ffmpeg on the machine running the tests.
  // The assert stops the test here if the file could not be made.
  ASSERT_TRUE(make("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=0.2 -metadata title=Alpha " + quoted(song)));
  auto [tx, rx] = tavro_core::base::channel<tavro::gui::MetaRequest>();
  (void)tx.send(tavro::gui::meta::Tags{tmp / "gone.flac"});
  (void)tx.send(tavro::gui::meta::Tags{song});
  (void)tx.send(tavro::gui::meta::Picture{tmp / "gone.flac"});
  (void)tx.send(tavro::gui::meta::Tags{song});
  // Closing the sending side lets `run_meta` return once the queue is empty. With `tx` still open
  // it would block this thread for good.
  tx = {};
  std::vector<Message> got;
  tavro::gui::run_meta(rx, [&](Message m) { got.push_back(std::move(m)); return true; });
  ASSERT_EQ(got.size(), 4u);
  const auto* missing = tavro::gui::message_as<tavro::gui::msg::TagsArrived>(got[0]);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->path, tmp / "gone.flac");
  // A file that cannot be read still gets an answer, with its path and a null pointer, so the one
  // who asked is not left waiting.
  EXPECT_EQ(missing->tags, nullptr);
  // The same song was asked for twice, with a picture request in between. Both requests must be
  // answered, each in its own place.
  for (int i : {1, 3}) {
    const auto* read = tavro::gui::message_as<tavro::gui::msg::TagsArrived>(got[i]);
    ASSERT_NE(read, nullptr);
    ASSERT_NE(read->tags, nullptr);
    EXPECT_EQ(read->tags->title, "Alpha");
  }
  const auto* picture = tavro::gui::message_as<tavro::gui::msg::PictureArrived>(got[2]);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->picture, nullptr);
}

// The worker sits waiting for requests and learns that the window is gone just when it tries to
// answer, so it takes one more request to end it.
TEST(Meta, EndsAtTheNextAnswerAfterTheWindowIsGone) {
  auto [tx, rx] = tavro_core::base::channel<tavro::gui::MetaRequest>();
  auto [gui_tx, gui_rx] = tavro_core::base::channel<Message>();
  tavro::gui::GuiSender gui(std::move(gui_tx), nullptr);
  // The thread owns the receiver, as the window's start gives it.
  std::thread meta([requests = std::move(rx), gui]() mutable {
    tavro::gui::run_meta(requests, [&](Message m) { return gui.send(std::move(m)); });
  });
  (void)tx.send(tavro::gui::meta::Tags{"/nonexistent/a.flac"});
  // Waits until the first answer is through. Closing earlier could make that first send fail, and
  // the test would no longer show a worker that had been running normally.
  ASSERT_TRUE(gui_rx.recv().has_value());
  gui_rx.close();  // the window goes; the sender stays open
  (void)tx.send(tavro::gui::meta::Tags{"/nonexistent/b.flac"});
  meta.join();  // returns although the window still holds a sender
  // The thread owned the receiver, so it went with the thread and this request has nobody left to
  // take it.
  EXPECT_TRUE(tx.send(tavro::gui::meta::Tags{"/nonexistent/c.flac"}).has_value());
}

// A plain text prefix would put `/c/serverx/a.flac` inside `/c/server`. The cases also fix that a
// trailing slash on the folder changes nothing, that a folder lies inside itself, and that a
// relative path is not inside an absolute folder.
TEST(Frame, PathsInsideAFolderCompareWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"/c/server/a.flac", "/c/server", true},   {"/c/server/x/a.flac", "/c/server/", true},
      {"/c/serverx/a.flac", "/c/server", false}, {"/c/a.flac", "/c/server", false},
      {"/c/server", "/c/server", true},          {"c/server/a.flac", "/c/server", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tavro::gui::path_in_folder(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(Frame, TheCacheRuleAsksForAFileOnlyInsideTheCache) {
  TempDir tmp;
  const fs::path cache = tmp / "cache";
  write_file(cache / "s1" / "here.flac", "x");
  // A directory with a song's name: existing is not enough, the path must be a file.
  fs::create_directories(cache / "s1" / "folder.flac");
  const auto available = tavro::gui::cache_availability(cache);
  EXPECT_TRUE(available(cache / "s1" / "here.flac"));
  EXPECT_FALSE(available(cache / "s1" / "gone.flac"));
  EXPECT_FALSE(available(cache / "s1" / "folder.flac"));
  // This file does not exist either, yet it counts as available: outside the cache the rule does
  // not look at the disk.
  EXPECT_TRUE(available(tmp / "elsewhere" / "gone.flac"));
}

TEST(Frame, ClosingSetsTheFlagsAndLetsGoOfAWorkerPastTheDeadline) {
  tavro::gui::WorkerSet set;
  // Both flags are shared pointers copied into the workers. A thread that the set lets go may
  // outlive this function's variables, and its copy keeps the flag alive.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto stuck = std::make_shared<std::atomic<bool>>(false);
  auto spawn = tavro::gui::default_spawn();
  ASSERT_TRUE(tavro::gui::start_worker(spawn, set, "tavro-t-flag", "x: ", [flag] {
    while (!flag->load()) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(tavro::gui::start_worker(spawn, set, "tavro-t-stuck", "x: ", [stuck] {
    while (!stuck->load()) std::this_thread::sleep_for(1ms);
  }));
  // Just the first flag is handed to the set. The set has no way to stop the second worker, which
  // makes it the one that outlasts the deadline.
  set.keep_flag(flag);
  const auto start = std::chrono::steady_clock::now();
  // False reports that a worker was still running when the 200 ms were up.
  EXPECT_FALSE(set.join_all(200ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);  // one deadline for both, not one each
  EXPECT_TRUE(flag->load());
  // Lets the abandoned thread leave its loop instead of spinning on through the tests that follow.
  stuck->store(true);
}

TEST(Frame, AFailedStartPrintsItsLineOnceAndKeepsNoThread) {
  tavro::gui::WorkerSet set;
  // Takes the place of the real spawn function and refuses each job with a reason, so the failure
  // path runs without exhausting real threads.
  const tavro::gui::SpawnFn refuse = [](std::string, std::function<void()>)
      -> std::expected<tavro_core::persist::WorkerThread, std::string> { return std::unexpected(std::string("no threads left")); };
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tavro::gui::start_worker(refuse, set, "tavro-meta", tavro::gui::start_failure::meta, [] {}));
  // The line is the prefix given to `start_worker`, then the reason from the spawn function, then
  // a line feed. Comparing the whole text also shows that it is printed once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tavro: cannot start metadata thread: no threads left\n");
  EXPECT_EQ(set.size(), 0u);
}

// The three results follow a sender's life: none set, one with an open receiver, one whose
// receiver has closed. The last also clears the member, so later commands take the first path
// again.
TEST(Requests, AFailedSendDropsTheSenderAndLaterCommandsAreDropped) {
  tavro::gui::App app = tavro::gui::make_app({}, {});
  EXPECT_FALSE(tavro::gui::send_meta_command(app, tavro::gui::meta::Tags{"/a.flac"}));  // no worker
  auto [tx, rx] = tavro_core::base::channel<tavro::gui::MetaRequest>();
  app.meta_sender = std::move(tx);
  EXPECT_TRUE(tavro::gui::send_meta_command(app, tavro::gui::meta::Tags{"/a.flac"}));
  rx.close();  // the worker ended
  EXPECT_FALSE(tavro::gui::send_meta_command(app, tavro::gui::meta::Tags{"/b.flac"}));
  EXPECT_FALSE(app.meta_sender.has_value());
}

TEST(Requests, WithoutServersNeitherSoundProfilesNorTheOutboxAreSent) {
  tavro::gui::App app = tavro::gui::make_app({}, {});
  auto [tx, rx] = tavro_core::base::channel<tavro::gui::FetchCommand>();
  app.fetch.sender = std::move(tx);
  // Even the insistent form, with true, sends nothing while the server list is empty.
  tavro::gui::request_sound_profile(app, "/a.flac", true);
  tavro::gui::flush_outbox(app);
  EXPECT_FALSE(rx.try_recv().has_value());
  app.servers.push_back({"home", "https://h.example", "k", std::nullopt});
  // Had the refused call above left the song marked as pending, nothing would be sent here.
  tavro::gui::request_sound_profile(app, "/a.flac", false);
  tavro::gui::request_sound_profile(app, "/a.flac", true);  // pending: not asked again
  tavro::gui::flush_outbox(app);
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<tavro::gui::fetch::SongSound>(*first));
  auto second = rx.try_recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<tavro::gui::fetch::FlushOutbox>(*second));
  // Three calls gave two commands, so the repeated request was swallowed and not just delayed.
  EXPECT_FALSE(rx.try_recv().has_value());
  // A lookup that found nothing is asked again only by "Sound…".
  app.profiles["/a.flac"] = tavro::gui::sound::NotAnalysed{};
  tavro::gui::request_sound_profile(app, "/a.flac", false);
  EXPECT_FALSE(rx.try_recv().has_value());
  tavro::gui::request_sound_profile(app, "/a.flac", true);
  EXPECT_TRUE(rx.try_recv().has_value());
}

TEST(Requests, WithoutTheInfoThreadTheOthersStillHearOfTheServers) {
  tavro::gui::App app = tavro::gui::make_app({}, {});
  auto [ftx, frx] = tavro_core::base::channel<tavro::gui::FetchCommand>();
  auto [ltx, lrx] = tavro_core::base::channel<tavro::gui::LyricsCommand>();
  app.fetch.sender = std::move(ftx);
  app.lyrics_sender = std::move(ltx);
  // The info sender is left unset on purpose: its absence must not end the notification before the
  // other two threads are told.
  tavro::gui::notify_workers_of_servers(app);
  EXPECT_TRUE(frx.try_recv().has_value());
  EXPECT_TRUE(lrx.try_recv().has_value());
}

TEST(Requests, TheRescanPeriod) {
  // The setting is in minutes and zero turns the periodic rescan off, so it gives no period at
  // all. Thirty minutes give 30 * 60 = 1800 seconds.
  EXPECT_EQ(tavro::gui::rescan_period(0), std::nullopt);
  EXPECT_EQ(tavro::gui::rescan_period(30), std::chrono::seconds(1800));
}

// The arguments stand in order of precedence and one message is shown, not a joined list: with all
// three set, the later two are left out.
TEST(StartupMessage, IsTheFirstThatExists) {
  using tavro::gui::startup_message;
  const std::optional<std::string> none;
  EXPECT_EQ(startup_message(std::string("config.toml was unreadable and has been reset"),
                            std::string("The library index was damaged and is being rebuilt"), std::string("Servers: x")),
            "config.toml was unreadable and has been reset");
  EXPECT_EQ(startup_message(none, std::string("Favorites: bad"), std::string("Servers: x")), "Favorites: bad");
  EXPECT_EQ(startup_message(none, none, std::string("Servers: x")), "Servers: x");
  EXPECT_EQ(startup_message(none, none, none), none);
}

}  // namespace
}  // namespace tavro_test

namespace tavro_test {
namespace {

// Library threads that only keep their request channels, for a look.
struct FakeLibraries {
  std::vector<tavro_core::base::Receiver<tavro::gui::LibraryRequest>> started;
  std::vector<tavro::gui::LibraryThreadInputs> inputs;
  std::vector<tavro::gui::StopFlag> flags;

  tavro::gui::LibraryStarter starter() {
    // Captures `this`, so the object must stay where it is and outlive any App that holds the
    // starter.
    return [this](tavro::gui::LibraryThreadInputs in) -> std::expected<tavro::gui::LibraryLink, std::string> {
      auto [tx, rx] = tavro_core::base::channel<tavro::gui::LibraryRequest>();
      started.push_back(std::move(rx));
      inputs.push_back(std::move(in));
      flags.push_back(std::make_shared<std::atomic<bool>>(false));
      // The link shares its stop flag with `flags`, so a test can still read the flag after the
      // app has dropped the link.
      return tavro::gui::LibraryLink{std::move(tx), flags.back(), std::nullopt};
    };
  }
};

// The requests waiting on one channel, by variant index.
std::vector<std::size_t> kinds(tavro_core::base::Receiver<tavro::gui::LibraryRequest>& rx) {
  // Takes the requests off the channel, so a second call reports just what arrived since the
  // first.
  std::vector<std::size_t> out;
  while (auto r = rx.try_recv()) out.push_back(r->index());
  return out;
}

class LibraryWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", tmp_.path().string());
    env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
    app_.library_starter = libs_.starter();
    // The library thread answers the window through its channel.
    auto [tx, rx] = tavro_core::base::channel<tavro::gui::Message>();
    app_.message_sender.emplace(std::move(tx), std::make_shared<tavro::gui::WakeState>());
    // Held to keep the window's end of the channel open during the test.
    window_rx_.emplace(std::move(rx));
    app_.prefs.roots = {tmp_ / "music"};
  }
  TempDir tmp_;
  ScopedEnv env_;
  FakeLibraries libs_;
  std::optional<tavro_core::base::Receiver<tavro::gui::Message>> window_rx_;
  // Declared last so that it is destroyed first, while `libs_`, which its starter points to, still
  // exists. It is also built before `SetUp` changes the environment, so the data folder checked
  // below is looked up later, when a worker is started.
  tavro::gui::App app_ = tavro::gui::make_app({}, {});
};

// Positions of the alternatives in the LibraryRequest variant. Reordering that variant means
// changing these numbers too.
constexpr std::size_t kScan = 0, kRescanEvery = 1, kFolderChanged = 2, kServers = 3;

TEST_F(LibraryWorker, RescanWithNoWorkerStartsOneThatGetsTwoScansAndShowsTheScanAtOnce) {
  app_.prefs.rescan_minutes = 0;
  tavro::gui::rescan_music_folders(app_);
  ASSERT_EQ(libs_.started.size(), 1u);
  EXPECT_EQ(libs_.inputs[0].rescan_every, std::nullopt);
  EXPECT_EQ(libs_.inputs[0].db_path, tmp_ / "data" / "tavro" / "library.db");
  // One scan comes with the start of the worker and one from the rescan itself. Reading them here
  // empties the channel for the check at the end.
  EXPECT_EQ(kinds(libs_.started[0]), (std::vector<std::size_t>{kScan, kScan}));
  ASSERT_TRUE(app_.library_pane.scan_progress.has_value());
  // The fake worker reports nothing, so this progress was set by the request itself, with a total
  // of 0 until a count is known.
  EXPECT_EQ(app_.library_pane.scan_progress->total, 0u);
  // A running worker is not started again.
  tavro::gui::ensure_library_worker(app_);
  tavro::gui::set_library_rescan(app_, std::chrono::seconds(600));
  tavro::gui::sync_servers_now(app_, {});
  EXPECT_EQ(libs_.started.size(), 1u);
  // Asking for a worker again queued nothing, and the two settings calls went to the running one
  // in the order they were made.
  EXPECT_EQ(kinds(libs_.started[0]), (std::vector<std::size_t>{kRescanEvery, kServers}));
}

TEST_F(LibraryWorker, AWorkerThatEndedIsDroppedAndTheNextNeedStartsAnother) {
  tavro::gui::ensure_library_worker(app_);
  ASSERT_EQ(libs_.started.size(), 1u);
  libs_.started[0].close();  // the worker ended
  tavro::gui::rescan_music_folders(app_);  // its scan is not delivered
  // The failed send just clears the link. It does not start a replacement in the same call, which
  // is why the second rescan below is needed.
  EXPECT_FALSE(app_.library_worker.has_value());
  EXPECT_FALSE(app_.library_pane.scan_progress.has_value());  // no "Scanning…" left behind
  tavro::gui::rescan_music_folders(app_);
  ASSERT_EQ(libs_.started.size(), 2u);
  EXPECT_EQ(kinds(libs_.started[1]), (std::vector<std::size_t>{kScan, kScan}));
  EXPECT_TRUE(app_.library_pane.scan_progress.has_value());
}

TEST_F(LibraryWorker, ClosingTheWindowSetsItsStopFlag) {
  tavro::gui::ensure_library_worker(app_);
  ASSERT_EQ(libs_.flags.size(), 1u);
  (void)tavro::gui::update(app_, tavro::gui::msg::CloseRequested{});
  EXPECT_FALSE(app_.library_worker.has_value());
  EXPECT_TRUE(libs_.flags[0]->load());
  // The first scan was still queued; the wake-up that makes the worker see
  // its flag follows it.
  auto scan = libs_.started[0].try_recv();
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->index(), kScan);
  auto wake = libs_.started[0].try_recv();
  ASSERT_TRUE(wake.has_value());
  EXPECT_EQ(wake->index(), kFolderChanged);
  // An empty channel can mean that nothing is waiting or that the sender is gone. The reason tells
  // them apart, and Disconnected shows that the app let go of its sender.
  tavro_core::base::RecvError why{};
  EXPECT_FALSE(libs_.started[0].try_recv(&why).has_value());
  EXPECT_EQ(why, tavro_core::base::RecvError::Disconnected);
}

}  // namespace
}  // namespace tavro_test
