// The transport arms, engine events in the window, play counting, radio
// top-up, the update glue and the session snapshot, against a player whose
// engine is a channel the test reads.

#include "gui/actions/engine_events.h"
#include "gui/actions/snapshot.h"
#include "gui/app/app.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/update/update_glue.h"
#include "gui/update/update_playback.h"
#include "library/db/db.h"
#include "library/query/plays.h"
#include "settings/saver.h"
#include "support/library_rows.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace tavro::gui {
namespace {

using namespace std::chrono_literals;
using tavro_core::RepeatMode;
using tavro_core::base::Receiver;
using tavro_core::engine::EngineCommand;
using tavro_core::engine::PlayState;
using tavro_core::engine::SharedStatus;
using tavro_core::engine::TrackInfo;
using tavro_core::persist::SessionState;
using tavro_core::player::QueueSide;
namespace command = tavro_core::engine::command;
namespace event = tavro_core::engine::event;

// The window's state with a player over a channel, and the far ends of the
// engine, the saver, tavro-fetch and tavro-meta.
struct Rig {
  // Built with empty arguments, so each test starts from the defaults and sets just the fields it
  // is about.
  App app = make_app({}, {});
  Receiver<EngineCommand> engine;
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  Receiver<SessionState> saver;
  // Empty until with_fetch or with_meta is called, so a test can also run with no worker attached.
  std::optional<Receiver<FetchCommand>> fetch;
  std::optional<Receiver<MetaRequest>> meta;

  // Each channel is split: the sending half moves into the app and the receiving half stays here.
  // Sent values then wait in the channel until a test takes them, and no audio device or session
  // file is involved.
  Rig() {
    auto [tx, rx] = tavro_core::base::channel<EngineCommand>();
    engine = std::move(rx);
    // The handle shares this status object with the rig, so what engine_at writes is what the
    // player reads from its engine.
    app.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), status));
    auto [stx, srx] = tavro_core::base::channel<SessionState>();
    app.saver.emplace(std::optional(std::move(stx)), std::nullopt);
    saver = std::move(srx);
  }
  void with_fetch() {
    auto [tx, rx] = tavro_core::base::channel<FetchCommand>();
    app.fetch.sender = std::move(tx);
    fetch = std::move(rx);
  }
  void with_meta() {
    auto [tx, rx] = tavro_core::base::channel<MetaRequest>();
    app.meta_sender = std::move(tx);
    meta = std::move(rx);
  }
  // Draining empties the channel, so a call returns what was sent since the previous one. Tests
  // therefore also call it and drop the result, to clear away what their setup sent.
  std::vector<EngineCommand> commands() {
    std::vector<EngineCommand> out;
    while (auto c = engine.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::vector<FetchCommand> fetched() {
    std::vector<FetchCommand> out;
    // Without with_fetch the optional is empty and the result is an empty list. Otherwise the loop
    // ends at the first failed try_recv and never blocks.
    while (fetch && true) {
      auto c = fetch->try_recv();
      if (!c) break;
      out.push_back(std::move(*c));
    }
    return out;
  }
  std::vector<SessionState> snapshots() {
    std::vector<SessionState> out;
    while (auto s = saver.try_recv()) out.push_back(std::move(*s));
    return out;
  }
  // Sets the engine's shared status and then copies it to the window, as if a tick had just
  // passed. A test that wants the two to differ must change app.status after this call.
  void engine_at(std::chrono::nanoseconds position, PlayState state = PlayState::Playing) {
    status->update([&](auto& s) {
      s.position = position;
      s.state = state;
    });
    app.status = app.player->engine().status();
  }
  // Queues the paths and plays the entry at `index` (its Started answered).
  void queue(std::initializer_list<const char*> paths) {
    for (const char* p : paths) app.player->queue().push_path(p);
  }
  // Plays the entry and feeds back the Started event with the same path, since no engine is there
  // to answer. Without that event the entry would stay pending, and a later error would be taken
  // as a failure to open it.
  void start(std::size_t index) {
    // Throws on an index outside the queue instead of reading past its end.
    const auto& e = app.player->queue().entries.at(index);
    app.player->play_entry(e.id, true);
    TrackInfo info;
    info.path = e.path;
    update(app, msg::EngineEvent{std::make_shared<const tavro_core::engine::EngineEvent>(event::Started{info})});
  }
};

// Picks the commands of one kind and keeps their order. It takes a list that is already drained,
// so several kinds can be looked up in the same batch.
template <typename T>
std::vector<T> of_kind(const std::vector<EngineCommand>& commands) {
  std::vector<T> out;
  for (const auto& c : commands) {
    if (const auto* v = std::get_if<T>(&c)) out.push_back(*v);
  }
  return out;
}

template <typename T>
std::size_t count_of(const std::vector<FetchCommand>& commands) {
  std::size_t n = 0;
  for (const auto& c : commands) n += std::holds_alternative<T>(c) ? 1 : 0;
  return n;
}

Message engine_event(tavro_core::engine::EngineEvent e) {
  return msg::EngineEvent{std::make_shared<const tavro_core::engine::EngineEvent>(std::move(e))};
}

// Seeks by whole seconds relative to a position with a fraction. 7250 ms less 5 s gives 2250 ms,
// not 2000, while 3400 ms less 5 s would be negative and gives 0.
TEST(Transport, SeekByKeepsTheFractionAndStopsAtTheStart) {
  struct Case {
    std::chrono::nanoseconds at;
    std::int64_t by;
    std::chrono::nanoseconds to;
  };
  const Case cases[] = {
      {3400ms, -5, 0ms}, {7250ms, -5, 2250ms}, {7250ms, 5, 12250ms}, {5s, -5, 0s}, {0s, -5, 0s}, {4999ms, -5, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at.count()) + " by " + std::to_string(c.by));
    Rig rig;
    // The arm reads the engine afresh, not the copy a tick old.
    rig.engine_at(c.at);
    // A wrong value on purpose: a seek computed from it would land at 94 s or 104 s and fail the
    // case.
    rig.app.status.position = 99s;
    update(rig.app, msg::SeekBy{c.by});
    const auto seeks = of_kind<command::Seek>(rig.commands());
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].position, c.to);
    // The window's copy moves at once and doesn't wait for the engine to report the new position.
    EXPECT_EQ(rig.app.status.position, c.to);
    EXPECT_EQ(rig.snapshots().size(), 1u);
  }
  // The second argument counts seconds, and these extremes don't fit in nanoseconds. The result
  // must stop at the largest duration or at zero, as a wrapped sum could turn a jump forward into
  // one backward.
  EXPECT_EQ(seek_target(1s, INT64_MAX), std::chrono::nanoseconds::max());
  EXPECT_EQ(seek_target(1s, INT64_MIN), 0s);
}

