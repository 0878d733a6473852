// The equaliser's and the settings' arms, the settings writer, the texts of
// the EQ and Settings tabs and the folder browser's state and keys.

#include "autoeq/suggestion.h"
#include "gui/actions/file_dialog.h"
#include "gui/actions/settings_writer.h"
#include "gui/app/app.h"
#include "gui/app/browse.h"
#include "gui/app/update.h"
#include "gui/app/update_areas.h"
#include "gui/views/eq_panel.h"
#include "gui/views/settings_panel.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tavro::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro_core::engine::EngineCommand;
using tavro_core::persist::EqPreset;

// Gives each test a fresh App with the reading ends of its engine and message channels, and a
// config path in a temporary folder. Messages go in through update(); the helpers then show what
// reached the engine and what reached the file.
class Arms : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = make_app({}, {});
    auto [tx, rx] = tavro_core::base::channel<EngineCommand>();
    engine_ = std::move(rx);
    app_.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), status_));
    auto [mtx, mrx] = tavro_core::base::channel<Message>();
    messages_ = std::move(mrx);
    app_.message_sender.emplace(mtx, nullptr);
    app_.config_path = config();
  }
  // The conf folder does not exist yet, so the writer has to create it. One test relies on this
  // and puts a plain file in its place.
  fs::path config() const { return tmp_ / "conf" / "config.toml"; }
  // Waits for the writer, then applies the messages it sent (its failures).
  void settle() {
    // Waiting comes first: once the writes are finished, their failure reports are already in the
    // channel. Draining before that could miss a late one.
    finish_settings_writes(app_);
    while (auto m = messages_.try_recv()) update(app_, std::move(*m));
  }
  // Tells whether the file exists, not whether it has just changed. A test that asks twice has to
  // remove the file in between.
  bool written() {
    settle();
    return fs::exists(config());
  }
  // Empties the engine channel and throws away commands of other kinds, so a test that looks for
  // those has to read engine_ itself.
  std::vector<tavro_core::persist::EqSettings> eq_sent() {
    std::vector<tavro_core::persist::EqSettings> out;
    while (auto c = engine_.try_recv()) {
      if (auto* eq = std::get_if<tavro_core::engine::command::SetEq>(&*c)) out.push_back(eq->settings);
    }
    return out;
  }
  // The file as python's tomllib reads it, one "key=value" per line.
  std::string toml(const std::string& expression) {
    // Settling first keeps the script from reading a file that is still to be written. The
    // expression is pasted into a Python list and printed on one line with spaces between the
    // values, in Python's spelling: a preset name and a switch give "Mine True".
    settle();
    const fs::path script = tmp_ / "read.py";
    tavro_test::write_file(script, "import tomllib, sys\nd = tomllib.load(open(sys.argv[1], 'rb'))\nprint(*[" +
                                       expression + "])\n");
    const std::string cmd = "python3 " + script.string() + " " + config().string();
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    // If the script fails, nothing reaches its standard output and the result is an empty string,
    // which matches none of the expected texts.
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Declared first and so destroyed last, after the App whose settings are written into it.
  tavro_test::TempDir tmp_;
  App app_;
  tavro_core::base::Receiver<EngineCommand> engine_;
  tavro_core::base::Receiver<Message> messages_;
  // Initialised with the fixture, so it is ready when SetUp() hands it to the engine handle.
  std::shared_ptr<tavro_core::engine::SharedStatus> status_ = std::make_shared<tavro_core::engine::SharedStatus>();
};

