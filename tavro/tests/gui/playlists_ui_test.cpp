/*
 * Drives the playlist actions by sending messages to `update` and checking what they leave in the
 * status text, the prompt, the queue and the database. An action that needs an answer stores a
 * prompt in `app_.prompt`; a later `DialogSubmit`, or the message of the prompt's own button,
 * carries it out. An import takes two rounds, since the first update returns a job whose answer
 * must be sent back. Steps within a test build on the state left by earlier ones, so their order
 * matters.
 */
#include "gui/actions/playlists_ui.h"

#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "library/users/playlists.h"
#include "library_app_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tavro::gui {
namespace {

using tavro_core::library::UserId;

// A file that cannot be opened gives an empty string, so comparing with expected text also fails
// when the file is missing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PlaylistTexts, AddedSavedAndExportNames) {
  // The first number counts the songs taken and the last those left out. The two choose singular
  // or plural separately, and zero left out drops the second half.
  EXPECT_EQ(added_text(1, "Mix", 0), "Added 1 song to \"Mix\"");
  EXPECT_EQ(added_text(3, "Mix", 2), "Added 3 songs to \"Mix\"; 2 not in your library were left out");
  EXPECT_EQ(added_text(3, "Mix", 1), "Added 3 songs to \"Mix\"; 1 not in your library was left out");
  EXPECT_EQ(saved_text(2, "Mix", 2),
            "Saved 2 songs to \"Mix\"; 2 not in your library were left out (a playlist holds library songs)");
  EXPECT_EQ(saved_text(0, "Mix", 1),
            "Saved 0 songs to \"Mix\"; 1 not in your library was left out (a playlist holds library songs)");
  // Leading dots are dropped and slashes and NUL become underscores. For "./x" the dot goes and
  // the slash is then replaced, giving "_x". The NUL case passes its length, because a string
  // built from the bare literal would end at "a".
  const std::pair<std::string, std::string> names[] = {
      {"Road trip", "Road trip.m3u8"},
      {"AC/DC/Live", "AC_DC_Live.m3u8"},
      {"..hidden", "hidden.m3u8"},
      {"./x", "_x.m3u8"},
      {std::string("a\0b", 3), "a_b.m3u8"},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(export_file_name(name), want) << name;
}

// Adds helpers to the library fixture for making playlists, reading back their entries and the
// queue as paths, and running an import. Comparing paths in order lets a test check contents,
// order and duplicates in one expectation.
class Playlists : public LibraryApp {
 protected:
  // A playlist of the files, made through the window's connection.
  std::int64_t make(const std::string& name, std::vector<fs::path> files) {
    // A failure is recorded without stopping the test, since the fatal assertions of GoogleTest
    // cannot be used in a function that returns a value. The id is then 0.
    auto made = app_.library_pane.db->create_playlist_from_files(name, files);
    EXPECT_TRUE(made);
    return made ? made->id : 0;
  }
  std::vector<fs::path> entries(std::int64_t id) {
    std::vector<fs::path> out;
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether the playlist exists. A missing playlist gives an empty list here, the same as a
    // playlist without songs.
    auto found = app_.library_pane.db->playlist(UserId::LOCAL, id);
    EXPECT_TRUE(found);
    if (found && *found) {
      for (const auto& t : (*found)->tracks) out.push_back(t.path);
    }
    return out;
  }
  std::vector<fs::path> queued() {
    std::vector<fs::path> out;
    for (const auto& e : app_.player->queue().entries) out.push_back(e.path);
    return out;
  }
  // An import as the window runs it: the arm's job reads the files, its
  // answer makes the playlists.
  Task import(std::vector<fs::path> files) {
    // Kept so that the reading step can be shown to leave the status alone, whatever an earlier
    // import put there.
    const std::optional<std::string> before = app_.status_text;
    const Task reading = update(app_, msg::PlaylistsImported{std::move(files)});
    EXPECT_EQ(app_.status_text, before);  // nothing made until the files are read
    // Checked before the `std::get` below, which would throw on another kind of effect.
    if (reading.effects.size() != 1 || !std::holds_alternative<Job>(reading.effects[0])) {
      ADD_FAILURE() << "no reading job";
      return {};
    }
    // The job runs right here on the test's thread, so the files have been read when the call
    // returns.
    std::optional<Message> answer = std::get<Job>(reading.effects[0]).run();
    if (!answer) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    // This second update makes the playlists and sets the status. Its task is handed back so that
    // a test can look at the effects that follow.
    return update(app_, std::move(*answer));
  }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = tmp_ / name;
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the path is returned. An existing file of that name is overwritten.
    std::ofstream(p) << text;
    return p;
  }
};

