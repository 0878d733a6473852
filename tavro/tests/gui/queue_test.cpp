// The queue's rules without a window: selection, list keys, appending, the
// opened and radio queues, the pane's texts, paths and covers, and the
// queue's file arms against a player whose engine is a channel.

#include "gui/app/queue_ops.h"

#include "gui/actions/queue_files.h"
#include "gui/app/app.h"
#include "gui/app/browse.h"
#include "gui/app/paths.h"
#include "gui/app/queue_listing.h"
#include "gui/app/update.h"
#include "gui/app/update_areas.h"
#include "gui/messages/message.h"
#include "gui/views/queue_pane.h"
#include "gui/workers/frame.h"
#include "gui/workers/meta.h"
#include "gui/workers/radio_pick.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace tavro::gui {
namespace {

namespace fs = std::filesystem;
using tavro_core::base::Receiver;
using tavro_core::engine::EngineCommand;
using tavro_core::persist::SessionState;
using tavro_core::player::QueueSide;
namespace command = tavro_core::engine::command;

struct Rig {
  App app = make_app({}, {});
  Receiver<EngineCommand> engine;
  tavro_test::TempDir tmp;

  Rig() {
    auto [tx, rx] = tavro_core::base::channel<EngineCommand>();
    engine = std::move(rx);
    app.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), std::make_shared<tavro_core::engine::SharedStatus>()));
  }
  // A file that exists (playable when queued).
  fs::path file(const std::string& name) {
    const fs::path p = tmp / name;
    std::ofstream(p) << "x";
    return p;
  }
  // Queues n existing files "0.flac" … and returns their ids.
  std::vector<EntryId> fill(std::size_t n) {
    std::vector<EntryId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(app.player->queue().push_path(file(std::to_string(i) + ".flac")));
    app.player->queue().entries.back().playable = true;
    return ids;
  }
  std::vector<fs::path> played() {
    std::vector<fs::path> out;
    while (auto c = engine.try_recv()) {
      if (const auto* p = std::get_if<command::Play>(&*c)) out.push_back(p->path.filename());
    }
    return out;
  }
  // Four or so entries with the rows at these indexes selected and the
  // cursor on one.
  std::vector<EntryId> fill_selected(std::size_t n, const std::set<std::size_t>& rows, std::size_t cursor) {
    const auto ids = fill(n);
    for (auto i : rows) app.queue_pane.selected.insert(ids[i]);
    app.queue_pane.cursor = ids[cursor];
    return ids;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : app.player->queue().entries) out.push_back(e.path.filename().string());
    return out;
  }
  std::size_t index_of(EntryId id) const { return *app.player->queue().index_of(id); }
  Task send(Message m) { return update(app, std::move(m)); }
};

std::vector<EntryId> ids_of(std::initializer_list<EntryId> l) { return l; }