TEST_F(Arms, PresetPicksKeepOrFillTheTypedName) {
  // The tenth gain, 30, lies above the limit on purpose; picking the preset has to bring it down
  // to 12.
  app_.prefs.eq_presets.push_back(EqPreset{"Mine", 2.0f, {1, 2, 3, 4, 5, 6, 7, 8, 9, 30}});
  app_.prefs.eq_presets.push_back(EqPreset{"Rock", 0.0f, {}});  // named like a built-in one
  app_.preset_name = "typed";
  // Two presets share this name. The built-in one is applied, and what the user had typed stays in
  // the name field, unlike the pick of a user preset further down.
  update(app_, msg::EqPresetPicked{"Rock"});
  const auto builtin = std::find_if(app_.eq_builtin_presets.begin(), app_.eq_builtin_presets.end(),
                                    [](const EqPreset& p) { return p.name == "Rock"; });
  ASSERT_NE(builtin, app_.eq_builtin_presets.end());
  EXPECT_EQ(app_.prefs.eq.gains_db, builtin->gains_db);  // the built-in one wins
  EXPECT_EQ(app_.preset_name, "typed");
  EXPECT_EQ(app_.prefs.eq_preset, std::optional<std::string>("Rock"));
  // A user preset of that name still lets "Delete" take it away.
  EXPECT_TRUE(eq_panel::can_delete(app_));

  update(app_, msg::EqPresetPicked{"Mine"});
  EXPECT_EQ(app_.preset_name, "Mine");
  EXPECT_TRUE(app_.prefs.eq.enabled);
  EXPECT_EQ(app_.prefs.eq.gains_db[9], 12.0f);  // clamped
  // The window's own status follows at once, though no engine is there to answer.
  EXPECT_EQ(app_.status.eq, app_.prefs.eq);
  const auto sent = eq_sent();
  // One command for each of the two picks.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back(), app_.prefs.eq);
  EXPECT_EQ(toml("d['eq_preset'], d['eq']['enabled']"), "Mine True");

  // An unknown name changes nothing.
  const auto before = app_.prefs;
  update(app_, msg::EqPresetPicked{"Nope"});
  EXPECT_EQ(app_.prefs, before);
}

TEST_F(Arms, SavingAndDeletingPresets) {
  struct Case {
    std::string typed;
    std::optional<std::string> status;
    std::size_t presets;
  };
  // The rows build on each other. Blanks alone save nothing; " Rock " is trimmed and then refused
  // as a built-in name; " Evening " is saved trimmed; the last row finds that same name and
  // replaces the preset.
  const Case cases[] = {
      {"   ", std::nullopt, 0},
      {" Rock ", "\xE2\x80\x9CRock\xE2\x80\x9D is a built-in preset; choose another name", 0},
      {" Evening ", std::nullopt, 1},
      {"Evening", std::nullopt, 1},  // overwrites
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Clears the refusal of an earlier row, which would otherwise still be there when the next row
    // expects no text.
    app_.status_text.reset();
    // Gives each save its own mark. The third row has no presets yet and saves 1.0; the fourth has
    // one and saves 2.0. Reading 2.0 afterwards proves that the preset was replaced.
    app_.prefs.eq.preamp_db = static_cast<float>(app_.prefs.eq_presets.size()) + 1.0f;
    update(app_, msg::PresetNameChanged{c.typed});
    update(app_, msg::SavePreset{});
    EXPECT_EQ(app_.status_text, c.status);
    EXPECT_EQ(app_.prefs.eq_presets.size(), c.presets);
  }
  EXPECT_EQ(app_.prefs.eq_presets[0].name, "Evening");
  EXPECT_EQ(app_.prefs.eq_presets[0].preamp_db, 2.0f);
  EXPECT_EQ(toml("[p['name'] for p in d['eq_presets']]"), "['Evening']");
  EXPECT_TRUE(eq_panel::can_delete(app_));

  update(app_, msg::DeletePreset{});
  EXPECT_TRUE(app_.prefs.eq_presets.empty());
  EXPECT_EQ(app_.preset_name, "");
  // Uses get() with a default because the key may be absent from the file when there are no
  // presets.
  EXPECT_EQ(toml("d.get('eq_presets', [])"), "[]");
}

// Sends a run of messages that must be ignored: a delete with nothing to delete, a save under a
// built-in name, a band past the end and values that are not finite.
TEST_F(Arms, NothingToSaveWritesNothing) {
  update(app_, msg::DeletePreset{});
  update(app_, msg::PresetNameChanged{" Rock "});
  update(app_, msg::SavePreset{});
  // The ten bands are numbered 0 to 9, so 10 is the first number out of range.
  update(app_, msg::SetEqBand{10, 3.0f});
  update(app_, msg::SetEqBand{2, std::numeric_limits<float>::quiet_NaN()});
  update(app_, msg::SetEqPreamp{std::numeric_limits<float>::infinity()});
  update(app_, msg::EqSliderReleased{});  // a release does write
  EXPECT_EQ(app_.prefs.eq, tavro_core::persist::EqSettings{});
  EXPECT_TRUE(eq_sent().empty());
  EXPECT_TRUE(written());
  // The release has created the file, so it is removed to let the last check see just what this
  // delete writes.
  fs::remove(config());
  update(app_, msg::DeletePreset{});
  EXPECT_FALSE(written());
}