TEST_F(Playlists, ReplacingTheQueue) {
  const std::int64_t mix = make("Mix", {file("a.flac"), file("b.flac")});
  const std::int64_t other = make("Other", {file("c.flac")});

  // An empty queue plays at once.
  EXPECT_TRUE(update(app_, msg::ConfirmReplaceQueue{mix}).empty());
  EXPECT_FALSE(app_.prompt);
  EXPECT_EQ(queued(), (std::vector<fs::path>{file("a.flac"), file("b.flac")}));
  EXPECT_EQ(app_.queue_pane.queue_playlist, mix);
  EXPECT_EQ(app_.queue_pane.queue_name, std::optional<std::string>("Mix"));

  // The queue is exactly its own playlist: no question either.
  update(app_, msg::ConfirmReplaceQueue{other});
  EXPECT_FALSE(app_.prompt);
  EXPECT_EQ(queued(), (std::vector<fs::path>{file("c.flac")}));
  // The replaced queue is not lost: its songs are kept in `cleared`, even when no question was
  // asked.
  ASSERT_TRUE(app_.queue_pane.cleared.has_value());
  EXPECT_EQ(app_.queue_pane.cleared->tracks, (std::vector<fs::path>{file("a.flac"), file("b.flac")}));

  // A changed queue of a playlist asks, naming it.
  queue({file("d.flac")});
  // The queue is now c and d while "Other" holds c alone, and that difference is what brings up
  // the question.
  update(app_, msg::ConfirmReplaceQueue{mix});
  ASSERT_TRUE(app_.prompt);
  EXPECT_EQ(app_.prompt->title,
            "Your queue has changes not saved to \"Other\". Playing this playlist replaces the queue.");
  ASSERT_TRUE(app_.prompt->action);
  EXPECT_EQ(app_.prompt->action->label, "Save to \"Other\" first");
  EXPECT_EQ(app_.prompt->ok_label, "Replace queue");
  EXPECT_FALSE(app_.prompt->has_input);

  // "Save to … first" saves the queue into its playlist, then plays.
  update(app_, app_.prompt->action->message.get());
  EXPECT_FALSE(app_.prompt);
  // The save has to come before the replacement. In the other order "Other" would receive a and b,
  // the songs of the playlist being played.
  EXPECT_EQ(entries(other), (std::vector<fs::path>{file("c.flac"), file("d.flac")}));
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Saved 2 songs to \"Other\""));
  EXPECT_EQ(queued(), (std::vector<fs::path>{file("a.flac"), file("b.flac")}));

  // A queue that is no playlist's: one song, no plural s.
  app_.player->clear();
  // Clearing the player alone leaves the pane's link to the playlist last played. It is removed by
  // hand so that the queue counts as nobody's.
  app_.queue_pane.queue_playlist.reset();
  queue({file("e.flac")});
  update(app_, msg::ConfirmReplaceQueue{mix});
  ASSERT_TRUE(app_.prompt);
  EXPECT_EQ(app_.prompt->title, "Your queue (1 song) is not saved as a playlist. Playing this playlist replaces it.");
  EXPECT_EQ(app_.prompt->action->label, "Save queue first\xE2\x80\xA6");
  // Confirming replaces the queue.
  update(app_, msg::DialogSubmit{});
  EXPECT_FALSE(app_.prompt);
  EXPECT_EQ(queued(), (std::vector<fs::path>{file("a.flac"), file("b.flac")}));

  // Two songs, and "Save queue first…" asks for a name, then saves and plays.
  queue({file("e.flac")});
  // The queue is a and b from the play above plus e, three songs. Dropping the link again makes it
  // a queue without a playlist.
  app_.queue_pane.queue_playlist.reset();
  update(app_, msg::ConfirmReplaceQueue{other});
  EXPECT_EQ(app_.prompt->title, "Your queue (3 songs) is not saved as a playlist. Playing this playlist replaces it.");
  // The button exchanges one prompt for another, this time with a text field, and returns an
  // effect that puts the focus there. The playlist to play has to be remembered across both
  // prompts.
  const Task focus = update(app_, app_.prompt->action->message.get());
  ASSERT_EQ(focus.effects.size(), 1u);
  EXPECT_EQ(std::get<Focus>(focus.effects[0]).id, "prompt-input");
  ASSERT_TRUE(app_.prompt);
  EXPECT_EQ(app_.prompt->title, "Save the queue as a playlist");
  EXPECT_EQ(app_.prompt->ok_label, "Save and play");
  update(app_, msg::DialogTextChanged{"Mix"});
  update(app_, msg::DialogSubmit{});
  // "Mix" is taken, so the saved queue becomes "Mix (2)". The status about the save is still there
  // after the new playlist has started.
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Saved 3 songs to \"Mix (2)\""));
  // What plays is "Other", not the playlist just saved, and it has d as well because of the save
  // made earlier in this test.
  EXPECT_EQ(queued(), (std::vector<fs::path>{file("c.flac"), file("d.flac")}));
  EXPECT_EQ(app_.queue_pane.queue_playlist, other);
}