TEST(QueueSelection, ClickRules) {
  const std::vector<EntryId> order{1, 2, 3, 4, 5};
  struct Row {
    const char* name;
    std::set<EntryId> selected;
    std::optional<EntryId> cursor;
    EntryId clicked;
    bool ctrl, shift;
    std::set<EntryId> want;
    std::optional<EntryId> want_cursor;
  };
  const Row rows[] = {
      {"plain click", {1, 2}, 1, 4, false, false, {4}, 4},
      {"shift without a cursor is a plain click", {}, std::nullopt, 3, false, true, {3}, 3},
      {"shift extends from the cursor, which stays", {2}, 2, 4, false, true, {2, 3, 4}, 2},
      {"shift upwards", {4}, 4, 2, false, true, {2, 3, 4}, 4},
      {"shift with ctrl keeps the selection", {5}, 2, 3, true, true, {2, 3, 5}, 2},
      {"shift with an anchor not listed is a plain click", {9}, 9, 3, false, true, {3}, 3},
      {"ctrl adds", {3}, 3, 1, true, false, {1, 3}, 1},
      {"ctrl on the only selected row empties the selection", {3}, 3, 3, true, false, {}, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    QueuePane pane;
    pane.selected = r.selected;
    pane.cursor = r.cursor;
    selection::click(pane, r.clicked, r.ctrl, r.shift, order);
    EXPECT_EQ(pane.selected, r.want);
    EXPECT_EQ(pane.cursor, r.want_cursor);
  }
  // Shift with no cursor, then Shift again: the range, the cursor on the first.
  QueuePane pane;
  selection::click(pane, 2, false, true, order);
  selection::click(pane, 4, false, true, order);
  EXPECT_EQ(pane.selected, (std::set<EntryId>{2, 3, 4}));
  EXPECT_EQ(pane.cursor, 2u);
}

TEST(QueueSelection, SelectAllKeepsACursorThatIsListed) {
  QueuePane pane;
  pane.cursor = 3;
  selection::select_all(pane, ids_of({1, 2, 3}));
  EXPECT_EQ(pane.selected, (std::set<EntryId>{1, 2, 3}));
  EXPECT_EQ(pane.cursor, 3u);
  pane.cursor = 9;
  selection::select_all(pane, ids_of({4, 5}));
  EXPECT_EQ(pane.cursor, 4u);
  selection::select_all(pane, {});
  EXPECT_TRUE(pane.selected.empty());
  EXPECT_FALSE(pane.cursor.has_value());
}

TEST(QueueKeys, CursorMovesAndPageSizes) {
  struct Row {
    const char* name;
    std::optional<std::size_t> cursor;  // row index
    std::optional<std::size_t> current;
    std::uint64_t kind;
    std::int64_t step;
    float viewport;
    std::optional<std::size_t> want;
  };
  const Row rows[] = {
      {"down", 3, {}, 0, 1, 260, 4},
      {"down on the last row stays", 19, {}, 0, 1, 260, 19},
      {"up on the first row stays", 0, {}, 0, -1, 260, 0},
      {"a line without a cursor goes to the current entry", {}, 7, 0, 1, 260, 7},
      {"a line without a cursor or current goes to the first", {}, {}, 0, -1, 260, 0},
      {"page down in a view of 10 rows moves 9", 0, {}, 1, 1, 260, 9},
      {"page up clamps at the first row", 5, {}, 1, -1, 260, 0},
      {"page down clamps at the last row", 15, {}, 1, 1, 260, 19},
      {"a view under two rows pages by one", 4, {}, 1, 1, 40, 5},
      {"page up without a cursor goes to the last", {}, {}, 1, -1, 260, 19},
      {"page down without a cursor goes to the first", {}, {}, 1, 1, 260, 0},
      {"home", 10, {}, 2, 0, 260, 0},
      {"end", 10, {}, 3, 0, 260, 19},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    const auto ids = rig.fill(20);
    QueuePane& pane = rig.app.queue_pane;
    pane.viewport_height = r.viewport;
    if (r.cursor) pane.cursor = ids[*r.cursor];
    if (r.current) rig.app.player->queue().current = ids[*r.current];
    queue::move_list_cursor(rig.app, r.kind, r.step);
    ASSERT_TRUE(pane.cursor.has_value());
    EXPECT_EQ(rig.index_of(*pane.cursor), *r.want);
    EXPECT_EQ(pane.selected, (std::set<EntryId>{*pane.cursor}));
  }
}

TEST(QueueKeys, ACursorMovedOutOfViewScrollsItIn) {
  Rig rig;
  const auto ids = rig.fill(40);
  QueuePane& pane = rig.app.queue_pane;
  pane.viewport_height = 260;
  pane.cursor = ids[9];
  Task down = queue::move_list_cursor(rig.app, 0, 1);  // row 10 ends at 286
  ASSERT_EQ(down.effects.size(), 1u);
  EXPECT_FLOAT_EQ(std::get<ScrollTo>(down.effects[0]).y, 26.0f);
  EXPECT_FLOAT_EQ(pane.scroll_y, 26.0f);
  EXPECT_TRUE(queue::move_list_cursor(rig.app, 0, -1).empty());  // row 9 is in view
  Task home = queue::move_list_cursor(rig.app, 2, 0);
  EXPECT_FLOAT_EQ(std::get<ScrollTo>(home.effects.at(0)).y, 0.0f);
  // Another queue shown: the keys do nothing.
  pane.shown_queue = QueueSide::Side;
  pane.cursor = ids[3];
  EXPECT_TRUE(queue::move_list_cursor(rig.app, 3, 0).empty());
  EXPECT_EQ(pane.cursor, ids[3]);
}

TEST(QueueKeys, DeleteRemovesTheSelectionAndMovesTheCursorOn) {
  struct Row {
    const char* name;
    std::set<std::size_t> selected;
    std::size_t cursor;
    std::vector<std::string> left;
    std::optional<std::string> want_cursor;
  };
  const Row rows[] = {
      {"nothing selected: the cursor row, then the one after", {}, 1, {"0.flac", "2.flac", "3.flac"}, "2.flac"},
      {"the last row: the one before", {}, 3, {"0.flac", "1.flac", "2.flac"}, "2.flac"},
      {"a selection and the cursor", {0, 2}, 1, {"3.flac"}, "3.flac"},
      {"a run to the end: the nearest before", {2, 3}, 2, {"0.flac", "1.flac"}, "1.flac"},
      {"everything", {0, 1, 2, 3}, 0, {}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    const auto ids = rig.fill_selected(4, r.selected, r.cursor);
    QueuePane& pane = rig.app.queue_pane;
    rig.send(msg::ListKey{5, 0});
    EXPECT_EQ(rig.names(), r.left);
    if (r.want_cursor) {
      ASSERT_TRUE(pane.cursor.has_value());
      EXPECT_EQ(rig.app.player->queue().entry(*pane.cursor)->path.filename(), *r.want_cursor);
      EXPECT_EQ(pane.selected.size(), 1u);
    } else {
      EXPECT_FALSE(pane.cursor.has_value());
      EXPECT_TRUE(pane.selected.empty());
    }
  }
}

TEST(QueueKeys, RowMovesStopAtBothEnds) {
  struct Row {
    const char* name;
    std::set<std::size_t> selected;
    std::size_t cursor;
    std::int64_t step;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"ctrl+up with the selection at the first row does nothing", {0, 1}, 0, -1, {"0", "1", "2", "3"}},
      {"ctrl+up moves a selection", {2, 3}, 2, -1, {"0", "2", "3", "1"}},
      {"ctrl+down moves a selection", {0, 1}, 0, 1, {"2", "0", "1", "3"}},
      {"ctrl+down next to the end goes to the end", {1, 2}, 1, 1, {"0", "3", "1", "2"}},
      {"ctrl+down with the selection at the end does nothing", {2, 3}, 3, 1, {"0", "1", "2", "3"}},
      {"ctrl+down on a single row", {1}, 1, 1, {"0", "2", "1", "3"}},
      {"ctrl+down on the last row stays", {3}, 3, 1, {"0", "1", "2", "3"}},
      {"ctrl+up on the first row stays", {}, 0, -1, {"0", "1", "2", "3"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    const auto ids = rig.fill_selected(4, r.selected, r.cursor);
    QueuePane& pane = rig.app.queue_pane;
    rig.send(msg::ListKey{r.step < 0 ? 6u : 7u, r.step});
    std::vector<std::string> got;
    for (const auto& n : rig.names()) got.push_back(n.substr(0, n.find('.')));
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(pane.cursor, ids[r.cursor]);
  }
}

TEST(QueueOps, PlayNextAnchor) {
  Rig rig;
  const auto ids = rig.fill(5);
  auto& q = rig.app.player->queue();
  q.current = ids[4];
  EXPECT_EQ(play_next_anchor(*rig.app.player, {}), std::nullopt) << "current last: append";
  q.current = ids[1];
  EXPECT_EQ(play_next_anchor(*rig.app.player, {}), ids[2]);
  const std::vector<EntryId> right_after{ids[2], ids[3]};
  EXPECT_EQ(play_next_anchor(*rig.app.player, right_after), ids[4]) << "rows right after the current stay";
  const std::vector<EntryId> rest{ids[2], ids[3], ids[4]};
  EXPECT_EQ(play_next_anchor(*rig.app.player, rest), std::nullopt);
  q.current.reset();
  const std::vector<EntryId> first{ids[0]};
  EXPECT_EQ(play_next_anchor(*rig.app.player, first), ids[1]);
}

TEST(QueueOps, AppendingToAnIdlePlayerStartsTheFirstPlayableFile) {
  Rig rig;
  const std::vector<fs::path> tracks{rig.tmp / "gone.flac", rig.file("here.flac"), rig.file("next.flac")};
  queue::extend_at(rig.app, tracks, false);
  EXPECT_TRUE(rig.played().empty()) << "without the start flag nothing plays";
  rig.app.player->clear();
  rig.played();
  queue::extend_at(rig.app, tracks, true);
  EXPECT_EQ(rig.played(), std::vector<fs::path>{"here.flac"});
  EXPECT_FALSE(rig.app.player->queue().entries[0].playable);
  // While something plays, more tracks never start another.
  queue::insert_one(rig.app, rig.file("later.flac"));
  queue::extend_at(rig.app, std::vector<fs::path>{rig.file("more.flac")}, true);
  EXPECT_TRUE(rig.played().empty());
  EXPECT_EQ(rig.app.player->queue().entries.size(), 5u);
}

TEST(QueueOps, AppendedTracksGoAfterTheCurrentEntryInTheShuffleOrder) {
  Rig rig;
  const auto ids = rig.fill(6);
  rig.app.player->play_entry(ids[2], true);
  rig.app.player->set_shuffle(true);
  std::vector<fs::path> more;
  for (int i = 0; i < 8; ++i) more.push_back(rig.file("new" + std::to_string(i) + ".flac"));
  queue::extend_at(rig.app, more, true);
  const auto order = rig.app.player->play_order();
  ASSERT_EQ(order.size(), 14u);
  const auto at = [&](EntryId id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  for (const auto& e : rig.app.player->queue().entries) {
    if (e.id > ids.back()) {
      EXPECT_GT(at(e.id), at(ids[2])) << e.path;
    }
  }
}

TEST(QueueOps, AppendOpenedStashesTheMainQueueAndPlaysTheFiles) {
  Rig rig;
  const auto ids = rig.fill(2);
  rig.app.player->play_entry(ids[1], true);
  rig.played();
  queue::append_opened(rig.app, std::vector<fs::path>{rig.tmp / "missing.flac", rig.file("x.flac")});
  EXPECT_EQ(rig.app.player->active(), QueueSide::Side);
  ASSERT_TRUE(rig.app.player->stash().has_value());
  EXPECT_EQ(rig.app.player->stash()->queue.entries.size(), 2u);
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"missing.flac", "x.flac"}));
  EXPECT_EQ(rig.played(), std::vector<fs::path>{"x.flac"});
  // Opened again while the opened queue plays: its entries are replaced.
  queue::append_opened(rig.app, std::vector<fs::path>{rig.file("y.flac")});
  EXPECT_EQ(rig.names(), std::vector<std::string>{"y.flac"});
  EXPECT_EQ(rig.app.player->stash()->queue.entries.size(), 2u);
}

TEST(QueueOps, RadioFromThePlayingSongKeepsItPlaying) {
  Rig rig;
  const fs::path seed = rig.file("seed.flac");
  rig.app.player->queue().push_path(seed);
  const auto ids = rig.fill(2);
  rig.app.player->play_entry(rig.app.player->queue().entries[0].id, true);
  rig.played();
  rig.app.queue_pane.selected = {ids[0]};
  rig.app.tags[seed].title = "Seed";
  rig.app.tags[seed].artist = "Band";
  radio::start_queue(rig.app, seed, std::vector<fs::path>{rig.file("s1.flac"), rig.file("s2.flac")});
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"seed.flac", "s1.flac", "s2.flac"}));
  EXPECT_TRUE(rig.played().empty());
  EXPECT_FALSE(rig.app.queue_pane.cleared.has_value());
  EXPECT_EQ(rig.app.queue_pane.queue_name, "Radio \xC2\xB7 Band \xE2\x80\x94 Seed");
  EXPECT_EQ(rig.app.radio_seed, seed);
  EXPECT_TRUE(rig.app.queue_pane.selected.empty());
}