// The value lands on a multiple of 0.05 and stays within 0 and 1. From 0.33 the nearest multiple
// is 0.35, so one step up gives 0.40 and one down 0.30, where plain addition would give 0.38 and
// 0.28. From 0.98 the step would go past the top and ends at 1.0.
TEST(Transport, VolumeStepsOnTheGridOfFiveHundredths) {
  struct Case {
    float at;
    std::int8_t steps;
    float to;
  };
  const Case cases[] = {{0.98f, 1, 1.0f}, {0.02f, -1, 0.0f}, {0.33f, 1, 0.4f}, {0.33f, -1, 0.3f}, {1.0f, 1, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + " by " + std::to_string(c.steps));
    Rig rig;
    rig.app.status.volume = c.at;
    update(rig.app, msg::VolumeStep{c.steps});
    const auto set = of_kind<command::SetVolume>(rig.commands());
    // One command is sent even when the volume is already 1.0 and the step changes nothing.
    ASSERT_EQ(set.size(), 1u);
    // Compared with a tolerance, because multiples of 0.05 have no exact float form.
    EXPECT_NEAR(set[0].volume, c.to, 1e-6);
    EXPECT_NEAR(rig.app.status.volume, c.to, 1e-6);
    const auto saved = rig.snapshots();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_NEAR(saved[0].volume, c.to, 1e-6);
  }
}

TEST(Transport, RepeatCyclesBackToOffAndPreparesTheNextEntry) {
  Rig rig;
  rig.queue({"/m/a.flac", "/m/b.flac"});
  // Starts the last entry, so there is something to prepare only when the repeat mode supplies it.
  rig.start(1);
  // Drops the commands of the start, so the preloads found below come from the mode changes.
  rig.commands();
  rig.snapshots();
  const RepeatMode seen[] = {RepeatMode::All, RepeatMode::One, RepeatMode::Off};
  for (const RepeatMode want : seen) {
    update(rig.app, msg::CycleRepeat{});
    EXPECT_EQ(rig.app.player->repeat(), want);
  }
  // Under repeat all the last entry is followed by the first again.
  const auto preloads = of_kind<command::Preload>(rig.commands());
  ASSERT_FALSE(preloads.empty());
  // One session snapshot for each of the three changes, the return to Off included.
  EXPECT_EQ(rig.snapshots().size(), 3u);
}

TEST(Transport, PlayPauseSeekReleaseAndShuffle) {
  Rig rig;
  // With nothing cued a paused engine has nothing worth resuming.
  rig.engine_at(10s, PlayState::Paused);
  // The queue is still empty here, so the paused state alone must not lead to a resume.
  update(rig.app, msg::PlayPause{});
  EXPECT_TRUE(of_kind<command::Resume>(rig.commands()).empty());
  rig.queue({"/m/c.flac"});
  rig.start(0);
  rig.commands();
  rig.snapshots();
  rig.engine_at(10s, PlayState::Playing);
  // The same message pauses or resumes depending on the engine's state, which is why engine_at
  // sets that state before each press.
  update(rig.app, msg::PlayPause{});
  EXPECT_EQ(of_kind<command::Pause>(rig.commands()).size(), 1u);
  rig.engine_at(10s, PlayState::Paused);
  update(rig.app, msg::PlayPause{});
  EXPECT_EQ(of_kind<command::Resume>(rig.commands()).size(), 1u);

  // A release with no drag before it has no preview to act on, so it neither seeks nor saves.
  update(rig.app, msg::SeekReleased{});
  EXPECT_TRUE(rig.commands().empty());
  EXPECT_TRUE(rig.snapshots().empty());
  // The preview holds the dragged value as it came, even below zero. The limit is applied on
  // release, where -3 becomes a seek to 0 s.
  update(rig.app, msg::SeekDragged{-3.0f});
  EXPECT_EQ(rig.app.seek_preview, std::optional<float>(-3.0f));
  update(rig.app, msg::SeekReleased{});
  // The preview must be gone after the release, otherwise a second release would seek again.
  EXPECT_FALSE(rig.app.seek_preview);
  auto seeks = of_kind<command::Seek>(rig.commands());
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_EQ(seeks[0].position, 0s);
  update(rig.app, msg::SeekDragged{42.5f});
  update(rig.app, msg::SeekReleased{});
  seeks = of_kind<command::Seek>(rig.commands());
  ASSERT_EQ(seeks.size(), 1u);
  // The preview is in seconds and keeps its fraction: 42.5 becomes 42500 ms.
  EXPECT_EQ(seeks[0].position, 42500ms);

  // Adds to the entry already there, so the shuffle order is made over three entries while one of
  // them is current.
  rig.queue({"/m/a.flac", "/m/b.flac"});
  update(rig.app, msg::ToggleShuffle{});
  EXPECT_TRUE(rig.app.player->shuffle_order().has_value());
  update(rig.app, msg::ToggleShuffle{});
  EXPECT_FALSE(rig.app.player->shuffle_order().has_value());
}

