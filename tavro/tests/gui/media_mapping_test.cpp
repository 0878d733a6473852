/*
 * Checks how media control events become player actions and how those actions reach the engine. A
 * table runs media_action, which takes the event, position and length as plain values, and
 * compares results as text. The later tests build a Rig, whose player sends into a channel the
 * test reads, pass events to on_media_control and inspect what arrives. Rig::take() empties that
 * channel, so each check sees only the commands sent since the previous take().
 */
#include "gui/actions/media_mapping.h"

#include "gui/app/app.h"
#include "gui/platform/media_controls.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace tavro::gui {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace engine = tavro_core::engine;

constexpr auto kBack = media::Direction::Backward;
constexpr auto kForward = media::Direction::Forward;

nanoseconds ms(std::int64_t n) { return std::chrono::milliseconds(n); }

// Turns an action into text so that EXPECT_EQ can compare two of them and print both on a
// mismatch. The visitor needs an overload for each alternative: std::visit does not compile if one
// is left unhandled.
std::string describe(const MediaAction& action) {
  struct D {
    std::string operator()(const media_act::Nothing&) const { return "Nothing"; }
    std::string operator()(const media_act::Resume&) const { return "Resume"; }
    std::string operator()(const media_act::Pause&) const { return "Pause"; }
    std::string operator()(const media_act::SeekTo& a) const {
      return "SeekTo(" + std::to_string(a.position.count()) + "ns)";
    }
    std::string operator()(const media_act::SkipNext&) const { return "SkipNext"; }
    std::string operator()(const media_act::Previous&) const { return "Previous"; }
    std::string operator()(const media_act::PlayPause&) const { return "PlayPause"; }
    std::string operator()(const media_act::Stop&) const { return "Stop"; }
    // std::to_string writes six decimals, so volumes that differ by less than that can compare
    // equal here.
    std::string operator()(const media_act::Volume& a) const { return "Volume(" + std::to_string(a.volume) + ")"; }
  };
  return std::visit(D{}, action);
}

TEST(MediaMapping, EventsToActions) {
  // The extreme nanosecond counts: 8 s plus kMax does not fit the type, and kMin has no positive
  // counterpart, so plain signed arithmetic on them would overflow.
  constexpr auto kMax = std::numeric_limits<nanoseconds::rep>::max();
  constexpr auto kMin = std::numeric_limits<nanoseconds::rep>::min();
  const std::optional<nanoseconds> minute = 60s;
  struct Case {
    const char* what;
    MediaControlEvent event;
    nanoseconds position;
    // nullopt means the length is unknown, which leaves a forward seek without an upper limit.
    std::optional<nanoseconds> length;
    MediaAction expected;
  };
  // A plain Seek moves by 5 s, so 12.7 s becomes 7.7 s or 17.7 s. Targets are held between 0 and
  // the length: 58 s forward gives 60 s in a track of one minute, but 63 s when the length is
  // unknown. Finite volumes are held to 0 to 1, while NaN and infinity give Nothing.
  const Case cases[] = {
      {"play", {media::Play{}}, 0s, minute, media_act::Resume{}},
      {"pause", {media::Pause{}}, 0s, minute, media_act::Pause{}},
      {"toggle", {media::Toggle{}}, 0s, minute, media_act::PlayPause{}},
      {"next", {media::Next{}}, 0s, minute, media_act::SkipNext{}},
      {"previous", {media::Previous{}}, 0s, minute, media_act::Previous{}},
      {"stop", {media::Stop{}}, 0s, minute, media_act::Stop{}},
      {"step back under 5 s", {media::Seek{kBack}}, ms(3200), minute, media_act::SeekTo{0s}},
      {"step back keeps the fraction", {media::Seek{kBack}}, ms(12700), minute, media_act::SeekTo{ms(7700)}},
      {"step forward", {media::Seek{kForward}}, ms(12700), minute, media_act::SeekTo{ms(17700)}},
      {"step forward stops at the end", {media::Seek{kForward}}, 58s, minute, media_act::SeekTo{60s}},
      {"step forward, length unknown", {media::Seek{kForward}}, 58s, std::nullopt, media_act::SeekTo{63s}},
      {"20 s back at 8 s", {media::SeekBy{kBack, 20s}}, 8s, minute, media_act::SeekTo{0s}},
      {"by an amount forward", {media::SeekBy{kForward, 20s}}, 8s, minute, media_act::SeekTo{28s}},
      {"huge forward saturates", {media::SeekBy{kForward, nanoseconds(kMax)}}, 8s, std::nullopt,
       media_act::SeekTo{nanoseconds(kMax)}},
      {"huge back saturates", {media::SeekBy{kBack, nanoseconds(kMax)}}, 8s, minute, media_act::SeekTo{0s}},
      {"a negative amount moves nowhere", {media::SeekBy{kBack, nanoseconds(kMin)}}, 8s, minute,
       media_act::SeekTo{8s}},
      {"set position", {media::SetPosition{ms(12345)}}, 0s, minute, media_act::SeekTo{ms(12345)}},
      {"set position past the end", {media::SetPosition{90s}}, 0s, minute, media_act::SeekTo{60s}},
      {"set position before the start", {media::SetPosition{-5s}}, 10s, minute, media_act::SeekTo{0s}},
      {"volume 1.7", {media::SetVolume{1.7}}, 0s, minute, media_act::Volume{1.0f}},
      {"volume -0.2", {media::SetVolume{-0.2}}, 0s, minute, media_act::Volume{0.0f}},
      {"volume 0.25", {media::SetVolume{0.25}}, 0s, minute, media_act::Volume{0.25f}},
      {"volume NaN", {media::SetVolume{std::nan("")}}, 0s, minute, media_act::Nothing{}},
      {"volume infinity", {media::SetVolume{std::numeric_limits<double>::infinity()}}, 0s, minute,
       media_act::Nothing{}},
      {"raise", {media::Raise{}}, 0s, minute, media_act::Nothing{}},
      {"open uri", {media::OpenUri{"file:///etc/passwd"}}, 0s, minute, media_act::Nothing{}},
      {"quit", {media::Quit{}}, 0s, minute, media_act::Nothing{}},
  };
  for (const Case& c : cases) {
    // The row's name is added because a failure in any row reports this same line.
    EXPECT_EQ(describe(media_action(c.event, c.position, c.length)), describe(c.expected)) << c.what;
  }
}

