// The queue's rules without a window: selection, list keys, appending, the
// opened and radio queues, the pane's texts, dragging, clearing and the
// listing, against a player whose engine is a channel.

#include "gui/app/queue_ops.h"

#include "gui/app/app.h"
#include "gui/app/paths.h"
#include "gui/app/queue_listing.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/views/queue_pane.h"
#include "gui/workers/radio_pick.h"
#include "queue_rig.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tavro::gui {
namespace {

namespace fs = std::filesystem;
using tavro_core::player::QueueSide;
using queue_rig::ids_of;
using queue_rig::Rig;

// The queue is exercised in three ways: pure functions on tables, queue and radio operations
// called directly on a Rig's app, and messages sent through update as the window would send them.
// What the player does is read from the engine channel, which played() drains while keeping the
// names from Play commands. Tests therefore call it once to discard earlier commands before they
// check for new ones. The listing is brought up to date by update, so tests that change the queue
// directly send Ignore before they read the rows.
TEST(QueueSelection, ClickRules) {
  // Ranges follow this listed order. An id outside it, such as 9, cannot anchor a range.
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
  // The cursor doubles as Shift's anchor and stays put while the range grows. With the cursor on 2
  // and a click on 3, Shift alone would select 2 and 3; with Ctrl the earlier 5 is kept as well.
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
  // 9 is not among the ids passed next, so the cursor falls to the first of them, 4.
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
    // 0 moves by a line, 1 by a page, 2 goes to the first row and 3 to the last. The step gives
    // the direction for 0 and 1.
    std::uint64_t kind;
    std::int64_t step;
    float viewport;
    std::optional<std::size_t> want;
  };
  // Rows are 26 high, so a view of 260 holds 10 and a page moves 9, leaving one row in common. A
  // view of 40 holds one whole row, where the same sum would give 0, so a page is at least one
  // row. Without a cursor, a page lands on the end opposite to its direction.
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
    // Moving the cursor also replaces the selection with the cursor's row.
    EXPECT_EQ(pane.selected, (std::set<EntryId>{*pane.cursor}));
  }
}

TEST(QueueKeys, ACursorMovedOutOfViewScrollsItIn) {
  Rig rig;
  const auto ids = rig.fill(40);
  QueuePane& pane = rig.app.queue_pane;
  pane.viewport_height = 260;
  pane.cursor = ids[9];
  // Row 10 spans 260 to 286 and the view ends at 260, so the least scroll that shows it whole is
  // 286 - 260 = 26.
  Task down = queue::move_list_cursor(rig.app, 0, 1);  // row 10 ends at 286
  ASSERT_EQ(down.effects.size(), 1u);
  EXPECT_FLOAT_EQ(std::get<ScrollTo>(down.effects[0]).y, 26.0f);
  // The pane's own scroll_y changes at once, without waiting for the effect to run, so the next
  // key is judged against the new view of 26 to 286.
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
  // The cursor's row is removed along with the selection even when it is not selected: rows 0 and
  // 2 selected with the cursor on 1 leave only row 3. The cursor then takes the next row left
  // below, or the nearest above if there is none.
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
    // Kind 5 deletes. The step plays no part in it.
    rig.send(msg::ListKey{5, 0});
    EXPECT_EQ(rig.names(), r.left);
    if (r.want_cursor) {
      ASSERT_TRUE(pane.cursor.has_value());
      // The cursor holds an entry's id, not a row index, so it is looked up in the queue that
      // remains.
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
  // Selected rows move as one block past their neighbour: rows 2 and 3 moving up put row 1 below
  // them, giving 0 2 3 1. A block already at the end stays as it is, so its rows never change
  // places among themselves.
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
    // Kind 6 moves rows up and 7 moves them down, with the step's sign agreeing.
    rig.send(msg::ListKey{r.step < 0 ? 6u : 7u, r.step});
    std::vector<std::string> got;
    for (const auto& n : rig.names()) got.push_back(n.substr(0, n.find('.')));
    EXPECT_EQ(got, r.want);
    // The cursor stays with its entry, so it travels with the moved row.
    EXPECT_EQ(pane.cursor, ids[r.cursor]);
  }
}

// The anchor is the entry that tracks are put in front of, and nullopt means the end of the queue.
// The second argument lists rows that are themselves being placed; none of them can be the anchor,
// so the search passes over them to the first other entry after the current one.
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
  // Without a current entry the search starts at the top of the queue, so leaving out the first
  // entry gives the second.
  EXPECT_EQ(play_next_anchor(*rig.app.player, first), ids[1]);
}