// Stopping has two meanings: with the opened queue active it returns to the main queue, and with
// the main queue active it just stops. The test runs both in turn on one rig.
TEST(Transport, StopWhileTheOpenedQueuePlaysShowsTheMainQueueAgain) {
  Rig rig;
  rig.queue({"/m/a.flac"});
  const std::filesystem::path opened[] = {"/m/x.flac"};
  rig.app.player->open_side_queue(opened);
  rig.app.queue_pane.shown_queue = QueueSide::Side;
  // Cursor and selection refer to rows of the opened queue. The main queue has a single entry, so
  // keeping them would leave them pointing at rows that don't exist.
  rig.app.queue_pane.cursor = 3;
  rig.app.queue_pane.selected = {3, 4};
  update(rig.app, msg::Stop{});
  EXPECT_EQ(rig.app.player->active(), QueueSide::Main);
  EXPECT_EQ(rig.app.queue_pane.shown_queue, QueueSide::Main);
  EXPECT_FALSE(rig.app.queue_pane.cursor);
  EXPECT_TRUE(rig.app.queue_pane.selected.empty());
  // The common step took the scroll request.
  EXPECT_FALSE(rig.app.follow_current);

  // A selection made in the main queue must survive the second stop, as the shown queue doesn't
  // change.
  rig.app.queue_pane.selected = {1};
  rig.commands();
  update(rig.app, msg::Stop{});  // the main queue only stops
  EXPECT_EQ(of_kind<command::Stop>(rig.commands()).size(), 1u);
  EXPECT_EQ(rig.app.queue_pane.selected.size(), 1u);
}

// Runs the update and, as the runtime would, the jobs its task holds, each
// answer through update again.
void update_with_jobs(App& app, Message message) {
  // Runs the jobs at once on this thread, so a test can check the end state right after the call.
  // An answer may return further jobs, and the recursion follows them until none answers. Effects
  // other than jobs are ignored.
  Task task = update(app, std::move(message));
  for (auto& effect : task.effects) {
    if (auto* job = std::get_if<Job>(&effect)) {
      if (auto answer = job->run()) update_with_jobs(app, std::move(*answer));
    }
  }
}

TEST(HandOver, OpenedFilesPlayInTheOpenedQueueAndTheMainQueueWaits) {
  tavro_test::TempDir tmp;
  const auto x = tmp / "x.flac", y = tmp / "y.flac";
  // The files must exist to count as playable. The temporary stream closes at the end of the
  // statement, so the content is on disk before the update looks for it.
  std::ofstream(x) << "x";
  std::ofstream(y) << "y";
  Rig rig;
  rig.with_meta();
  rig.queue({"/m/A.flac", "/m/B.flac"});
  // A scroll offset of the main queue, which has to go back to 0 when the shown queue changes.
  rig.app.queue_pane.scroll_y = 300.0f;
  update_with_jobs(rig.app, msg::FilesFromInstance{std::vector<std::filesystem::path>{x, y}});
  // A reference, so the checks after the later updates see the player's state at that time.
  const auto& p = *rig.app.player;
  EXPECT_EQ(p.active(), QueueSide::Side);
  ASSERT_EQ(p.queue().entries.size(), 2u);
  EXPECT_EQ(p.queue().entries[0].path, x);
  EXPECT_EQ(p.queue().current, p.queue().entries[0].id);  // the first is started
  // The main queue is set aside whole, with its two entries, and Stop can bring it back.
  ASSERT_TRUE(p.stash());
  EXPECT_EQ(p.stash()->queue.entries.size(), 2u);
  EXPECT_EQ(rig.app.queue_pane.shown_queue, QueueSide::Side);
  EXPECT_EQ(rig.app.queue_pane.scroll_y, 0.0f);
  EXPECT_FALSE(rig.app.status_text);
  // Opening files also saves the session and asks the tag reader for something, so both channels
  // must hold a message.
  EXPECT_TRUE(rig.saver.try_recv().has_value());
  EXPECT_TRUE(rig.meta->try_recv().has_value());

  // Nothing playable: only the status line says so.
  update_with_jobs(rig.app, msg::FilesFromInstance{std::vector<std::filesystem::path>{}});
  EXPECT_EQ(rig.app.status_text, std::optional<std::string>("Nothing playable in what was opened"));
  // The opened queue that was playing keeps its two entries when nothing playable arrives.
  EXPECT_EQ(p.queue().entries.size(), 2u);
  // "show" changes nothing of the queues.
  rig.app.status_text.reset();
  // No list at all differs from an empty list: the empty one above reports that nothing was
  // playable, while this one must leave the status line alone.
  update_with_jobs(rig.app, msg::FilesFromInstance{std::nullopt});
  EXPECT_FALSE(rig.app.status_text);
}

TEST(EngineEvents, AStartMovesTheWindowOnAndTellsTheWorkers) {
  Rig rig;
  rig.with_fetch();
  rig.with_meta();
  rig.queue({"/m/a.flac"});
  const auto id = rig.app.player->queue().entries[0].id;
  // Plays without the rig's start, so the state left by an earlier song can be put in place before
  // the Started event arrives.
  rig.app.player->play_entry(id, true);
  // These three values belong to the previous song. If the event didn't reset them, the new song
  // would count as already played and show the old picture.
  rig.app.tick_count = 77;
  rig.app.play_counted = true;
  rig.app.now_playing_cover = "file:///old.png";
  TrackInfo info;
  info.path = "/m/a.flac";
  tavro_core::tags::TrackTags tags;
  tags.title = "A";
  // Tags carried by the event go into the window's table under the path, and the path is marked as
  // asked as well.
  info.tags = tags;
  update(rig.app, engine_event(event::Started{info}));
  ASSERT_TRUE(rig.app.now_playing);
  EXPECT_EQ(rig.app.now_playing->path, "/m/a.flac");
  EXPECT_EQ(rig.app.tick_count, 0u);
  EXPECT_FALSE(rig.app.play_counted);
  EXPECT_FALSE(rig.app.now_playing_cover);
  EXPECT_EQ(rig.app.tags.at("/m/a.flac").title, std::optional<std::string>("A"));
  EXPECT_TRUE(rig.app.tags_asked.contains("/m/a.flac"));
  const auto fetched = rig.fetched();
  EXPECT_EQ(count_of<fetch::Played>(fetched), 1u);
  EXPECT_EQ(count_of<fetch::AskEq>(fetched), 0u);  // automatic EQ is off
  auto picture = rig.meta->try_recv();
  ASSERT_TRUE(picture);
  // std::get throws if the request is of another kind, so this also checks that a picture was
  // asked for.
  EXPECT_EQ(std::get<meta::Picture>(*picture).path, "/m/a.flac");
  EXPECT_EQ(rig.snapshots().size(), 1u);
}