TEST(QueueOps, RadioFromAnotherSongKeepsTheOldQueueForUndo) {
  Rig rig;
  const auto ids = rig.fill(2);
  rig.app.player->play_entry(ids[0], true);
  rig.app.queue_pane.queue_name = "Mix";
  rig.app.queue_pane.queue_playlist = 7;
  rig.played();
  const fs::path seed = rig.file("seed.flac");
  radio::start_queue(rig.app, seed, std::vector<fs::path>{rig.file("s1.flac")});
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"seed.flac", "s1.flac"}));
  EXPECT_EQ(rig.played(), std::vector<fs::path>{"seed.flac"});
  ASSERT_TRUE(rig.app.queue_pane.cleared.has_value());
  EXPECT_EQ(rig.app.queue_pane.cleared->tracks.size(), 2u);
  EXPECT_EQ(rig.app.queue_pane.cleared->queue_name, "Mix");
  EXPECT_EQ(rig.app.queue_pane.cleared->queue_playlist, 7);
  EXPECT_EQ(rig.app.queue_pane.queue_name, "Radio \xC2\xB7 seed");
  EXPECT_FALSE(rig.app.queue_pane.queue_playlist.has_value());
}

TEST(QueueOps, RadioPicksTwoOfTheFirstListToOneOfTheSecond) {
  const std::vector<fs::path> a{"a1", "a2", "a3", "a4", "a5"};
  const std::vector<fs::path> b{"b1", "b2"};
  struct Row {
    const char* name;
    std::vector<fs::path> first, second;
    std::set<fs::path> leave_out;
    std::size_t maximum;
    std::vector<fs::path> want;
  };
  const Row rows[] = {
      {"two to one, then the first alone", a, b, {}, 25, {"a1", "a2", "b1", "a3", "a4", "b2", "a5"}},
      {"left out and repeated songs are skipped", {"a1", "x", "a2", "a1"}, {"x", "b1"}, {"x"}, 25, {"a1", "a2", "b1"}},
      {"the maximum", a, b, {}, 4, {"a1", "a2", "b1", "a3"}},
      {"the second alone", {}, b, {}, 25, {"b1", "b2"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::set<fs::path> leave = r.leave_out;
    const auto got = radio::pick_songs(r.first, r.second, leave, r.maximum);
    EXPECT_EQ(got, r.want);
    for (const auto& p : got) EXPECT_TRUE(leave.contains(p));
  }
}

TEST(QueueTexts, HeaderCountAndTotal) {
  struct Row {
    std::size_t tracks;
    std::uint64_t seconds;
    const char* want;
  };
  const Row rows[] = {
      {0, 0, "0 tracks \xC2\xB7 0:00"},
      {1, 61, "1 track \xC2\xB7 1:01"},
      {2, 3599, "2 tracks \xC2\xB7 59:59"},
      {3, 3600, "3 tracks \xC2\xB7 1:00:00"},
      {4, 90061, "4 tracks \xC2\xB7 25:01:01"},
  };
  for (const Row& r : rows) EXPECT_EQ(count_text(r.tracks, r.seconds), r.want);
  EXPECT_EQ(duration_text({4500, 0}), "75:00");
  EXPECT_EQ(duration_text({0, 0}), "");
  EXPECT_EQ(duration_text({59, 999999999}), "0:59");
}

TEST(QueueTexts, DragFeedback) {
  struct Row {
    bool from_queue;
    std::size_t songs;
    bool over, target;
    const char* want;
  };
  const Row rows[] = {
      {true, 3, true, true, "Move 3 songs above the marked row"},
      {true, 1, true, false, "Move 1 song at the end"},
      {false, 12, false, true, "Add 12 songs: release over the queue"},
      {false, 0, true, false, "Add 0 songs at the end"},
  };
  for (const Row& r : rows) EXPECT_EQ(drag_feedback_text(r.from_queue, r.songs, r.over, r.target), r.want);
}

TEST(QueueTexts, RowLabels) {
  tavro_core::tags::TrackTags both;
  both.title = "Song";
  both.artist = "Band";
  tavro_core::tags::TrackTags title_only;
  title_only.title = "Song";
  tavro_core::tags::TrackTags no_title;
  no_title.artist = "Band";
  EXPECT_EQ(row_label(&both, "/m/a.flac"), "Band - Song");
  EXPECT_EQ(row_label(&title_only, "/m/a.flac"), "Song");
  EXPECT_EQ(row_label(&no_title, "/m/a.flac"), "a.flac");
  EXPECT_EQ(row_label(nullptr, "/m/\xFF.flac"), "\xEF\xBF\xBD.flac");
  EXPECT_EQ(row_label(nullptr, "/"), "");
}

TEST(QueuePaths, EnsureM3u8Extension) {
  const std::pair<const char*, const char*> rows[] = {
      {"/tmp/list.M3U", "/tmp/list.M3U"},   {"/tmp/list.m3u8", "/tmp/list.m3u8"},
      {"/tmp/list.txt", "/tmp/list.txt.m3u8"}, {"/tmp/list", "/tmp/list.m3u8"},
      {"/tmp/.m3u", "/tmp/.m3u.m3u8"},       {"/tmp/", "/tmp/.m3u8"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(ensure_m3u8_extension(in), fs::path(want)) << in;
}

TEST(QueuePaths, StemsAndComparisons) {
  const std::pair<const char*, std::optional<std::string>> stems[] = {
      {"/m/Road trip.m3u8", "Road trip"}, {"/m/a.b.flac", "a.b"}, {"/m/.hidden", ".hidden"},
      {"/m/plain", "plain"},              {"/m/..", ".."},        {"/m/", std::nullopt},
  };
  for (const auto& [in, want] : stems) EXPECT_EQ(path_stem_text(in), want) << in;

  struct Eq {
    const char* a;
    const char* b;
    bool want;
  };
  const Eq eqs[] = {
      {"/m/a.flac", "/m/a.flac", true},  {"/m/x/", "/m/x", true},       {"/m/./a.flac", "/m/a.flac", true},
      {"/m//a.flac", "/m/a.flac", true}, {"/m/a.flac", "/m/A.flac", false}, {"/m\\a.flac", "/m/a.flac", false},
      {"/m/a", "/m/a/b", false},
  };
  for (const Eq& e : eqs) EXPECT_EQ(path_eq(e.a, e.b), e.want) << e.a << " " << e.b;
  EXPECT_TRUE(path_in_folder("/m/sub/a.flac", "/m/"));
  EXPECT_TRUE(path_in_folder("/m/sub/a.flac", "/m/sub"));
  EXPECT_FALSE(path_in_folder("/m/subway/a.flac", "/m/sub"));
}

TEST(QueuePaths, TitlesComeFromTagsThenTheName) {
  Rig rig;
  rig.app.tags["/m/x.flac"].title = "Song";
  rig.app.tags["/m/x.flac"].artist = "Band";
  rig.app.tags["/m/y.flac"].title = "Song";
  EXPECT_EQ(path_title(rig.app, "/m/x.flac"), "Band \xE2\x80\x94 Song");
  EXPECT_EQ(path_title(rig.app, "/m/y.flac"), "Song");
  EXPECT_EQ(path_title(rig.app, "/m/03 Intro.flac"), "03 Intro");
  EXPECT_EQ(path_title(rig.app, "/m/.."), "");
}

TEST(QueueCovers, NamesAndAddresses) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(cover_file_name("", "image/png"), "cover-cbf29ce484222325.png");
  EXPECT_EQ(cover_file_name("", "image/jpeg"), "cover-cbf29ce484222325.jpg");
  EXPECT_EQ(cover_file_name("", "image/PNG"), "cover-cbf29ce484222325.jpg");
  EXPECT_EQ(file_address("/home/u/My Covers/cover-00000000000000ff.jpg"),
            "file:///home/u/My%20Covers/cover-00000000000000ff.jpg");
  EXPECT_EQ(file_address("/a\\b/\xC3\xA9~_.-:"), "file:///a%5Cb/%C3%A9~_.-:");
  EXPECT_EQ(file_address("rel/x.png"), "file:///rel/x.png");
}

// Runs a task's jobs here and hands their answers to update, as the
// runtime would.
void run_jobs(Rig& rig, Task task) {
  for (auto& effect : task.effects) {
    if (auto* job = std::get_if<Job>(&effect)) {
      if (auto answer = job->run()) run_jobs(rig, rig.send(std::move(*answer)));
    }
  }
}

std::shared_ptr<const Picture> png_picture() {
  auto picture = std::make_shared<Picture>();
  picture->cover.mime = "image/png";
  picture->cover.data = "PNG";
  return picture;
}

TEST(QueueCovers, TheSameSongsCoverIsWrittenOnce) {
  Rig rig;
  tavro_test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (rig.tmp / "cache").string());
  rig.app.now_playing.emplace();
  rig.app.now_playing->path = "/m/a.flac";
  Picture picture;
  picture.cover.mime = "image/png";
  picture.cover.data = "PNG";
  Task first = apply_cover(rig.app, "/m/a.flac", picture);
  ASSERT_EQ(first.effects.size(), 1u);
  EXPECT_FALSE(rig.app.now_playing_cover) << "no address before the file is there";
  run_jobs(rig, std::move(first));
  ASSERT_TRUE(rig.app.cover_file.has_value());
  EXPECT_EQ(rig.app.cover_file->filename(), cover_file_name("/m/a.flac", "image/png"));
  EXPECT_EQ(rig.app.now_playing_cover, file_address(*rig.app.cover_file));
  struct stat st {};
  ASSERT_EQ(stat(rig.app.cover_file->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(apply_cover(rig.app, "/m/a.flac", picture).empty());
  EXPECT_EQ(rig.app.now_playing_cover, file_address(*rig.app.cover_file));
  // Another song's cover replaces the file.
  const fs::path old = *rig.app.cover_file;
  rig.app.now_playing->path = "/m/b.flac";
  run_jobs(rig, apply_cover(rig.app, "/m/b.flac", picture));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(*rig.app.cover_file));
  EXPECT_EQ(rig.app.now_playing_cover, file_address(*rig.app.cover_file));
  // A cover read from a file beside the songs is that file.
  picture.cover.path = "/m/folder.jpg";
  EXPECT_TRUE(apply_cover(rig.app, "/m/c.flac", picture).empty());
  EXPECT_EQ(rig.app.now_playing_cover, "file:///m/folder.jpg");
}

TEST(QueueCovers, ACoverThatCannotBeWrittenHasNoAddress) {
  Rig rig;
  tavro_test::ScopedEnv env;
  // The cache folder cannot be made: a file stands where it would go.
  std::ofstream(rig.tmp / "cache") << "x";
  env.set("XDG_CACHE_HOME", (rig.tmp / "cache").string());
  rig.app.now_playing.emplace();
  rig.app.now_playing->path = "/m/a.flac";
  const auto picture = png_picture();
  run_jobs(rig, rig.send(msg::PictureArrived{"/m/a.flac", picture}));
  EXPECT_EQ(rig.app.now_playing_picture, picture);
  EXPECT_FALSE(rig.app.now_playing_cover);
  EXPECT_FALSE(rig.app.cover_file);
  // Nor is a failed file taken for written the next time.
  run_jobs(rig, rig.send(msg::PictureArrived{"/m/a.flac", picture}));
  EXPECT_FALSE(rig.app.now_playing_cover);
}

TEST(QueueCovers, ThePlayingSongsPictureBecomesTheMediaCover) {
  Rig rig;
  tavro_test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (rig.tmp / "cache").string());
  rig.app.now_playing.emplace();
  rig.app.now_playing->path = "/m/a.flac";
  const auto picture = png_picture();
  // Another song's picture leaves the cover alone.
  rig.send(msg::PictureArrived{"/m/b.flac", picture});
  EXPECT_FALSE(rig.app.now_playing_cover);
  run_jobs(rig, rig.send(msg::PictureArrived{"/m/a.flac", picture}));
  ASSERT_TRUE(rig.app.cover_file.has_value());
  EXPECT_TRUE(fs::exists(*rig.app.cover_file));
  EXPECT_EQ(rig.app.now_playing_cover, file_address(*rig.app.cover_file));
  EXPECT_EQ(rig.app.now_playing_picture, picture);
  // No picture for the playing song: no cover.
  rig.send(msg::PictureArrived{"/m/a.flac", nullptr});
  EXPECT_FALSE(rig.app.now_playing_cover);
  EXPECT_FALSE(rig.app.now_playing_picture);
}

TEST(QueueFiles, DroppedFoldersAndPlaylistsAreQueued) {
  Rig rig;
  fs::create_directories(rig.tmp / "album");
  std::ofstream(rig.tmp / "album" / "2.flac") << "x";
  std::ofstream(rig.tmp / "album" / "1.flac") << "x";
  std::ofstream(rig.tmp / "album" / "cover.jpg") << "x";
  std::ofstream(rig.tmp / "Road trip.m3u8") << "album/1.flac\n";
  run_jobs(rig, rig.send(msg::FilesDropped{rig.tmp / "Road trip.m3u8"}));
  EXPECT_EQ(rig.app.queue_pane.queue_name, "Road trip");
  EXPECT_EQ(rig.played(), std::vector<fs::path>{"1.flac"});
  run_jobs(rig, rig.send(msg::FilesDropped{rig.tmp / "album"}));
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"1.flac", "1.flac", "2.flac"}));
  std::ofstream(rig.tmp / "Other.m3u") << "album/2.flac\n";
  run_jobs(rig, rig.send(msg::FilesDropped{rig.tmp / "Other.m3u"}));
  EXPECT_EQ(rig.app.queue_pane.queue_name, "Road trip") << "a non-empty queue keeps its name";
}