TEST_F(Playlists, NewPlaylistPromptKeepsTheBlankNameRule) {
  make("Mix", {file("a.flac")});
  // The last path is not in the library index, so two of these three can be added.
  const std::vector<fs::path> tracks{file("b.flac"), file("c.flac"), tmp_ / "outside.flac"};
  const Task focus = update(app_, msg::AddToPlaylist{std::nullopt, tracks});
  ASSERT_EQ(focus.effects.size(), 1u);
  ASSERT_TRUE(app_.prompt);
  EXPECT_EQ(app_.prompt->title, "New playlist");
  EXPECT_EQ(app_.prompt->ok_label, "Create");
  EXPECT_TRUE(app_.prompt->has_input);

  // Spaces only: Enter leaves the prompt as it was.
  update(app_, msg::DialogTextChanged{" \xE2\x80\x83 "});
  // The typed text has a wide Unicode space between plain ones, so blank means more than ASCII
  // spaces. The refusal sets no status and does not trim what was typed.
  EXPECT_TRUE(update(app_, msg::DialogSubmit{}).empty());
  ASSERT_TRUE(app_.prompt);
  EXPECT_EQ(app_.prompt->value, " \xE2\x80\x83 ");
  EXPECT_FALSE(app_.status_text);

  // A name already taken gets "(2)"; a file outside the index is left out.
  update(app_, msg::DialogTextChanged{"Mix"});
  update(app_, msg::DialogSubmit{});
  EXPECT_FALSE(app_.prompt);
  EXPECT_EQ(app_.status_text,
            std::optional<std::string>("Added 2 songs to \"Mix (2)\"; 1 not in your library was left out"));
  // The choices are pairs of name and id. The text expected below is built from the chosen pair,
  // so the test does not depend on which playlist is listed first.
  const auto choices = library_pane::playlist_choices(app_);
  ASSERT_EQ(choices.size(), 2u);

  // Adding to a chosen playlist appends.
  update(app_, msg::AddToPlaylist{choices[0].second, {file("e.flac")}});
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Added 1 song to \"" + choices[0].first + "\""));
}

