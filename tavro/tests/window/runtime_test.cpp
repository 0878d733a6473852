// The loop: waking, draining, tasks and window operations, closing.

#include "describe.h"
#include "gui/app/sinks.h"
#include "gui/views/view.h"
#include "harness.h"
#include "settings/saver.h"
#include "settings/session.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace tavro_test {
namespace {

using namespace tavro::gui;
using namespace std::chrono_literals;

// Adds nothing to the harness. Most tests drive the loop frame by frame with step(); those about
// waking and frame counts call run(), which blocks until a close message arrives, so another
// thread has to send one.
class Loop : public WindowHarness {};

TEST_F(Loop, OpensA960By620WindowTitledTavro) {
  open_default();
  int w = 0, h = 0;
  SDL_GetWindowSize(runtime().window(), &w, &h);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 620);
  EXPECT_STREQ(SDL_GetWindowTitle(runtime().window()), "Tavro");
}

TEST_F(Loop, AMessageFromAnotherThreadWakesTheBlockedLoop) {
  open_default();
  const GuiSender sender = runtime().sender();
  // The loop blocks in SDL_WaitEvent with nothing owed; the thread's sends
  // are all that can wake it, and the close ends it.
  std::thread other([sender] {
    // The pause gives the loop time to finish its first frames and block, so that the send really
    // meets a sleeping loop.
    std::this_thread::sleep_for(300ms);
    sender.send(msg::Status{"from a worker"});
    std::this_thread::sleep_for(300ms);
    sender.send(msg::CloseRequested{});
  });
  const int status = runtime().run();
  // The thread only sleeps and sends and never waits for the loop, so joining it after run() has
  // returned cannot hang.
  other.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(runtime().exited());
  EXPECT_EQ(app().status_text, std::optional<std::string>("from a worker"));
}