TEST(EngineEvents, AutomaticEqualiserAndPlaybackSettings) {
  Rig rig;
  rig.with_fetch();
  // Set before the start, because the equaliser question is sent while the Started event is
  // handled.
  rig.app.prefs.auto_eq = true;
  rig.queue({"/m/a.flac"});
  rig.start(0);
  const auto fetched = rig.fetched();
  ASSERT_EQ(count_of<fetch::AskEq>(fetched), 1u);

  rig.commands();
  rig.app.prefs.playback.replay_gain = tavro_core::ReplayGainMode::Album;
  rig.app.prefs.playback.replay_gain_preamp_db = -3.0f;
  rig.app.prefs.playback.prevent_clipping = false;
  rig.app.prefs.playback.transition = tavro_core::Transition::Crossfade;
  rig.app.prefs.playback.transition_secs = 1.5f;
  // Changing the preferences sends nothing by itself. This call turns them into one gain command
  // and one transition command.
  apply_playback_settings(rig.app);
  const auto commands = rig.commands();
  const auto gains = of_kind<command::SetReplayGain>(commands);
  ASSERT_EQ(gains.size(), 1u);
  // The fields are in the order preamp, mode, clipping prevention.
  EXPECT_EQ(gains[0].settings, (tavro_core::engine::GainSettings{-3.0f, tavro_core::ReplayGainMode::Album, false}));
  const auto transitions = of_kind<command::SetTransition>(commands);
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_EQ(transitions[0].transition.kind, tavro_core::Transition::Crossfade);
  // The preference is in seconds as a float and the command takes a duration: 1.5 gives 1500 ms.
  EXPECT_EQ(transitions[0].transition.length, 1500ms);
}

TEST(EngineEvents, StatusTextsOfTheNotices) {
  EXPECT_EQ(skipped_status("/m/x/bad.flac"), "Skipped bad.flac: cannot open it");
  // A path that ends in a slash has an empty file name, as has an empty path, so the text has
  // nothing between "Skipped" and the colon.
  EXPECT_EQ(skipped_status("/m/x/"), "Skipped : cannot open it");
  EXPECT_EQ(skipped_status(""), "Skipped : cannot open it");
  // The notice already ends in a full stop, and the advice follows it without adding a second one.
  EXPECT_EQ(unavailable_status("The server is busy."), "The server is busy. Press play to try again.");

  Rig rig;
  update(rig.app, engine_event(event::OutputLost{}));
  EXPECT_EQ(rig.app.status_text, std::optional<std::string>("Output device lost; press play to retry"));
  // An error with nothing pending shows its own text.
  update(rig.app, engine_event(event::Error{"cannot open output"}));
  EXPECT_EQ(rig.app.status_text, std::optional<std::string>("cannot open output"));
  // While an entry is pending it names the file instead.
  rig.queue({"/m/gone.flac"});
  // Left without a Started event, so the entry is still pending when the error arrives.
  rig.app.player->play_entry(rig.app.player->queue().entries[0].id, true);
  update(rig.app, engine_event(event::Error{"No such file"}));
  EXPECT_EQ(rig.app.status_text, std::optional<std::string>("Skipped gone.flac: cannot open it"));
  // A notice of a song that cannot be fetched.
  handle_engine_event(rig.app, {tavro_core::player::notice::Notice{"The server is busy."}});
  EXPECT_EQ(rig.app.status_text, std::optional<std::string>("The server is busy. Press play to try again."));
  // Clears the snapshots of the earlier steps, so the one counted below comes from the end of the
  // queue.
  rig.snapshots();
  handle_engine_event(rig.app, {tavro_core::player::notice::End{}});
  EXPECT_EQ(rig.snapshots().size(), 1u);
}

// The lost device's advice goes once playing has resumed; other texts stay.
TEST(EngineEvents, PlayingAgainClearsTheLostDeviceText) {
  Rig rig;
  update(rig.app, engine_event(event::OutputLost{}));
  // A pause is no sign that the device is back, so the advice must stay.
  update(rig.app, engine_event(event::State{PlayState::Paused}));
  EXPECT_EQ(rig.app.status_text, std::optional<std::string>("Output device lost; press play to retry"));
  update(rig.app, engine_event(event::State{PlayState::Playing}));
  EXPECT_EQ(rig.app.status_text, std::nullopt);
  // Playing may clear the lost-device text but not this error, so clearing the status line on each
  // Playing event would fail here.
  update(rig.app, engine_event(event::Error{"cannot open output"}));
  update(rig.app, engine_event(event::State{PlayState::Playing}));
  EXPECT_EQ(rig.app.status_text, std::optional<std::string>("cannot open output"));
}

// Length is given as frames and rate, the two values the play threshold is worked out from. No
// frames stands for a length that is unknown.
TrackInfo track_of(std::optional<std::uint64_t> frames, std::uint32_t rate, const char* path = "/m/a.flac") {
  TrackInfo info;
  info.frames = frames;
  info.sample_rate = rate;
  info.path = path;
  return info;
}

