// The Browse, EQ and Settings tabs and the welcome screen in the window:
// their labels and enable states, and what their controls do.

#include "gui/app/update.h"
#include "harness.h"

#include <thread>

namespace tavro_test {
namespace {

using namespace tavro::gui;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the side tabs and the welcome screen through a real window and reads back the labels,
// enable states and App fields that result. State is set in an App before open(), or through
// this->app() afterwards with a step so that the widgets are drawn from it. Clicks and keys then
// act on widget ids, and waits step the window until a folder read has arrived. Tests with a local
// variable named app need the this->, since the variable hides the method.
class SideTabs : public WindowHarness {
 protected:
  // A missing widget records a failure and yields an empty record, so the test can go on to its
  // other checks. The empty record is static because the method returns a reference.
  const WidgetRecord& get(const std::string& id) {
    const WidgetRecord* r = find(id);
    if (!r) ADD_FAILURE() << "no widget " << id;
    static const WidgetRecord none{};
    return r ? *r : none;
  }
  // Steps until a widget shows (folder reads run off the window thread).
  bool wait_for(const std::string& id) {
    // One frame comes first, so a widget left over from before the last input is not taken for the
    // answer. Opening Album, for example, waits for "browse-row-0-label", an id the outer folder's
    // list had as well.
    step();
    return step_until([&] { return find(id) != nullptr; });
  }
};

TEST_F(SideTabs, WelcomeScreenWithAndWithoutAMusicFolder) {
  App app = make_app({}, {});
  open(std::move(app));
  EXPECT_EQ(get("welcome-title").label, "Welcome to Tavro");
  EXPECT_NE(find("welcome-add"), nullptr);
  // With no music_folder set there is nothing to offer, so both the button and the "or" beside it
  // are absent.
  EXPECT_EQ(find("welcome-use"), nullptr);
  EXPECT_EQ(find("welcome-or"), nullptr);
  EXPECT_NE(find_label("Set up a server in Settings"), nullptr);
  click("welcome-settings");
  step();
  EXPECT_EQ(this->app().side_tab, SideTab::Settings);
  EXPECT_NE(find("settings"), nullptr);
}

TEST_F(SideTabs, UseThisFolderOpensTheBrowserThere) {
  tavro_test::write_file(tmp_ / "Music" / "Album" / "01.flac", "");
  tavro_test::write_file(tmp_ / "Music" / "b.flac", "");
  App app = make_app({}, {});
  app.music_folder = tmp_ / "Music";
  open(std::move(app));
  EXPECT_EQ(get("welcome-folder").label, (tmp_ / "Music").string());
  click("welcome-use");
  EXPECT_EQ(this->app().prefs.roots, std::vector<fs::path>{tmp_ / "Music"});
  // Waits for the second row because the folder has two entries; the folder Album is listed before
  // the file.
  ASSERT_TRUE(wait_for("browse-row-1"));
  EXPECT_EQ(get("browse-row-0-label").label, "Album");
  EXPECT_EQ(get("browse-row-1-label").label, "b.flac");
  // The browser is at the music folder itself, so there is nothing above it to go to.
  EXPECT_FALSE(get("browse-up").enabled);
  EXPECT_TRUE(get("browse-remove").enabled);
  EXPECT_TRUE(get("browse-queue-all").enabled);
  EXPECT_EQ(get("browse-roots").label, "Music");
  EXPECT_EQ(get("browse-status").label, "Music");

  // Into the folder, then Backspace back out with the cursor on it.
  click("browse-row-0");
  ASSERT_TRUE(wait_for("browse-row-0-label"));
  EXPECT_EQ(get("browse-status").label, "Music/Album");
  EXPECT_EQ(get("browse-row-0-label").label, "01.flac");
  EXPECT_TRUE(get("browse-up").enabled);
  key(SDLK_BACKSPACE);
  key(SDLK_BACKSPACE, false);
  // Album holds a single file, so a second row can only belong to the outer list.
  ASSERT_TRUE(wait_for("browse-row-1"));
  // Index 0 is Album, the folder just left.
  EXPECT_EQ(this->app().browser.cursor, std::optional<std::size_t>(0));
  EXPECT_NE(find("browse-row-0-cursor"), nullptr);
}

// A click belongs to what its press hit: a folder's "+" queues the folder
// and leaves it closed, even when the release comes frames later; the rest
// of the row still opens it.
TEST_F(SideTabs, AFolderRowsPlusQueuesItAndTheRowOpensIt) {
  const fs::path music = tmp_ / "Music";
  tavro_test::write_file(music / "Album" / "01.flac", "");
  tavro_test::write_file(music / "Album" / "02.flac", "");
  tavro_test::write_file(music / "b.flac", "");
  App app = make_app({}, {});
  // No engine runs behind this handle; commands go into a channel nobody reads. The receiving end,
  // rx, stays in scope so that the channel keeps both its ends during the test.
  auto [tx, rx] = tavro_core::base::channel<tavro_core::engine::EngineCommand>();
  app.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), std::make_shared<tavro_core::engine::SharedStatus>()));
  app.prefs.roots = {music};
  app.browser = browse::locate(app.prefs.roots, std::nullopt);
  app.side_tab = SideTab::Browse;
  open(std::move(app));
  ASSERT_TRUE(wait_for("browse-row-1-add"));
  ASSERT_EQ(get("browse-row-0-label").label, "Album");
  // Reads the queue afresh on each call, so it can be used both as a wait condition and as a check
  // of the order.
  const auto queued = [this] {
    std::vector<fs::path> paths;
    for (const auto& entry : this->app().player->queue().entries) paths.push_back(entry.path);
    return paths;
  };

  // Held while any folder read it set off would answer.
  press_on("browse-row-0-add");
  // Twenty rounds of 10 ms keep the button down for at least 200 ms, time in which a wrongly
  // opened folder could replace the rows under the pointer before the release.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    step();
  }
  button(false);
  // Waits for both songs of Album; the two frames after it give a wrong folder change the chance
  // to show.
  step_until([&] { return queued().size() >= 2; });
  step(2);
  EXPECT_EQ(this->app().browser.folder, std::optional<fs::path>(music));
  EXPECT_EQ(get("browse-status").label, "Music");
  EXPECT_EQ(queued(), (std::vector<fs::path>{music / "Album" / "01.flac", music / "Album" / "02.flac"}));

  click("browse-row-0");
  // Both conditions are needed: the outer list also has a second row, so the row's presence alone
  // would not prove that Album has opened.
  step_until([&] { return find("browse-row-1-label") && get("browse-status").label == "Music/Album"; });
  EXPECT_EQ(get("browse-status").label, "Music/Album");
  EXPECT_EQ(this->app().browser.folder, std::optional<fs::path>(music / "Album"));
  EXPECT_EQ(get("browse-row-0-label").label, "01.flac");
  EXPECT_EQ(queued().size(), 2u) << "opening a folder queues nothing";
}

