// Texts the window must put where the user sees them: the card's next song
// by name, the server's message line, the library's error alone, the
// question before a music folder is taken out, and why a typed folder was
// refused.

#include "../gui/library_fixture.h"
#include "engine/handle.h"
#include "gui/actions/file_dialog.h"
#include "gui/app/library_pane.h"
#include "gui/platform/audio_output.h"
#include "harness.h"

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace lp = tavro::gui::library_pane;
using namespace tavro::gui;

// Puts an App into a given state, draws it in a real window and compares the text that widgets
// show with the exact wording expected. State set before open() travels into the window with the
// moved App; changes after that go through this->app() and need a step before the widgets show
// them. The this-> is required wherever a test has a local variable named app, which hides the
// method of that name.
class ShownTexts : public WindowHarness {
 protected:
  // A missing widget gives "(none)" instead of a null dereference, so the comparison fails with
  // readable text and the test goes on. Where absence itself is the point, the tests ask find()
  // for nullptr.
  std::string label(const std::string& id) {
    const auto* r = find(id);
    return r ? r->label : "(none)";
  }
  // A player on the dummy driver: its queue is what matters here.
  void add_player(App& app) {
    // Must come before start_engine: SDL chooses its audio driver from this variable when audio
    // starts, and "dummy" needs no sound device.
    audio_.set("SDL_AUDIODRIVER", "dummy");
    auto started = tavro_core::engine::start_engine(open_audio_output);
    ASSERT_TRUE(started) << started.error();
    app.player.emplace(std::move(started->handle));
  }
  // The field's text replaced (Ctrl+A, then the text in pieces an SDL text
  // event holds), then Enter.
  void answer(const std::string& typed) {
    key(SDLK_LCTRL);
    key(SDLK_a);
    key(SDLK_a, false);
    key(SDLK_LCTRL, false);
    // Cut by bytes: a path of 40 bytes goes in as 16, 16 and 8. An empty string sends no text
    // event at all.
    for (std::size_t at = 0; at < typed.size(); at += 16) text(typed.substr(at, 16));
    step();
    // The press gets a frame of its own before the release, and two more frames follow so that the
    // answer's effect is drawn when the caller looks.
    key(SDLK_RETURN);
    step();
    key(SDLK_RETURN, false);
    step(2);
  }
  ScopedEnv audio_;
};

TEST_F(ShownTexts, TheCardNamesTheNextSongAndTheRadioAtTheEnd) {
  App app = make_app({}, {});
  add_player(app);
  // A failed ASSERT inside add_player returns from that helper alone. Without this check the test
  // would go on and use an empty app.player.
  ASSERT_FALSE(HasFatalFailure());
  const fs::path one = tmp_ / "01.ogg", two = tmp_ / "02.ogg";
  write_file(one, "x");
  write_file(two, "x");
  const auto first = app.player->queue().push_path(one);
  const auto second = app.player->queue().push_path(two);
  // With the first entry current, the second is the one the card has to announce.
  app.player->queue().current = first;
  app.now_playing.emplace();
  app.now_playing->path = one;
  // Tags are entered by path because the files hold just an "x" and have none to read.
  app.tags[one].title = "Aye One";
  app.tags[one].artist = "Artist A";
  app.tags[two].title = "Bee Two";
  app.tags[two].artist = "Artist B";
  app.card = true;
  open(std::move(app));
  EXPECT_EQ(label("next-up-line"), "Next: Artist B \xE2\x80\x94 Bee Two");

  // The last song of a radio queue: more are being found.
  this->app().player->queue().current = second;
  this->app().now_playing->path = two;
  // The seed is what selects the "finding more songs" text; the last part of this test resets it
  // to show that.
  this->app().radio_seed = one;
  this->app().queue_pane.queue_name = "Radio \xC2\xB7 Aye One";
  step(2);
  EXPECT_EQ(label("next-up-line"), "Next: finding more songs like this\xE2\x80\xA6");
  // Not a radio queue: the end of the list.
  this->app().radio_seed.reset();
  // The queue still has its radio name here, so the wording changes because of the seed alone.
  step(2);
  EXPECT_EQ(label("next-up-line"), "This is the last song in the list");
}

TEST_F(ShownTexts, TheServerLineShowsWithAServerConfigured) {
  App app = make_app({}, {});
  tavro_core::remote::ServerEntry server;
  server.name = "nas";
  server.url = "http://127.0.0.1:4747";
  server.key = "tk_x";
  app.servers = {server};
  // Written straight into the form's state, so no copy has to fail to produce the message.
  app.server_form.progress = "Could not copy the library: the server answered HTTP 500";
  app.side_tab = SideTab::Settings;
  open(std::move(app));
  EXPECT_NE(find("settings-sync"), nullptr);
  EXPECT_EQ(label("settings-server-progress"), "Could not copy the library: the server answered HTTP 500");
}