TEST(PlayCount, HalfTheTrackAtMostFourMinutesAndNeverWithoutALength) {
  // Half of 600 s is 300 s, which the limit cuts to 240 s. Half of 300 s is 150 s, below the
  // limit, and is used as it is.
  EXPECT_EQ(play_count_threshold(track_of(600ull * 44100, 44100)), std::optional(std::chrono::nanoseconds(240s)));
  EXPECT_EQ(play_count_threshold(track_of(300ull * 48000, 48000)), std::optional(std::chrono::nanoseconds(150s)));
  EXPECT_EQ(play_count_threshold(track_of(std::nullopt, 44100)), std::nullopt);
  // With a rate of 0 the length can't be worked out, since that would divide by zero, so it is
  // treated as unknown.
  EXPECT_EQ(play_count_threshold(track_of(1000, 0)), std::nullopt);

  struct Case {
    const char* name;
    std::optional<std::uint64_t> frames;
    std::chrono::nanoseconds at;
    bool counted;
  };
  // The pairs sit on both sides of each threshold. Reaching it exactly counts, one nanosecond less
  // doesn't.
  const Case cases[] = {
      {"600 s just before 240 s", 600ull * 44100, 240s - 1ns, false},
      {"600 s at 240 s", 600ull * 44100, 240s, true},
      {"300 s before 150 s", 300ull * 44100, 149s, false},
      {"300 s at 150 s", 300ull * 44100, 150s, true},
      {"unknown length, an hour in", std::nullopt, 3600s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Set directly and not through a start, so the tick that follows is the only thing that can
    // mark the play.
    rig.app.now_playing = track_of(c.frames, 44100);
    rig.engine_at(c.at);
    update(rig.app, msg::Tick{});
    EXPECT_EQ(rig.app.play_counted, c.counted);
  }
}

TEST(PlayCount, TheJobWritesThePlayAndThenFlushesTheOutbox) {
  tavro_test::TempDir tmp;
  {
    // The block ends the life of this database object before the job works on the same file.
    auto opened = tavro_core::library::open_db(tmp / "library.db");
    ASSERT_TRUE(opened) << to_string(opened.error());
    const auto lib = tavro_test::insert_library(opened->db, "/m", 1);
    auto row = tavro_test::TrackRow{};
    row.library_id = lib;
    // Together with the library's root "/m" this gives "/m/a.flac", the path that track_of uses.
    // The job has to find the row by that path.
    row.rel_path = "a.flac";
    row.title = "A";
    row.group_artist = "Band";
    tavro_test::insert_track(opened->db, row);
  }
  Rig rig;
  rig.with_fetch();
  rig.app.library_pane.db_folder = tmp.path();
  rig.app.servers.push_back(tavro_core::remote::ServerEntry{"home", "http://127.0.0.1:1", "k", std::nullopt});
  rig.app.now_playing = track_of(600ull * 44100, 44100);
  // Past the limit of 240 s for a song of 600 s, so a single tick is enough.
  rig.engine_at(250s);
  // The tick marks the song as counted and hands back the database work as a job. Nothing is
  // written until the job runs.
  Task task = update(rig.app, msg::Tick{});
  ASSERT_TRUE(rig.app.play_counted);
  // Nothing goes to the outbox before the row is written.
  EXPECT_TRUE(rig.fetched().empty());
  ASSERT_EQ(task.effects.size(), 1u);
  auto& job = std::get<Job>(task.effects[0]);
  // The job has no answer for the window. It asks for the flush itself once the play is written,
  // so the flush can't run ahead of the row.
  EXPECT_FALSE(job.run());
  EXPECT_EQ(count_of<fetch::FlushOutbox>(rig.fetched()), 1u);
  {
    auto db = tavro_core::library::open_db(tmp / "library.db");
    ASSERT_TRUE(db);
    // The play is stored for the local user, and one row with a count of 1 shows it was written
    // once.
    auto counts = tavro_core::library::query::play_counts(db->db, tavro_core::library::UserId::LOCAL);
    ASSERT_TRUE(counts);
    ASSERT_EQ(counts->size(), 1u);
    EXPECT_EQ(counts->begin()->second.count, 1u);
  }
  // Once per start: later ticks count nothing.
  EXPECT_TRUE(update(rig.app, msg::Tick{}).empty());

  // No server: the play is written but no flush is asked for.
  Rig other;
  other.with_fetch();
  other.app.library_pane.db_folder = tmp.path();
  other.app.now_playing = track_of(600ull * 44100, 44100);
  other.engine_at(250s);
  Task second = update(other.app, msg::Tick{});
  ASSERT_EQ(second.effects.size(), 1u);
  // Writes to the same database as the first rig, whose play is already there. Only the absence of
  // a flush is checked.
  std::get<Job>(second.effects[0]).run();
  EXPECT_TRUE(other.fetched().empty());

  // Counting off: nothing at all.
  Rig off;
  off.with_fetch();
  off.app.prefs.playback.count_plays = false;
  // Has a server and a position past the threshold, so the switched-off preference is the one
  // reason for nothing to happen.
  off.app.servers = rig.app.servers;
  off.app.now_playing = track_of(600ull * 44100, 44100);
  off.engine_at(250s);
  EXPECT_TRUE(update(off.app, msg::Tick{}).empty());
  EXPECT_FALSE(off.app.play_counted);
  EXPECT_TRUE(off.fetched().empty());
}

TEST(Radio, TopsUpWhenAtMostThreeFollowAndOnlyOnceUntilTheAnswer) {
  Rig rig;
  rig.with_fetch();
  // Ten entries, so after index 5 four follow and after index 6 three follow. The request is due
  // at the second of these.
  rig.queue({"/r/0", "/r/1", "/r/2", "/r/3", "/r/4", "/r/5", "/r/6", "/r/7", "/r/8", "/r/9"});
  rig.app.radio_seed = "/r/0";
  rig.app.queue_pane.queue_name = "Radio \xC2\xB7 Song";
  // Drains the channel on each call and keeps only the radio requests, so each check covers the
  // starts since the last one.
  auto radios = [&] {
    std::vector<fetch::Radio> out;
    for (auto& c : rig.fetched()) {
      if (auto* r = std::get_if<fetch::Radio>(&c)) out.push_back(*r);
    }
    return out;
  };
  rig.start(5);
  EXPECT_TRUE(radios().empty());
  rig.start(6);
  const auto asked = radios();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].seed, "/r/0");
  // The request names the end of the queue, not the playing entry, and carries all ten queued
  // paths.
  EXPECT_EQ(asked[0].last, std::optional<std::filesystem::path>("/r/9"));
  EXPECT_EQ(asked[0].queued.size(), 10u);
  EXPECT_TRUE(rig.app.radio_pending);
  // Two entries follow, few enough to ask, but the request already sent holds back another one.
  rig.start(7);
  EXPECT_TRUE(radios().empty());
  rig.app.radio_pending = false;  // as the answer leaves it
  rig.start(8);
  EXPECT_EQ(radios().size(), 1u);

  // "Radio" without the middle dot and blank is no radio queue.
  Rig plain;
  plain.with_fetch();
  plain.queue({"/r/0", "/r/1"});
  plain.app.radio_seed = "/r/0";
  plain.app.queue_pane.queue_name = "Radio";
  // The last of two entries, with nothing after it, so only the queue's name can prevent a
  // request.
  plain.start(1);
  EXPECT_EQ(count_of<fetch::Radio>(plain.fetched()), 0u);
  EXPECT_FALSE(is_radio_queue(plain.app));
}

