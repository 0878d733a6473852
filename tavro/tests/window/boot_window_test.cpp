// The window over a real start-up: the start-up's channel and wake reach the
// loop, the bridge's engine events arrive, and a worker that cannot start
// leaves the window working.

#include "gui/app/requests.h"
#include "gui/window/boot.h"
#include "harness.h"
#include "support/audio_fixtures.h"

#include <thread>

namespace tavro_test {
namespace {

using namespace tavro::gui;
using namespace std::chrono_literals;

class BootWindow : public WindowHarness {};

TEST_F(BootWindow, OpensWithAWorkerThatCannotStartAndTheEnginesEventsArrive) {
  env_for_child();  // the dummy sound driver
  const auto song = tmp_ / "a.flac";
  // Long enough to be still playing after a slow open, which can outlast
  // a short song on a loaded machine: its ticks are what the loop sees.
  ASSERT_TRUE(make("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=30 " + quoted(song)));
  LaunchRecord launch;
  launch.files = {song};
  BootHooks hooks;
  hooks.spawn = [](std::string name, std::function<void()> body)
      -> std::expected<tavro_core::persist::WorkerThread, std::string> {
    if (name == "tavro-meta") return std::unexpected(std::string("refused"));
    return tavro_core::persist::WorkerThread::start(std::move(name), std::move(body));
  };
  testing::internal::CaptureStderr();
  Booted booted = boot(std::move(launch), std::move(hooks));
  open(std::move(booted.app));
  EXPECT_FALSE(app().library_pane.db.has_value());  // opened after the first frame
  runtime().perform(std::move(booted.task));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavro: cannot start metadata thread: refused\n"), std::string::npos) << err;
  EXPECT_FALSE(app().meta_sender.has_value());
  EXPECT_FALSE(send_meta_command(app(), meta::Tags{song}));

  // The start-up's sender is the loop's: a send from another thread arrives.
  const GuiSender sender = *app().message_sender;
  std::thread([sender] { sender.send(msg::Status{"from the start-up's channel"}); }).join();
  bool playing = false;
  for (int i = 0; i < 300 && !playing; ++i) {
    std::this_thread::sleep_for(10ms);
    step();
    for (const Message& m : take_messages()) {
      // The bridge ticks only while the engine plays (its Playing event may
      // have come while the window opened).
      if (message_as<msg::Tick>(m)) playing = true;
      if (const auto* e = message_as<msg::EngineEvent>(m)) {
        if (const auto* s = std::get_if<tavro_core::engine::event::State>(e->event.get())) {
          playing = playing || s->state == tavro_core::engine::PlayState::Playing;
        }
      }
    }
  }
  EXPECT_TRUE(playing);
  for (int i = 0; i < 300 && !app().library_pane.db; ++i) {
    std::this_thread::sleep_for(10ms);
    step();
  }
  EXPECT_TRUE(app().library_pane.db.has_value());
  ASSERT_TRUE(app().status_text.has_value());
  EXPECT_EQ(*app().status_text, "from the start-up's channel");
  EXPECT_GT(runtime().frames_drawn(), 0u);
}

}  // namespace
}  // namespace tavro_test
