// The window over a real start-up: the start-up's channel and wake reach the
// loop, the bridge's engine events arrive, a worker that cannot start
// leaves the window working, and the saved queue's rows behind files opened
// at start.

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
  step_until([&] { return app().library_pane.db.has_value(); }, 300);
  EXPECT_TRUE(app().library_pane.db.has_value());
  ASSERT_TRUE(app().status_text.has_value());
  EXPECT_EQ(*app().status_text, "from the start-up's channel");
  EXPECT_GT(runtime().frames_drawn(), 0u);
}

TEST_F(BootWindow, TheSavedQueueBehindFilesOpenedAtStartShowsItsTags) {
  env_for_child();  // the dummy sound driver
  struct Song {
    const char* name;
    int seconds;
  } songs[] = {{"a", 2}, {"b", 3}, {"c", 30}};
  LaunchRecord launch;
  for (const auto& s : songs) {
    const auto path = tmp_ / (std::string(s.name) + ".flac");
    ASSERT_TRUE(make("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=" + std::to_string(s.seconds) +
                     " -metadata title=T" + s.name + " -metadata artist=Ar " + quoted(path)));
    launch.session.queue.push_back(path);
  }
  // One of the saved songs is opened as well (and plays on through the
  // test): the other two are the main queue's only.
  launch.files = {launch.session.queue.back()};
  Booted booted = boot(std::move(launch), {});
  open(std::move(booted.app));
  runtime().perform(std::move(booted.task));
  ASSERT_NE(find("queue-tab-main"), nullptr);
  click("queue-tab-main");
  step(2);
  ASSERT_EQ(app().queue_pane.shown_queue, tavro_core::player::QueueSide::Main);
  ASSERT_TRUE(app().player->stash().has_value());
  std::vector<tavro_core::queue::EntryId> main;
  for (const auto& e : app().player->stash()->queue.entries) main.push_back(e.id);
  ASSERT_EQ(main.size(), 3u);

  const auto labels = [&] {
    std::vector<std::string> out;
    for (const auto id : main) {
      const auto* label = find("queue-label-" + std::to_string(id));
      out.push_back(label ? label->label : "(none)");
    }
    return out;
  };
  const auto durations = [&] {
    std::vector<std::string> out;
    for (const auto& r : runtime().ui().records) {
      if (r.id == "queue-duration") out.push_back(r.label);
    }
    return out;
  };
  const std::vector<std::string> titled{"Ar - Ta", "Ar - Tb", "Ar - Tc"};
  const std::vector<std::string> lengths{"0:02", "0:03", "0:30"};
  step_until([&] { return labels() == titled && durations() == lengths; }, 500);
  EXPECT_EQ(labels(), titled);
  EXPECT_EQ(durations(), lengths);
  ASSERT_NE(find("queue-count"), nullptr);
  EXPECT_EQ(find("queue-count")->label, "3 tracks \xC2\xB7 0:35");
}

}  // namespace
}  // namespace tavro_test