// A slider sends a command for each move but writes no file until it is let go. In between,
// config_unsaved records that the file is behind.
TEST_F(Arms, SlidersReachTheEngineAtOnceAndTheFileOnRelease) {
  update(app_, msg::SetEqBand{5, 12.0f});
  update(app_, msg::SetEqPreamp{-3.5f});
  EXPECT_TRUE(app_.config_unsaved);
  EXPECT_EQ(eq_sent().size(), 2u);
  // written() waits for the writer first, so a missing file means that no write was asked for, not
  // that one is late.
  EXPECT_FALSE(written());
  update(app_, msg::EqSliderReleased{});
  EXPECT_FALSE(app_.config_unsaved);
  EXPECT_EQ(toml("d['eq']['gains_db'][5], d['eq']['preamp_db']"), "12.0 -3.5");

  update(app_, msg::SetReplayGainPreamp{4.5f});
  update(app_, msg::SetTransitionSeconds{1.5f});
  EXPECT_TRUE(app_.config_unsaved);
  // The file still holds what the EQ release wrote, so the old 0.0 shows that the new slider
  // values have not been saved yet.
  EXPECT_EQ(toml("d['playback']['replay_gain_preamp_db']"), "0.0");
  // Closing with the slider still held writes the file.
  update(app_, msg::CloseRequested{});
  EXPECT_EQ(toml("d['playback']['replay_gain_preamp_db'], d['playback']['transition_secs']"), "4.5 1.5");
}

// Changes the settings one by one and reads them back together, which also shows that a later
// write does not lose an earlier change. The two toggles start off, so a single message turns each
// on.
TEST_F(Arms, EverySettingReachesTheFile) {
  update(app_, msg::SetReplayGainMode{tavro_core::ReplayGainMode::Album});
  update(app_, msg::SetPreventClipping{false});
  update(app_, msg::SetTransition{tavro_core::Transition::Crossfade});
  update(app_, msg::SetCountPlays{false});
  update(app_, msg::SetRescanInterval{15});
  update(app_, msg::SetCacheLimit{10});
  update(app_, msg::SetInfoOnline{false});
  update(app_, msg::SetLyricsOnline{false});
  update(app_, msg::ToggleEq{});
  update(app_, msg::ToggleAutoEq{});
  EXPECT_EQ(toml("d['playback']['replay_gain'], d['playback']['prevent_clipping'], d['playback']['transition'], "
                 "d['playback']['count_plays'], d['rescan_minutes'], d['server_cache_gb'], d['info_online'], "
                 "d['lyrics_online'], d['eq']['enabled'], d['auto_eq']"),
            "album False crossfade False 15 10 False False True True");
  // ReplayGain and the transition went to the engine.
  bool gain = false;
  bool transition = false;
  // One pass has to look for both kinds, since reading removes the commands. For ReplayGain it is
  // enough that a command came; for the transition the last one has to be the crossfade.
  while (auto c = engine_.try_recv()) {
    if (auto* g = std::get_if<tavro_core::engine::command::SetReplayGain>(&*c)) gain = true, (void)g;
    if (auto* t = std::get_if<tavro_core::engine::command::SetTransition>(&*c)) {
      transition = t->transition.kind == tavro_core::Transition::Crossfade;
    }
  }
  EXPECT_TRUE(gain);
  EXPECT_TRUE(transition);
}