// A player over an engine channel the test reads, with two queued files.
struct Rig {
  // Declared before app, so it is destroyed after the player whose queue holds paths inside it.
  tavro_test::TempDir dir;
  tavro_core::base::Receiver<engine::EngineCommand> commands;
  // Shared with the engine handle, so what at() writes is what the player reads as the engine's
  // status.
  std::shared_ptr<engine::SharedStatus> status = std::make_shared<engine::SharedStatus>();
  App app = make_app({}, {});

  // The sending end goes to the player and the receiving end stays here. The push order matters:
  // a.flac is entries[0] and b.flac is entries[1].
  Rig() {
    auto [tx, rx] = tavro_core::base::channel<engine::EngineCommand>();
    commands = std::move(rx);
    app.player.emplace(engine::EngineHandle(std::move(tx), status));
    for (const char* name : {"a.flac", "b.flac"}) {
      tavro_test::write_file(dir / name, "");
      app.player->queue().push_path(dir / name);
    }
  }

  // The engine is at `position` in a track of 60 s at 48 kHz.
  void at(nanoseconds position) {
    status->update([&](engine::EngineStatus& s) {
      // The track must exist before its fields are set, since dereferencing an empty optional is
      // undefined.
      s.track = engine::TrackInfo{};
      s.track->frames = 60ull * 48000;
      s.track->sample_rate = 48000;
      s.position = position;
    });
  }

  // Returns the waiting commands in the order they were sent and leaves the channel empty.
  std::vector<engine::EngineCommand> take() {
    std::vector<engine::EngineCommand> out;
    while (auto c = commands.try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

TEST(MediaMapping, TheArmDrivesTheEngineFromItsPositionNow) {
  Rig rig;
  rig.at(ms(12700));
  on_media_control(rig.app, {media::Seek{kBack}});
  auto sent = rig.take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<engine::command::Seek>(sent[0]));
  EXPECT_EQ(std::get<engine::command::Seek>(sent[0]).position, ms(7700));

  // The window's status copy is not what counts: the engine's own is.
  rig.app.status.position = 1s;
  // 59 s + 20 s is held to the 60 s length. Starting from the window's 1 s would give 21 s
  // instead, so the result shows which position was used.
  rig.at(59s);
  on_media_control(rig.app, {media::SeekBy{kForward, 20s}});
  sent = rig.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<engine::command::Seek>(sent[0]).position, 60s);

  on_media_control(rig.app, {media::Play{}});
  on_media_control(rig.app, {media::Pause{}});
  sent = rig.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<engine::command::Resume>(sent[0]));
  EXPECT_TRUE(std::holds_alternative<engine::command::Pause>(sent[1]));

  // Both events map to Nothing, so no command may reach the channel.
  on_media_control(rig.app, {media::SetVolume{std::nan("")}});
  on_media_control(rig.app, {media::OpenUri{"file:///x.flac"}});
  EXPECT_TRUE(rig.take().empty());
}

TEST(MediaMapping, NextPlaysTheFollowingEntry) {
  Rig rig;
  rig.app.player->play_entry(rig.app.player->queue().entries[0].id, true);
  // Discards the commands from starting a.flac, so that the loop below sees only those caused by
  // Next.
  rig.take();
  on_media_control(rig.app, {media::Next{}});
  bool played_b = false;
  for (const auto& c : rig.take()) {
    // Each Play command overwrites the flag, so the last one decides: a Play of another file after
    // b.flac would fail the test.
    if (const auto* play = std::get_if<engine::command::Play>(&c)) played_b = play->path.filename() == "b.flac";
  }
  EXPECT_TRUE(played_b);
  EXPECT_EQ(rig.app.player->queue().current, rig.app.player->queue().entries[1].id);
}

}  // namespace
}  // namespace tavro::gui