TEST(QueueOps, AppendingToAnIdlePlayerStartsTheFirstPlayableFile) {
  Rig rig;
  // gone.flac is never created, so the first track in the list cannot be played.
  const std::vector<fs::path> tracks{rig.tmp / "gone.flac", rig.file("here.flac"), rig.file("next.flac")};
  queue::extend_at(rig.app, tracks, false);
  EXPECT_TRUE(rig.played().empty()) << "without the start flag nothing plays";
  rig.app.player->clear();
  // Drains what the player has sent so far, so that the next check sees only what extend_at
  // causes.
  rig.played();
  queue::extend_at(rig.app, tracks, true);
  EXPECT_EQ(rig.played(), std::vector<fs::path>{"here.flac"});
  // The missing file is passed over for playback but keeps its place in the queue.
  EXPECT_FALSE(rig.app.player->queue().entries[0].playable);
  // While something plays, more tracks never start another.
  queue::insert_one(rig.app, rig.file("later.flac"));
  queue::extend_at(rig.app, std::vector<fs::path>{rig.file("more.flac")}, true);
  EXPECT_TRUE(rig.played().empty());
  // Three tracks from the second extend_at, one from insert_one and one more make five.
  EXPECT_EQ(rig.app.player->queue().entries.size(), 5u);
}