TEST_F(Arms, AnUnwritableFolderKeepsTheValuesAndTheNextChangeRetries) {
  // A file where the folder should be stops every writer, root included.
  tavro_test::write_file(config().parent_path(), "");
  // The capture spans settle() as well, because the failure may be printed during the write or
  // when its message is applied.
  testing::internal::CaptureStderr();
  update(app_, msg::SetRescanInterval{60});
  settle();
  const std::string err = testing::internal::GetCapturedStderr();
  // A failed save does not roll the setting back, so the next save can still carry it.
  EXPECT_EQ(app_.prefs.rescan_minutes, 60u);
  EXPECT_NE(err.find("tavro: cannot save config.toml: Not a directory"), std::string::npos) << err;
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Cannot save config.toml: Not a directory"));
  // Taking the blocking file away lets the folder be created at the next attempt.
  fs::remove(config().parent_path());
  // Changes a different setting: the whole file is written each time, so the 60 minutes that
  // failed earlier get there too.
  update(app_, msg::SetCountPlays{false});
  EXPECT_EQ(toml("d['rescan_minutes'], d['playback']['count_plays']"), "60 False");
}

TEST_F(Arms, TheWriterKeepsTheNewestTextAndWritesSecretsPrivately) {
  const fs::path servers = tmp_ / "conf" / "servers.toml";
  // Fifty texts for one file in quick succession. The writer may skip some of them, but the last
  // one has to win. The final argument asks for a private file.
  for (int i = 0; i < 50; ++i) write_settings_file(app_, servers, "n = " + std::to_string(i) + "\n", true);
  settle();
  EXPECT_EQ(tavro_test::read_file(servers), "n = 49\n");
  struct stat st {};
  ASSERT_EQ(stat(servers.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: reading and writing for the
  // owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An answer is applied only while the automatic equaliser is on and the song it was made for is
// still playing. The test fails each condition once before it lets an answer through.
TEST_F(Arms, AutomaticEqualiserAnswers) {
  auto suggestion = std::make_shared<tavro_core::autoeq::Suggestion>();
  suggestion->source = tavro_core::autoeq::Source::Genre;
  // Above the limit, so that the applied value shows the clamp: 20 becomes 12.
  suggestion->choice.gains_db[0] = 20.0f;
  suggestion->choice.preset = "Rock";
  // Off: dropped.
  tavro_core::engine::TrackInfo playing;
  playing.path = "/m/a.flac";
  // Answers are matched against this song's path.
  app_.now_playing = playing;
  update(app_, msg::AutoEqAnswer{"/m/a.flac", suggestion});
  EXPECT_FALSE(app_.prefs.eq.enabled);
  app_.prefs.auto_eq = true;
  update(app_, msg::AutoEqAnswer{"/m/b.flac", suggestion});  // another song
  EXPECT_FALSE(app_.prefs.eq.enabled);
  // A null suggestion means that nothing was found. The user's equaliser stays as it was and just
  // the status text changes.
  update(app_, msg::AutoEqAnswer{"/m/a.flac", nullptr});
  EXPECT_EQ(app_.auto_eq_status, std::optional<std::string>("Auto: nothing to go on for this song yet (your EQ stays)"));
  update(app_, msg::AutoEqAnswer{"/m/a.flac", suggestion});
  // Applying a suggestion also switches the equaliser on.
  EXPECT_TRUE(app_.prefs.eq.enabled);
  EXPECT_EQ(app_.prefs.eq.gains_db[0], 12.0f);
  EXPECT_EQ(app_.prefs.eq_preset, std::optional<std::string>("Rock"));
  EXPECT_EQ(app_.auto_eq_status, std::optional<std::string>("Auto: Rock (from the genre)"));
  EXPECT_FALSE(written());  // not saved here

  // This one names no preset, so the earlier "Rock" has to be cleared and the text says "custom".
  // The source decides the words in brackets, with the song count filled in.
  auto learned = std::make_shared<tavro_core::autoeq::Suggestion>();
  learned->source = tavro_core::autoeq::Source::Learned;
  learned->songs = 3;
  update(app_, msg::AutoEqAnswer{"/m/a.flac", learned});
  EXPECT_EQ(app_.prefs.eq_preset, std::nullopt);
  EXPECT_EQ(app_.auto_eq_status, std::optional<std::string>("Auto: custom (learnt from 3 similar songs)"));

  // One song and several songs need different wording, so both counts are tried.
  update(app_, msg::ForgetEqAnswer{1});
  EXPECT_EQ(app_.auto_eq_status, std::optional<std::string>("Auto EQ forgot 1 song"));
  update(app_, msg::ForgetEqAnswer{3});
  EXPECT_EQ(app_.auto_eq_status, std::optional<std::string>("Auto EQ forgot 3 songs"));
}

TEST_F(Arms, LevelsAnswersReachTheEngine) {
  auto levels = std::make_shared<const tavro_core::library::Levels>();
  update(app_, msg::LevelsProgress{levels, 4});
  EXPECT_EQ(app_.levels_progress, std::optional<std::uint64_t>(4));
  bool sent = false;
  while (auto c = engine_.try_recv()) {
    // Compares pointers: the engine must get the very object that came with the message.
    if (auto* l = std::get_if<tavro_core::engine::command::SetLevels>(&*c)) sent = l->levels == levels;
  }
  EXPECT_TRUE(sent);
}

TEST(PanelTexts, EqAndSettings) {
  // Exact zero is shown bare, and other values carry a sign and one decimal. The sign follows the
  // value and not the rounded text, so -0.04 reads "-0.0".
  EXPECT_EQ(eq_panel::value_label(0.0f), "0");
  EXPECT_EQ(eq_panel::value_label(3.5f), "+3.5");
  EXPECT_EQ(eq_panel::value_label(-2.0f), "-2.0");
  EXPECT_EQ(eq_panel::value_label(-0.04f), "-0.0");
  EXPECT_EQ(eq_panel::value_label(15.0f), "+15.0");
  const Color accent = palette::accent;
  // The accent colour needs an enabled equaliser and a value other than zero. Even -0.04 counts as
  // set, though it rounds to zero.
  EXPECT_EQ(eq_panel::value_color(-0.04f, true, accent), accent);
  EXPECT_EQ(eq_panel::value_color(-0.04f, false, accent), palette::muted);
  EXPECT_EQ(eq_panel::value_color(0.0f, true, accent), palette::muted);

  // The value is limited to 15 before it is formatted. Zero keeps its sign here, unlike in the EQ
  // tab.
  EXPECT_EQ(settings::preamp_text(20.0f), "+15.0 dB");
  EXPECT_EQ(settings::preamp_text(0.0f), "+0.0 dB");
  EXPECT_EQ(settings::preamp_text(-3.0f), "-3.0 dB");
  // Below the shortest length, so it is raised to 0.5.
  EXPECT_EQ(settings::seconds_text(0.2f), "0.5 s");
  EXPECT_EQ(settings::seconds_text(1.5f), "1.5 s");
  // No count gives no note, while a count of zero gives the finished text.
  EXPECT_EQ(settings::levels_note(std::nullopt), std::nullopt);
  EXPECT_EQ(settings::levels_note(0), std::optional<std::string>("Every song here has a level."));
  EXPECT_EQ(settings::levels_note(1), std::optional<std::string>("Measuring 1 song in the background (a few a second)."));
  EXPECT_EQ(settings::levels_note(2), std::optional<std::string>("Measuring 2 songs in the background (a few a second)."));
  // Shifting by 20 turns mebibytes into bytes. 999 of them are still shown in MB, while 2000
  // switch to GB with one decimal.
  EXPECT_EQ(settings::cache_text(512ull << 20), "512 MB");
  EXPECT_EQ(settings::cache_text(2000ull << 20), "2.0 GB");
  EXPECT_EQ(settings::cache_text(999ull << 20), "999 MB");

  App app = make_app({}, {});
  tavro_core::remote::ServerEntry server;
  server.name = "home";
  server.label = "Home";
  app.servers.push_back(server);
  // Renaming needs a name that is not blank and differs from the current label after trimming, so
  // " Home " counts as no change.
  for (const auto& [typed, enabled] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"   ", false}, {"Home", false}, {" Home ", false}, {"Den", true}}) {
    app.server_form.user = typed;
    EXPECT_EQ(settings::can_rename(app), enabled) << "'" << typed << "'";
  }
}

// The browser.

TEST(Browser, VirtualWindowAndPageSize) {
  // Rows are 26 high. Scrolled to 2600, the first visible row is 100, and 520 of height holds 20
  // rows, up to 120. Six spare rows on each side give 94 to 126. The space above is 94 * 26 = 2444
  // and below (1000 - 126) * 26 = 22724.
  const browse::Window w = browse::visible_rows(1000, 2600.0f, 520.0f);
  EXPECT_EQ(w.start, 94u);
  EXPECT_EQ(w.end, 126u);
  EXPECT_EQ(w.above, 2444.0f);
  EXPECT_EQ(w.below, 22724.0f);
  // A scroll position below zero counts as the top, and the end stops at the three rows there are,
  // leaving no space below.
  const browse::Window top = browse::visible_rows(3, -50.0f, 520.0f);
  EXPECT_EQ(top.start, 0u);
  EXPECT_EQ(top.end, 3u);
  EXPECT_EQ(top.below, 0.0f);
}

// Sets up a small tree in which the music folder A/B lies inside the music folder A, and C belongs
// to neither.
class BrowserFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // A/x mixes what should be listed, a folder, a song and a playlist with a capital extension,
    // with what should not, a hidden song and a text file.
    for (const char* f : {"A/x/y/song.flac", "A/x/a.mp3", "A/x/list.M3U", "A/x/.hidden.flac", "A/x/notes.txt",
                          "A/B/in/deep.flac", "C/z.flac"}) {
      tavro_test::write_file(tmp_ / f, "");
    }
    fs::create_directories(tmp_ / "A/x/.dot");
    // The order matters: a path inside both folders belongs to the first one that matches, which
    // is A.
    roots_ = {tmp_ / "A", tmp_ / "A/B"};
  }
  tavro_test::TempDir tmp_;
  std::vector<fs::path> roots_;
};

