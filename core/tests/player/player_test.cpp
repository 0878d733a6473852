#include "player/player.h"

#include "player_rig.h"

#include <gtest/gtest.h>

#include <cctype>

namespace tavro_core::player {
namespace {

using namespace std::chrono_literals;
using tavro_test::PlayerRig;
using Texts = std::vector<std::string>;
namespace ev = engine::event;

TEST(Player, RepeatDecidesWhatFollowsTheLastEntry) {
  const struct {
    RepeatMode repeat;
    Texts on_play;      // commands when C starts
    Texts at_advance;   // what Advanced to the preloaded entry returns
    std::string after;  // the current entry then
  } rows[] = {
      {RepeatMode::Off, {"Play(c.flac)", "Resume", "Preload()"}, {}, "c.flac"},
      {RepeatMode::All, {"Play(c.flac)", "Resume", "Preload(a.flac)"}, {"NowPlaying(a.flac)"}, "a.flac"},
      {RepeatMode::One, {"Play(c.flac)", "Resume", "Preload(c.flac)"}, {"NowPlaying(c.flac)"}, "c.flac"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(word(row.repeat)));
    PlayerRig rig;
    rig.push({"a.flac", "b.flac", "c.flac"});
    rig.player->set_repeat(row.repeat);
    rig.take();
    rig.player->play_entry(rig.id_of("c.flac"), true);
    EXPECT_EQ(rig.take(), row.on_play);
    EXPECT_EQ(rig.started("c.flac"), Texts{"NowPlaying(c.flac)"});
    EXPECT_EQ(rig.started("c.flac"), Texts{});  // nothing requested any more
    // An Advanced to a file that is not the preloaded one changes nothing.
    EXPECT_EQ(rig.advanced("b.flac"), Texts{});
    EXPECT_EQ(rig.current(), "c.flac");
    const std::string next = row.repeat == RepeatMode::All ? "a.flac" : "c.flac";
    EXPECT_EQ(rig.advanced(next), row.at_advance);
    EXPECT_EQ(rig.current(), row.after);
    if (row.repeat == RepeatMode::Off) {
      EXPECT_EQ(rig.event(ev::Ended{}), Texts{"End"});
    } else {
      // The engine is told its next track again after every advance.
      EXPECT_EQ(rig.take(), Texts{"Preload(" + std::string(row.repeat == RepeatMode::All ? "b" : "c") + ".flac)"});
    }
  }
}

TEST(Player, PreviousFollowsTheThreeSecondRule) {
  const struct {
    const char* name;
    std::chrono::nanoseconds position;
    std::string playing;
    Texts expected;
  } rows[] = {
      {"2.9 s goes back", 2900ms, "b.flac", {"Play(a.flac)", "Resume", "Preload(b.flac)"}},
      {"3.0 s goes back", 3s, "b.flac", {"Play(a.flac)", "Resume", "Preload(b.flac)"}},
      {"just past 3 s restarts", 3s + 1ns, "b.flac", {"Seek(0ms)"}},
      {"3.1 s restarts", 3100ms, "b.flac", {"Seek(0ms)"}},
      {"first entry never wraps", 1s, "a.flac", {"Seek(0ms)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlayerRig rig;
    rig.push({"a.flac", "b.flac", "c.flac"});
    rig.player->set_repeat(RepeatMode::All);
    rig.player->play_entry(rig.id_of(row.playing), true);
    rig.take();
    rig.at(row.position);
    rig.player->previous();
    EXPECT_EQ(rig.take(), row.expected);
  }
}

TEST(Player, PreviousPassesOverUnplayableEntries) {
  PlayerRig rig;
  rig.push({"a.flac", "b.flac", "c.flac"});
  rig.player->queue().set_playable(rig.id_of("b.flac"), false);
  rig.player->play_entry(rig.id_of("c.flac"), true);
  rig.take();
  rig.player->previous();
  EXPECT_EQ(rig.take(), (Texts{"Play(a.flac)", "Resume", "Preload(c.flac)"}));
  EXPECT_EQ(rig.current(), "a.flac");
}

TEST(Player, ShuffleKeepsAHistoryForPrevious) {
  PlayerRig rig;
  rig.push({"a.flac", "b.flac", "c.flac", "d.flac"});
  rig.player->play_entry(rig.id_of("c.flac"), true);
  rig.player->set_shuffle(true);
  EXPECT_EQ(rig.player->play_order().front(), rig.id_of("c.flac"));
  const auto order = rig.names(rig.player->play_order());
  rig.take();

  // Next goes through the order; each step records where it came from.
  rig.player->skip_next();
  EXPECT_EQ(rig.current(), order[1]);
  EXPECT_EQ(rig.take(), (Texts{"Play(" + order[1] + ")", "Resume", "Preload(" + order[2] + ")"}));
  rig.player->play_entry(rig.id_of(order[2]), true);  // a chosen row, too
  EXPECT_EQ(rig.names(rig.player->history()), (Texts{order[0], order[1]}));
  // An engine advance adds to the history as well.
  rig.started(order[2]);
  EXPECT_EQ(rig.advanced(order[3]), Texts{"NowPlaying(" + order[3] + ")"});
  EXPECT_EQ(rig.names(rig.player->history()), (Texts{order[0], order[1], order[2]}));
  rig.take();

  // Back walks the history and does not add to it; an unplayable one is dropped.
  rig.player->queue().set_playable(rig.id_of(order[2]), false);
  rig.player->previous();
  EXPECT_EQ(rig.current(), order[1]);
  EXPECT_EQ(rig.names(rig.player->history()), Texts{order[0]});
  rig.player->previous();
  EXPECT_EQ(rig.current(), order[0]);
  EXPECT_TRUE(rig.player->history().empty());
  rig.take();
  rig.player->previous();  // nothing left
  EXPECT_EQ(rig.take(), Texts{"Seek(0ms)"});

  // Switching shuffle off and on empties the history each time.
  rig.player->skip_next();
  EXPECT_FALSE(rig.player->history().empty());
  rig.player->set_shuffle(false);
  EXPECT_TRUE(rig.player->history().empty());
  rig.player->set_shuffle(true);
  EXPECT_TRUE(rig.player->history().empty());
  EXPECT_EQ(rig.names({rig.player->play_order().front()}), Texts{rig.current()});
}

TEST(Player, RestoreShuffleOrderOnlyWhenValid) {
  const struct {
    const char* name;
    bool shuffle;
    std::vector<std::size_t> indexes;
    bool taken;
  } rows[] = {
      {"a permutation", true, {2, 0, 1}, true},
      {"a repeated index", true, {2, 0, 2}, false},
      {"too short", true, {1, 0}, false},
      {"out of range", true, {0, 1, 3}, false},
      {"shuffle off", false, {2, 0, 1}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlayerRig rig;
    rig.push({"a.flac", "b.flac", "c.flac"});
    rig.player->set_shuffle(row.shuffle);
    const auto before = rig.player->play_order();
    EXPECT_EQ(rig.player->restore_shuffle_order(row.indexes), row.taken);
    if (row.taken) {
      EXPECT_EQ(rig.names(rig.player->play_order()), (Texts{"c.flac", "a.flac", "b.flac"}));
    } else {
      EXPECT_EQ(rig.player->play_order(), before);
    }
  }
}

TEST(Player, InsertPathsIntoIdleAndPlayingPlayers) {
  PlayerRig rig;
  for (const char* name : {"a.flac", "b.flac", "c.flac", "d.flac"}) tavro_test::write_file(rig.file(name), "");
  const std::vector<std::filesystem::path> first = {rig.file("a.flac"), rig.file("b.flac")};
  rig.player->insert_paths(first, std::nullopt, true);
  EXPECT_EQ(rig.take(), (Texts{"Play(a.flac)", "Resume", "Preload(b.flac)"}));

  // Into a playing player it only queues; placed before b it follows a.
  const std::vector<std::filesystem::path> more = {rig.file("c.flac"), rig.file("d.flac")};
  rig.player->insert_paths(more, rig.id_of("b.flac"), true);
  EXPECT_EQ(rig.take(), Texts{"Preload(c.flac)"});
  EXPECT_EQ(rig.names(rig.player->play_order()), (Texts{"a.flac", "c.flac", "d.flac", "b.flac"}));

  // Under shuffle new ids land after the current entry.
  rig.player->set_shuffle(true);
  tavro_test::write_file(rig.file("e.flac"), "");
  const std::vector<std::filesystem::path> one = {rig.file("e.flac")};
  rig.player->insert_paths(one, std::nullopt, false);
  const auto order = rig.names(rig.player->play_order());
  EXPECT_EQ(order.front(), "a.flac");
  EXPECT_EQ(order.size(), 5u);
}

// Paths checked beforehand (by a job) give what insert_paths gives: the same
// entries and marks, the same shuffle order and the same engine commands.
TEST(Player, CheckedPathsInsertAsPathsDo) {
  struct Case {
    const char* what;
    bool shuffle;
    bool playing;
    bool before;
  };
  const std::vector<Case> cases = {
      {"idle, queue order", false, false, false},
      {"playing, shuffled", true, true, false},
      {"playing, shuffled, above a row", true, true, true},
      {"idle, shuffled, above a row", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlayerRig plain;
    PlayerRig checked;
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 60; ++i) {
      const auto path = plain.file(std::to_string(i) + ".flac");
      if (i % 7 != 3) tavro_test::write_file(path, "");  // some are missing
      paths.push_back(path);
    }
    // Files "to be fetched" (the multiples of 5) are not available yet.
    const auto available = [](const std::filesystem::path& p) {
      const std::string stem = p.stem().string();
      return !std::isdigit(static_cast<unsigned char>(stem.front())) || std::stoi(stem) % 5 != 0;
    };
    for (PlayerRig* rig : {&plain, &checked}) {
      rig->player->set_availability(available);
      rig->push({"a.flac", "b.flac", "c.flac"});
      if (c.shuffle) {
        rig->player->set_shuffle(true);
        // The same order and generator in both, whatever the fresh seed gave.
        rig->player->shuffle_order()->ids = {0, 1, 2};
        rig->player->shuffle_order()->rng = 4242;
      }
      if (c.playing) rig->player->play_entry(rig->id_of("b.flac"), true);
      rig->take();
    }
    const std::optional<EntryId> before = c.before ? std::optional(plain.id_of("c.flac")) : std::nullopt;
    plain.player->insert_paths(paths, before, true);
    std::vector<tavro_core::queue::CheckedPath> ready;
    for (const auto& path : paths) ready.push_back(tavro_core::queue::check_path(path));
    checked.player->insert_checked(ready, before, true);

    const auto& want = plain.player->queue().entries;
    const auto& got = checked.player->queue().entries;
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path.filename(), want[i].path.filename());
      EXPECT_EQ(got[i].id, want[i].id);
      EXPECT_EQ(got[i].playable, want[i].playable) << got[i].path;
    }
    EXPECT_EQ(checked.player->play_order(), plain.player->play_order());
    EXPECT_EQ(checked.take(), plain.take());
  }
}

TEST(Player, RemovingAndMovingAroundTheCurrentEntry) {
  PlayerRig rig;
  rig.push({"a.flac", "b.flac", "c.flac", "d.flac"});
  rig.player->play_entry(rig.id_of("a.flac"), true);
  rig.started("a.flac");
  rig.take();

  // Moving d in front of b makes d the next track.
  rig.player->move_ids(std::vector<EntryId>{rig.id_of("d.flac")}, rig.id_of("b.flac"));
  EXPECT_EQ(rig.take(), Texts{"Preload(d.flac)"});
  rig.player->move_entry(rig.id_of("d.flac"), 99);
  EXPECT_EQ(rig.take(), Texts{"Preload(b.flac)"});
  // Removing another entry leaves the preload alone.
  rig.player->remove_entry(rig.id_of("c.flac"));
  EXPECT_EQ(rig.take(), Texts{});

  // Removing the entry heard: the sound plays on into the next one.
  rig.player->remove_entry(rig.id_of("a.flac"));
  EXPECT_EQ(rig.take(), Texts{});  // b is already preloaded
  EXPECT_EQ(rig.current(), "");
  EXPECT_EQ(rig.advanced("b.flac"), Texts{"NowPlaying(b.flac)"});
  EXPECT_EQ(rig.current(), "b.flac");
  EXPECT_EQ(rig.take(), Texts{"Preload(d.flac)"});

  // Removing the next entry re-prepares the one after it.
  rig.player->remove_entry(rig.id_of("d.flac"));
  EXPECT_EQ(rig.take(), Texts{"Preload()"});
}

TEST(Player, FailuresOfPlayAndPreload) {
  PlayerRig rig;
  rig.push({"a.flac", "b.flac", "c.flac"});
  rig.player->play_entry(rig.id_of("a.flac"), true);
  rig.take();
  // A Play that fails moves on with start.
  EXPECT_EQ(rig.event(ev::Error{"a: cannot open"}), Texts{"Skipped(a.flac: a: cannot open)"});
  EXPECT_EQ(rig.take(), (Texts{"Play(b.flac)", "Resume", "Preload(c.flac)"}));
  EXPECT_FALSE(rig.player->queue().entry(rig.id_of("a.flac"))->playable);
  rig.started("b.flac");
  // Later errors are the owner's.
  EXPECT_EQ(rig.event(ev::Error{"decode error"}), Texts{"Forwarded(Error(decode error))"});
  EXPECT_EQ(rig.event(ev::Seeked{}), Texts{"Forwarded(Seeked)"});
  // A preload that fails is passed over; a report about another path is not.
  EXPECT_EQ(rig.event(ev::PreloadFailed{rig.file("a.flac"), "x"}), Texts{});
  EXPECT_EQ(rig.event(ev::PreloadFailed{rig.file("c.flac"), "bad"}), Texts{"Skipped(c.flac: bad)"});
  EXPECT_EQ(rig.take(), Texts{"Preload()"});
  // The last one failing ends the queue.
  rig.player->play_entry(rig.id_of("b.flac"), true);
  rig.take();
  EXPECT_EQ(rig.event(ev::Error{"gone"}), (Texts{"Skipped(b.flac: gone)", "End"}));
  EXPECT_EQ(rig.take(), Texts{});
  // Without start the failure only marks the entry.
  PlayerRig quiet;
  quiet.push({"a.flac", "b.flac"});
  quiet.player->load_entry_at(quiet.id_of("a.flac"), 2s);
  EXPECT_EQ(quiet.take(), (Texts{"Play(a.flac)", "Preload(b.flac)", "Seek(2000ms)"}));
  EXPECT_EQ(quiet.event(ev::Error{"no"}), Texts{"Skipped(a.flac: no)"});
  EXPECT_EQ(quiet.take(), Texts{});
}

TEST(Player, StopClearAndSkip) {
  PlayerRig rig;
  rig.push({"a.flac", "b.flac"});
  rig.player->skip_next();  // nothing current: the first playable entry
  EXPECT_EQ(rig.take(), (Texts{"Play(a.flac)", "Resume", "Preload(b.flac)"}));
  rig.player->stop();
  EXPECT_EQ(rig.take(), Texts{"Stop"});
  EXPECT_EQ(rig.current(), "a.flac");
  rig.player->skip_next();
  rig.player->skip_next();  // at the end without repeat: nothing
  EXPECT_EQ(rig.take(), (Texts{"Play(b.flac)", "Resume", "Preload()"}));

  rig.player->clear();
  EXPECT_EQ(rig.take(), (Texts{"Stop", "Preload()"}));
  EXPECT_TRUE(rig.player->queue().entries.empty());
  // After a clear, play starts the first new entry, not the removed track.
  rig.push({"c.flac"});
  EXPECT_EQ(rig.player->queue().entries.front().id, 2u);
  rig.player->skip_next();
  EXPECT_EQ(rig.take(), (Texts{"Play(c.flac)", "Resume", "Preload()"}));
  EXPECT_EQ(rig.player->upcoming(), std::nullopt);
}

}  // namespace
}  // namespace tavro_core::player
