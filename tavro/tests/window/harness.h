#pragma once
// The window in-process under Xvfb, in step mode: step() handles what is
// pending and draws exactly one frame, so nothing depends on wall time.
// Input goes in as real SDL events with the window's id, through the same
// backend and mappers as real input. HOME and the XDG folders point into a
// temporary folder.

#include "gui/app/app.h"
#include "gui/messages/message.h"
#include "gui/runtime/ui.h"
#include "gui/runtime/ui_state.h"
#include "gui/window/runtime.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro_test {

class WindowHarness : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the window with the state and view given (gui::view when none).
  void open(tavro::gui::App app, std::function<void(const tavro::gui::App&, tavro::gui::Ui&)> view = {});
  void open_default() { open(tavro::gui::make_app({}, {})); }

  void step(int frames = 1);
  // Steps, 10 ms apart, until `done` holds (work off the window thread
  // answers between frames), at most `tries` times; whether it held.
  bool step_until(const std::function<bool()>& done, int tries = 200);
  tavro::gui::App& app() { return runtime_->app(); }
  tavro::gui::Runtime& runtime() { return *runtime_; }

  // Injected input.
  void push(SDL_Event event);
  void key(SDL_Keycode key, bool down = true);
  void text(const std::string& typed);
  void move_to(float x, float y);
  void button(bool down, Uint8 which = SDL_BUTTON_LEFT);
  void press_on(const std::string& id);
  void click(const std::string& id);
  void drag(const std::string& id, tavro::gui::Point to);
  void drop_file(const std::string& path);
  void window_event(Uint8 event, int data1 = 0, int data2 = 0);

  const tavro::gui::WidgetRecord* find(const std::string& id) const;
  const tavro::gui::WidgetRecord* find_label(const std::string& label) const;

  // The messages dispatched since the last take, in order.
  std::vector<tavro::gui::Message> take_messages();

  // RGBA of the frame drawn by the next step; saved as a PNG beside the test's
  // folder when the test fails.
  const std::vector<std::uint8_t>& frame_pixels();
  int frame_width() const;
  int frame_height() const;

  // The folders and the sound driver a child program is to use (SetUp
  // already points HOME and the XDG folders into tmp_).
  void env_for_child();

  TempDir tmp_;

 private:
  ScopedEnv env_;
  std::unique_ptr<tavro::gui::Runtime> runtime_;
  std::vector<tavro::gui::Message> seen_;
  bool captured_once_ = false;
};

}  // namespace tavro_test