TEST_F(BrowserFolders, OpeningReadingAndGoingUp) {
  EXPECT_FALSE(browse::go_to({}, tmp_ / "A").root.has_value());
  // Outside every music folder: the first one.
  BrowserState outside = browse::go_to(roots_, tmp_ / "C");
  EXPECT_EQ(outside.root, roots_[0]);
  EXPECT_EQ(outside.folder, roots_[0]);
  // Nested music folders: the first that holds it.
  BrowserState nested = browse::go_to(roots_, tmp_ / "A/B/in");
  EXPECT_EQ(nested.root, roots_[0]);
  // The text starts at the music folder's own name and not at the root of the disk.
  EXPECT_EQ(browse::status_text(nested), "A/B/in");

  BrowserState s = browse::go_to(roots_, tmp_ / "A/x");
  std::vector<std::string> names;
  // Each row's kind is added as a number, so one comparison covers the name, the kind and the
  // order: the folder first, then the playlist, then the song. Hidden entries and the text file
  // are absent.
  for (const auto& r : s.rows) names.push_back(r.name + ":" + std::to_string(static_cast<int>(r.kind)));
  EXPECT_EQ(names, (std::vector<std::string>{"y:0", "list.M3U:1", "a.mp3:2"}));
  EXPECT_EQ(browse::parent_in_root(s), std::optional<fs::path>(tmp_ / "A"));
  BrowserState root = browse::go_to(roots_, tmp_ / "A");
  // Going up ends at the music folder, even though the folder has a parent on the disk.
  EXPECT_EQ(browse::parent_in_root(root), std::nullopt);
  // The root path has no last part to show, so it stands for itself.
  EXPECT_EQ(browse::folder_label("/"), "/");
  EXPECT_EQ(browse::folder_label(tmp_ / "A/x"), "x");

  // The cursor goes back to the folder left, a third of the way down.
  s.viewport_height = 30.0f;
  // Row 2 starts at 2 * 26 = 52, and a third of the 30 high view is 10, which gives 42. For row 0
  // the same sum would be -10, so the result is held at 0.
  EXPECT_EQ(browse::focus_path(s, tmp_ / "A/x/a.mp3"), std::optional<float>(2 * 26.0f - 10.0f));
  EXPECT_EQ(s.cursor, std::optional<std::size_t>(2));
  EXPECT_EQ(browse::focus_path(s, tmp_ / "A/x/y"), std::optional<float>(0.0f));
  // A path that is not among the rows gives no scroll position.
  EXPECT_EQ(browse::focus_path(s, tmp_ / "A/nothing"), std::nullopt);
}