TEST(VisualActive, TheRuleOfTheLayout) {
  struct Case {
    const char* name;
    float height;
    bool compact, card, lyrics, info;
    float share;
    bool on;
  };
  // In the plain layout 380 of the height go elsewhere, and the rest must be at least 48: 427
  // leaves 47, 428 leaves 48. A panel of 220 turns 620 into 20. The card ignores this height rule,
  // but with lyrics it needs a share above zero.
  const Case cases[] = {
      {"600 high, no panels", 600, false, false, false, false, 0.35f, true},
      {"427 high leaves 47", 427, false, false, false, false, 0.35f, false},
      {"428 high leaves 48", 428, false, false, false, false, 0.35f, true},
      {"620 high with lyrics of 220", 620, false, false, true, false, 0.35f, false},
      {"620 high with info of 220", 620, false, false, false, true, 0.35f, false},
      {"compact", 900, true, false, false, false, 0.35f, false},
      {"card with lyrics and no share", 600, false, true, true, false, 0.0f, false},
      {"card with lyrics and a share", 300, false, true, true, false, 0.2f, true},
      {"card without lyrics", 300, false, true, false, false, 0.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app = make_app({}, {});
    app.main_window.height = c.height;
    app.compact = c.compact;
    app.card = c.card;
    app.lyrics = c.lyrics;
    app.info_pane = c.info;
    app.card_vis_share = c.share;
    // The same in each case, so the height needed by the rest of the window stays fixed while the
    // table's fields vary.
    app.vis_height = 140.0f;
    // A message that does nothing else still refreshes the flag, so the rule is applied after the
    // update and not in the arms that change the layout.
    update(app, msg::Ignore{});
    EXPECT_EQ(app.visual_active->load(), c.on);
  }
}

TEST(UpdateGlue, OneNeedsChangedPerChangeAndNoneOnTicks) {
  // Entries are playable only when their files exist.
  tavro_test::TempDir tmp;
  for (const char* name : {"a.flac", "b.flac", "c.flac"}) std::ofstream(tmp / name) << "x";
  const auto a = tmp / "a.flac", b = tmp / "b.flac", c = tmp / "c.flac";
  Rig rig;
  rig.with_fetch();
  for (const auto& p : {a, b, c}) rig.app.player->queue().push_path(p);
  // Goes through update alone, which announces no changed needs. The single announcement counted
  // below comes from the update_then_notify call after it.
  rig.start(0);
  update_then_notify(rig.app, msg::Ignore{});
  auto first = rig.fetched();
  EXPECT_EQ(count_of<fetch::NeedsChanged>(first), 1u);
  {
    // The needs are read under their mutex, and the block releases it before the next updates run.
    std::lock_guard lock(rig.app.fetch.needs->mutex);
    // The playing entry and the one after it.
    const std::vector<std::filesystem::path> playing = {a, b};
    EXPECT_EQ(rig.app.fetch.needs->needs.playing, playing);
    EXPECT_TRUE(rig.app.fetch.needs->needs.wanted.empty());
  }
  // Ticks leave the needs as they are, and unchanged needs are not announced again.
  for (int i = 0; i < 5; ++i) update_then_notify(rig.app, msg::Tick{});
  EXPECT_TRUE(rig.fetched().empty());

  update_then_notify(rig.app, msg::Next{});
  EXPECT_EQ(count_of<fetch::NeedsChanged>(rig.fetched()), 1u);
  const std::vector<std::filesystem::path> playing = {b, c};
  // The paths last sent are remembered. The next comparison is made against them, which is how the
  // ticks above stay silent.
  EXPECT_EQ(rig.app.fetch.sent_playing, playing);

  // Playlist changes reach the servers only when there is one.
  update_then_notify(rig.app, msg::SaveQueueToPlaylist{1});
  EXPECT_EQ(count_of<fetch::FlushOutbox>(rig.fetched()), 0u);
  rig.app.servers.push_back(tavro_core::remote::ServerEntry{"home", "http://127.0.0.1:1", "k", std::nullopt});
  update_then_notify(rig.app, msg::SaveQueueToPlaylist{1});
  EXPECT_EQ(count_of<fetch::FlushOutbox>(rig.fetched()), 1u);
  // The flush belongs to the one playlist change and must not be repeated by a later message.
  update_then_notify(rig.app, msg::Tick{});
  EXPECT_TRUE(rig.fetched().empty());

  // A worker that ended loses its sender; nothing is sent after that.
  rig.fetch.reset();
  // With the receiver gone, the first change can't be delivered and the sender is dropped. The
  // second runs without any sender and must cope with that.
  update_then_notify(rig.app, msg::Previous{});
  update_then_notify(rig.app, msg::Previous{});
  EXPECT_FALSE(rig.app.fetch.sender);
}

TEST(UpdateGlue, TheEqualiserIsClampedSentAndShown) {
  Rig rig;
  rig.app.prefs.eq_preset = "Rock";
  // 20 is cut to the upper limit of 12, and the same limited value must reach the preferences, the
  // window's status and the engine.
  set_eq_band(rig.app, 3, 20.0f);
  EXPECT_EQ(rig.app.prefs.eq.gains_db[3], 12.0f);
  // A band set by hand no longer matches the named preset, so the name is dropped.
  EXPECT_FALSE(rig.app.prefs.eq_preset);
  EXPECT_TRUE(rig.app.config_unsaved);
  EXPECT_EQ(rig.app.status.eq.gains_db[3], 12.0f);
  const auto sent = of_kind<command::SetEq>(rig.commands());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].settings.gains_db[3], 12.0f);
  // NaN compares false with both limits and would pass through an ordinary clamp, so it needs its
  // own rule, which gives 0.
  set_eq_preamp(rig.app, std::nanf(""));
  EXPECT_EQ(rig.app.prefs.eq.preamp_db, 0.0f);
  rig.commands();
  const auto before = rig.app.prefs.eq;
  // There are ten bands, 0 to 9, so index 10 is ignored entirely: no setting changes and no
  // command is sent.
  set_eq_band(rig.app, 10, 5.0f);
  EXPECT_EQ(rig.app.prefs.eq, before);
  EXPECT_TRUE(rig.commands().empty());
}

