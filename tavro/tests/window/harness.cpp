#include "harness.h"

#include "gui/actions/keys.h"

#include <stb_image_write.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <thread>

// Allocations the system's own libraries keep for the life of the process
// (display connection, font configuration, GL driver, session bus).
constexpr const char* kSystemLeaks =
    "leak:libdbus-1.so\n"
    "leak:libfontconfig.so\n"
    "leak:libX11.so\n"
    "leak:libxcb.so\n"
    "leak:libGLX_mesa.so\n"
    "leak:swrast_dri.so\n"
    "leak:libLLVM\n";

extern "C" const char* __lsan_default_suppressions() { return kSystemLeaks; }

namespace tavro_test {

using tavro::gui::Message;

void WindowHarness::SetUp() {
  // Keep the GL driver mapped after the window goes, so the leak check can
  // name (and the suppressions skip) what it keeps for the process's life.
  for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    (void)dlopen(lib, RTLD_NOW | RTLD_NODELETE);  // absent on other drivers: nothing to keep
  }
  env_.set("HOME", tmp_.path().string());
  env_.set("XDG_CONFIG_HOME", (tmp_ / "config").string());
  env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
  env_.set("XDG_CACHE_HOME", (tmp_ / "cache").string());
  env_.set("XDG_STATE_HOME", (tmp_ / "state").string());
  // The window's media controls stay off the desktop's own session bus.
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_ / "no-bus").string());
}

void WindowHarness::env_for_child() {
  env_.set("SDL_AUDIODRIVER", "dummy");
  // The child unloads the GL driver as it ends, so the leak check cannot
  // tell the driver's own allocations from others there; the in-process
  // tests check the window's code for leaks.
  env_.set("ASAN_OPTIONS", "detect_leaks=0");
}

void WindowHarness::TearDown() {
  if (runtime_ && HasFailure() && captured_once_) {
    // The last frame read, for a look at what the failing test saw.
    const auto& px = runtime_->pixels();
    const auto name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".png";
    const auto path = std::filesystem::path(::testing::TempDir()) / name;
    if (!px.empty()) {
      stbi_write_png(path.c_str(), frame_width(), frame_height(), 4, px.data(), frame_width() * 4);
      std::fprintf(stderr, "frame saved to %s\n", path.c_str());
    }
  }
  runtime_.reset();
}

void WindowHarness::open(tavro::gui::App app, std::function<void(const tavro::gui::App&, tavro::gui::Ui&)> view) {
  auto opened = tavro::gui::Runtime::open(std::move(app), tavro::gui::RuntimeOptions{std::move(view), false});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  runtime_ = std::move(*opened);
  runtime_->ui().recording = true;
  runtime_->observe([this](const Message& m) { seen_.push_back(tavro::gui::clone_message(m)); });
  // Let the window come up and the full atlas land, so the tests start from
  // a settled window.
  step(2);
  runtime_->settle_fonts();
  step(2);
  seen_.clear();
}

void WindowHarness::step(int frames) {
  for (int i = 0; i < frames && !runtime_->exited(); ++i) runtime_->step();
}

bool WindowHarness::step_until(const std::function<bool()>& done, int tries) {
  for (int i = 0; i < tries && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    step();
  }
  return done();
}

void WindowHarness::push(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError(); }

void WindowHarness::key(SDL_Keycode sym, bool down) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = runtime_->window_id();
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
  push(e);
}

void WindowHarness::text(const std::string& typed) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  e.text.windowID = runtime_->window_id();
  std::strncpy(e.text.text, typed.c_str(), sizeof e.text.text - 1);
  push(e);
}

void WindowHarness::move_to(float x, float y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = runtime_->window_id();
  e.motion.x = static_cast<Sint32>(x * app().ui_scale);
  e.motion.y = static_cast<Sint32>(y * app().ui_scale);
  push(e);
}

void WindowHarness::button(bool down, Uint8 which) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = runtime_->window_id();
  e.button.button = which;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = 1;
  const auto p = tavro::gui::last_cursor_position();
  e.button.x = static_cast<Sint32>(p.x * app().ui_scale);
  e.button.y = static_cast<Sint32>(p.y * app().ui_scale);
  push(e);
}

// Moves to the widget's centre and presses the left button there.
void WindowHarness::press_on(const std::string& id) {
  const auto* r = find(id);
  ASSERT_NE(r, nullptr) << "no widget " << id;
  move_to(r->rect.x + r->rect.w / 2, r->rect.y + r->rect.h / 2);
  step();
  button(true);
  step();
}

void WindowHarness::click(const std::string& id) {
  press_on(id);
  button(false);
  step();
}

void WindowHarness::drag(const std::string& id, tavro::gui::Point to) {
  press_on(id);
  move_to(to.x, to.y);
  step();
  button(false);
  step();
}

void WindowHarness::drop_file(const std::string& path) {
  SDL_Event e{};
  e.type = SDL_DROPFILE;
  e.drop.windowID = runtime_->window_id();
  e.drop.file = SDL_strdup(path.c_str());  // the runtime frees it, as SDL's own
  push(e);
}

void WindowHarness::window_event(Uint8 event, int data1, int data2) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.windowID = runtime_->window_id();
  e.window.event = event;
  e.window.data1 = data1;
  e.window.data2 = data2;
  push(e);
}

const tavro::gui::WidgetRecord* WindowHarness::find(const std::string& id) const {
  for (const auto& r : runtime_->ui().records) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

const tavro::gui::WidgetRecord* WindowHarness::find_label(const std::string& label) const {
  for (const auto& r : runtime_->ui().records) {
    if (r.label == label) return &r;
  }
  return nullptr;
}

std::vector<Message> WindowHarness::take_messages() {
  std::vector<Message> out;
  out.swap(seen_);
  return out;
}

const std::vector<std::uint8_t>& WindowHarness::frame_pixels() {
  runtime_->capture_next_frame(true);
  step();
  runtime_->capture_next_frame(false);
  captured_once_ = true;
  return runtime_->pixels();
}

int WindowHarness::frame_width() const {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(runtime_->window(), &w, &h);
  return w;
}

int WindowHarness::frame_height() const {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(runtime_->window(), &w, &h);
  return h;
}

}  // namespace tavro_test