TEST(QueueOps, AppendedTracksGoAfterTheCurrentEntryInTheShuffleOrder) {
  Rig rig;
  const auto ids = rig.fill(6);
  // The entry has to be playing before shuffle is turned on, as the order is then checked against
  // its place.
  rig.app.player->play_entry(ids[2], true);
  rig.app.player->set_shuffle(true);
  std::vector<fs::path> more;
  for (int i = 0; i < 8; ++i) more.push_back(rig.file("new" + std::to_string(i) + ".flac"));
  queue::extend_at(rig.app, more, true);
  const auto order = rig.app.player->play_order();
  ASSERT_EQ(order.size(), 14u);
  // The shuffled order differs from run to run, so only relative places are compared: a new track
  // put before the current entry would not be among those still to come.
  const auto at = [&](EntryId id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  for (const auto& e : rig.app.player->queue().entries) {
    // Newer entries have larger ids, so those above the last filled id are the eight just
    // appended.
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
  // names() reads the active queue, which is now the opened one. The missing file is listed there,
  // though playback starts with x.flac.
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"missing.flac", "x.flac"}));
  EXPECT_EQ(rig.played(), std::vector<fs::path>{"x.flac"});
  // Opened again while the opened queue plays: its entries are replaced.
  queue::append_opened(rig.app, std::vector<fs::path>{rig.file("y.flac")});
  EXPECT_EQ(rig.names(), std::vector<std::string>{"y.flac"});
  // Opening again must not stash the opened queue over the main one, which would lose it: the
  // stash still has its two entries.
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
  // The seed is already playing, so the queue is rebuilt around it and no new Play is sent.
  EXPECT_TRUE(rig.played().empty());
  EXPECT_FALSE(rig.app.queue_pane.cleared.has_value());
  EXPECT_EQ(rig.app.queue_pane.queue_name, "Radio \xC2\xB7 Band \xE2\x80\x94 Seed");
  EXPECT_EQ(rig.app.radio_seed, seed);
  // The selected id belonged to an entry that the radio queue no longer has.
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
  // Here the playing song is not the seed, so the old queue is replaced outright and kept with its
  // name and playlist for undo.
  ASSERT_TRUE(rig.app.queue_pane.cleared.has_value());
  EXPECT_EQ(rig.app.queue_pane.cleared->tracks.size(), 2u);
  EXPECT_EQ(rig.app.queue_pane.cleared->queue_name, "Mix");
  EXPECT_EQ(rig.app.queue_pane.cleared->queue_playlist, 7);
  // The seed has no tags, so the name falls back to the file's stem.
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
  // Turns are two from the first list and one from the second, until one runs dry and the other
  // supplies the rest: a1 a2 b1, a3 a4 b2, a5. A skipped song does not use up its turn, so with x
  // left out, a2 still comes before b1.
  const Row rows[] = {
      {"two to one, then the first alone", a, b, {}, 25, {"a1", "a2", "b1", "a3", "a4", "b2", "a5"}},
      {"left out and repeated songs are skipped", {"a1", "x", "a2", "a1"}, {"x", "b1"}, {"x"}, 25, {"a1", "a2", "b1"}},
      {"the maximum", a, b, {}, 4, {"a1", "a2", "b1", "a3"}},
      {"the second alone", {}, b, {}, 25, {"b1", "b2"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // pick_songs adds what it picks to this set, so each row works on a copy. A later call with
    // the same set would not pick those songs again.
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
  // Hours are not folded into days: 90061 seconds is 25 hours, 1 minute and 1 second.
  const Row rows[] = {
      {0, 0, "0 tracks \xC2\xB7 0:00"},
      {1, 61, "1 track \xC2\xB7 1:01"},
      {2, 3599, "2 tracks \xC2\xB7 59:59"},
      {3, 3600, "3 tracks \xC2\xB7 1:00:00"},
      {4, 90061, "4 tracks \xC2\xB7 25:01:01"},
  };
  for (const Row& r : rows) EXPECT_EQ(count_text(r.tracks, r.seconds), r.want);
  // A single track's time has no hours field, unlike the queue's total: 4500 seconds is 75:00. A
  // zero duration gives no text, and a fraction is cut off, so just under 60 seconds is still
  // 0:59.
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
  // Being over the queue decides first. In the third row a target is set, yet the text still asks
  // for a release over the queue.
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
  // An artist alone does not make a label. The file name is then used with its extension, which
  // path_title would drop.
  EXPECT_EQ(row_label(&no_title, "/m/a.flac"), "a.flac");
  // The byte FF is not valid UTF-8, so it is shown as the replacement character U+FFFD.
  EXPECT_EQ(row_label(nullptr, "/m/\xFF.flac"), "\xEF\xBF\xBD.flac");
  EXPECT_EQ(row_label(nullptr, "/"), "");
}

TEST(QueueDrag, ASelectionIsDraggedTogether) {
  Rig rig;
  const auto ids = rig.fill(5);
  QueuePane& pane = rig.app.queue_pane;
  pane.selected = {ids[0], ids[1], ids[2]};
  pane.cursor = ids[0];
  // A press may be the start of a drag, so it cannot narrow the selection yet; the release decides
  // that.
  rig.send(msg::QueueRowPressed{ids[1]});
  EXPECT_EQ(pane.selected.size(), 3u) << "pressing a selected row keeps the selection";
  rig.send(msg::QueueRowReleased{ids[1]});
  EXPECT_EQ(pane.selected, (std::set<EntryId>{ids[1]})) << "released without a drag: that row alone";

  pane.selected = {ids[0], ids[1], ids[2]};
  rig.send(msg::QueueRowPressed{ids[1]});
  // The press carries no position, so the first move sets the starting point. From y = 10, a move
  // to 16 is 6 pixels and one to 17 is 7, which starts the drag.
  rig.send(msg::QueueDragMoved{{10, 10}});
  rig.send(msg::QueueDragMoved{{10, 16}});
  EXPECT_FALSE(rig.app.drag.rows->moving) << "6 pixels do not start a drag";
  rig.send(msg::QueueDragMoved{{10, 17}});
  EXPECT_TRUE(rig.app.drag.rows->moving);
  EXPECT_EQ(rig.app.drag.rows->count, 3u);
  rig.send(msg::QueueRowHovered{ids[4]});
  rig.send(msg::QueueDragReleased{});
  // The row's release arrives after the drag has ended, and must still be recognised as part of it
  // or it would select row 1 alone.
  rig.send(msg::QueueRowReleased{ids[1]});
  // The three rows land above the hovered row 4, in their old order, which leaves row 3 first.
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
  // Leaving the queue takes away the marked row, so the release that follows has nowhere to drop.
  rig.send(msg::QueueHover{false});
  EXPECT_FALSE(rig.app.drag.rows->target.has_value());
  rig.send(msg::QueueDragReleased{});
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"0.flac", "1.flac", "2.flac"}));
}

// Escape takes back a drag under way and does nothing else then; the
// release that follows drops nothing, and the next Escape is Escape again.
TEST(QueueDrag, EscapeTakesBackADrag) {
  Rig rig;
  const auto ids = rig.fill(3);
  // An open card gives Escape something else to close, which shows whether the drag used the key
  // up.
  rig.app.card = true;
  QueuePane& pane = rig.app.queue_pane;
  pane.selected = {ids[0], ids[1]};
  rig.send(msg::QueueRowPressed{ids[0]});
  rig.send(msg::QueueDragMoved{{10, 10}});
  rig.send(msg::QueueDragMoved{{10, 60}});
  rig.send(msg::QueueRowHovered{ids[2]});
  ASSERT_TRUE(rig.app.drag.rows && rig.app.drag.rows->moving);
  rig.send(msg::Escape{});
  EXPECT_FALSE(rig.app.drag.rows.has_value());
  EXPECT_TRUE(rig.app.card) << "the Escape was the drag's";
  // The mouse button is still down when Escape is pressed, so both releases arrive later and must
  // find no drag to finish.
  rig.send(msg::QueueDragReleased{});
  rig.send(msg::QueueRowReleased{ids[0]});
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"0.flac", "1.flac", "2.flac"}));
  EXPECT_EQ(pane.selected, (std::set<EntryId>{ids[0], ids[1]})) << "the release selects nothing either";
  rig.send(msg::Escape{});
  EXPECT_FALSE(rig.app.card);
}