TEST_F(BrowserFolders, AFolderThatCannotBeReadShowsWhyAndStillGoesUp) {
  BrowserState s = browse::go_to(roots_, tmp_ / "A");
  // The missing folder still becomes the current one, with no rows and an error in their place.
  // That is why the parent can be found afterwards.
  browse::read_folder(s, tmp_ / "A/missing");
  EXPECT_TRUE(s.rows.empty());
  ASSERT_TRUE(s.error.has_value());
  // Tests the beginning of the text alone, since the rest is the reason for the failure.
  EXPECT_EQ(s.error->rfind("Cannot read folder: ", 0), 0u) << *s.error;
  EXPECT_EQ(browse::parent_in_root(s), std::optional<fs::path>(tmp_ / "A"));
}

// The second argument picks the key: 0 moves by a row, 1 by a page, 2 goes to the first row, 3 to
// the last and 5 up a folder. The third gives the direction for the moves.
TEST_F(BrowserFolders, Keys) {
  App app = make_app({}, {});
  app.prefs.roots = roots_;
  app.browser = browse::go_to(roots_, tmp_ / "A/x");
  app.browser.viewport_height = 30.0f;
  // Up without a cursor: the last row, scrolled into view.
  Task t = browse_key(app, 0, -1).task;
  EXPECT_EQ(app.browser.cursor, std::optional<std::size_t>(2));
  ASSERT_EQ(t.effects.size(), 1u);
  // The lower edge of row 2 is at 3 * 26 = 78. Less the view's 30, that is 48, which puts the row
  // at the bottom of the view.
  EXPECT_EQ(std::get<ScrollTo>(t.effects[0]).y, 3 * 26.0f - 30.0f);
  // Page Down with h = 30 moves one row; at the end it stays.
  browse_key(app, 2, 0);
  EXPECT_EQ(app.browser.cursor, std::optional<std::size_t>(0));
  // A view of 30 holds one whole row of 26, so a page is one row.
  browse_key(app, 1, 1);
  EXPECT_EQ(app.browser.cursor, std::optional<std::size_t>(1));
  browse_key(app, 3, 0);
  // Already on the last row, so moving down does not wrap round to the first.
  browse_key(app, 0, 1);
  EXPECT_EQ(app.browser.cursor, std::optional<std::size_t>(2));
  // Backspace goes up (a read job); at the root it does nothing.
  Task up = browse_key(app, 5, 0).task;
  ASSERT_EQ(up.effects.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Job>(up.effects[0]));
  // Records which folder is awaited; the answer is matched against this when it arrives.
  EXPECT_EQ(app.browser.reading, std::optional<fs::path>(tmp_ / "A"));
  // The job's answer lists the folder and puts the cursor on the one left.
  auto answer = std::get<Job>(up.effects[0]).run();
  ASSERT_TRUE(answer.has_value());
  const Task focus = update(app, std::move(*answer));
  EXPECT_FALSE(app.browser.reading.has_value());
  ASSERT_LT(app.browser.cursor.value_or(99), app.browser.rows.size());
  EXPECT_EQ(app.browser.rows[*app.browser.cursor].name, "x");
  EXPECT_EQ(focus.effects.size(), 1u);
  EXPECT_TRUE(browse_key(app, 5, 0).task.empty());
  EXPECT_EQ(app.browser.folder, std::optional<fs::path>(tmp_ / "A"));
}

