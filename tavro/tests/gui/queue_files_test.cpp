// The queue's file arms: dropped folders and playlists, saving the queue,
// files from another start, and long folders queued in steps.

#include "gui/actions/queue_files.h"

#include "gui/app/app.h"
#include "gui/app/browse.h"
#include "gui/app/queue_listing.h"
#include "gui/app/queue_ops.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "queue_rig.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace tavro::gui {
namespace {

namespace fs = std::filesystem;
using tavro_core::base::Receiver;
using tavro_core::persist::SessionState;
using tavro_core::player::QueueSide;
using queue_rig::Rig;
using queue_rig::run_jobs;

TEST(QueueFiles, DroppedFoldersAndPlaylistsAreQueued) {
  Rig rig;
  fs::create_directories(rig.tmp / "album");
  std::ofstream(rig.tmp / "album" / "2.flac") << "x";
  std::ofstream(rig.tmp / "album" / "1.flac") << "x";
  std::ofstream(rig.tmp / "album" / "cover.jpg") << "x";
  // The entry is relative and is resolved against the folder of the playlist, not the working
  // directory.
  std::ofstream(rig.tmp / "Road trip.m3u8") << "album/1.flac\n";
  run_jobs(rig, rig.send(msg::FilesDropped{rig.tmp / "Road trip.m3u8"}));
  // The queue was empty, so it takes the playlist's name without the extension and starts playing.
  EXPECT_EQ(rig.app.queue_pane.queue_name, "Road trip");
  EXPECT_EQ(rig.played(), std::vector<fs::path>{"1.flac"});
  run_jobs(rig, rig.send(msg::FilesDropped{rig.tmp / "album"}));
  // The folder's files come sorted by name although "2.flac" was written first, and the picture is
  // skipped. "1.flac" appears twice because a file already queued is not filtered out.
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"1.flac", "1.flac", "2.flac"}));
  std::ofstream(rig.tmp / "Other.m3u") << "album/2.flac\n";
  run_jobs(rig, rig.send(msg::FilesDropped{rig.tmp / "Other.m3u"}));
  EXPECT_EQ(rig.app.queue_pane.queue_name, "Road trip") << "a non-empty queue keeps its name";
}

TEST(QueueFiles, AnAnswerForAClearedQueueIsDropped) {
  Rig rig;
  std::ofstream(rig.tmp / "a.flac") << "x";
  Task pending = rig.send(msg::FilesDropped{rig.tmp / "a.flac"});
  // The job has not run yet, so its answer arrives after the clear. The queue is empty both before
  // and after, so its contents cannot show that the answer is late; the clear itself has to count.
  rig.send(msg::ClearQueue{});
  run_jobs(rig, std::move(pending));
  EXPECT_TRUE(rig.app.player->queue().entries.empty());
}

TEST(QueueFiles, PlaylistsWithStreamsAndFilesThatAreNotPlaylists) {
  Rig rig;
  const fs::path list = rig.tmp / "mix.m3u8";
  std::ofstream(list) << "#EXTM3U\na.flac\nhttp://radio.invalid/stream\nb.flac\n";
  run_jobs(rig, rig.send(msg::PlaylistFileOpened{list}));
  // The test writes neither song to disk, so entries of a playlist are queued without checking
  // that the files exist.
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"a.flac", "b.flac"}));
  EXPECT_EQ(rig.app.status_text, "Added 2 tracks; skipped 1 network stream(s)");
  EXPECT_EQ(rig.app.queue_pane.queue_name, "mix");

  const fs::path text = rig.tmp / "notes.txt";
  std::ofstream(text) << "a.flac\n";
  run_jobs(rig, rig.send(msg::PlaylistFileOpened{text}));
  // The text file lists a song, but its extension rules it out as a playlist, so the two entries
  // from before are all there is.
  EXPECT_EQ(rig.names().size(), 2u);
  // The expected text is built from the same error value, which checks kind and path together. The
  // next line pins the wording a user sees.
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
  // Copied as the key for the tags, which are stored by path and not in the queue's entry.
  const fs::path first = rig.app.player->queue().entries[0].path;
  rig.app.tags[first].title = "Song";
  rig.app.tags[first].artist = "Band";
  rig.app.tags[first].duration = {61, 0};
  // The chosen name has no extension, so the file becomes "list.m3u8", while the status and the
  // queue's name use "list".
  run_jobs(rig, rig.send(msg::QueueFileChosen{rig.tmp / "list"}));
  EXPECT_EQ(rig.app.status_text, "Saved 2 tracks to list");
  EXPECT_EQ(rig.app.queue_pane.queue_name, "list");
  std::ifstream in(rig.tmp / "list.m3u8");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The entry line is made from the tags set above: 61 whole seconds, then artist and title.
  EXPECT_NE(text.find("#EXTINF:61,Band - Song"), std::string::npos) << text;
  const auto back = tavro_core::playlist::read_playlist(rig.tmp / "list.m3u8");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->paths.size(), 2u);
  // The same name again: the file with the extension exists and was not
  // what the dialog asked about.
  run_jobs(rig, rig.send(msg::QueueFileChosen{rig.tmp / "list"}));
  // The dialog asked about "list", not about "list.m3u8". Writing would replace a file the user
  // was never asked about, so the save is refused.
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
  // The queue takes the file's name after a successful save and not before, so a failure leaves it
  // unnamed.
  EXPECT_FALSE(rig.app.queue_pane.queue_name.has_value());
}