TEST_F(ShownTexts, TheLibraryErrorIsTheWholeTab) {
  const LibraryFiles files = make_library(tmp_.path() / "lib", false);
  App app = make_app({}, {});
  app.prefs.roots = {files.music};
  app.side_tab = SideTab::Library;
  auto opened = tavro_core::library::open_db(files.db);
  ASSERT_TRUE(opened);
  app.library_pane.db.emplace(std::move(opened->db));
  lp::reload(app.library_pane);
  // Set on a pane whose database has opened and been reloaded, so the controls missing below are
  // hidden by the error and not by the lack of a library.
  app.library_pane.error_text = "database is locked";
  open(std::move(app));
  EXPECT_EQ(label("library-error"), "database is locked");
  for (const char* id : {"library-search", "library-tab-0", "library-status", "library-status/rescan"}) {
    EXPECT_EQ(find(id), nullptr) << id;
  }
}

TEST_F(ShownTexts, RemoveAsksWithTheFolderAndItsTracksAndEscapeKeepsIt) {
  const LibraryFiles files = make_library(tmp_.path() / "lib", false);
  App app = make_app({}, {});
  app.prefs.roots = {files.music};
  app.browser = browse::locate(app.prefs.roots, std::nullopt);
  app.side_tab = SideTab::Browse;
  auto opened = tavro_core::library::open_db(files.db);
  ASSERT_TRUE(opened);
  app.library_pane.db.emplace(std::move(opened->db));
  open(std::move(app));
  // The button need not be there in the first frame, as folders are read off the window thread.
  step_until([&] { return find("browse-remove") != nullptr; });
  click("browse-remove");
  step(2);
  EXPECT_EQ(this->app().prefs.roots, std::vector<fs::path>{files.music}) << "nothing goes before the answer";
  EXPECT_EQ(label("prompt-title"),
            "Remove the music folder \xE2\x80\x9Cmusic\xE2\x80\x9D from the library? Its 6 tracks leave the library; "
            "the files stay on disk.");
  EXPECT_EQ(label("prompt-ok"), "Remove");
  key(SDLK_ESCAPE);
  key(SDLK_ESCAPE, false);
  step(2);
  EXPECT_EQ(find("prompt-title"), nullptr);
  EXPECT_EQ(this->app().prefs.roots, std::vector<fs::path>{files.music});

  // Asked a second time because Escape must have left the folder in place; this round takes the
  // other answer.
  click("browse-remove");
  step(2);
  click("prompt-ok");
  step(2);
  EXPECT_EQ(find("prompt-title"), nullptr);
  EXPECT_TRUE(this->app().prefs.roots.empty());
}

// Neither the portal nor zenity: the folder's path is typed into the
// window's prompt, which says itself why a path is refused.
TEST_F(ShownTexts, ATypedFolderIsRefusedInThePromptAndThenAdded) {
  const fs::path music = tmp_ / "music";
  // This path is never created, which is what gets it refused; the music folder beside it does
  // exist.
  const std::string none = (tmp_ / "none").string();
  fs::create_directories(music);
  ScopedEnv no_zenity;
  // Names a directory the test does not create, so a lookup through PATH finds no program to show
  // a dialog.
  no_zenity.set("PATH", (tmp_ / "no-programs").string());
  open_default();
  click("welcome-add");
  step_until([&] { return find("prompt-input") != nullptr; });
  ASSERT_NE(find("prompt-input"), nullptr);
  EXPECT_EQ(label("prompt-title"), "Add music folder: type the folder's path");
  EXPECT_EQ(find("prompt-input")->hint, "Path");
  EXPECT_EQ(find("prompt-refusal"), nullptr);

  answer(none);
  EXPECT_EQ(label("prompt-refusal"), "No such folder: " + none);
  // The prompt stays open with the refused path still in it, ready to be corrected.
  EXPECT_EQ(label("prompt-input"), none);
  EXPECT_EQ(app().status_text, std::optional<std::string>(std::string(dialog::kNoDialog)));
  EXPECT_TRUE(app().prefs.roots.empty());

  // answer() selects the old text first, so this path replaces the refused one instead of being
  // added to its end.
  answer(music.string());
  EXPECT_EQ(find("prompt-title"), nullptr);
  EXPECT_EQ(app().prefs.roots, std::vector<fs::path>{music});
  // The notice about the missing dialog goes away once a folder is accepted.
  EXPECT_EQ(app().status_text, std::nullopt);
  EXPECT_EQ(find("queue-status-text"), nullptr) << label("queue-status-text");
}

}  // namespace
}  // namespace tavro_test