TEST_F(Playlists, RenameDeleteAndRemove) {
  // A playlist may hold the same file twice, which matters for the removal further down.
  const std::int64_t mix = make("Mix", {file("a.flac"), file("b.flac"), file("a.flac")});
  make("Road", {});
  // Links the queue to the playlist by id alone, without playing it. That link is enough for the
  // rename to set the queue's name.
  app_.queue_pane.queue_playlist = mix;

  // Rename starts from the current name; a taken name is made unique.
  update(app_, msg::RenamePlaylist{mix});
  ASSERT_TRUE(app_.prompt);
  EXPECT_EQ(app_.prompt->value, "Mix");
  update(app_, msg::DialogTextChanged{"Road"});
  update(app_, msg::DialogSubmit{});
  EXPECT_EQ(app_.queue_pane.queue_name, std::optional<std::string>("Road (2)"));

  // A plain menu click removes every entry equal to the row.
  app_.library_pane.view = LibraryView{lib::Playlist{mix}};
  // Nothing is selected, so the clicked row decides. The entries are a, b, a and both copies of a
  // go, leaving b.
  update(app_, msg::RemoveFromPlaylist{std::make_shared<const LibraryKey>(track("a.flac"))});
  EXPECT_EQ(entries(mix), (std::vector<fs::path>{file("b.flac")}));
  EXPECT_FALSE(app_.status_text);

  // Deleting the playlist that is open shows the Playlists list, no way back.
  app_.library_pane.back_stack.push_back(LibraryBackEntry{"", LibraryView{lib::Playlists{}}, 72.0f});
  // This message merely asks; the deletion happens on submit. The entry put on the back stack
  // before it makes the emptying below visible.
  update(app_, msg::DeletePlaylist{mix});
  ASSERT_TRUE(app_.prompt);
  EXPECT_EQ(app_.prompt->title, "Delete the playlist \"Road (2)\"? Its songs stay in your library.");
  EXPECT_EQ(app_.prompt->ok_label, "Delete");
  update(app_, msg::DialogSubmit{});
  EXPECT_EQ(app_.library_pane.view, (LibraryView{lib::Playlists{}}));
  EXPECT_TRUE(app_.library_pane.back_stack.empty());
  EXPECT_FALSE(library_pane::load_playlist_header(app_, mix));
  // The queue must not keep the id of a playlist that is gone, or a later save would aim at
  // nothing.
  EXPECT_FALSE(app_.queue_pane.queue_playlist);

  // Without a database every write says so.
  app_.library_pane.db.reset();
  update(app_, msg::AddToPlaylist{std::int64_t{1}, {file("a.flac")}});
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Cannot change the playlist: no library index"));
  // The name is set directly because the queue is empty here, and opening the save menu through
  // its message would be refused.
  app_.queue_pane.new_playlist_name = "Trip";
  update(app_, msg::SaveAsNewPlaylist{});
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Cannot make the playlist: no library index"));
  // A failed save keeps the typed name, so the user does not have to enter it again.
  EXPECT_EQ(app_.queue_pane.new_playlist_name, std::optional<std::string>("Trip"));  // the menu stays open
}

// The queue saved as a playlist follows what becomes of it: a rename
// renames the queue (and the status that named it), a deletion leaves the
// queue without a name, also when an undo brings it back.
TEST_F(Playlists, TheQueueFollowsItsPlaylistsRenameAndDeletion) {
  queue({file("a.flac"), file("b.flac")});
  update(app_, msg::ToggleSaveMenu{});
  // The name has a letter outside ASCII and an ampersand, and both must reach the status and the
  // queue's name unchanged.
  update(app_, msg::NewPlaylistNameChanged{"Bj\xC3\xB6rk & friends"});
  update(app_, msg::SaveAsNewPlaylist{});
  ASSERT_TRUE(app_.queue_pane.queue_playlist);
  // Copied out of the pane, because the deletion later resets the optional it comes from.
  const std::int64_t id = *app_.queue_pane.queue_playlist;
  EXPECT_EQ(app_.queue_pane.queue_name, std::optional<std::string>("Bj\xC3\xB6rk & friends"));
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Saved 2 songs to \"Bj\xC3\xB6rk & friends\""));

  update(app_, msg::RenamePlaylist{id});
  update(app_, msg::DialogTextChanged{"Roadtrip"});
  update(app_, msg::DialogSubmit{});
  EXPECT_EQ(app_.queue_pane.queue_name, std::optional<std::string>("Roadtrip"));
  // The status is still about the save, with the new name put in place of the old one.
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Saved 2 songs to \"Roadtrip\""));

  // A status about another playlist is left as it is.
  const std::int64_t other = make("Other", {});
  app_.status_text = "Added 1 song to \"Other\"";
  // The queue's playlist is renamed while the status speaks of "Other". The queue's name follows
  // and the status stays.
  update(app_, msg::RenamePlaylist{id});
  update(app_, msg::DialogTextChanged{"Road trip"});
  update(app_, msg::DialogSubmit{});
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Added 1 song to \"Other\""));
  EXPECT_EQ(app_.queue_pane.queue_name, std::optional<std::string>("Road trip"));

  // Deleting another playlist leaves the queue's name.
  update(app_, msg::DeletePlaylist{other});
  update(app_, msg::DialogSubmit{});
  EXPECT_EQ(app_.queue_pane.queue_name, std::optional<std::string>("Road trip"));

  update(app_, msg::DeletePlaylist{id});
  update(app_, msg::DialogSubmit{});
  EXPECT_FALSE(app_.queue_pane.queue_playlist);
  EXPECT_EQ(app_.queue_pane.queue_name, std::nullopt);
  // Deleting a playlist removes the name and the link, not the songs waiting in the queue.
  EXPECT_EQ(queued(), (std::vector<fs::path>{file("a.flac"), file("b.flac")}));

  // Cleared while it was a playlist's, then the playlist went: the undo
  // gives the songs back without the name.
  update(app_, msg::ToggleSaveMenu{});
  update(app_, msg::NewPlaylistNameChanged{"Again"});
  update(app_, msg::SaveAsNewPlaylist{});
  ASSERT_TRUE(app_.queue_pane.queue_playlist);
  const std::int64_t again = *app_.queue_pane.queue_playlist;
  // The clear comes before the deletion on purpose. At the deletion the link is held by the saved
  // state for the undo, so the deletion must reach that state too; otherwise the undo would bring
  // back an id that no longer exists.
  update(app_, msg::ClearQueue{});
  update(app_, msg::DeletePlaylist{again});
  update(app_, msg::DialogSubmit{});
  update(app_, msg::UndoClear{});
  EXPECT_EQ(queued(), (std::vector<fs::path>{file("a.flac"), file("b.flac")}));
  EXPECT_FALSE(app_.queue_pane.queue_playlist);
  EXPECT_EQ(app_.queue_pane.queue_name, std::nullopt);
}

