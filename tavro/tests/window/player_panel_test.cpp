// The player panel in the window, and the transport keys through the
// window's mapping, update and player down to the engine's commands.

#include "describe.h"
#include "gui/views/player_panel.h"
#include "harness.h"

#include <fstream>

namespace tavro_test {
namespace {

using namespace tavro::gui;
using namespace std::chrono_literals;
using tavro_core::engine::EngineCommand;
namespace command = tavro_core::engine::command;

// Drives the window with synthetic keys, clicks and drags and checks two ends: the labels,
// rectangles and flags of the widgets drawn, and the commands that leave the player. No engine
// runs here. The player sends into a channel whose receiving end the fixture keeps, and a test
// plays the engine's part by writing into the shared status. A change to the app's state shows in
// the widgets after a step, so the tests step between changing state and looking. Tests of the
// drawing alone set the app's fields directly and need no player.
class PlayerPanel : public WindowHarness {
 protected:
  // A player whose engine is a channel this test reads.
  App with_player() {
    App app = make_app({}, {});
    auto [tx, rx] = tavro_core::base::channel<EngineCommand>();
    // The receiver stays in the fixture because the app is moved into the window afterwards. A
    // second call would replace it, and commands sent through the first channel could no longer be
    // read.
    engine_ = std::move(rx);
    app.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), status_));
    return app;
  }
  // Empties the channel without waiting, so each call returns what was sent since the one before,
  // in order. Kinds of command without a branch below are taken out and leave no trace in the
  // result.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    while (auto c = engine_.try_recv()) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Seek positions become whole milliseconds. A volume is cut, not rounded, to four
            // characters: 0.95 is printed as "0.950000" and becomes "0.95".
            if constexpr (std::is_same_v<T, command::Pause>) out.push_back("pause");
            else if constexpr (std::is_same_v<T, command::Resume>) out.push_back("resume");
            else if constexpr (std::is_same_v<T, command::Stop>) out.push_back("stop");
            else if constexpr (std::is_same_v<T, command::Play>) out.push_back("play " + v.path.filename().string());
            else if constexpr (std::is_same_v<T, command::Seek>) out.push_back("seek " + std::to_string(v.position / 1ms));
            else if constexpr (std::is_same_v<T, command::SetVolume>) out.push_back("volume " + std::to_string(v.volume).substr(0, 4));
          },
          *c);
    }
    return out;
  }
  // "(none)" keeps a widget that is not drawn apart from one drawn with an empty label, which some
  // tests expect.
  std::string label_of(const std::string& id) {
    const auto* r = find(id);
    return r ? r->label : "(none)";
  }

  tavro_core::base::Receiver<EngineCommand> engine_;
  // Shared with the engine handle made in with_player(), so an update here is what the player
  // reads as the engine's status.
  std::shared_ptr<tavro_core::engine::SharedStatus> status_ = std::make_shared<tavro_core::engine::SharedStatus>();
};

TEST_F(PlayerPanel, ThePlayButtonShowsPauseWhilePlaying) {
  open_default();
  EXPECT_EQ(label_of("player/play"), "Play");
  EXPECT_EQ(find_label("Drop files or folders here") != nullptr, true);
  app().status.state = tavro_core::engine::PlayState::Playing;
  step();
  EXPECT_EQ(label_of("player/play"), "Pause");
  app().status.state = tavro_core::engine::PlayState::Paused;
  step();
  EXPECT_EQ(label_of("player/play"), "Play");
}

TEST_F(PlayerPanel, NothingPlayingAndASongBeingFetched) {
  App app = with_player();
  open(std::move(app));
  EXPECT_EQ(label_of("player/time"), "0:00");
  EXPECT_EQ(label_of("player/seek"), "0.00");
  EXPECT_EQ(label_of("player/total"), "");
  EXPECT_EQ(label_of("player/tags"), "");
  EXPECT_EQ(find("player/star"), nullptr);
  // The player waits for a file that is not here yet.
  this->app().player->set_availability([](const std::filesystem::path&) { return false; });
  // The local variable "app" hides the member function of that name, hence "this->app()" here and
  // in other tests.
  const auto id = this->app().player->queue().push_path("/srv/cache/far.flac");
  this->app().player->play_entry(id, true);
  step();
  EXPECT_EQ(label_of("player/title"), "Downloading far\xE2\x80\xA6");
}