TEST(QueueFiles, AnAnswerForAClearedQueueIsDropped) {
  Rig rig;
  std::ofstream(rig.tmp / "a.flac") << "x";
  Task pending = rig.send(msg::FilesDropped{rig.tmp / "a.flac"});
  rig.send(msg::ClearQueue{});
  run_jobs(rig, std::move(pending));
  EXPECT_TRUE(rig.app.player->queue().entries.empty());
}

TEST(QueueFiles, PlaylistsWithStreamsAndFilesThatAreNotPlaylists) {
  Rig rig;
  const fs::path list = rig.tmp / "mix.m3u8";
  std::ofstream(list) << "#EXTM3U\na.flac\nhttp://radio.invalid/stream\nb.flac\n";
  run_jobs(rig, rig.send(msg::PlaylistFileOpened{list}));
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"a.flac", "b.flac"}));
  EXPECT_EQ(rig.app.status_text, "Added 2 tracks; skipped 1 network stream(s)");
  EXPECT_EQ(rig.app.queue_pane.queue_name, "mix");

  const fs::path text = rig.tmp / "notes.txt";
  std::ofstream(text) << "a.flac\n";
  run_jobs(rig, rig.send(msg::PlaylistFileOpened{text}));
  EXPECT_EQ(rig.names().size(), 2u);
  EXPECT_EQ(rig.app.status_text, tavro_core::playlist::to_string({tavro_core::playlist::PlaylistErrorKind::NotAPlaylist, text, {}}));
  EXPECT_NE(rig.app.status_text->find("is not a playlist"), std::string::npos);
  // A cancelled dialog changes nothing.
  rig.app.status_text.reset();
  EXPECT_TRUE(rig.send(msg::PlaylistFileOpened{std::nullopt}).empty());
  EXPECT_FALSE(rig.app.status_text.has_value());
}