TEST_F(Playlists, RemovingTheSelection) {
  const std::int64_t mix = make("Mix", {file("a.flac"), file("b.flac"), file("c.flac"), file("a.flac")});
  app_.library_pane.view = LibraryView{lib::Playlist{mix}};
  app_.library_pane.selection = {track("a.flac"), track("c.flac")};
  // The clicked row is part of the selection, so the removal covers the whole selection. From a,
  // b, c, a both copies of a go along with c.
  update(app_, msg::RemoveFromPlaylist{std::make_shared<const LibraryKey>(track("c.flac"))});
  EXPECT_EQ(entries(mix), (std::vector<fs::path>{file("b.flac")}));
  EXPECT_TRUE(app_.library_pane.selection.empty());
  // Outside a playlist nothing is removed.
  app_.library_pane.view = LibraryView{lib::Tracks{}};
  // The message carries the row but no playlist; the open view says which playlist is meant. In
  // the track list there is none, so b stays.
  update(app_, msg::RemoveFromPlaylist{std::make_shared<const LibraryKey>(track("b.flac"))});
  EXPECT_EQ(entries(mix), (std::vector<fs::path>{file("b.flac")}));
}

TEST_F(Playlists, SaveMenu) {
  queue({file("a.flac"), tmp_ / "outside.flac"});
  update(app_, msg::ToggleSaveMenu{});
  // An empty string means that the menu is open with nothing typed. A missing value means that it
  // is closed, which is what the successful saves below leave.
  EXPECT_EQ(app_.queue_pane.new_playlist_name, std::optional<std::string>(""));
  update(app_, msg::NewPlaylistNameChanged{"  "});
  // A blank name is refused silently, as in the prompt for a new playlist.
  EXPECT_TRUE(update(app_, msg::SaveAsNewPlaylist{}).empty());
  EXPECT_FALSE(app_.status_text);
  update(app_, msg::NewPlaylistNameChanged{"Trip"});
  update(app_, msg::SaveAsNewPlaylist{});
  // The queue itself keeps both entries; the file outside the library is left out of the playlist
  // alone.
  EXPECT_EQ(app_.status_text,
            std::optional<std::string>(
                "Saved 1 song to \"Trip\"; 1 not in your library was left out (a playlist holds library songs)"));
  EXPECT_EQ(app_.queue_pane.queue_name, std::optional<std::string>("Trip"));
  ASSERT_TRUE(app_.queue_pane.queue_playlist);
  EXPECT_FALSE(app_.queue_pane.new_playlist_name);

  queue({file("b.flac")});
  update(app_, msg::ToggleSaveMenu{});
  update(app_, msg::SaveToQueuePlaylist{});
  // The queue is now a, the outside file and b. Saving again replaces the playlist's contents with
  // the library songs among them, so a is not doubled.
  EXPECT_EQ(entries(*app_.queue_pane.queue_playlist), (std::vector<fs::path>{file("a.flac"), file("b.flac")}));
  EXPECT_FALSE(app_.queue_pane.new_playlist_name);
}