TEST_F(Loop, TenThousandMessagesAreDispatchedInOrderInAFewFrames) {
  open_default();
  const GuiSender sender = runtime().sender();
  std::thread other([sender] {
    for (int i = 0; i < 10000; ++i) sender.send(msg::Status{std::to_string(i)});
  });
  // All messages are queued before the first step. The frames counted below are thus only those
  // needed to drain them, whatever the speed of the sending thread.
  other.join();
  std::vector<std::string> texts;
  int frames = 0;
  // The limit of 50 frames ends the test if messages get lost; the size check after the loop then
  // reports it.
  while (texts.size() < 10000 && frames < 50) {
    step();
    ++frames;
    for (const auto& m : take_messages()) {
      if (auto* s = message_as<msg::Status>(m)) texts.push_back(s->text);
    }
  }
  ASSERT_EQ(texts.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(texts[static_cast<std::size_t>(i)], std::to_string(i));
  // 2,000 a drain, one drain a step.
  EXPECT_EQ(frames, 5);
  EXPECT_EQ(app().status_text, std::optional<std::string>("9999"));
}

TEST_F(Loop, ATickDrawsOneFrameAndAMessageTwo) {
  open_default();
  const GuiSender sender = runtime().sender();
  const Runtime& rt = runtime();
  // The frames one message brings: from its send until no frame has come
  // for 200 ms (a loaded machine may start the first one late).
  auto settle = [&rt] {
    std::uint64_t seen = rt.frames_drawn();
    for (;;) {
      std::this_thread::sleep_for(200ms);
      const std::uint64_t now = rt.frames_drawn();
      if (now == seen) return now;
      seen = now;
    }
  };
  // Waits up to 500 * 10 ms = 5 s for the first frame and then for the count to settle. The
  // difference is what the message cost, or 0 if no frame came.
  auto frames_for = [&](const std::function<void()>& send) {
    const std::uint64_t before = rt.frames_drawn();
    send();
    for (int i = 0; i < 500 && rt.frames_drawn() == before; ++i) std::this_thread::sleep_for(10ms);
    return settle() - before;
  };
  std::vector<std::uint64_t> ticks;
  std::uint64_t status = 0;
  std::thread other([&] {
    // Until the start's own frames (atlas, textures) are over.
    settle();
    // Each tick is settled before the next is sent; sent together, several ticks could share one
    // frame and the counts would say nothing.
    for (int i = 0; i < 3; ++i) ticks.push_back(frames_for([&] { sender.send(msg::Tick{}); }));
    status = frames_for([&] { sender.send(msg::Status{"news"}); });
    sender.send(msg::CloseRequested{});
  });
  runtime().run();
  other.join();
  // The results are written by the other thread and read only after the join, so they need no
  // lock.
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_EQ(status, 2u);
}

TEST_F(Loop, WindowOperationsReadBackThroughSdl) {
  open_default();
  SDL_Window* w = runtime().window();
  Task task(WindowOp{WindowOp::Kind::Resize, 800.0f, 500.0f});
  task.then(Task(WindowOp{WindowOp::Kind::SetMinSize, 400.0f, 150.0f}));
  // Only the height is limited. The unbounded width reads back from SDL as 16384 below.
  task.then(Task(WindowOp{WindowOp::Kind::SetMaxSize, kUnboundedLength, 200.0f}));
  task.then(Task(WindowOp{WindowOp::Kind::SetAlwaysOnTop, 0.0f, 0.0f, true}));
  runtime().perform(std::move(task));
  int x = 0, y = 0;
  SDL_GetWindowSize(w, &x, &y);
  // The height is not checked: the maximum of 200 set later in the chain lies below the 500 asked
  // for first.
  EXPECT_EQ(x, 800);
  SDL_GetWindowMinimumSize(w, &x, &y);
  EXPECT_EQ(x, 400);
  EXPECT_EQ(y, 150);
  SDL_GetWindowMaximumSize(w, &x, &y);
  EXPECT_EQ(x, 16384);
  EXPECT_EQ(y, 200);
  EXPECT_NE(SDL_GetWindowFlags(w) & SDL_WINDOW_ALWAYS_ON_TOP, 0u);
  runtime().perform(Task(WindowOp{WindowOp::Kind::SetAlwaysOnTop, 0.0f, 0.0f, false}));
  EXPECT_EQ(SDL_GetWindowFlags(w) & SDL_WINDOW_ALWAYS_ON_TOP, 0u);

  // The start-up's query: the window lies on a monitor, so nothing moves.
  take_messages();
  runtime().sender().send(msg::WindowOpened{runtime().window_id()});
  step();
  std::vector<std::string> got;
  const msg::WindowMonitorSize* monitor = nullptr;
  // The messages are kept in a variable because monitor points into one of them and is read after
  // the loop.
  auto messages = take_messages();
  for (const auto& m : messages) {
    if (message_as<msg::WindowResized>(m)) continue;  // from the resize above
    got.push_back(describe(m));
    if (auto* s = message_as<msg::WindowMonitorSize>(m)) monitor = s;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"3", "4", "5"}));
  ASSERT_NE(monitor, nullptr);
  ASSERT_TRUE(monitor->size.has_value());
  // The width of the display the tests run on; on a display of another size this check fails.
  EXPECT_EQ(monitor->size->width, 1280.0f);
  EXPECT_EQ(app().window_id, std::optional<std::uint32_t>(runtime().window_id()));

  // No monitor: the window is moved to (40, 40).
  runtime().sender().send(msg::WindowMonitorSize{runtime().window_id(), std::nullopt});
  step();
  SDL_GetWindowPosition(w, &x, &y);
  EXPECT_EQ(x, 40);
  EXPECT_EQ(y, 40);
}