TEST(QueueFiles, SavingTheQueueWritesAPlaylistThatReadsBack) {
  Rig rig;
  rig.fill(2);
  const fs::path first = rig.app.player->queue().entries[0].path;
  rig.app.tags[first].title = "Song";
  rig.app.tags[first].artist = "Band";
  rig.app.tags[first].duration = {61, 0};
  run_jobs(rig, rig.send(msg::QueueFileChosen{rig.tmp / "list"}));
  EXPECT_EQ(rig.app.status_text, "Saved 2 tracks to list");
  EXPECT_EQ(rig.app.queue_pane.queue_name, "list");
  std::ifstream in(rig.tmp / "list.m3u8");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("#EXTINF:61,Band - Song"), std::string::npos) << text;
  const auto back = tavro_core::playlist::read_playlist(rig.tmp / "list.m3u8");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->paths.size(), 2u);
  // The same name again: the file with the extension exists and was not
  // what the dialog asked about.
  run_jobs(rig, rig.send(msg::QueueFileChosen{rig.tmp / "list"}));
  EXPECT_EQ(rig.app.status_text, "Not saved: " + (rig.tmp / "list.m3u8").string() +
                                      " exists; choose it in the dialog to replace it");
}

TEST(QueueFiles, AnUnwritableDestinationIsReported) {
  Rig rig;
  rig.fill(2);
  // A destination below a file: no permission bits to depend on.
  const fs::path blocker = rig.file("not-a-folder");
  run_jobs(rig, rig.send(msg::QueueFileChosen{blocker / "q.m3u8"}));
  ASSERT_TRUE(rig.app.status_text.has_value());
  EXPECT_TRUE(rig.app.status_text->starts_with("Cannot save playlist: ")) << *rig.app.status_text;
  EXPECT_EQ(rig.app.player->queue().entries.size(), 2u);
  EXPECT_FALSE(rig.app.queue_pane.queue_name.has_value());
}