TEST_F(BrowserFolders, AnAnswerForAFolderNoLongerShownIsDropped) {
  App app = make_app({}, {});
  app.prefs.roots = roots_;
  // Both reads are requested before either job runs, so the second request replaces the first as
  // the awaited one.
  Task first = update(app, msg::BrowseReadFolder{tmp_ / "A/x"});
  Task second = update(app, msg::BrowseReadFolder{tmp_ / "A/B"});
  // The test runs the jobs itself and so decides the order. The first job may notice that it is
  // outdated and give no answer, or its answer is dropped by update(); both are accepted.
  auto late = std::get<Job>(first.effects[0]).run();
  if (late) update(app, std::move(*late));
  EXPECT_TRUE(app.browser.rows.empty());
  // Dropping the late answer must leave the wait for the newer folder in place, or the next answer
  // would be dropped too.
  EXPECT_EQ(app.browser.reading, std::optional<fs::path>(tmp_ / "A/B"));
  auto current = std::get<Job>(second.effects[0]).run();
  ASSERT_TRUE(current.has_value());
  update(app, std::move(*current));
  ASSERT_EQ(app.browser.rows.size(), 1u);
  EXPECT_EQ(app.browser.rows[0].name, "in");
}

TEST_F(BrowserFolders, AFolderAddedAfterAllTakesTheNoDialogNoticeAway) {
  App app = make_app({}, {});
  app.status_text = std::string(dialog::kNoDialog);
  // No folder was chosen, so the notice still applies and stays.
  update(app, msg::UseMusicFolder{std::nullopt});
  EXPECT_EQ(app.status_text, std::optional<std::string>(dialog::kNoDialog));
  update(app, msg::UseMusicFolder{tmp_ / "A"});
  EXPECT_FALSE(app.status_text.has_value());
  // Another report stays.
  app.status_text = "Cannot save config.toml: disk full";
  // The status text is compared with the notice before it is cleared, so an unrelated report
  // survives the same message.
  update(app, msg::UseMusicFolder{tmp_ / "A"});
  EXPECT_EQ(app.status_text, std::optional<std::string>("Cannot save config.toml: disk full"));
}

