// The transport keys heard: a real engine on SDL's disk driver, its events
// carried into the window as the bridge carries them, keys pressed in the
// window; the capture shows the volume steps and the silence after Stop.

#include "engine/handle.h"
#include "gui/app/update.h"
#include "gui/platform/audio_output.h"
#include "harness.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>

namespace tavro_test {
namespace {

using namespace tavro::gui;
using namespace std::chrono_literals;

class TransportOnDisk : public WindowHarness {
 protected:
  void run_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      step();
      std::this_thread::sleep_for(10ms);
    }
  }
  // Steps until the condition holds, within a generous deadline.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      step();
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Steps until the device has taken `span` more of sound: under load it
  // can fall well behind the wall clock.
  void run_for_captured(std::chrono::milliseconds span) {
    const auto captured = [&] {
      std::error_code error;
      const auto size = std::filesystem::file_size(capture_, error);
      return error ? std::uintmax_t{0} : size;
    };
    const std::uintmax_t want = captured() + static_cast<std::uintmax_t>(span.count()) * 44100 * 2 * sizeof(float) / 1000;
    run_for(span);
    EXPECT_TRUE(run_until([&] { return captured() >= want; })) << "the device took too little sound";
  }
  void press(SDL_Keycode k, const char* typed) {
    key(k, true);
    text(typed);
    key(k, false);
    step();
  }
  // A real engine on the disk driver with a sox tone queued, and the
  // window carrying its events as tavro-gui-bridge does.
  void start(const std::string& synth) {
    disk_env_.set("SDL_AUDIODRIVER", "disk");
    disk_env_.set("SDL_DISKAUDIOFILE", capture_.string());
    const auto tone = tmp_ / "tone.wav";
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -e floating-point -b 32 '" + tone.string() + "' synth " + synth +
                           " 2>/dev/null")
                              .c_str()),
              0);
    auto started = tavro_core::engine::start_engine(open_audio_output);
    ASSERT_TRUE(started) << started.error();
    App app = make_app({}, {});
    app.player.emplace(std::move(started->handle));
    app.player->queue().push_path(tone);
    open(std::move(app));
    bridge_ = std::thread([events = std::move(started->events), sender = runtime().sender()]() mutable {
      while (auto e = events.recv()) {
        sender.send(msg::EngineEvent{std::make_shared<const tavro_core::engine::EngineEvent>(std::move(*e))});
      }
    });
  }
  // Quit: the engine ends, and with it the events.
  void stop() {
    if (!bridge_.joinable()) return;
    app().player.reset();
    bridge_.join();
  }
  void TearDown() override {
    stop();
    WindowHarness::TearDown();
  }

  ScopedEnv disk_env_;
  std::filesystem::path capture_ = tmp_ / "capture.raw";
  std::thread bridge_;
};

// RMS of each 10 ms block of the interleaved stereo capture.
std::vector<double> block_levels(const std::filesystem::path& capture) {
  std::ifstream in(capture, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  const std::size_t block = 441 * 2;
  std::vector<double> out;
  for (std::size_t at = 0; at + block <= samples.size(); at += block) {
    double sum = 0.0;
    for (std::size_t i = at; i < at + block; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    out.push_back(std::sqrt(sum / static_cast<double>(block)));
  }
  return out;
}

// The longest run of blocks within 4 % of the level, and where it ends.
std::pair<std::size_t, std::size_t> longest_run(const std::vector<double>& levels, double level, std::size_t from) {
  std::size_t best = 0, best_end = from, run = 0;
  for (std::size_t i = from; i < levels.size(); ++i) {
    run = std::fabs(levels[i] - level) <= 0.04 * level ? run + 1 : 0;
    if (run > best) best = run, best_end = i + 1;
  }
  return {best, best_end};
}

// The first run at `level` of at least `enough` blocks, whole; under load a
// later run can be the longer one, so the longest is not always the first.
std::pair<std::size_t, std::size_t> first_run(const std::vector<double>& levels, double level, std::size_t enough) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const bool at = std::fabs(levels[i] - level) <= 0.04 * level;
    if (at) ++run;
    if (run >= enough && (!at || i + 1 == levels.size())) return {run, at ? i + 1 : i};
    if (!at) run = 0;
  }
  return longest_run(levels, level, 0);
}

TEST_F(TransportOnDisk, VolumeKeysStepTheLevelAndStopSilencesIt) {
  start("8 sine 441 vol 0.5");
  ASSERT_FALSE(HasFatalFailure());

  press(SDLK_b, "b");
  run_for(1200ms);
  ASSERT_TRUE(this->app().now_playing) << "the start came back through the player";
  EXPECT_EQ(this->app().status.state, tavro_core::engine::PlayState::Playing);
  for (int i = 0; i < 10; ++i) press(SDLK_MINUS, "-");
  run_for(1200ms);
  EXPECT_NEAR(this->app().player->engine().status().volume, 0.5f, 1e-6);
  press(SDLK_v, "v");
  run_for(600ms);
  EXPECT_EQ(this->app().player->engine().status().state, tavro_core::engine::PlayState::Stopped);
  stop();

  const auto levels = block_levels(capture_);
  // A sine of amplitude 0.5 has an RMS of 0.354; ten steps down halve it.
  const auto [full, full_end] = longest_run(levels, 0.5 / std::sqrt(2.0), 0);
  EXPECT_GE(full, 50u) << "half a second at full volume";
  const auto [half, half_end] = longest_run(levels, 0.25 / std::sqrt(2.0), full_end);
  EXPECT_GE(half, 50u) << "half a second at half volume, after the full one";
  // The half level lasted about the 1.2 s before V, not the 0.6 s after it.
  EXPECT_LT(half, 165u);
  // After Stop only silence (or nothing) follows; allow a short fade.
  std::size_t loud_after = 0;
  for (std::size_t i = half_end + 10; i < levels.size(); ++i) loud_after += levels[i] > 1e-4 ? 1 : 0;
  EXPECT_EQ(loud_after, 0u);
}