TEST(QueueFiles, FilesFromAnotherStartPlayInTheOpenedQueue) {
  Rig rig;
  rig.fill(2);
  rig.app.window_id = 5;
  Task task = rig.send(msg::FilesFromInstance{std::vector<fs::path>{rig.file("a.flac")}});
  ASSERT_EQ(task.effects.size(), 3u);
  EXPECT_EQ(std::get<WindowOp>(task.effects[1]).kind, WindowOp::Kind::Restore);
  EXPECT_EQ(std::get<WindowOp>(task.effects[2]).kind, WindowOp::Kind::RaiseFocus);
  run_jobs(rig, std::move(task));
  EXPECT_EQ(rig.app.player->active(), QueueSide::Side);
  EXPECT_EQ(rig.app.queue_pane.shown_queue, QueueSide::Side);
  EXPECT_EQ(rig.played(), std::vector<fs::path>{"a.flac"});
  // Nothing playable: only the status line.
  run_jobs(rig, rig.send(msg::FilesFromInstance{std::vector<fs::path>{rig.tmp / "notes.txt"}}));
  EXPECT_EQ(rig.app.status_text, "Nothing playable in what was opened");
  EXPECT_EQ(rig.names(), std::vector<std::string>{"a.flac"});
  // "show": only the window comes forward.
  Task show = rig.send(msg::FilesFromInstance{std::nullopt});
  EXPECT_EQ(show.effects.size(), 2u);
}

// Browse's "+ Queue all" and Shift+Enter expand as jobs: nothing is queued
// until the answer, which a cleared or switched queue drops.
TEST(QueueFiles, BrowseQueuesAndPlaysFoldersAndPlaylistsAsJobs) {
  enum class Act { QueueAll, PlayKey };
  enum class Meanwhile { Nothing, Clear, ShowOtherQueue };
  struct Case {
    const char* what;
    Act act;
    const char* row;
    std::size_t queued_before;
    Meanwhile meanwhile;
    std::vector<std::string> names;
    std::vector<fs::path> played;
    std::optional<std::string> queue_name;
  };
  const std::vector<Case> cases = {
      {"queue all of a folder, idle", Act::QueueAll, "album", 0, Meanwhile::Nothing, {"1.flac", "2.flac"}, {"1.flac"}, {}},
      {"queue all of a playlist names the empty queue", Act::QueueAll, "Mix.m3u8", 0, Meanwhile::Nothing, {"2.flac"},
       {"2.flac"}, "Mix"},
      {"play key on a folder plays the first added", Act::PlayKey, "album", 1, Meanwhile::Nothing,
       {"0.flac", "1.flac", "2.flac"}, {"1.flac"}, {}},
      {"play key on a playlist names the empty queue", Act::PlayKey, "Mix.m3u8", 0, Meanwhile::Nothing, {"2.flac"},
       {"2.flac"}, "Mix"},
      {"play key on a playlist keeps a queue's name", Act::PlayKey, "Mix.m3u8", 1, Meanwhile::Nothing,
       {"0.flac", "2.flac"}, {"2.flac"}, {}},
      {"play key answered after a clear", Act::PlayKey, "album", 1, Meanwhile::Clear, {}, {}, {}},
      {"queue all answered with the other queue shown", Act::QueueAll, "album", 1, Meanwhile::ShowOtherQueue,
       {"0.flac"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    fs::create_directories(rig.tmp / "album");
    std::ofstream(rig.tmp / "album" / "2.flac") << "x";
    std::ofstream(rig.tmp / "album" / "1.flac") << "x";
    std::ofstream(rig.tmp / "Mix.m3u8") << "album/2.flac\n";
    if (c.queued_before > 0) rig.fill(c.queued_before);
    const fs::path row = rig.tmp / c.row;
    Task task;
    if (c.act == Act::QueueAll) {
      task = rig.send(msg::BrowseQueueAll{row});
    } else {
      rig.app.browser.rows = tavro_core::queue::folder_entries(rig.tmp.path()).value();
      for (std::size_t i = 0; i < rig.app.browser.rows.size(); ++i) {
        if (rig.app.browser.rows[i].path == row) rig.app.browser.cursor = i;
      }
      ASSERT_TRUE(rig.app.browser.cursor.has_value());
      task = browse::on_key(rig.app, 6, 0);
    }
    EXPECT_EQ(rig.app.player->queue().entries.size(), c.queued_before) << "expanded on the window thread";
    switch (c.meanwhile) {
      case Meanwhile::Nothing: break;
      case Meanwhile::Clear: rig.send(msg::ClearQueue{}); break;
      case Meanwhile::ShowOtherQueue: rig.send(msg::QueueHeaderClicked{1}); break;
    }
    run_jobs(rig, std::move(task));
    EXPECT_EQ(rig.names(), c.names);
    EXPECT_EQ(rig.played(), c.played);
    EXPECT_EQ(rig.app.queue_pane.queue_name, c.queue_name);
  }
}

// A folder of `n` empty files "00000.flac" … below the rig's folder.
fs::path long_folder(Rig& rig, std::size_t n) {
  const fs::path folder = rig.tmp / "long";
  fs::create_directories(folder);
  char name[32];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "%05zu.flac", i);
    std::ofstream(folder / name) << "x";
  }
  return folder;
}