TEST(QueueClear, UndoGivesTheQueueBackOnlyWhileItIsEmpty) {
  Rig rig;
  rig.fill(2);
  rig.app.queue_pane.queue_name = "Mix";
  rig.send(msg::ClearQueue{});
  EXPECT_TRUE(rig.app.player->queue().entries.empty());
  EXPECT_FALSE(rig.app.queue_pane.queue_name.has_value());
  // Undo now would have to overwrite this entry, so it is refused.
  rig.app.player->queue().push_path(rig.file("other.flac"));
  rig.send(msg::UndoClear{});
  EXPECT_EQ(rig.names(), std::vector<std::string>{"other.flac"});
  EXPECT_TRUE(rig.app.queue_pane.cleared.has_value()) << "the record stays";
  // The player is cleared directly, not by ClearQueue, so the record of the first two tracks is
  // still the one undo uses.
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
  // Ignore changes nothing itself, but passing through update brings the listing in line with the
  // queue.
  rig.send(msg::Ignore{});
  const QueueListing& l = rig.app.queue_pane.listing;
  ASSERT_EQ(l.rows.size(), 3u);
  EXPECT_EQ(l.rows[2].label, "gone.flac  (missing)");
  EXPECT_EQ(l.count, "3 tracks \xC2\xB7 0:00");
  auto& first = rig.app.tags[rig.app.player->queue().entries[0].path];
  first.title = "T";
  // Fractions are not rounded up: 3599.6 seconds shows as 59:59, and with the second track's 1
  // second the total is 1:00:00. The missing file has no tags and adds nothing.
  first.duration = {3599, 600000000};
  auto& second = rig.app.tags[rig.app.player->queue().entries[1].path];
  second.title = "U";
  second.duration = {1, 0};
  rig.send(msg::Ignore{});
  EXPECT_EQ(l.count, "3 tracks \xC2\xB7 1:00:00");
  EXPECT_EQ(l.rows[0].label, "T");
  EXPECT_EQ(l.rows[0].duration, "59:59");
}

// Files opened while the opened queue is looked at but the main one plays:
// the fresh opened queue numbers its entries from the start again, and its
// rows are its own songs.
TEST(QueueListing, AnOpenedQueueMadeAfreshGetsItsOwnRows) {
  Rig rig;
  rig.fill(2);
  queue::append_opened(rig.app, std::vector<fs::path>{rig.file("a.flac"), rig.file("b.flac")});
  ASSERT_TRUE(rig.app.player->switch_queue(QueueSide::Main));
  // The opened queue is shown while the main one is active, so the rows come from a queue that is
  // not playing.
  rig.app.queue_pane.shown_queue = QueueSide::Side;
  rig.send(msg::Ignore{});
  const QueueListing& l = rig.app.queue_pane.listing;
  ASSERT_EQ(l.rows.size(), 2u);
  EXPECT_EQ(l.rows[0].label, "a.flac");
  // Copied by value, because l refers to the live listing and changes with it.
  const std::uint64_t build = l.build;

  queue::append_opened(rig.app, std::vector<fs::path>{rig.file("c.flac"), rig.file("d.flac")});
  ASSERT_EQ(rig.app.player->active(), QueueSide::Side);
  rig.send(msg::Ignore{});
  ASSERT_EQ(l.rows.size(), 2u);
  EXPECT_EQ(l.rows[0].label, "c.flac");
  EXPECT_EQ(l.rows[1].label, "d.flac");
  // Ids can repeat between the old opened queue and the fresh one, so an id match alone does not
  // prove that a row is current; the labels and the build number do.
  EXPECT_EQ(l.rows[0].id, rig.app.player->queue().entries[0].id);
  EXPECT_NE(l.build, build) << "what is kept per row id is dropped";
}

TEST(QueueListing, TheRowWindowBuildsSixAboveAndTwelveBeyond) {
  struct Row {
    std::size_t rows;
    float scroll, height;
    std::size_t start, end;
  };
  // The window starts 6 rows above the first visible one and holds the rows in view plus 12, both
  // ends clamped to the list. At scroll 2600 the first visible row is 100, so it starts at 94 and
  // ends at 94 + 10 + 12 = 116. A negative scroll or height counts as 0, which leaves 0 to 12.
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