TEST_F(Playlists, SaveOnAnEmptyQueueSaysWhyAndOpensNothing) {
  update(app_, msg::ToggleSaveMenu{});
  // The refusal comes before the menu opens, so no name field is left showing for a save that
  // cannot happen.
  EXPECT_FALSE(app_.queue_pane.new_playlist_name);
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Nothing to save: the queue is empty"));
  queue({file("a.flac")});
  update(app_, msg::ToggleSaveMenu{});
  EXPECT_EQ(app_.queue_pane.new_playlist_name, std::optional<std::string>(""));
}

TEST_F(Playlists, TheOpenedFilesAreNeverSavedOverTheMainQueuesPlaylist) {
  queue({file("a.flac")});
  update(app_, msg::ToggleSaveMenu{});
  update(app_, msg::NewPlaylistNameChanged{"Trip"});
  update(app_, msg::SaveAsNewPlaylist{});
  ASSERT_TRUE(app_.queue_pane.queue_playlist);
  const std::int64_t trip = *app_.queue_pane.queue_playlist;
  const fs::path opened[] = {file("c.flac")};
  app_.player->open_side_queue(opened);
  // The pane has its own record of which queue it shows, apart from the player's active one, so
  // the test sets both.
  app_.queue_pane.shown_queue = tavro_core::player::QueueSide::Side;
  EXPECT_FALSE(saves_main_queue(app_));
  // The pane is still linked to "Trip" while the opened files are showing. Without the check the
  // playlist would end up with c in place of a.
  update(app_, msg::SaveToQueuePlaylist{});
  EXPECT_EQ(entries(trip), (std::vector<fs::path>{file("a.flac")}));
  // Back on the main queue it saves again.
  ASSERT_TRUE(app_.player->switch_queue(tavro_core::player::QueueSide::Main));
  app_.queue_pane.shown_queue = tavro_core::player::QueueSide::Main;
  EXPECT_TRUE(saves_main_queue(app_));
}

TEST_F(Playlists, ImportTexts) {
  // An empty list of files does nothing at all: no job and no status.
  EXPECT_TRUE(update(app_, msg::PlaylistsImported{{}}).empty());
  EXPECT_FALSE(app_.status_text);

  // The lists name their songs by absolute path, so it does not matter where the lists themselves
  // are.
  const fs::path one = write("one.m3u", file("a.flac").string() + "\n" + file("b.flac").string() + "\n");
  const fs::path stray = write("stray.m3u8", file("c.flac").string() + "\n" + (tmp_ / "nowhere.flac").string() + "\n");
  const fs::path broken = write("notes.txt", "hello");
  // The path appears twice in the expected text: once before the colon to say which file failed,
  // and once inside the error's own message.
  const std::string broken_error = broken.string() + ": " + broken.string() +
                                   " is not a playlist (expected .m3u, .m3u8 or .pls)";
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    std::string want;
  };
  // The cases share one database and their order matters. The first makes "one", the second makes
  // "one (2)" and "stray", so the third gets "one (3)". The second counts 2 + 1 = 3 songs over
  // both lists, with one path missing from the library.
  const Case cases[] = {
      {"one", {one}, "Imported \"one\" to this PC: 2 songs"},
      {"several, one song left out", {one, stray},
       "Imported 2 playlists to this PC: 3 songs; 1 not in your library was left out"},
      {"the second not a playlist", {one, broken}, "Imported \"one (3)\" to this PC: 2 songs; Could not read " + broken_error},
      {"nothing readable", {broken}, "Could not read " + broken_error},
      {"a file that is not there", {tmp_ / "lost.m3u"},
       "Could not read " + (tmp_ / "lost.m3u").string() + ": cannot read playlist " + (tmp_ / "lost.m3u").string() +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tab and status are set back for each case, so the checks below cannot pass on what the case
    // before left.
    app_.side_tab = SideTab::Browse;
    app_.status_text.reset();
    const Task task = import(c.files);
    EXPECT_EQ(app_.status_text, std::optional<std::string>(c.want));
    EXPECT_EQ(app_.side_tab, SideTab::Library);
    EXPECT_EQ(app_.library_pane.view, (LibraryView{lib::Playlists{}}));
    // The Playlists list is opened and scrolled even when nothing could be imported.
    ASSERT_EQ(task.effects.size(), 1u);
    EXPECT_EQ(std::get<ScrollTo>(task.effects[0]).id, "library-list");
  }
}