// Runs the task's jobs one step at a time, as the runtime does between
// frames, and notes the queue's length and the snapshots saved after each.
struct Steps {
  std::vector<std::size_t> queued;
  std::vector<std::size_t> saved;  // entries in the snapshot saved at that step, 0 for none
};
Steps run_steps(Rig& rig, Receiver<SessionState>& saver, Task task) {
  Steps out;
  while (!task.effects.empty()) {
    Task next;
    for (auto& effect : task.effects) {
      if (auto* job = std::get_if<Job>(&effect)) {
        if (auto answer = job->run()) next = rig.send(std::move(*answer));
      }
    }
    out.queued.push_back(rig.app.player->queue().entries.size());
    std::size_t saved = 0;
    while (auto s = saver.try_recv()) saved = s->queue.size();
    out.saved.push_back(saved);
    task = std::move(next);
  }
  return out;
}

Receiver<SessionState> with_saver(Rig& rig) {
  auto [tx, rx] = tavro_core::base::channel<SessionState>();
  rig.app.saver.emplace(std::optional(std::move(tx)), std::nullopt);
  return std::move(rx);
}

std::vector<std::string> file_names(const App& app, const std::vector<EntryId>& ids) {
  std::vector<std::string> out;
  for (const EntryId id : ids) out.push_back(app.player->queue().entry(id)->path.filename().string());
  return out;
}

// A folder longer than one step is queued over several (the window draws
// between them), and ends as one insertion of the same files leaves it: the
// same queue, shuffle order and rows, and one session saved at the end that
// holds every entry.
TEST(QueueFiles, ALongFolderIsQueuedInStepsAsInOne) {
  constexpr std::size_t kFiles = 2345;  // four steps of 500 and a short one
  for (const bool shuffle : {false, true}) {
    SCOPED_TRACE(shuffle ? "shuffled" : "in queue order");
    Rig stepped;
    Rig whole;
    const fs::path folder = long_folder(stepped, kFiles);
    for (Rig* rig : {&stepped, &whole}) {
      const auto ids = rig->fill(2);
      rig->app.player->play_entry(ids[1], true);
      if (shuffle) {
        rig->app.player->set_shuffle(true);
        rig->app.player->shuffle_order()->rng = 2024;
      }
      rig->played();
    }
    Receiver<SessionState> saver = with_saver(stepped);
    const Steps steps = run_steps(stepped, saver, stepped.send(msg::FilesDropped{folder}));
    EXPECT_EQ(steps.queued, (std::vector<std::size_t>{502, 1002, 1502, 2002, 2347})) << "500 a step";
    EXPECT_EQ(steps.saved, (std::vector<std::size_t>{0, 0, 0, 0, 2347}));

    queue::extend_at(whole.app, tavro_core::queue::expand_path(folder), true);
    EXPECT_EQ(stepped.names(), whole.names());
    EXPECT_EQ(file_names(stepped.app, stepped.app.player->play_order()),
              file_names(whole.app, whole.app.player->play_order()));
    EXPECT_EQ(stepped.played(), whole.played());

    // Rows added a step at a time are those a rebuild gives.
    QueueListing added = stepped.app.queue_pane.listing;
    stepped.app.queue_pane.listing = QueueListing{};
    refresh_listing(stepped.app);
    const QueueListing& rebuilt = stepped.app.queue_pane.listing;
    ASSERT_EQ(added.rows.size(), rebuilt.rows.size());
    for (std::size_t i = 0; i < added.rows.size(); ++i) {
      EXPECT_EQ(added.rows[i].id, rebuilt.rows[i].id);
      EXPECT_EQ(added.rows[i].label, rebuilt.rows[i].label);
    }
    EXPECT_EQ(added.count, rebuilt.count);
  }
}