TEST_F(Loop, ClosingWritesTheLastSnapshotBeforeTheEnd) {
  open_default();
  const auto state = tmp_ / "config" / "tavro" / "state.toml";
  app().saver = tavro_core::persist::spawn_saver(state, [](const std::error_code&) {});
  // A size unlike the default 960 by 620, so that the values read back at the end can only come
  // from this event.
  window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 1111, 777);
  step();
  // Well within the saver's 2 s quiet time: only the close can have written.
  EXPECT_FALSE(std::filesystem::exists(state));
  window_event(SDL_WINDOWEVENT_CLOSE);
  step();
  EXPECT_TRUE(runtime().exited());
  // The close must also have let go of the saver. The file is read after that, through the same
  // loader that a start of the program would use.
  EXPECT_FALSE(app().saver.has_value());
  ASSERT_TRUE(std::filesystem::exists(state));
  const auto [loaded, notice] = tavro_core::persist::load_session(state);
  EXPECT_FALSE(notice.has_value());
  ASSERT_TRUE(loaded.window.has_value());
  EXPECT_EQ(loaded.window->width, 1111.0f);
  EXPECT_EQ(loaded.window->height, 777.0f);
}

TEST_F(Loop, AJobAnswersAsAMessageAndAnEscapingExceptionAsStatus) {
  open_default();
  Task task(Job{"Answer", []() -> std::optional<Message> { return Message(msg::Status{"answered"}); }});
  runtime().perform(std::move(task));
  // Waits up to 200 rounds of 5 ms plus their frames. The steps are needed, as the job's answer is
  // a message and reaches the App only when the loop drains it.
  for (int i = 0; i < 200 && app().status_text != std::optional<std::string>("answered"); ++i) {
    std::this_thread::sleep_for(5ms);
    step();
  }
  EXPECT_EQ(app().status_text, std::optional<std::string>("answered"));
  // The job's name is there for this case: the status is made of the name, "failed" and the
  // exception's text. The wait below ends as soon as the first answer has been replaced.
  runtime().perform(Task(Job{"Picture decoding", []() -> std::optional<Message> { throw std::runtime_error("bad"); }}));
  for (int i = 0; i < 200 && app().status_text == std::optional<std::string>("answered"); ++i) {
    std::this_thread::sleep_for(5ms);
    step();
  }
  EXPECT_EQ(app().status_text, std::optional<std::string>("Picture decoding failed: bad"));
}

// The program's order: the window before the App, which is handed over
// after it. Jobs asked for before the first frame (the index's open, the
// full atlas) wait until it is presented, and later ones run at once.
TEST_F(Loop, AJobAskedForBeforeTheFirstFrameRunsOnlyOnceItIsDrawn) {
  App app = make_app({}, {});
  // window_start reads the App, so it has to be called before the App is moved into attach.
  auto opened = Runtime::open_window(window_start(app), RuntimeOptions{{}, true});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Runtime& rt = **opened;
  rt.attach(std::move(app));
  // The count is atomic because the jobs run off this thread: the late one raises it while this
  // thread only sleeps. Shared ownership keeps it alive for as long as a job holds it.
  auto ran = std::make_shared<std::atomic<int>>(0);
  rt.perform(Task(Job{"Early", [ran]() -> std::optional<Message> {
    ++*ran;
    return Message(msg::Status{"early"});
  }}));
  // No step is made in this time, so no frame is drawn and the early job must still be waiting.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(rt.frames_drawn(), 0u);
  // Waits end when the job has answered; the deadline is for a loaded machine.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       rt.app().status_text != std::optional<std::string>("early") && std::chrono::steady_clock::now() < until;) {
    rt.step();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(*ran, 1);
  EXPECT_EQ(rt.app().status_text, std::optional<std::string>("early"));
  rt.perform(Task(Job{"Late", [ran]() -> std::optional<Message> {
    ++*ran;
    // This job answers with no message, so the count is the only sign that it ran.
    return std::nullopt;
  }}));
  for (auto until = std::chrono::steady_clock::now() + 10s; *ran < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);  // no frame in between
  }
  EXPECT_EQ(*ran, 2);
}