TEST_F(Playlists, ImportUnderAServerSource) {
  tavro_test::insert_library(*app_.library_pane.db, (tmp_ / "mirror").string(), 1, std::string("home"));
  // With a server as the source, songs are looked up among that server's. The three local files
  // are in the library but not there, so all three are left out and the playlist is still made,
  // with no songs.
  app_.library_pane.scope = LibraryScope{LibraryScope::Kind::Server, "home"};
  const fs::path list = write("trip.m3u", file("a.flac").string() + "\n" + file("b.flac").string() + "\n" +
                                              file("c.flac").string() + "\n");
  import({list});
  EXPECT_EQ(app_.status_text,
            std::optional<std::string>("Imported \"trip\" to this PC: 0 songs; 3 not on the server were left out"));
  app_.library_pane.db.reset();
  import({list});
  // The list itself is readable; what is missing is the index to look its songs up in. The error
  // is still reported under the name of the file.
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Could not read " + list.string() + ": no library index"));
}

TEST_F(Playlists, ExportWritesOnlyWhatWasRead) {
  const std::int64_t mix = make("Mix", {file("a.flac"), file("b.flac")});
  // No path means that the dialog was cancelled, so nothing is written or reported.
  update(app_, msg::ExportDestinationPicked{std::nullopt, mix});
  EXPECT_FALSE(app_.status_text);

  // The path has no extension, so ".m3u8" is added, and the status names the file really written.
  update(app_, msg::ExportDestinationPicked{tmp_ / "out", mix});
  const fs::path out = tmp_ / "out.m3u8";
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Exported 2 songs to " + out.string()));
  const std::string text = read_text(out);
  // A result of 0 from `rfind` with start 0 means that the text begins with the header.
  EXPECT_EQ(text.rfind("#EXTM3U", 0), 0u);
  EXPECT_NE(text.find("Band - a.flac"), std::string::npos);
  EXPECT_NE(text.find("music/b.flac"), std::string::npos);

  // Failures leave the chosen file as it was.
  const fs::path kept = write("kept.m3u8", "mine\n");
  // A folder that is not empty stands at the destination, so a file can neither be opened there
  // nor be moved over it.
  fs::create_directories(tmp_ / "taken.m3u8" / "inside");
  struct Case {
    const char* name;
    std::int64_t id;
    fs::path path;
    std::string want;
  };
  // No playlist has the id 9999. The second text is just a beginning, since the rest depends on
  // the system's error message; that is why the loop compares prefixes.
  const Case cases[] = {
      {"playlist gone", 9999, kept, "Cannot export the playlist: the playlist is gone"},
      {"a folder in the way", mix, tmp_ / "taken.m3u8", "Cannot export the playlist: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    update(app_, msg::ExportDestinationPicked{c.path, c.id});
    ASSERT_TRUE(app_.status_text);
    EXPECT_EQ(app_.status_text->rfind(c.want, 0), 0u) << *app_.status_text;
  }
  // The playlist is looked up before the destination is touched, so a failed lookup does not cost
  // the user the file chosen.
  EXPECT_EQ(read_text(kept), "mine\n");
  EXPECT_TRUE(fs::is_directory(tmp_ / "taken.m3u8" / "inside"));
  app_.library_pane.db.reset();
  update(app_, msg::ExportDestinationPicked{kept, mix});
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Cannot export the playlist: no library index"));
  EXPECT_EQ(read_text(kept), "mine\n");
}

}  // namespace
}  // namespace tavro::gui