TEST(UpdateGlue, TheEqualiserChoiceReportedForThePlayingSong) {
  Rig rig;
  rig.with_fetch();
  rig.app.now_playing = track_of(100, 44100);
  report_eq_choice(rig.app);  // automatic choice off: nothing
  EXPECT_TRUE(rig.fetched().empty());
  rig.app.prefs.auto_eq = true;
  // A disabled equaliser is reported as what is heard, "Flat" with all values at zero, not as the
  // stored gain of 5 and the preset "Rock".
  rig.app.prefs.eq.enabled = false;
  rig.app.prefs.eq.gains_db[0] = 5.0f;
  rig.app.prefs.eq_preset = "Rock";
  report_eq_choice(rig.app);
  auto sent = rig.fetched();
  ASSERT_EQ(sent.size(), 1u);
  // Refers into the list, so it must not be read after the list is assigned anew below.
  const auto& off = std::get<fetch::ReportEqChoice>(sent[0]);
  EXPECT_EQ(off.preset, std::optional<std::string>("Flat"));
  EXPECT_EQ(off.gains, (std::array<float, 10>{}));
  EXPECT_EQ(off.preamp, 0.0f);
  EXPECT_EQ(rig.app.auto_eq_status, std::optional<std::string>("Auto: your choice for this song"));
  rig.app.prefs.eq.enabled = true;
  rig.app.prefs.eq.preamp_db = -2.0f;
  // With no preset the name is left empty, and the gains and preamp are reported as they are set.
  rig.app.prefs.eq_preset.reset();
  report_eq_choice(rig.app);
  sent = rig.fetched();
  ASSERT_EQ(sent.size(), 1u);
  const auto& on = std::get<fetch::ReportEqChoice>(sent[0]);
  EXPECT_FALSE(on.preset);
  EXPECT_EQ(on.gains[0], 5.0f);
  EXPECT_EQ(on.preamp, -2.0f);
}

TEST(Snapshot, TheStashedMainQueueWithItsShuffleOrderAsIndexes) {
  Rig rig;
  rig.queue({"/m/A.flac", "/m/B.flac", "/m/C.flac"});
  auto& q = rig.app.player->queue();
  const auto a = q.entries[0].id, b = q.entries[1].id, c = q.entries[2].id;
  // The order is held as entry ids. The snapshot turns them into queue positions: c, a, b become
  // 2, 0, 1.
  rig.app.player->shuffle_order() = tavro_core::order::ShuffleOrder{{c, a, b}, 1};
  rig.app.player->play_entry(b, true);
  // Must come before the side queue is opened, because the position of the main queue is kept at
  // that moment.
  rig.engine_at(12500ms);
  const std::filesystem::path opened[] = {"/o/x.flac", "/o/y.flac"};
  rig.app.player->open_side_queue(opened);
  ASSERT_EQ(rig.app.player->active(), QueueSide::Side);

  // The opened queue is active now, but the session must hold the main queue that was set aside,
  // so neither of the opened files may appear.
  const SessionState s = session_snapshot(rig.app);
  const std::vector<std::filesystem::path> queue = {"/m/A.flac", "/m/B.flac", "/m/C.flac"};
  EXPECT_EQ(s.queue, queue);
  EXPECT_EQ(s.current, std::optional<std::size_t>(1));
  EXPECT_DOUBLE_EQ(s.position_secs, 12.5);
  EXPECT_TRUE(s.shuffle);
  const std::vector<std::size_t> order = {2, 0, 1};
  EXPECT_EQ(s.shuffle_order, order);

  // A player with an empty queue must give a snapshot with no current entry and not an index into
  // nothing.
  Rig empty;
  const SessionState e = session_snapshot(empty.app);
  EXPECT_TRUE(e.queue.empty());
  EXPECT_FALSE(e.current);
  EXPECT_EQ(e.position_secs, 0.0);
  EXPECT_TRUE(e.shuffle_order.empty());
  EXPECT_FALSE(e.shuffle);
}