// The music folders' list gives the click that follows it back: after a
// folder is picked from it, after it is closed by its own box, and while it
// is open, the first click on Add… is Add…'s.
TEST_F(SideTabs, TheFirstClickAfterTheFolderListReachesAdd) {
  const fs::path one = tmp_ / "One", two = tmp_ / "Two";
  tavro_test::write_file(one / "a.flac", "");
  tavro_test::write_file(two / "b.flac", "");
  // Neither the portal nor zenity: Add… asks in the window's own prompt.
  tavro_test::ScopedEnv no_zenity;
  // The directory does not exist, so no program is found through PATH.
  no_zenity.set("PATH", (tmp_ / "no-programs").string());
  App app = make_app({}, {});
  app.prefs.roots = {one, two};
  app.browser = browse::locate(app.prefs.roots, std::nullopt);
  app.side_tab = SideTab::Browse;
  open(std::move(app));
  ASSERT_TRUE(wait_for("browse-row-0"));
  // Counts how many taken messages ask to add a music folder. Comparing the count with 1 catches a
  // lost click as well as a doubled one.
  const auto adds = [this] {
    int n = 0;
    for (const Message& m : take_messages()) n += message_as<msg::AddMusicFolder>(m) != nullptr;
    return n;
  };
  // The ways the list can be left before Add… is clicked: an option is picked, its own box is
  // clicked again, or it stays open.
  enum class Then { Pick, CloseByBox, StayOpen };
  struct Case {
    const char* name;
    Then then;
  };
  // The picked case comes first and selects option 1, the folder Two. The later cases pick
  // nothing, which is why the root checked after the loop is still Two.
  for (const Case& c : {Case{"picked", Then::Pick}, Case{"closed", Then::CloseByBox}, Case{"open", Then::StayOpen}}) {
    SCOPED_TRACE(c.name);
    click("browse-roots");
    step(2);
    ASSERT_NE(find("browse-roots/option-1"), nullptr) << "the list is open";
    if (c.then == Then::Pick) click("browse-roots/option-1");
    if (c.then == Then::CloseByBox) click("browse-roots");
    if (c.then != Then::StayOpen) {
      step(2);
      ASSERT_EQ(find("browse-roots/option-1"), nullptr) << "the list is closed";
    }
    // Discards the messages sent while the list was opened and closed, so that adds() counts what
    // the next click causes.
    take_messages();
    click("browse-add");
    step(2);
    EXPECT_EQ(adds(), 1) << "the first click on Add\xE2\x80\xA6";
    EXPECT_EQ(find("browse-roots/option-1"), nullptr) << "the list is closed";
    step_until([&] { return find("prompt-input") != nullptr; });
    ASSERT_NE(find("prompt-input"), nullptr);
    // The prompt has to be gone before the next case clicks on the list.
    click("prompt-cancel");
    step(2);
    ASSERT_EQ(find("prompt-input"), nullptr);
  }
  EXPECT_EQ(this->app().browser.root, std::optional<fs::path>(two));
}