TEST(QueueFiles, FilesFromAnotherStartPlayInTheOpenedQueue) {
  Rig rig;
  rig.fill(2);
  rig.app.window_id = 5;
  Task task = rig.send(msg::FilesFromInstance{std::vector<fs::path>{rig.file("a.flac")}});
  // The first effect is the job that expands the files. The other two bring the window forward,
  // restoring it before it is raised, without waiting for the files.
  ASSERT_EQ(task.effects.size(), 3u);
  EXPECT_EQ(std::get<WindowOp>(task.effects[1]).kind, WindowOp::Kind::Restore);
  EXPECT_EQ(std::get<WindowOp>(task.effects[2]).kind, WindowOp::Kind::RaiseFocus);
  run_jobs(rig, std::move(task));
  // The opened files go to the side queue, which becomes both the active and the shown one.
  EXPECT_EQ(rig.app.player->active(), QueueSide::Side);
  EXPECT_EQ(rig.app.queue_pane.shown_queue, QueueSide::Side);
  EXPECT_EQ(rig.played(), std::vector<fs::path>{"a.flac"});
  // Nothing playable: only the status line.
  run_jobs(rig, rig.send(msg::FilesFromInstance{std::vector<fs::path>{rig.tmp / "notes.txt"}}));
  EXPECT_EQ(rig.app.status_text, "Nothing playable in what was opened");
  // Files that give nothing playable must not replace what was opened before, so the earlier song
  // is still there.
  EXPECT_EQ(rig.names(), std::vector<std::string>{"a.flac"});
  // "show": only the window comes forward.
  Task show = rig.send(msg::FilesFromInstance{std::nullopt});
  // Without files there is no job, just the two window operations.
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
  // With one entry queued before, the list starts with "0.flac". The play key then starts the
  // first file added, "1.flac" or "2.flac", and not the head of the queue. A playlist gives its
  // name to an empty queue alone. In the last two cases the answer comes too late and adds
  // nothing.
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
      // The key acts on the row under the cursor, so the listing has to be loaded and the cursor
      // placed first. "Queue all" gets its path in the message and needs neither.
      rig.app.browser.rows = tavro_core::queue::folder_entries(rig.tmp.path()).value();
      for (std::size_t i = 0; i < rig.app.browser.rows.size(); ++i) {
        if (rig.app.browser.rows[i].path == row) rig.app.browser.cursor = i;
      }
      // If the row were not in the listing, the key would have nothing to act on and the case
      // would test nothing.
      ASSERT_TRUE(rig.app.browser.cursor.has_value());
      task = browse::on_key(rig.app, 6, 0);
    }
    // Checked before the job runs: reading a folder can be slow and must not hold up the window,
    // so the message itself adds nothing.
    EXPECT_EQ(rig.app.player->queue().entries.size(), c.queued_before) << "expanded on the window thread";
    // This happens while the job is pending, between the request and its answer, which is the gap
    // these cases are about.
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
    // Five digits with leading zeros make the order by name the same as the order by number;
    // without them "10" would sort before "2".
    std::snprintf(name, sizeof name, "%05zu.flac", i);
    std::ofstream(folder / name) << "x";
  }
  return folder;
}

// Runs the task's jobs one step at a time, as the runtime does between
// frames, and notes the queue's length and the snapshots saved after each.
struct Steps {
  // Both lists have one element for each step, so the same index in each belongs to the same step.
  std::vector<std::size_t> queued;
  std::vector<std::size_t> saved;  // entries in the snapshot saved at that step, 0 for none
};
// Runs until an answer leads to no further task. Each round keeps one follow-up, so it suits
// chains in which a task has a single job; other effects are passed over.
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
    // The channel is emptied after each step and the last snapshot counts, so a save is credited
    // to the step that caused it.
    std::size_t saved = 0;
    while (auto s = saver.try_recv()) saved = s->queue.size();
    out.saved.push_back(saved);
    task = std::move(next);
  }
  return out;
}