TEST(Snapshot, WordsScopeAndTheRadioSeedOnlyWhileTheNameSaysRadio) {
  Rig rig;
  rig.app.radio_seed = "/m/seed.flac";
  // The two escaped bytes are the middle dot in UTF-8. The name of a radio queue begins with the
  // word, a blank, this dot and another blank.
  rig.app.queue_pane.queue_name = "Radio \xC2\xB7 Seed";
  EXPECT_EQ(session_snapshot(rig.app).radio_seed, std::optional<std::filesystem::path>("/m/seed.flac"));
  rig.app.queue_pane.queue_name = "My mix";
  // The seed is still set in the app, but it isn't written while the queue has another name.
  EXPECT_FALSE(session_snapshot(rig.app).radio_seed);

  struct Scope {
    LibraryScope scope;
    const char* word;
  };
  const Scope scopes[] = {{{LibraryScope::Kind::Server, "Home"}, "server:Home"},
                          {{LibraryScope::Kind::Local, ""}, "local"},
                          {{LibraryScope::Kind::All, ""}, "all"}};
  // Checked in both directions, since a word that is written but not read back would lose the
  // scope at the next start.
  for (const Scope& s : scopes) {
    rig.app.library_pane.scope = s.scope;
    EXPECT_EQ(session_snapshot(rig.app).lib_scope, s.word);
    EXPECT_EQ(scope_from_word(s.word), s.scope);
  }
  // A server word with no name after the colon names no server, so the default scope is used.
  EXPECT_EQ(scope_from_word("server:"), LibraryScope{});

  const std::pair<SideTab, const char*> tabs[] = {
      {SideTab::Browse, "browse"}, {SideTab::Library, "library"}, {SideTab::Eq, "eq"}, {SideTab::Settings, "settings"}};
  for (const auto& [tab, word] : tabs) {
    rig.app.side_tab = tab;
    EXPECT_EQ(session_snapshot(rig.app).side_tab, word);
  }
  const std::pair<PanePosition, const char*> sides[] = {{PanePosition::Left, "left"},
                                                        {PanePosition::Right, "right"},
                                                        {PanePosition::Top, "top"},
                                                        {PanePosition::Bottom, "bottom"}};
  for (const auto& [side, word] : sides) {
    rig.app.card_layout = side;
    EXPECT_EQ(session_snapshot(rig.app).card_layout, word);
  }

  // What the session read comes back out for keys the window leaves alone.
  SessionState read;
  read.lib_scope = "server:Home";
  read.card_layout = "top";
  read.card_split = 0.7f;
  read.lyrics_split = 0.3f;
  // Needed for the seed on the next line to come back, as it is left out unless the queue's name
  // marks a radio queue.
  read.queue_name = "Radio \xC2\xB7 X";
  read.radio_seed = "/m/x.flac";
  read.show_remaining = true;
  read.vis_mode = "scope";
  read.vis_spectrum_look = "curve";
  // Gets no player from this test, so taking a snapshot must also work without one.
  App back = make_app(read, {});
  const SessionState again = session_snapshot(back);
  EXPECT_EQ(again.lib_scope, "server:Home");
  EXPECT_EQ(again.card_layout, "top");
  EXPECT_EQ(again.card_split, 0.7f);
  EXPECT_EQ(again.lyrics_split, 0.3f);
  EXPECT_EQ(again.radio_seed, read.radio_seed);
  EXPECT_TRUE(again.show_remaining);
  EXPECT_EQ(again.vis_mode, "scope");
  EXPECT_EQ(again.vis_spectrum_look, "curve");
}

TEST(Snapshot, TheSaverWritesWhatTheSnapshotHolds) {
  tavro_test::TempDir tmp;
  const auto path = tmp / "state.toml";
  Rig rig;
  // Replaces the rig's channel with a real saver that writes to the file, so the receiver in the
  // rig gets no more snapshots.
  rig.app.saver.emplace(tavro_core::persist::spawn_saver(path, [](const std::error_code&) {}, 10ms));
  rig.queue({"/m/A.flac", "/m/B.flac", "/m/C.flac"});
  auto& q = rig.app.player->queue();
  // Last, first, second entry, which the file must hold as 2, 0, 1 because ids have no meaning in
  // a later session.
  rig.app.player->shuffle_order() = tavro_core::order::ShuffleOrder{{q.entries[2].id, q.entries[0].id, q.entries[1].id}, 1};
  rig.app.library_pane.scope = LibraryScope{LibraryScope::Kind::Server, "Home"};
  rig.app.side_tab = SideTab::Eq;
  rig.app.card_layout = PanePosition::Bottom;
  save_session(rig.app);
  // Closing comes before the load, so that the snapshot is in the file by then. A failure here
  // ends the test, as the checks below would read a file that isn't complete.
  ASSERT_TRUE(rig.app.saver->close());
  const auto [read, notice] = tavro_core::persist::load_session(path);
  EXPECT_FALSE(notice);
  const std::vector<std::size_t> order = {2, 0, 1};
  EXPECT_EQ(read.shuffle_order, order);
  EXPECT_TRUE(read.shuffle);
  EXPECT_EQ(read.lib_scope, "server:Home");
  EXPECT_EQ(read.side_tab, "eq");
  EXPECT_EQ(read.card_layout, "bottom");
  EXPECT_EQ(read.queue.size(), 3u);
  // The visual settings were not touched in this test, so these are the defaults, written out and
  // read back.
  EXPECT_EQ(read.vis_mode, "spectrum");
  EXPECT_EQ(read.vis_spectrum_look, "amber");
  EXPECT_EQ(read.vis_scope_look, "amber");
}

}  // namespace
}  // namespace tavro::gui