TEST_F(SideTabs, BrowseShowsWhyAFolderCannotBeRead) {
  App app = make_app({}, {});
  // Never created, so reading it must fail.
  app.prefs.roots = {tmp_ / "gone"};
  app.browser = browse::locate(app.prefs.roots, std::nullopt);
  open(std::move(app));
  // get() records a failure whenever the widget is missing, so this wait also demands that the
  // note is drawn in each frame it looks at. The rfind call with position 0 is a test for a
  // prefix.
  step_until([&] { return get("browse-note").label.rfind("Cannot", 0) == 0; }, 100);
  EXPECT_EQ(get("browse-note").label.rfind("Cannot read folder: ", 0), 0u) << get("browse-note").label;
}

TEST_F(SideTabs, EqTabLabelsAndEnableStates) {
  App app = make_app({}, {});
  app.side_tab = SideTab::Eq;
  // Beyond the slider's range of 12 dB: the value text shows the stored +15.0 while the slider
  // itself stops at 12.00.
  app.prefs.eq.gains_db[5] = 15.0f;
  // Rounded to one decimal this becomes -0.0, and the minus sign is kept.
  app.prefs.eq.gains_db[0] = -0.04f;
  app.prefs.eq.enabled = true;
  app.prefs.eq_preset = "Rock";
  open(std::move(app));
  EXPECT_EQ(get("eq-toggle").label, "EQ On");
  EXPECT_TRUE(get("eq-toggle").on);
  EXPECT_EQ(get("eq-presets").label, "Rock");
  EXPECT_FALSE(get("eq-delete").enabled);  // a built-in preset
  EXPECT_FALSE(get("eq-save").enabled);
  EXPECT_EQ(find("eq-auto"), nullptr);
  EXPECT_EQ(find("eq-forget"), nullptr);
  EXPECT_EQ(get("eq-auto-note").label, "Auto EQ needs a server (Settings): it learns there, for all your apps.");
  EXPECT_EQ(get("eq-band-5-value").label, "+15.0");
  EXPECT_EQ(get("eq-band-5").label, "12.00");
  EXPECT_EQ(get("eq-band-0-value").label, "-0.0");
  EXPECT_EQ(get("eq-pre-value").label, "0");
  EXPECT_EQ(get("eq-band-9-label").label, "16k");
  EXPECT_EQ(get("eq-range").label, "\xC2\xB1" "12 dB");

  // An entry without name or address is enough to bring out the Auto EQ controls and to change the
  // note.
  this->app().servers.push_back(tavro_core::remote::ServerEntry{});
  this->app().prefs.eq_presets.push_back({"Mine", 0.0f, {}});
  this->app().prefs.eq_preset = "Mine";
  // A name of nothing but spaces counts as no name, so Save stays disabled.
  this->app().preset_name = "   ";
  step();
  EXPECT_TRUE(get("eq-delete").enabled);
  EXPECT_EQ(get("eq-auto").label, "Auto EQ Off");
  EXPECT_FALSE(get("eq-forget").enabled);
  EXPECT_EQ(get("eq-auto-note").label, "Off: the EQ stays as you set it");
  EXPECT_FALSE(get("eq-save").enabled);

  // A band dragged to the top: +12 at once, the file only on release.
  const WidgetRecord band = get("eq-band-1");
  // One unit below the slider's top edge, in the middle of its width. The record was copied
  // beforehand, so its rectangle stays usable across the steps.
  move_to(band.rect.x + band.rect.w / 2, band.rect.y + 1);
  step();
  button(true);
  step();
  step();
  // So close to the top the gain is exactly 12, with no fraction missing.
  EXPECT_EQ(this->app().prefs.eq.gains_db[1], 12.0f);
  EXPECT_TRUE(this->app().config_unsaved);
  button(false);
  step();
  step();
  EXPECT_FALSE(this->app().config_unsaved);
}

