#pragma once
// The window's runtime: one SDL window with a GL 3.3 core context, ImGui,
// one loop, one channel, one job pool. The loop sleeps in SDL_WaitEvent when
// no frame is owed; events, messages and task answers owe two frames (ImGui's
// hover and active state settle one frame late), ticks and visual frames one,
// an active item one more; frames are at least 8 ms apart.
//
// Threads: everything here runs on the window thread except GuiSender::send
// and the jobs.

#include "gui/app/app.h"
#include "gui/runtime/sender.h"
#include "gui/runtime/task.h"
#include "gui/runtime/ui.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct SDL_Window;
union SDL_Event;

namespace tavro::gui {

struct UiState;
struct Message;

struct RuntimeOptions {
  // Draws instead of gui::view (tests draw probes).
  std::function<void(const App&, Ui&)> view;
  bool hidden = false;
};

// Where and how large the window opens, and the zoom its start atlas is
// baked at: what the App it is handed says (App::compact picks the form).
struct WindowStart {
  tavro_core::persist::WindowState form;
  float scale = 1.0f;
};
WindowStart window_start(const App& app);

struct Timings {
  double window_ms = 0.0;       // SDL, window and GL context
  double video_ms = 0.0;        // of which SDL's video start
  double context_ms = 0.0;      // and the GL context (the window before it loads the GL driver)
  double backend_ms = 0.0;      // ImGui's context and backends, after the window
  double start_atlas_ms = 0.0;  // the start atlas, built and uploaded
  double first_frame_ms = 0.0;  // the first frame drawn and presented
};

class Runtime {
 public:
  // open_window, then attach.
  static std::expected<std::unique_ptr<Runtime>, std::string> open(App app, RuntimeOptions options = {});
  // The window, its GL context and ImGui, before the App exists: the GL
  // driver's libraries then load before the start-up's, not beside them,
  // where each would wait for the other's turn at the dynamic loader. The
  // engine's first decode waits with the decoders' load until the first
  // frame is presented. The start atlas is baked meanwhile.
  static std::expected<std::unique_ptr<Runtime>, std::string> open_window(WindowStart start,
                                                                          RuntimeOptions options = {});
  // Hands the window its App, once, before the first step or run: takes the
  // start-up's channel and installs the start atlas.
  void attach(App app);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The loop, until a task ends the application. Returns the exit status.
  int run();

  // Harness: handles every pending event and message (up to the drain limit;
  // with `timed`, also up to the loop's time limit, as a frame of run()
  // does) and draws one frame, and one more for each run of the input that
  // had to wait for a later frame (a release after its press), as run()
  // would draw them.
  void step(bool timed = false);
  bool exited() const;

  App& app();
  UiState& ui();
  GuiSender sender() const;
  SDL_Window* window() const;
  std::uint32_t window_id() const;
  const Timings& timings() const;
  std::uint64_t frames_drawn() const;
  // The GL draw calls and triangles the last frame sent.
  int draw_calls() const;
  std::size_t triangles() const;
  // RGBA rows, top row first, of the frame drawn by the last step when
  // capture was asked.
  void capture_next_frame(bool on);
  const std::vector<std::uint8_t>& pixels() const;
  // Waits for the font jobs under way and swaps their atlas in.
  void settle_fonts();
  // Runs a task as if an update had returned it.
  void perform(Task task);
  // Sees every message before it is dispatched (the harness's record).
  void observe(std::function<void(const Message&)> observer);

  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::gui