// A title runs through itself only when it is longer than its room, and
// then in all of that room (between the time and the star, inside the
// panel); stopped, it shows its start, cut with "…", whole on hover.
struct TitleCase {
  // Becomes the end of the test's name, so it must keep to letters, digits and underscores and be
  // unique among the cases.
  const char* name;
  float width, height;
  bool card;
  std::string title;  // with the artist "Band - " in front
  // Whether the title is expected to be too long for its room.
  bool runs;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class PlayerTitle : public PlayerPanel, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(PlayerTitle, TakesTheRoomItHas) {
  const TitleCase& c = GetParam();
  App app = make_app({}, {});
  app.main_window.width = c.width;
  app.main_window.height = c.height;
  app.card = c.card;
  open(std::move(app));
  tavro_core::engine::TrackInfo info;
  info.path = "/m/song.flac";
  info.codec = "flac";
  info.sample_rate = 44100;
  info.channels = 2;
  tavro_core::tags::TrackTags tags;
  tags.artist = "Band";
  tags.title = c.title;
  info.tags = tags;
  const std::string whole = "Band - " + c.title;
  this->app().now_playing = info;
  this->app().status.state = tavro_core::engine::PlayState::Playing;
  this->app().tick_count = 3 * 17;
  step(2);
  const auto* title = find("player/title");
  const auto* star = find("player/star");
  const auto* panel = find("player-panel");
  const auto* time = find("player/time");
  ASSERT_TRUE(title && star && panel && time);
  EXPECT_GE(title->rect.x, time->rect.x + time->rect.w);
  // Half a pixel of tolerance absorbs rounding in the layout.
  EXPECT_LE(title->rect.x + title->rect.w, star->rect.x + 0.5f);
  EXPECT_LE(star->rect.x + star->rect.w, panel->rect.x + panel->rect.w - 10.0f + 0.5f);
  if (c.runs) {
    // All of the room between the time and the star, less the gap.
    EXPECT_NE(title->label.find("   ***   "), std::string::npos) << title->label;
    // The gap is 12 pixels: with the title at x = 200 and the star at 1400, the width must be
    // 1188, give or take one.
    EXPECT_NEAR(title->rect.w, star->rect.x - 12.0f - title->rect.x, 1.0f);
  } else {
    EXPECT_EQ(title->label, whole);
  }

  this->app().status.state = tavro_core::engine::PlayState::Stopped;
  step(2);
  title = find("player/title");
  ASSERT_NE(title, nullptr);
  // A title that fits looks the same stopped as playing; the cut and the tooltip below concern
  // long ones.
  if (!c.runs) {
    EXPECT_EQ(title->label, whole);
    return;
  }
  EXPECT_TRUE(title->label.starts_with("Band - ")) << title->label;
  EXPECT_TRUE(title->label.ends_with("\xE2\x80\xA6")) << title->label;
  EXPECT_LE(title->rect.x + title->rect.w, star->rect.x + 0.5f);
  // Checked before the pointer moves, so that the tooltip found afterwards is known to come from
  // the hover.
  EXPECT_EQ(find("player/title/tooltip"), nullptr);
  move_to(title->rect.x + 10.0f, title->rect.y + title->rect.h / 2.0f);
  step(2);
  const auto* tip = find("player/title/tooltip");
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->label, whole);
}