// Between steps the queue can change: a clear drops the rest (and its undo
// gives back what had been queued), another queue shown drops it, and a
// folder played from Browse plays its first file once.
TEST(QueueFiles, TheRestOfALongFolderFollowsOnlyTheQueueItWasFor) {
  enum class Meanwhile { Clear, ShowOtherQueue, Nothing };
  struct Case {
    const char* what;
    bool play_key;
    Meanwhile meanwhile;
    std::size_t queued;  // in the end
    std::vector<fs::path> played;
  };
  const std::vector<Case> cases = {
      {"cleared after the first step", false, Meanwhile::Clear, 0, {"00000.flac"}},
      {"other queue shown after the first step", false, Meanwhile::ShowOtherQueue, 500, {"00000.flac"}},
      {"played from Browse", true, Meanwhile::Nothing, 1501, {"00000.flac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const fs::path folder = long_folder(rig, 1500);
    Receiver<SessionState> saver = with_saver(rig);
    Task task;
    if (c.play_key) {
      rig.fill(1);
      rig.app.browser.rows = tavro_core::queue::folder_entries(rig.tmp.path()).value();
      for (std::size_t i = 0; i < rig.app.browser.rows.size(); ++i) {
        if (rig.app.browser.rows[i].path == folder) rig.app.browser.cursor = i;
      }
      task = browse::on_key(rig.app, 6, 0);
    } else {
      task = rig.send(msg::FilesDropped{folder});
    }
    // The walk's answer queues the first step.
    Task rest;
    for (auto& effect : task.effects) {
      if (auto* job = std::get_if<Job>(&effect)) rest = rig.send(*job->run());
    }
    ASSERT_FALSE(rest.empty());
    switch (c.meanwhile) {
      case Meanwhile::Clear: rig.send(msg::ClearQueue{}); break;
      case Meanwhile::ShowOtherQueue: rig.send(msg::QueueHeaderClicked{1}); break;
      case Meanwhile::Nothing: break;
    }
    run_jobs(rig, std::move(rest));
    EXPECT_EQ(rig.app.player->queue().entries.size(), c.queued);
    EXPECT_EQ(rig.played(), c.played);
    if (c.meanwhile == Meanwhile::Clear) {
      rig.send(msg::UndoClear{});
      EXPECT_EQ(rig.app.player->queue().entries.size(), 500u) << "the undo holds what the first step queued";
    }
  }
}

TEST(QueueDrag, ASelectionIsDraggedTogether) {
  Rig rig;
  const auto ids = rig.fill(5);
  QueuePane& pane = rig.app.queue_pane;
  pane.selected = {ids[0], ids[1], ids[2]};
  pane.cursor = ids[0];
  rig.send(msg::QueueRowPressed{ids[1]});
  EXPECT_EQ(pane.selected.size(), 3u) << "pressing a selected row keeps the selection";
  rig.send(msg::QueueRowReleased{ids[1]});
  EXPECT_EQ(pane.selected, (std::set<EntryId>{ids[1]})) << "released without a drag: that row alone";

  pane.selected = {ids[0], ids[1], ids[2]};
  rig.send(msg::QueueRowPressed{ids[1]});
  rig.send(msg::QueueDragMoved{{10, 10}});
  rig.send(msg::QueueDragMoved{{10, 16}});
  EXPECT_FALSE(rig.app.drag.rows->moving) << "6 pixels do not start a drag";
  rig.send(msg::QueueDragMoved{{10, 17}});
  EXPECT_TRUE(rig.app.drag.rows->moving);
  EXPECT_EQ(rig.app.drag.rows->count, 3u);
  rig.send(msg::QueueRowHovered{ids[4]});
  rig.send(msg::QueueDragReleased{});
  rig.send(msg::QueueRowReleased{ids[1]});
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"3.flac", "0.flac", "1.flac", "2.flac", "4.flac"}));
  EXPECT_EQ(pane.selected.size(), 3u) << "the release that ends a drag selects nothing";
  EXPECT_FALSE(rig.app.drag.rows.has_value());
}

TEST(QueueDrag, ADropOutsideTheQueueOrOnTheOtherQueueMovesNothing) {
  Rig rig;
  const auto ids = rig.fill(3);
  rig.send(msg::QueueRowPressed{ids[0]});
  rig.send(msg::QueueDragMoved{{0, 0}});
  rig.send(msg::QueueDragMoved{{0, 40}});
  rig.send(msg::QueueHover{false});
  EXPECT_FALSE(rig.app.drag.rows->target.has_value());
  rig.send(msg::QueueDragReleased{});
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"0.flac", "1.flac", "2.flac"}));
}

TEST(QueueClear, UndoGivesTheQueueBackOnlyWhileItIsEmpty) {
  Rig rig;
  rig.fill(2);
  rig.app.queue_pane.queue_name = "Mix";
  rig.send(msg::ClearQueue{});
  EXPECT_TRUE(rig.app.player->queue().entries.empty());
  EXPECT_FALSE(rig.app.queue_pane.queue_name.has_value());
  rig.app.player->queue().push_path(rig.file("other.flac"));
  rig.send(msg::UndoClear{});
  EXPECT_EQ(rig.names(), std::vector<std::string>{"other.flac"});
  EXPECT_TRUE(rig.app.queue_pane.cleared.has_value()) << "the record stays";
  rig.app.player->clear();
  rig.played();
  rig.send(msg::UndoClear{});
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"0.flac", "1.flac"}));
  EXPECT_EQ(rig.app.queue_pane.queue_name, "Mix");
  EXPECT_FALSE(rig.app.queue_pane.cleared.has_value());
  EXPECT_TRUE(rig.played().empty()) << "undo does not start playback";
}

TEST(QueueListing, RowsFollowTheQueueAndTheTags) {
  Rig rig;
  rig.fill(2);
  rig.app.player->queue().push_path(rig.tmp / "gone.flac");
  rig.send(msg::Ignore{});
  const QueueListing& l = rig.app.queue_pane.listing;
  ASSERT_EQ(l.rows.size(), 3u);
  EXPECT_EQ(l.rows[2].label, "gone.flac  (missing)");
  EXPECT_EQ(l.count, "3 tracks \xC2\xB7 0:00");
  auto& first = rig.app.tags[rig.app.player->queue().entries[0].path];
  first.title = "T";
  first.duration = {3599, 600000000};
  auto& second = rig.app.tags[rig.app.player->queue().entries[1].path];
  second.title = "U";
  second.duration = {1, 0};
  rig.send(msg::Ignore{});
  EXPECT_EQ(l.count, "3 tracks \xC2\xB7 1:00:00");
  EXPECT_EQ(l.rows[0].label, "T");
  EXPECT_EQ(l.rows[0].duration, "59:59");
}

TEST(QueueListing, TheRowWindowBuildsSixAboveAndTwelveBeyond) {
  struct Row {
    std::size_t rows;
    float scroll, height;
    std::size_t start, end;
  };
  const Row rows[] = {
      {1000, 0, 260, 0, 22},   {1000, 26 * 100, 260, 94, 116}, {1000, 26 * 3 + 5, 260, 0, 22},
      {10, 0, 260, 0, 10},     {1000, 26 * 999, 260, 993, 1000}, {0, 0, 260, 0, 0},
      {100, -50, -1, 0, 12},
  };
  for (const Row& r : rows) {
    const auto w = queue_pane::row_window(r.rows, r.scroll, r.height);
    EXPECT_EQ(w.start, r.start) << r.rows << " " << r.scroll;
    EXPECT_EQ(w.end, r.end) << r.rows << " " << r.scroll;
  }
}

}  // namespace
}  // namespace tavro::gui