TEST_F(Loop, TheStatusLineDismissesByItsButton) {
  open_default();
  runtime().sender().send(msg::Status{"Cannot save session: disk full"});
  step(2);
  ASSERT_NE(find_label("Cannot save session: disk full"), nullptr);
  click("status-dismiss");
  // No step follows the click, so the frames that click() itself runs must be enough to clear the
  // status.
  EXPECT_FALSE(app().status_text.has_value());
}

TEST_F(Loop, TheTitleFollowsWhatPlays) {
  open_default();
  tavro_core::engine::TrackInfo info;
  info.path = "/music/song.flac";
  tavro_core::tags::TrackTags tags;
  tags.title = "Song";
  tags.artist = "Band";
  info.tags = tags;
  // What plays is set directly on the App with no message sent; one step must be enough for the
  // title to follow, and one more to go back after the reset.
  app().now_playing = info;
  step();
  EXPECT_STREQ(SDL_GetWindowTitle(runtime().window()), "Band - Song \xE2\x80\x94 Tavro");
  app().now_playing.reset();
  step();
  EXPECT_STREQ(SDL_GetWindowTitle(runtime().window()), "Tavro");
}

}  // namespace
}  // namespace tavro_test

namespace tavro_test {
namespace {

using namespace tavro::gui;

// These tests open the window with a small view function of their own, so that only the widgets
// under test are in it.
class Widgets : public WindowHarness {};

// Both texts send a status when pressed, the inert one too. A reaction that should not come would
// then show up in status_text.
void small_texts(const App&, Ui& ui) {
  if (text_small(ui, "hint-off", "Nothing here", false)) emit(ui, WindowMsg(msg::Status{"inert pressed"}));
  if (text_small(ui, "hint-on", "Press me", true)) emit(ui, WindowMsg(msg::Status{"pressed"}));
}

TEST_F(Widgets, ASmallTextWithoutAMessageDoesNotReact) {
  open(make_app({}, {}), small_texts);
  const auto* off = find("hint-off");
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(off->enabled);
  // The inert text is clicked first, while the status is still empty; after the other click a
  // wrong reaction could be overwritten.
  click("hint-off");
  EXPECT_FALSE(app().status_text.has_value());
  click("hint-on");
  EXPECT_EQ(app().status_text, std::optional<std::string>("pressed"));
}

void layered(const App&, Ui& ui) {
  if (ui.button("under", "Under the dialog", true, [](WidgetStatus) { return style::bare_button(); })) {
    emit(ui, WindowMsg(msg::Status{"under"}));
  }
  // What is drawn between begin_layer and end_layer lies above the button before it, and the two
  // calls have to stay paired.
  ui.begin_layer("dialog");
  if (ui.button("over", "Over it", true, [](WidgetStatus) { return style::bare_button(); })) {
    emit(ui, WindowMsg(msg::Status{"over"}));
  }
  ui.end_layer();
}

TEST_F(Widgets, TheLayerTakesTheClickOverWhatLiesBelow) {
  open(make_app({}, {}), layered);
  const auto* under = find("under");
  const auto* over = find("over");
  ASSERT_NE(under, nullptr);
  ASSERT_NE(over, nullptr);
  // The layer covers the window: a press on the part of "under" that "over"
  // does not cover reaches neither.
  const float x = over->rect.x + over->rect.w + 4.0f;
  // The point lies 4 units right of the upper button. It is still on the lower one only because
  // that has the longer label; the assertion guards this should the texts change.
  ASSERT_TRUE(under->rect.contains(x, under->rect.y + 2.0f));
  // click() goes by a widget's id, so the press on this exact point is made by hand, with a frame
  // each for the move, the press and the release.
  move_to(x, under->rect.y + 2.0f);
  step();
  button(true);
  step();
  button(false);
  step();
  EXPECT_FALSE(app().status_text.has_value());
  click("over");
  EXPECT_EQ(app().status_text, std::optional<std::string>("over"));
}

}  // namespace
}  // namespace tavro_test