// "Band - " adds 7 characters, so the whole texts are 227, 60 and 35 long. The 60 fit in the wide
// window, while the shorter 35 must run in the narrow card.
INSTANTIATE_TEST_SUITE_P(
    Windows, PlayerTitle,
    ::testing::Values(TitleCase{"WideLong", 1600.0f, 900.0f, false, std::string(220, 'x'), true},
                      TitleCase{"WideShort", 1600.0f, 900.0f, false, std::string(53, 'y'), false},
                      TitleCase{"Card720x420With35", 720.0f, 420.0f, true, std::string(28, 'z'), true}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

TEST_F(PlayerPanel, TheCompactFormHasFullAndNoCardOrInfoChip) {
  open_default();
  EXPECT_NE(find_label("Mini"), nullptr);
  EXPECT_NE(find_label("Card"), nullptr);
  EXPECT_NE(find_label("Info"), nullptr);
  EXPECT_NE(find("player/cover-note"), nullptr);
  app().compact = true;
  step();
  EXPECT_NE(find_label("Full"), nullptr);
  EXPECT_EQ(find_label("Mini"), nullptr);
  EXPECT_EQ(find("player/card"), nullptr);
  EXPECT_EQ(find("player/info"), nullptr);
  EXPECT_EQ(find("player/cover-note"), nullptr);
  // The card view: "Lists", no "Info", no cover.
  app().compact = false;
  app().card = true;
  step();
  EXPECT_NE(find_label("Lists"), nullptr);
  EXPECT_EQ(find("player/info"), nullptr);
  EXPECT_EQ(find("player/cover-note"), nullptr);
}

TEST_F(PlayerPanel, ChipsAndTheTimeSendTheirMessages) {
  open(with_player());
  click("player/shuffle");
  // The click has already changed the player here; the chip's own look needs the step that
  // follows.
  EXPECT_TRUE(app().player->shuffle_order().has_value());
  step();
  EXPECT_TRUE(find("player/shuffle")->on);
  click("player/repeat");
  step();
  EXPECT_EQ(label_of("player/repeat"), "Repeat all");
  click("player/time");
  EXPECT_TRUE(app().show_remaining);
  click("player/info");
  std::vector<std::string> seen;
  for (const auto& m : take_messages()) seen.push_back(describe(m));
  // One message for each click, in the order of the clicks; an extra or missing one fails the
  // comparison.
  EXPECT_EQ(seen, (std::vector<std::string>{"14", "15", "25", "160"}));
}

TEST_F(PlayerPanel, TheVolumeSliderSetsTheVolume) {
  open(with_player());
  const auto* slider = find("player/volume");
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->label, "1.00");
  EXPECT_NE(find_label("100%"), nullptr);
  // A quarter of the way along a slider from 0 to 1 gives 0.25; the check below leaves 0.02 for
  // the pixel grid.
  drag("player/volume", Point{slider->rect.x + slider->rect.w * 0.25f, slider->rect.y + slider->rect.h / 2.0f});
  step();
  EXPECT_NEAR(app().status.volume, 0.25f, 0.02f);
  const auto* percent = find("player/percent");
  ASSERT_NE(percent, nullptr);
  EXPECT_EQ(percent->label, volume_text(app().status.volume));
  // A volume near 0.25 needs three characters, as in "25%", so the fourth is padding that keeps
  // the text as long as "100%".
  EXPECT_EQ(percent->label.size(), 4u);
}

TEST_F(PlayerPanel, TransportKeysReachTheEngine) {
  // Two files that exist, so both entries are playable.
  for (const char* name : {"a.flac", "b.flac"}) std::ofstream(tmp_ / name) << "x";
  App app = with_player();
  for (const char* name : {"a.flac", "b.flac"}) app.player->queue().push_path(tmp_ / name);
  open(std::move(app));
  // Drops whatever opening the window sent, so that the first press reports its own commands
  // alone.
  commands();
  // Sends a key as SDL reports it: down, the typed text if there is any, then up. Arrow keys type
  // nothing and pass null.
  auto press = [&](SDL_Keycode k, const char* typed) {
    key(k, true);
    if (typed) text(typed);
    key(k, false);
    step();
    return commands();
  };
  // Nothing current or cued: X has nothing to resume.
  EXPECT_EQ(press(SDLK_x, "x"), (std::vector<std::string>{}));
  EXPECT_EQ(press(SDLK_b, "b"), (std::vector<std::string>{"play a.flac", "resume"}));
  EXPECT_EQ(press(SDLK_n, "n"), (std::vector<std::string>{"play b.flac", "resume"}));
  // Nothing carries out the commands, so the test itself reports that the song plays and how far
  // it is.
  status_->update([](auto& s) {
    s.state = tavro_core::engine::PlayState::Playing;
    s.position = 7250ms;
  });
  // The window keeps its own copy of the status, which is refreshed by hand here.
  this->app().status = this->app().player->engine().status();
  EXPECT_EQ(press(SDLK_SPACE, " "), (std::vector<std::string>{"pause"}));
  // Both seeks start from 7250 ms, since no engine moves the position: 7250 - 5000 = 2250 and 7250
  // + 5000 = 12250.
  EXPECT_EQ(press(SDLK_LEFT, nullptr), (std::vector<std::string>{"seek 2250"}));
  EXPECT_EQ(press(SDLK_RIGHT, nullptr), (std::vector<std::string>{"seek 12250"}));
  // One step is 0.05, and the next press starts from the lowered volume, which brings it back to
  // 1.00.
  EXPECT_EQ(press(SDLK_MINUS, "-"), (std::vector<std::string>{"volume 0.95"}));
  EXPECT_EQ(press(SDLK_EQUALS, "="), (std::vector<std::string>{"volume 1.00"}));
  EXPECT_EQ(press(SDLK_v, "v"), (std::vector<std::string>{"stop"}));
  // Within 3 s Z goes to the entry before; later P restarts the track.
  status_->update([](auto& s) { s.position = 1s; });
  EXPECT_EQ(press(SDLK_z, "z"), (std::vector<std::string>{"play a.flac", "resume"}));
  status_->update([](auto& s) {
    s.position = 10s;
    s.state = tavro_core::engine::PlayState::Paused;
  });
  this->app().status = this->app().player->engine().status();
  // At 10 s the track is past the 3 s limit, so the same entry goes back to 0 and no "play" is
  // sent.
  EXPECT_EQ(press(SDLK_p, "p"), (std::vector<std::string>{"seek 0"}));
  // C is the other play/pause key: paused, it resumes.
  EXPECT_EQ(press(SDLK_c, "c"), (std::vector<std::string>{"resume"}));
  // "+" (Shift and "=") at full volume stays at 1.
  key(SDLK_LSHIFT, true);
  key(SDLK_EQUALS, true);
  text("+");
  key(SDLK_EQUALS, false);
  key(SDLK_LSHIFT, false);
  step();
  // The command is still sent at the limit, with the volume held at 1.00 instead of 1.05.
  EXPECT_EQ(commands(), (std::vector<std::string>{"volume 1.00"}));
}

}  // namespace
}  // namespace tavro_test