// Connects the app's saver to a channel and hands the test the receiving end, so saved sessions
// can be read without going through a file.
Receiver<SessionState> with_saver(Rig& rig) {
  auto [tx, rx] = tavro_core::base::channel<SessionState>();
  rig.app.saver.emplace(std::optional(std::move(tx)), std::nullopt);
  // The move is needed: `rx` is a structured binding, which a return statement does not move from
  // by itself.
  return std::move(rx);
}

// Gives names in the order of the ids. Two rigs have different folders, so their full paths could
// not be compared. The ids must be in the queue, as the entry is used without a check.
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
    // Both rigs start from the same state: two songs of their own with the second playing. They
    // then get the same folder, so a difference at the end can come only from the way it was
    // queued.
    for (Rig* rig : {&stepped, &whole}) {
      const auto ids = rig->fill(2);
      rig->app.player->play_entry(ids[1], true);
      if (shuffle) {
        rig->app.player->set_shuffle(true);
        // Both shuffles get the same generator state before the folder is added. Otherwise the two
        // orders would differ by chance and could not be compared.
        rig->app.player->shuffle_order()->rng = 2024;
      }
      rig->played();
    }
    Receiver<SessionState> saver = with_saver(stepped);
    // The saver was attached after the setup, so what is counted here comes from the dropped
    // folder.
    const Steps steps = run_steps(stepped, saver, stepped.send(msg::FilesDropped{folder}));
    // The two songs from the setup count too: 2 + 500 = 502 after the first step, and 2002 + 345 =
    // 2347 after the last.
    EXPECT_EQ(steps.queued, (std::vector<std::size_t>{502, 1002, 1502, 2002, 2347})) << "500 a step";
    // Saving at each step would write a growing session five times, and the first four would hold
    // part of the folder.
    EXPECT_EQ(steps.saved, (std::vector<std::size_t>{0, 0, 0, 0, 2347}));

    // The comparison case: the folder is expanded and inserted in one call, without jobs or steps.
    queue::extend_at(whole.app, tavro_core::queue::expand_path(folder), true);
    EXPECT_EQ(stepped.names(), whole.names());
    EXPECT_EQ(file_names(stepped.app, stepped.app.player->play_order()),
              file_names(whole.app, whole.app.player->play_order()));
    EXPECT_EQ(stepped.played(), whole.played());

    // Rows added a step at a time are those a rebuild gives.
    QueueListing added = stepped.app.queue_pane.listing;
    // The listing is emptied first so that the refresh builds all rows anew and has nothing to add
    // to. The rows made step by step were copied before this.
    stepped.app.queue_pane.listing = QueueListing{};
    refresh_listing(stepped.app);
    const QueueListing& rebuilt = stepped.app.queue_pane.listing;
    // Fatal on a difference, because the loop uses one index for both lists.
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
  // 1500 files make three steps. The clear leaves 0. Showing the other queue keeps the 500 already
  // there. From Browse the one song queued before is added, 1501 in all. The first file starts
  // with the first step, so it has played in each case, and later steps must not start it again.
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
      // Runs the walk and sends its answer, but leaves the task that comes back unrun. That stops
      // the test between the first step and the second.
      if (auto* job = std::get_if<Job>(&effect)) rest = rig.send(*job->run());
    }
    // There must be files left to queue, or the interruption below would prove nothing.
    ASSERT_FALSE(rest.empty());
    switch (c.meanwhile) {
      case Meanwhile::Clear: rig.send(msg::ClearQueue{}); break;
      case Meanwhile::ShowOtherQueue: rig.send(msg::QueueHeaderClicked{1}); break;
      case Meanwhile::Nothing: break;
    }
    // The remaining task is run in every case. After a clear or a switch it has to notice by
    // itself that its queue is no longer the one it was for.
    run_jobs(rig, std::move(rest));
    EXPECT_EQ(rig.app.player->queue().entries.size(), c.queued);
    EXPECT_EQ(rig.played(), c.played);
    if (c.meanwhile == Meanwhile::Clear) {
      // The late step must not have touched the saved state either: the undo gives 500 songs, not
      // 0 and not 1000.
      rig.send(msg::UndoClear{});
      EXPECT_EQ(rig.app.player->queue().entries.size(), 500u) << "the undo holds what the first step queued";
    }
  }
}

}  // namespace
}  // namespace tavro::gui