// Blocks of a capture, from `from` on, louder than silence.
std::size_t loud_blocks(const std::vector<double>& levels, std::size_t from) {
  std::size_t loud = 0;
  for (std::size_t i = from; i < levels.size(); ++i) loud += levels[i] > 1e-4 ? 1 : 0;
  return loud;
}

TEST_F(TransportOnDisk, AfterStopAndClearNeitherSpaceNorPlaySoundsTheOldTrack) {
  start("8 sine 441 vol 0.5");
  ASSERT_FALSE(HasFatalFailure());
  press(SDLK_b, "b");
  ASSERT_TRUE(run_until([&] { return this->app().player->engine().status().position > 300ms; }));
  press(SDLK_v, "v");
  ASSERT_TRUE(run_until([&] { return this->app().player->engine().status().state == tavro_core::engine::PlayState::Stopped; }));
  run_for(200ms);
  click("queue-clear");
  step(2);
  ASSERT_TRUE(this->app().player->queue().entries.empty());
  // The device is closed since Stop: what it captured so far is final.
  const std::string before = read_file(capture_);
  press(SDLK_SPACE, " ");
  run_for(500ms);
  press(SDLK_x, "x");
  run_for(1500ms);
  const auto status = this->app().player->engine().status();
  EXPECT_EQ(status.state, tavro_core::engine::PlayState::Stopped);
  EXPECT_FALSE(status.track.has_value()) << "the engine keeps nothing to resume";
  EXPECT_EQ(this->app().status.state, tavro_core::engine::PlayState::Stopped);
  stop();

  const std::string after = read_file(capture_);
  // Reopened, the disk driver would have begun the file anew.
  EXPECT_EQ(after.substr(0, before.size()), before) << "the device was opened again";
  const auto levels = block_levels(capture_);
  EXPECT_EQ(loud_blocks(levels, before.size() / (441 * 2 * sizeof(float))), 0u);
}

TEST_F(TransportOnDisk, UndoOfAClearBringsBackTheEntryWhereItStoodWithoutSound) {
  start("8 sine 441 vol 0.5");
  ASSERT_FALSE(HasFatalFailure());
  press(SDLK_b, "b");
  ASSERT_TRUE(run_until([&] { return this->app().player->engine().status().position > 800ms; }));
  press(SDLK_SPACE, " ");  // pause
  ASSERT_TRUE(run_until([&] { return this->app().player->engine().status().state == tavro_core::engine::PlayState::Paused; }));
  run_for(100ms);
  const auto paused = this->app().player->engine().status();
  ASSERT_EQ(paused.state, tavro_core::engine::PlayState::Paused);
  click("queue-clear");
  step(2);
  ASSERT_TRUE(this->app().player->queue().entries.empty());
  key(SDLK_LCTRL, true);
  key(SDLK_z, true);
  key(SDLK_z, false);
  key(SDLK_LCTRL, false);
  step(2);
  ASSERT_EQ(this->app().player->queue().entries.size(), 1u);
  const auto& queue = this->app().player->queue();
  ASSERT_TRUE(queue.current_entry().has_value()) << "the current entry is back";
  EXPECT_EQ(queue.current_entry()->id, queue.entries[0].id);
  run_for(300ms);
  const auto restored = this->app().player->engine().status();
  EXPECT_EQ(restored.state, tavro_core::engine::PlayState::Stopped) << "loaded, not sounding";
  ASSERT_TRUE(restored.track.has_value());
  const auto off = restored.position > paused.position ? restored.position - paused.position
                                                       : paused.position - restored.position;
  EXPECT_LT(off, 50ms) << "at the position it had";
  // Space goes on from there.
  press(SDLK_SPACE, " ");
  EXPECT_TRUE(run_until([&] {
    const auto now = this->app().player->engine().status();
    return now.state == tavro_core::engine::PlayState::Playing && now.position > paused.position + 200ms;
  }));
}

TEST_F(TransportOnDisk, TheOneKilohertzBandIsHeardAtOnceAndEqOffUndoesIt) {
  start("8 sine 1000 vol 0.1");
  ASSERT_FALSE(HasFatalFailure());
  press(SDLK_b, "b");
  run_for_captured(1200ms);
  update(this->app(), msg::ToggleEq{});
  update(this->app(), msg::SetEqBand{5, 12.0f});
  run_for_captured(1200ms);
  update(this->app(), msg::ToggleEq{});
  run_for_captured(1200ms);
  stop();

  const auto levels = block_levels(capture_);
  const double flat = 0.1 / std::sqrt(2.0);
  const auto [before, before_end] = first_run(levels, flat, 50);
  EXPECT_GE(before, 50u) << "half a second as made";
  // +12 dB at the band's centre is about four times the level.
  std::size_t louder = 0, louder_end = before_end;
  for (std::size_t i = before_end; i < levels.size(); ++i) {
    if (levels[i] > 2.5 * flat) ++louder, louder_end = i + 1;
  }
  EXPECT_GE(louder, 50u) << "half a second louder with the band up";
  const auto [after, after_end] = longest_run(levels, flat, louder_end);
  EXPECT_GE(after, 50u) << "EQ Off brings the level back";
  (void)after_end;
}

}  // namespace
}  // namespace tavro_test
