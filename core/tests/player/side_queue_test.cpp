/*
 * Drives the player through a rig and checks the exact engine commands it sends when a file has
 * still to be fetched and when a second queue is opened over the main one. Each test queues files
 * by name, calls the player or feeds it an engine event, and compares the result with take(),
 * which also empties the list, so a comparison covers just what was sent since the one before. A
 * missing file leaves the player waiting until it is reported as arrived, failed or put off.
 * Opening a side queue stashes the main queue with its position, and switching makes the two
 * change places.
 */
#include "player/player.h"

#include "player_rig.h"

#include <gtest/gtest.h>

#include <set>

namespace tavro_core::player {
namespace {

using namespace std::chrono_literals;
using tavro_test::PlayerRig;
using tavro_test::describe;
using Texts = std::vector<std::string>;
namespace ev = engine::event;

// A rig whose availability test says no for the names in `missing`.
struct FetchRig : PlayerRig {
  FetchRig() {
    // The lambda reads missing at each call, so a test can change the set later without installing
    // a new check. Only the bare file name is compared, not the folder.
    player->set_availability([this](const std::filesystem::path& p) { return !missing.contains(p.filename()); });
  }
  Texts fetch_list() const {
    Texts out;
    for (const auto& p : player->paths_to_fetch()) out.push_back(p.filename().string());
    return out;
  }
  std::set<std::filesystem::path> missing;
};

TEST(FetchedFiles, DefaultTestNeverWaits) {
  PlayerRig rig;
  rig.push({"a.flac", "b.flac"});
  rig.player->play_entry(rig.id_of("a.flac"), true);
  // With no availability test installed, the entry plays at once and the one after it is
  // preloaded.
  EXPECT_EQ(rig.take(), (Texts{"Play(a.flac)", "Resume", "Preload(b.flac)"}));
  EXPECT_TRUE(rig.player->paths_to_fetch().empty());
  EXPECT_FALSE(rig.player->waiting().has_value());
}

TEST(FetchedFiles, WaitingThenArrivingFromTheStartOrTheSavedPosition) {
  const struct {
    const char* name;
    bool restored;
    // Resume is what separates playing from merely loading. A restored entry gets Play without
    // Resume, then a Seek to its saved 42 s, so it comes back paused.
    Texts on_arrival;
  } rows[] = {
      {"played by the user", false, {"Play(a.flac)", "Resume", "Preload(b.flac)"}},
      {"restored from a session", true, {"Play(a.flac)", "Preload(b.flac)", "Seek(42000ms)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FetchRig rig;
    rig.push({"a.flac", "b.flac"});
    rig.missing = {"a.flac"};
    if (row.restored) {
      rig.player->load_entry_at(rig.id_of("a.flac"), 42s);
    } else {
      rig.player->play_entry(rig.id_of("a.flac"), true);
    }
    // Waiting silences the engine and clears its preloaded track, or the earlier sound could run
    // on into the wrong file.
    EXPECT_EQ(rig.take(), (Texts{"Stop", "Preload()"}));
    EXPECT_EQ(rig.fetch_list(), Texts{"a.flac"});
    // While waiting, the held position is the entry's position.
    EXPECT_EQ(rig.player->position_of(QueueSide::Main)->second, row.restored ? 42s : 0s);
    // A report about another file only re-prepares the next track.
    rig.player->resume_saved_position(rig.file("b.flac"));
    EXPECT_EQ(rig.take(), Texts{"Preload(b.flac)"});
    // The set is emptied before the report, so the availability test already says yes when the
    // player handles it.
    rig.missing.clear();
    rig.player->resume_saved_position(rig.file("a.flac"));
    EXPECT_EQ(rig.take(), row.on_arrival);
    EXPECT_EQ(rig.started("a.flac"), Texts{"NowPlaying(a.flac)"});
  }
}

TEST(FetchedFiles, EndedWaitsForAMissingNextFile) {
  FetchRig rig;
  rig.push({"a.flac", "b.flac", "c.flac"});
  rig.missing = {"b.flac"};
  rig.player->play_entry(rig.id_of("a.flac"), true);
  // The missing b is not handed to the engine, so the preload is empty while a plays on.
  EXPECT_EQ(rig.take(), (Texts{"Play(a.flac)", "Resume", "Preload()"}));
  EXPECT_EQ(rig.fetch_list(), Texts{"b.flac"});
  // No End is announced: the queue is not finished, and b becomes current while the player waits
  // for it.
  EXPECT_EQ(rig.event(ev::Ended{}), Texts{});
  EXPECT_EQ(rig.take(), (Texts{"Stop", "Preload()"}));
  EXPECT_EQ(rig.current(), "b.flac");
  // Failing for good skips to the next playable entry.
  EXPECT_EQ(describe(rig.player->track_failed(rig.file("b.flac"), "404")), Texts{"Skipped(b.flac: 404)"});
  // The wish to play survives the failure, hence the Resume for c. Nothing follows c, so the
  // preload is empty.
  EXPECT_EQ(rig.take(), (Texts{"Play(c.flac)", "Resume", "Preload()"}));
  EXPECT_FALSE(rig.player->queue().entry(rig.id_of("b.flac"))->playable);
}

TEST(FetchedFiles, FailedNextFileIsPassedOver) {
  FetchRig rig;
  rig.push({"a.flac", "b.flac", "c.flac"});
  rig.missing = {"b.flac"};
  rig.player->play_entry(rig.id_of("a.flac"), true);
  rig.take();
  EXPECT_EQ(describe(rig.player->track_failed(rig.file("c.flac"), "x")), Texts{});  // not needed now
  // Here b fails while a is still heard, so just the preload changes: b is marked as skipped and c
  // takes its place.
  EXPECT_EQ(describe(rig.player->track_failed(rig.file("b.flac"), "gone")), Texts{"Skipped(b.flac: gone)"});
  EXPECT_EQ(rig.take(), Texts{"Preload(c.flac)"});  // the song heard plays on
  EXPECT_EQ(rig.current(), "a.flac");
}

TEST(FetchedFiles, PutOffThenCued) {
  FetchRig rig;
  rig.push({"a.flac", "b.flac"});
  rig.missing = {"a.flac"};
  rig.player->play_entry(rig.id_of("a.flac"), true);
  rig.take();
  // A report about a file other than the awaited one changes nothing.
  EXPECT_EQ(describe(rig.player->give_up_waiting(rig.file("b.flac"), "later")), Texts{});
  EXPECT_TRUE(rig.player->waiting().has_value());
  EXPECT_EQ(describe(rig.player->give_up_waiting(rig.file("a.flac"), "offline")), Texts{"Notice(offline)"});
  EXPECT_FALSE(rig.player->waiting().has_value());
  // Giving up keeps the entry playable, unlike track_failed, so it can be started later.
  EXPECT_TRUE(rig.player->queue().entry(rig.id_of("a.flac"))->playable);
  rig.missing.clear();
  EXPECT_TRUE(rig.player->play_cued());
  EXPECT_EQ(rig.take(), (Texts{"Play(a.flac)", "Resume", "Preload(b.flac)"}));
  // The first call has started the cued entry, so there is nothing left to start.
  EXPECT_FALSE(rig.player->play_cued());
}

TEST(FetchedFiles, RemovingOrStoppingTheWaitingEntry) {
  FetchRig rig;
  rig.push({"a.flac", "b.flac", "c.flac"});
  rig.missing = {"a.flac"};
  rig.player->play_entry(rig.id_of("a.flac"), true);
  rig.take();
  rig.player->remove_entry(rig.id_of("a.flac"));
  // The request to play passes from the removed entry to the next one, which starts with Resume.
  EXPECT_EQ(rig.take(), (Texts{"Play(b.flac)", "Resume", "Preload(c.flac)"}));

  // Stopped while waiting, the file that arrives later does not start.
  rig.missing = {"c.flac"};
  rig.player->play_entry(rig.id_of("c.flac"), true);
  rig.player->stop();
  // Drops the commands from waiting and stopping, so the next list shows only what the arrival
  // causes.
  rig.take();
  rig.missing.clear();
  rig.player->resume_saved_position(rig.file("c.flac"));
  EXPECT_EQ(rig.take(), (Texts{"Play(c.flac)", "Preload()"}));
}

TEST(FetchedFiles, InsertedFilesToFetchStayPlayable) {
  FetchRig rig;
  rig.missing = {"remote.flac"};
  const std::vector<std::filesystem::path> paths = {rig.file("remote.flac")};
  rig.player->insert_paths(paths, std::nullopt, true);
  // The availability test says no, but the entry must not be marked unplayable, or it would be
  // passed over and never fetched.
  EXPECT_TRUE(rig.player->queue().entries.front().playable);
  EXPECT_EQ(rig.take(), (Texts{"Stop", "Preload()"}));
  EXPECT_EQ(rig.fetch_list(), Texts{"remote.flac"});
}

// A main queue playing b at 12 s, then files opened from outside.
struct SideRig : PlayerRig {
  SideRig() {
    push({"a.flac", "b.flac"});
    // With repeat one, b is its own successor. That is why the later lists show Preload(b.flac)
    // whenever the main queue is loaded.
    player->set_repeat(RepeatMode::One);
    player->play_entry(id_of("b.flac"), true);
    started("b.flac");
    at(12s);
    for (const char* name : {"x.flac", "y.flac"}) tavro_test::write_file(file(name), "");
    // Drains the commands of the set-up, so a test's first take() starts with those of
    // open_side_queue.
    take();
    const std::vector<std::filesystem::path> opened = {file("x.flac"), file("y.flac")};
    player->open_side_queue(opened);
  }
};

TEST(SideQueue, PlaysOnceThenReturnsToTheMainQueueNotPlaying) {
  SideRig rig;
  EXPECT_EQ(rig.player->active(), QueueSide::Side);
  // Repeat one is the main queue's: here y follows x and nothing follows y.
  EXPECT_EQ(rig.take(), (Texts{"Play(x.flac)", "Resume", "Preload(y.flac)"}));
  EXPECT_EQ(rig.names(rig.player->play_order_of(QueueSide::Main)).size(), 2u);
  EXPECT_EQ(rig.player->position_of(QueueSide::Main)->second, 12s);
  rig.started("x.flac");
  rig.at(1s);
  // The engine has moved on to the preloaded y by itself, so no Play is sent and only the next
  // preload is updated.
  EXPECT_EQ(rig.advanced("y.flac"), Texts{"NowPlaying(y.flac)"});
  EXPECT_EQ(rig.take(), Texts{"Preload()"});
  EXPECT_EQ(rig.event(ev::Ended{}), Texts{"End"});
  // Back on b at its remembered position, loaded but not started.
  EXPECT_EQ(rig.player->active(), QueueSide::Main);
  EXPECT_EQ(rig.current(), "b.flac");
  EXPECT_EQ(rig.take(), (Texts{"Play(b.flac)", "Preload(b.flac)", "Seek(12000ms)"}));
  // The side queue stays stashed; switching to it loads its entry.
  ASSERT_TRUE(rig.player->stash().has_value());
  // Moves the main queue from 12 s to 3 s, to show that switching stores the newest position and
  // not the one from the first stash.
  rig.at(3s);
  EXPECT_TRUE(rig.player->switch_queue(QueueSide::Side));
  // The 1000 ms come from at(1s) above, the last position reported while the side queue was
  // active.
  EXPECT_EQ(rig.take(), (Texts{"Play(y.flac)", "Preload()", "Seek(1000ms)"}));
  EXPECT_EQ(rig.player->position_of(QueueSide::Main)->second, 3s);
}

TEST(SideQueue, SwitchingAndStopping) {
  SideRig rig;
  rig.take();
  // Switching to the active side succeeds without a command, so the sound is not interrupted.
  EXPECT_TRUE(rig.player->switch_queue(QueueSide::Side));  // already active
  EXPECT_EQ(rig.take(), Texts{});
  // Stop in the side queue returns to the main queue.
  rig.player->stop();
  EXPECT_EQ(rig.player->active(), QueueSide::Main);
  EXPECT_EQ(rig.take(), (Texts{"Play(b.flac)", "Preload(b.flac)", "Seek(12000ms)"}));
  // The first stop only left the side queue. Now the main queue is active, and stop reaches the
  // engine.
  rig.player->stop();
  EXPECT_EQ(rig.take(), Texts{"Stop"});

  PlayerRig alone;
  // Without a side queue there is nothing to switch to, while the main queue is already active and
  // so succeeds.
  EXPECT_FALSE(alone.player->switch_queue(QueueSide::Side));
  EXPECT_TRUE(alone.player->switch_queue(QueueSide::Main));
}

TEST(SideQueue, StashPositionAndTakeQueue) {
  SideRig rig;
  rig.player->set_stash_position(QueueSide::Main, 99, 5s);  // not in the stash
  EXPECT_EQ(rig.player->position_of(QueueSide::Main)->second, 12s);
  const auto a = rig.player->stash()->queue.entries.front().id;
  // This sets both the stashed entry and its position: the main queue moves from b at 12 s to a at
  // 5 s.
  rig.player->set_stash_position(QueueSide::Main, a, 5s);
  EXPECT_EQ(rig.player->position_of(QueueSide::Main), (std::pair{a, std::chrono::nanoseconds(5s)}));
  rig.player->set_stash_position(QueueSide::Side, a, 7s);  // the active side: ignored
  EXPECT_EQ(rig.player->position_of(QueueSide::Main)->second, 5s);

  rig.at(2s);
  const SavedQueue taken = rig.player->take_queue();
  EXPECT_EQ(taken.queue.entries.size(), 2u);
  // Both queues hold two entries, so the position tells which was taken: 2 s belongs to the active
  // side queue, 5 s to the stashed main one.
  EXPECT_EQ(taken.position->second, 2s);
  EXPECT_TRUE(rig.player->queue().entries.empty());
  // The queue left behind is a fresh one, its ids starting again at 0.
  EXPECT_EQ(rig.player->queue().next_id, 0u);
  EXPECT_FALSE(rig.player->requested().has_value());
}

}  // namespace
}  // namespace tavro_core::player