TEST_F(BrowserFolders, MusicFoldersAndTabs) {
  App app = make_app({}, {});
  // Changes to the music folders are saved, so the file has to lie in the test's own folder.
  app.config_path = tmp_ / "conf/config.toml";
  update(app, msg::UseMusicFolder{std::nullopt});
  EXPECT_TRUE(app.prefs.roots.empty());
  update(app, msg::UseMusicFolder{tmp_ / "A"});
  update(app, msg::UseMusicFolder{tmp_ / "A"});  // already one: nothing more saved
  EXPECT_EQ(app.prefs.roots, std::vector<fs::path>{tmp_ / "A"});
  // The first music folder added is also opened in the browser.
  EXPECT_EQ(app.browser.root, std::optional<fs::path>(tmp_ / "A"));
  // Remove asks first; Escape keeps the folder.
  update(app, msg::RemoveMusicFolder{tmp_ / "A"});
  EXPECT_EQ(app.prefs.roots, std::vector<fs::path>{tmp_ / "A"});
  ASSERT_TRUE(app.prompt.has_value());
  // The literal is split before the A because that letter is also a hex digit, and the escape in
  // front of it would swallow it.
  EXPECT_EQ(app.prompt->title, "Remove the music folder \xE2\x80\x9C" "A\xE2\x80\x9D from the library?");
  EXPECT_EQ(app.prompt->ok_label, "Remove");
  update(app, msg::Escape{});
  EXPECT_FALSE(app.prompt.has_value());
  EXPECT_EQ(app.prefs.roots, std::vector<fs::path>{tmp_ / "A"});
  // Confirmed, it goes.
  update(app, msg::RemoveMusicFolder{tmp_ / "A"});
  update(app, msg::DialogSubmit{});
  EXPECT_FALSE(app.prompt.has_value());
  EXPECT_TRUE(app.prefs.roots.empty());
  // With the last music folder gone, the browser has nothing left to show and loses its root.
  EXPECT_FALSE(app.browser.root.has_value());
  // The write runs in the background, so it has to finish before the file is read.
  finish_settings_writes(app);
  EXPECT_NE(tavro_test::read_file(tmp_ / "conf/config.toml").find("roots = []"), std::string::npos);
  update(app, msg::SelectTab{3});
  EXPECT_EQ(app.side_tab, SideTab::Settings);
  // There is no tab with this number, so the current tab stays.
  update(app, msg::SelectTab{9});
  EXPECT_EQ(app.side_tab, SideTab::Settings);
}

}  // namespace
}  // namespace tavro::gui