// The server form's fields have the ground of every other field.
TEST_F(SideTabs, TheServerFieldsAreDrawnAsTheOtherFields) {
  App app = make_app({}, {});
  app.side_tab = SideTab::Settings;
  open(std::move(app));
  // The form is near the end of the tab.
  runtime().perform(Task(ScrollTo{"settings-scroll", 1e6f}));
  step(3);
  const auto& px = frame_pixels();
  // Frame pixels per logical unit: a frame 1440 pixels wide for a window of 720 gives 2. Widget
  // rectangles are logical and must be multiplied by it before they index the frame.
  const float s = static_cast<float>(frame_width()) / this->app().main_window.width;
  for (const char* id : {"settings-server-name", "settings-server-address", "settings-server-key"}) {
    SCOPED_TRACE(id);
    const WidgetRecord field = get(id);
    // The sample is taken 6 units in from the right edge, so the field has to be clearly wider
    // than that.
    ASSERT_GT(field.rect.w, 20.0f);
    // A field scrolled out of view would put the sample below the frame's last row.
    ASSERT_LT(field.rect.y + field.rect.h, this->app().main_window.height) << "in view";
    // Right of any hint, half way down.
    const int x = static_cast<int>((field.rect.x + field.rect.w - 6.0f) * s);
    const int y = static_cast<int>((field.rect.y + field.rect.h / 2.0f) * s);
    // Rows follow one another with four bytes per pixel. In a frame 1440 wide, the pixel at x 100,
    // y 50 starts at (50 * 1440 + 100) * 4 = 288400.
    const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * frame_width() + x) * 4];
    const Color ground = palette::background;
    // The palette holds fractions of 1 and the frame holds bytes; a difference of up to 3 in 255
    // allows for rounding.
    EXPECT_NEAR(p[0], ground.r * 255.0f, 3.0f);
    EXPECT_NEAR(p[1], ground.g * 255.0f, 3.0f);
    EXPECT_NEAR(p[2], ground.b * 255.0f, 3.0f);
  }
}

TEST_F(SideTabs, SettingsTabLabelsAndEnableStates) {
  App app = make_app({}, {});
  app.side_tab = SideTab::Settings;
  // One, to check the singular "song" in the text.
  app.levels_progress = 1;
  open(std::move(app));
  EXPECT_TRUE(get("settings-rg-Off").on);
  EXPECT_EQ(find("settings-preamp"), nullptr);  // hidden with ReplayGain off
  EXPECT_EQ(find("settings-clipping"), nullptr);
  EXPECT_EQ(get("settings-levels").label, "Measuring 1 song in the background (a few a second).");
  EXPECT_TRUE(get("settings-rescan-30").on);
  EXPECT_FALSE(get("settings-connect").enabled);
  EXPECT_EQ(get("settings-connect").label, "Connect");

  this->app().prefs.playback.replay_gain = tavro_core::ReplayGainMode::Track;
  // Above the range shown: both the slider and its text stop at 15. In the same way the 0.2
  // seconds below is shown as 0.5.
  this->app().prefs.playback.replay_gain_preamp_db = 20.0f;
  this->app().prefs.playback.transition = tavro_core::Transition::Gap;
  this->app().prefs.playback.transition_secs = 0.2f;
  this->app().server_form.address = "http://127.0.0.1:4747";
  this->app().server_form.password = "tk_secret";
  step();
  EXPECT_EQ(get("settings-preamp-value").label, "+15.0 dB");
  EXPECT_EQ(get("settings-preamp").label, "15.00");
  EXPECT_EQ(get("settings-seconds-value").label, "0.5 s");
  EXPECT_EQ(get("settings-seconds-label").label, "Silence");
  EXPECT_TRUE(get("settings-connect").enabled);
  // One asterisk for each of the nine characters typed; the next check makes sure no widget
  // carries the plain text.
  EXPECT_EQ(get("settings-server-key").label, "*********");
  EXPECT_EQ(find_label("tk_secret"), nullptr);
  click("settings-rg-Album");
  EXPECT_EQ(this->app().prefs.playback.replay_gain, tavro_core::ReplayGainMode::Album);

  tavro_core::remote::ServerEntry server;
  server.label = "Home";
  server.url = "http://127.0.0.1:4747";
  this->app().servers.push_back(server);
  // 3 GB is not among the sizes offered, so none of the size buttons may be on.
  this->app().prefs.server_cache_gb = 3;
  // 512 shifted left by 20 is 536870912 bytes, shown as 512 MB; a megabyte here is 1024 * 1024
  // bytes.
  this->app().cache_size = 512ull << 20;
  // Equal to the label the server already has, and Rename is expected to be disabled.
  this->app().server_form.user = "Home";
  step();
  EXPECT_EQ(get("settings-server-label").label, "Home");
  // The server has an address in its entry, but the tab must not show it.
  EXPECT_EQ(get("settings-server-address").label, "address hidden");
  EXPECT_FALSE(get("settings-rename").enabled);
  EXPECT_EQ(get("settings-cache-used").label, "\xC2\xB7 512 MB used");
  for (const char* gb : {"1", "2", "5", "10", "20"}) {
    EXPECT_FALSE(get(std::string("settings-cache-") + gb).on) << gb;
  }
  EXPECT_EQ(get("settings-cache-20").label, "20 GB");
}

}  // namespace
}  // namespace tavro_test
