#include "gui/window/runtime.h"

#include "decode/load_hold.h"
#include "gui/actions/keys.h"
#include "gui/app/drag_state.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/runtime/fonts.h"
#include "gui/runtime/input_batch.h"
#include "gui/runtime/jobs.h"
#include "gui/runtime/render_gl.h"
#include "gui/runtime/textures.h"
#include "gui/runtime/ui_state.h"
#include "gui/update/update_glue.h"
#include "gui/views/view.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_internal.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <malloc.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <future>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

namespace tavro::gui {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDrainLimit = 2000;
constexpr auto kDrainTime = std::chrono::milliseconds(8);
constexpr auto kFrameGap = std::chrono::milliseconds(8);

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Whether SDL_VIDEODRIVER (a comma-separated list) names `driver`.
bool video_driver_asked_for(std::string_view driver) {
  const char* hint = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  std::string_view list = hint ? hint : "";
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto name = list.substr(0, comma);
    if (name.size() == driver.size() && SDL_strncasecmp(name.data(), driver.data(), name.size()) == 0) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Without a display SDL falls back to drivers that show nothing: such a
// window could be neither seen nor closed, and it would still take the files
// of every later start. Only asked for by name are they used.
std::optional<std::string> invisible_video_refusal() {
  const char* current = SDL_GetCurrentVideoDriver();
  const std::string_view driver = current ? current : "";
  if (driver != "offscreen" && driver != "dummy") return std::nullopt;
  if (video_driver_asked_for(driver)) return std::nullopt;
  return std::string("no display to open the window on (DISPLAY and WAYLAND_DISPLAY name none that answers)");
}

}  // namespace

struct Runtime::Impl {
  App app;
  RuntimeOptions options;
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  // The context's own atlas until ours is built; ours swap in between frames.
  std::unique_ptr<ImFontAtlas> placeholder_atlas = std::make_unique<ImFontAtlas>();
  ImGuiContext* imgui = nullptr;
  std::shared_ptr<WakeState> wake = std::make_shared<WakeState>();
  std::optional<GuiSender> sender;
  std::optional<tavro_core::base::Receiver<Message>> receiver;
  std::unique_ptr<JobPool> jobs;
  std::vector<Job> held_jobs;  // until the first frame is presented
  // The engine's first decode waits with its FFmpeg load until then too.
  std::optional<tavro_core::decode::LoadHold> decoders_held;
  // The start atlas and the font files, from open_window until attach.
  std::future<std::pair<FontFiles, std::shared_ptr<FontBuild>>> first_fonts;

  std::unique_ptr<TextureCache> textures;  // needs the GL context: made after it, dropped before it
  std::unique_ptr<GlRenderer> renderer;    // likewise
  UiState ui;
  Timings timings;
  bool exit = false;
  int frames_owed = 2;
  std::atomic<std::uint64_t> frames{0};  // read by the benchmark's clock thread
  Clock::time_point last_frame{};
  std::string title;
  bool captured = false;  // a widget held the keyboard when the last frame ended
  // Input not yet handed to a frame, in order (FrameBatch picks each frame's).
  std::deque<SDL_Event> input;
  // Key presses wait for a text field's focus until this frame (the focus
  // lands a frame after the field is drawn with it).
  std::uint64_t keys_held_until = 0;
  // The pointer shapes; ImGui's own backend would set one every frame, and
  // under X each setting is a request to the server.
  SDL_Cursor* cursors[ImGuiMouseCursor_COUNT] = {};
  int shown_cursor = -2;  // the shape last set, ImGuiMouseCursor_None for hidden; -2 for none yet
  std::uint32_t modifiers = 0;
  // Our own pointer state, in logical pixels: injected and real events alike.
  Point mouse{-1e6f, -1e6f};
  bool buttons[3] = {false, false, false};
  float wheel_x = 0.0f, wheel_y = 0.0f;
  std::deque<Message> pending;  // mapped and answered messages, in order
  std::function<void(const Message&)> observer;

  // Fonts.
  FontFiles font_files;
  GLuint font_texture = 0;
  std::set<char32_t> wanted;     // every code point asked for so far
  std::uint64_t font_generation = 0;  // the newest build asked for
  float font_scale_asked = 1.0f;
  std::mutex font_mutex;  // protects fonts_running
  std::condition_variable font_done;
  int fonts_running = 0;
  std::shared_ptr<FontBuild> ready_fonts;  // window thread: built, waiting for the next frame
  bool capture = false;
  std::vector<std::uint8_t> pixels;

  float scale() const { return app.ui_scale > 0.0f ? app.ui_scale : 1.0f; }

  void upload_fonts(FontBuild& build) {
    unsigned char* data = nullptr;
    int w = 0, h = 0;
    build.atlas->GetTexDataAsAlpha8(&data, &w, &h);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, data);
    // One channel up, drawn as white with the coverage as alpha.
    const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    build.atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex)));
    build.atlas->ClearTexData();
    if (font_texture) glDeleteTextures(1, &font_texture);
    font_texture = tex;
  }

  // Memory a one-off pass freed (an atlas's build and pixels, the index's
  // first lists, the GL driver's shader compiles) stays in the arena of the
  // thread that used it, as malloc gives back only what lies at an arena's
  // top; the window does no such pass again until a zoom or a scan.
  static void give_back_memory() { malloc_trim(0); }

  void install_fonts(std::shared_ptr<FontBuild> build) {
    upload_fonts(*build);
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts = build->atlas.get();
    io.FontDefault = build->fonts.count(FontKey{FontFace::Sans, 13.0f}) ? build->fonts[FontKey{FontFace::Sans, 13.0f}]
                                                                        : nullptr;
    const bool replacing = ui.fonts != nullptr;
    ui.fonts = std::move(build);  // the old atlas goes only now
    if (replacing) give_back_memory();
  }

  // Starts a build of every wanted code point at the zoom; a newer build
  // supersedes an older one.
  void request_fonts() {
    const std::uint64_t generation = ++font_generation;
    font_scale_asked = scale();
    std::set<char32_t> glyphs = wanted;
    FontFiles files = font_files;
    const float s = font_scale_asked;
    {
      std::lock_guard lock(font_mutex);
      ++fonts_running;
    }
    // The job sends its own answer before it counts itself done, so
    // settle_fonts finds the answer in the channel.
    run_job(Job{"Font build", [this, files, glyphs = std::move(glyphs), s, generation]() -> std::optional<Message> {
      struct Done {
        Impl* impl;
        ~Done() { impl->finish_font_job(); }
      } done{this};
      sender->send(msg::FontsBuilt{build_fonts(files, glyphs, s, generation)});
      return std::nullopt;
    }});
  }

  // Jobs asked for before the first frame wait for it: on two cores the
  // index's check and the full atlas would take the CPU the first frame's
  // shader compiles need, and nothing in that frame waits for them.
  void run_job(Job job) {
    if (frames == 0) held_jobs.push_back(std::move(job));
    else jobs->run(std::move(job));
  }

  void release_held_jobs() {
    for (Job& job : held_jobs) jobs->run(std::move(job));
    held_jobs.clear();
  }

  void finish_font_job() {
    std::lock_guard lock(font_mutex);
    --fonts_running;
    font_done.notify_all();
  }

  void want_glyphs(const std::vector<char32_t>& points) {
    bool fresh = false;
    for (const char32_t p : points) {
      const char32_t c = drawable(p);
      if (c >= 0x20 && wanted.insert(c).second) fresh = true;
    }
    if (fresh) request_fonts();
  }

  void handle_runtime(RuntimeMsg&& m) {
    if (auto* g = std::get_if<msg::GlyphsWanted>(&m)) {
      want_glyphs(g->code_points);
    } else if (auto* f = std::get_if<msg::FontsBuilt>(&m)) {
      if (f->build && f->build->generation == font_generation) ready_fonts = std::move(f->build);
    } else if (auto* t = std::get_if<msg::TextureReady>(&m)) {
      // An undecodable picture comes as null and gives no texture.
      if (t->picture) textures->insert(t->key, *t->picture, frames);
    }
  }

  void dispatch(Message&& message) {
    // A tick or a visual frame changes what is drawn but not ImGui's input
    // state, so one frame shows it; the rest owe the settling frame as well.
    const bool clock_only = message_as<msg::Tick>(message) || message_as<msg::VisualFrame>(message);
    frames_owed = std::max(frames_owed, clock_only ? 1 : 2);
    if (observer) observer(message);
    // The library's late start is the application's, not the runtime's.
    auto* runtime = std::get_if<RuntimeMsg>(&message.value);
    const bool opened = runtime && std::holds_alternative<msg::LibraryOpened>(*runtime);
    if (runtime && !opened) {
      handle_runtime(std::move(*runtime));
      return;
    }
    run_task(update_then_notify(app, std::move(message)));
    // The start's lists have changed hands by now, and what the worker
    // built them with is free.
    if (opened) give_back_memory();
  }

  void dispatch_pending() {
    while (!pending.empty()) {
      Message m = std::move(pending.front());
      pending.pop_front();
      dispatch(std::move(m));
    }
  }

  void window_op(const WindowOp& op) {
    const float s = scale();
    auto px = [&](float v) { return static_cast<int>(v >= kUnboundedLength ? kUnboundedLength : v * s); };
    switch (op.kind) {
      case WindowOp::Kind::Resize: SDL_SetWindowSize(window, px(op.x), px(op.y)); break;
      case WindowOp::Kind::Move: SDL_SetWindowPosition(window, px(op.x), px(op.y)); break;
      case WindowOp::Kind::SetMinSize: SDL_SetWindowMinimumSize(window, std::max(1, px(op.x)), std::max(1, px(op.y))); break;
      case WindowOp::Kind::ClearMinSize: SDL_SetWindowMinimumSize(window, 1, 1); break;
      case WindowOp::Kind::SetMaxSize: SDL_SetWindowMaximumSize(window, std::max(1, px(op.x)), std::max(1, px(op.y))); break;
      case WindowOp::Kind::ClearMaxSize:
        SDL_SetWindowMaximumSize(window, static_cast<int>(kUnboundedLength), static_cast<int>(kUnboundedLength));
        break;
      case WindowOp::Kind::SetAlwaysOnTop: SDL_SetWindowAlwaysOnTop(window, op.on ? SDL_TRUE : SDL_FALSE); break;
      case WindowOp::Kind::Restore: SDL_RestoreWindow(window); break;
      case WindowOp::Kind::RaiseFocus: SDL_RaiseWindow(window); break;
      case WindowOp::Kind::AskNativeHandle: {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        NativeHandle handle;
        if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE) {
#if defined(SDL_VIDEO_DRIVER_X11)
          if (info.subsystem == SDL_SYSWM_X11) {
            handle.display = reinterpret_cast<std::uintptr_t>(info.info.x11.display);
            handle.window = static_cast<std::uintptr_t>(info.info.x11.window);
          }
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
          if (info.subsystem == SDL_SYSWM_WAYLAND) {
            handle.display = reinterpret_cast<std::uintptr_t>(info.info.wl.display);
            handle.window = reinterpret_cast<std::uintptr_t>(info.info.wl.surface);
            handle.wayland = true;
          }
#endif
        }
        pending.push_back(msg::WindowReady{handle});
        break;
      }
      case WindowOp::Kind::AskMonitorSize: {
        msg::WindowMonitorSize answer{SDL_GetWindowID(window), std::nullopt};
        const int display = SDL_GetWindowDisplayIndex(window);
        SDL_Rect bounds;
        if (display >= 0 && SDL_GetDisplayBounds(display, &bounds) == 0) {
          answer.size = Size{static_cast<float>(bounds.w) / s, static_cast<float>(bounds.h) / s};
        }
        pending.push_back(std::move(answer));
        break;
      }
    }
  }

  void run_task(Task&& task) {
    for (Effect& effect : task.effects) {
      if (auto* op = std::get_if<WindowOp>(&effect)) window_op(*op);
      else if (std::holds_alternative<Exit>(effect)) exit = true;
      else if (auto* f = std::get_if<Focus>(&effect)) {
        ui.focus_request = f->id;
        keys_held_until = frames + 2;
      }
      else if (auto* s = std::get_if<ScrollTo>(&effect)) ui.scroll_request = std::make_pair(s->id, s->y);
      else if (auto* j = std::get_if<Job>(&effect)) run_job(std::move(*j));
    }
    // The queries answer at once, in order.
    dispatch_pending();
  }

  void handle_event(SDL_Event& event) {
    // The wake owes nothing itself: the messages it announces owe their own.
    if (event.type == wake->event_type) return;  // the drain follows
    frames_owed = 2;
    input.push_back(event);
  }

  // Hands the next frame the events it can take, each mapped as it goes to
  // ImGui: what a key means depends on the field that held the keyboard at
  // the end of the frame before.
  void feed_input() {
    FrameBatch batch;
    const bool hold_keys = frames < keys_held_until;
    while (!exit && !input.empty() && batch.admit(input.front(), hold_keys)) {
      SDL_Event event = input.front();
      input.pop_front();
      take_event(event);
    }
  }

  void take_event(SDL_Event& event) {
    const float s = scale();
    switch (event.type) {
      case SDL_MOUSEMOTION: mouse = Point{event.motion.x / s, event.motion.y / s}; break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        mouse = Point{event.button.x / s, event.button.y / s};
        const int b = event.button.button == SDL_BUTTON_LEFT ? 0 : event.button.button == SDL_BUTTON_RIGHT ? 1
                      : event.button.button == SDL_BUTTON_MIDDLE ? 2 : -1;
        if (b >= 0) buttons[b] = event.type == SDL_MOUSEBUTTONDOWN;
        break;
      }
      case SDL_MOUSEWHEEL:
        wheel_x += static_cast<float>(event.wheel.x);
        wheel_y += static_cast<float>(event.wheel.y);
        break;
      default: break;
    }
    ImGui_ImplSDL2_ProcessEvent(&event);
    // A key the system repeats is pressed afresh in the frame it reaches:
    // held keys repeat at the system's rate, not at a second one of ImGui's.
    if (event.type == SDL_KEYDOWN && event.key.repeat) {
      const int code = event.key.keysym.scancode;
      ImGuiIO& io = ImGui::GetIO();
      if (code >= 0 && code < IM_ARRAYSIZE(io.KeysDownDuration)) io.KeysDownDuration[code] = -1.0f;
    }
    EventContext context{captured, modifiers, s};
    std::optional<Message> mapped = map_events(event, context);
    modifiers = modifiers_after(event, modifiers);
    if (mapped) pending.push_back(std::move(*mapped));
    Message drags[4];
    const int n = map_drag_events(app.drag, event, s, drags);
    for (int i = 0; i < n; ++i) pending.push_back(std::move(drags[i]));
    if (event.type == SDL_DROPFILE && event.drop.file) SDL_free(event.drop.file);
    // Each message is dispatched before the next event is mapped, so a drag
    // ended by an update has no mapper for the events after it.
    dispatch_pending();
  }

  static bool any_drag(const DragState& d) { return d.rows || d.visual_height || d.split || d.card_split; }

  // What the drags under way give for a release of the left button where
  // the pointer is.
  void release_drags() {
    const float s = scale();
    SDL_Event up{};
    up.type = SDL_MOUSEBUTTONUP;
    up.button.button = SDL_BUTTON_LEFT;
    up.button.x = static_cast<Sint32>(mouse.x * s);
    up.button.y = static_cast<Sint32>(mouse.y * s);
    Message drags[4];
    const int n = map_drag_events(app.drag, up, s, drags);
    for (int i = 0; i < n; ++i) pending.push_back(std::move(drags[i]));
    dispatch_pending();
  }

  // Dispatches what the channel holds, up to the count limit and, in the
  // loop, the time limit (step mode counts only, so no test sees the clock).
  bool drain(bool timed = true) {
    clear_wake(*wake);
    if (!receiver) return false;
    const auto start = Clock::now();
    std::size_t n = 0;
    while (n < kDrainLimit) {
      auto m = receiver->try_recv();
      if (!m) return false;
      dispatch(std::move(*m));
      ++n;
      if (exit) return false;
      if (timed && (n & 63) == 0 && Clock::now() - start >= kDrainTime) break;
    }
    return true;  // more may wait: after the next frame
  }

  // Each shape is made when first shown: on X each is a look-up in the
  // cursor theme's files (about a millisecond), and the first frame shows
  // the arrow only.
  SDL_Cursor* cursor_for(int shape) {
    static constexpr SDL_SystemCursor kSystem[ImGuiMouseCursor_COUNT] = {
        SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_IBEAM,    SDL_SYSTEM_CURSOR_SIZEALL,
        SDL_SYSTEM_CURSOR_SIZENS,   SDL_SYSTEM_CURSOR_SIZEWE,   SDL_SYSTEM_CURSOR_SIZENESW,
        SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_HAND,     SDL_SYSTEM_CURSOR_NO};
    static_assert(ImGuiMouseCursor_Arrow == 0 && ImGuiMouseCursor_TextInput == 1 && ImGuiMouseCursor_ResizeAll == 2 &&
                  ImGuiMouseCursor_ResizeNS == 3 && ImGuiMouseCursor_ResizeEW == 4 &&
                  ImGuiMouseCursor_ResizeNESW == 5 && ImGuiMouseCursor_ResizeNWSE == 6 &&
                  ImGuiMouseCursor_Hand == 7 && ImGuiMouseCursor_NotAllowed == 8);
    if (!cursors[shape]) cursors[shape] = SDL_CreateSystemCursor(kSystem[shape]);
    return cursors[shape];
  }

  // Sets the pointer's shape when it changes; a missing one shows the arrow.
  void show_cursor(int shape) {
    if (shape == shown_cursor) return;
    shown_cursor = shape;
    if (shape < 0 || shape >= ImGuiMouseCursor_COUNT) {
      SDL_ShowCursor(SDL_DISABLE);
      return;
    }
    SDL_Cursor* cursor = cursor_for(shape);
    if (!cursor) cursor = cursor_for(ImGuiMouseCursor_Arrow);
    if (cursor) SDL_SetCursor(cursor);
    SDL_ShowCursor(SDL_ENABLE);
  }

  void frame() {
    if (ready_fonts) install_fonts(std::move(ready_fonts));
    if (scale() != font_scale_asked) request_fonts();  // until it lands the old atlas is drawn scaled

    feed_input();
    ImGuiIO& io = ImGui::GetIO();
    ImGui_ImplSDL2_NewFrame();
    // Logical pixels: the display shrinks by the zoom, the framebuffer grows.
    const float s = scale();
    int ww = 0, wh = 0;
    SDL_GetWindowSize(window, &ww, &wh);
    io.DisplaySize = ImVec2(static_cast<float>(ww) / s, static_cast<float>(wh) / s);
    io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * s, io.DisplayFramebufferScale.y * s);
    io.MousePos = ImVec2(mouse.x, mouse.y);
    for (int b = 0; b < 3; ++b) io.MouseDown[b] = buttons[b];
    io.MouseWheel = wheel_y;
    io.MouseWheelH = wheel_x;
    wheel_x = wheel_y = 0.0f;
    io.KeyShift = (modifiers & kModShift) != 0;
    io.KeyCtrl = (modifiers & kModControl) != 0;
    io.KeyAlt = (modifiers & kModAlt) != 0;
    io.KeySuper = (modifiers & kModLogo) != 0;
    io.FontGlobalScale = ui.fonts ? 1.0f / ui.fonts->scale : 1.0f;

    ImGui::NewFrame();
    if (io.MouseClicked[0]) ++ui.left_presses;
    ui.records.clear();
    ui.missing.clear();
    ui.viewport = Rect{0.0f, 0.0f, io.DisplaySize.x, io.DisplaySize.y};
    ui.frame = frames;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##root", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground);
    Ui frame_ui(ui);
    if (options.view) options.view(app, frame_ui);
    else view(app, frame_ui);
    ImGui::End();
    ImGui::Render();
    show_cursor(io.MouseDrawCursor ? ImGuiMouseCursor_None : ImGui::GetMouseCursor());

    int fw = 0, fh = 0;
    SDL_GL_GetDrawableSize(window, &fw, &fh);
    renderer->clear(fw, fh, 10.0f / 255.0f, 11.0f / 255.0f, 13.0f / 255.0f, 1.0f);
    renderer->draw(*ImGui::GetDrawData(), fw, fh);
    if (capture) {
      pixels.assign(static_cast<std::size_t>(fw) * fh * 4, 0);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      // GL's rows run bottom-up.
      const std::size_t row = static_cast<std::size_t>(fw) * 4;
      for (int y = 0; y < fh / 2; ++y) {
        std::swap_ranges(pixels.begin() + y * row, pixels.begin() + (y + 1) * row, pixels.begin() + (fh - 1 - y) * row);
      }
    }
    SDL_GL_SwapWindow(window);
    ++frames;
    if (frames == 1) {
      decoders_held.reset();
      release_held_jobs();
    }
    last_frame = Clock::now();
    if (frames_owed > 0) --frames_owed;
    if (ImGui::IsAnyItemActive() || std::exchange(ui.next_frame_wanted, false)) frames_owed = std::max(frames_owed, 1);
    // The item holding the keyboard now, not at this frame's start: a field
    // activated or kept by this frame takes the keys that come next, and one
    // no longer drawn lets them go. A press on a window's own background
    // (a row drag starts there) makes that window's move id active only to
    // keep hover off the other items: it holds no keyboard.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const bool window_press = g.ActiveIdWindow && g.ActiveId == g.ActiveIdWindow->MoveId;
    captured = g.ActiveId != 0 && g.ActiveIdIsAlive == g.ActiveId && !window_press;

    // Code points drawn that the atlas lacks join the next build.
    if (!ui.missing.empty()) {
      std::vector<char32_t> missing(ui.missing.begin(), ui.missing.end());
      want_glyphs(missing);
    }
    std::vector<Message> emitted;
    emitted.swap(ui.emitted);
    const bool dragging = any_drag(app.drag);
    for (Message& m : emitted) {
      if (exit) break;
      dispatch(std::move(m));
    }
    // A drag its frame started after the button was let go (the release
    // went by before the press was drawn) ends at once: it is no drag.
    if (!exit && !dragging && any_drag(app.drag) && !buttons[0]) release_drags();
    std::string next = window_title(app);
    if (next != title) {
      title = std::move(next);
      SDL_SetWindowTitle(window, title.c_str());
    }
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  if (!impl_) return;
  for (SDL_Event& event : impl_->input) {
    if (event.type == SDL_DROPFILE && event.drop.file) SDL_free(event.drop.file);
  }
  impl_->decoders_held.reset();  // before anything here waits for a thread that may decode
  settle_fonts();
  impl_->jobs.reset();
  impl_->ui.textures = nullptr;
  impl_->textures.reset();
  impl_->renderer.reset();
  if (impl_->imgui) {
    ImGui_ImplSDL2_Shutdown();
    for (SDL_Cursor*& cursor : impl_->cursors) {
      if (cursor) SDL_FreeCursor(cursor);
      cursor = nullptr;
    }
    ImGui::GetIO().Fonts = impl_->placeholder_atlas.get();
    if (impl_->font_texture) glDeleteTextures(1, &impl_->font_texture);
    ImGui::DestroyContext(impl_->imgui);
  }
  impl_->ui.fonts.reset();
  if (impl_->gl) SDL_GL_DeleteContext(impl_->gl);
  if (impl_->window) SDL_DestroyWindow(impl_->window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

WindowStart window_start(const App& app) {
  return WindowStart{app.compact ? app.compact_window : app.main_window, app.ui_scale > 0.0f ? app.ui_scale : 1.0f};
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::open(App app, RuntimeOptions options) {
  const WindowStart start = window_start(app);
  auto runtime = open_window(start, std::move(options));
  if (runtime) (*runtime)->attach(std::move(app));
  return runtime;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::open_window(WindowStart start_at,
                                                                          RuntimeOptions options) {
  const auto start = Clock::now();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Impl& s = *impl;
  s.decoders_held.emplace();
  // Finding the fonts and baking the first atlas take about as long as the
  // window and its GL context: both at once. Only the upload needs GL.
  s.first_fonts = std::async(std::launch::async, [scale = start_at.scale] {
    FontFiles files = find_font_files();
    std::shared_ptr<FontBuild> build = build_fonts(files, start_glyphs(), scale, 0);
    return std::pair{std::move(files), std::move(build)};
  });
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::unexpected(std::string("cannot start video: ") + SDL_GetError());
  s.timings.video_ms = ms_since(start);
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(impl)));
  if (auto refused = invisible_video_refusal()) return std::unexpected(std::move(*refused));
  s.wake->event_type = SDL_RegisterEvents(1);
  if (s.wake->event_type == static_cast<std::uint32_t>(-1)) return std::unexpected(std::string("no user event left"));

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  // Nothing is drawn with depth or stencil tests, and SDL's default asks for
  // a 16-bit depth buffer: a software driver keeps one in memory (2.4 MB at
  // the default size), and without it takes a pair of triangles forming a
  // rectangle as one.
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  const auto& form = start_at.form;
  const float scale = start_at.scale;
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | (s.options.hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
  const int x = form.x ? static_cast<int>(*form.x * scale) : SDL_WINDOWPOS_CENTERED;
  const int y = form.y ? static_cast<int>(*form.y * scale) : SDL_WINDOWPOS_CENTERED;
  s.window = SDL_CreateWindow("Tavro", x, y, static_cast<int>(form.width * scale), static_cast<int>(form.height * scale),
                              flags);
  if (!s.window) return std::unexpected(std::string("cannot open the window: ") + SDL_GetError());
  const auto context_start = Clock::now();
  s.gl = SDL_GL_CreateContext(s.window);
  if (!s.gl) return std::unexpected(std::string("cannot make a GL 3.3 context: ") + SDL_GetError());
  SDL_GL_MakeCurrent(s.window, s.gl);
  SDL_GL_SetSwapInterval(0);
  s.timings.context_ms = ms_since(context_start);
  s.title = "Tavro";
  s.timings.window_ms = ms_since(start);
  const auto backend_start = Clock::now();

  s.imgui = ImGui::CreateContext(s.placeholder_atlas.get());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
  io.ConfigInputTextCursorBlink = false;
  // Repeats are the system's (take_event); ImGui's own timer would add more.
  io.KeyRepeatDelay = 1e9f;
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;  // set by show_cursor, on a change only
  ImGuiStyle& style = ImGui::GetStyle();
  style.DisabledAlpha = 1.0f;  // the rules draw the disabled look
  style.WindowPadding = ImVec2(0, 0);
  style.WindowBorderSize = 0.0f;
  // Corners of radius 4 and 5 (buttons, boxes, scrollbar grabs) in two arc
  // segments instead of three: at radius 4 the arc still stays within 0.3 px
  // of the true one, and a software rasteriser sets up every triangle on this
  // thread, a rounded box costing 20 fewer.
  style.CircleTessellationMaxError = 0.40f;
  // Here, not at attach: the first frame's GL objects are made with the window.
  if (!ImGui_ImplSDL2_InitForOpenGL(s.window, s.gl)) return std::unexpected(std::string("cannot start the SDL backend"));
  s.renderer = std::make_unique<GlRenderer>();
  if (auto made = s.renderer->init(); !made) return std::unexpected(made.error());
  s.timings.backend_ms = ms_since(backend_start);
  // The pool's threads now, before the start-up's: a thread started while
  // another thread loads a library waits for that load.
  s.jobs = std::make_unique<JobPool>();
  return runtime;
}

void Runtime::attach(App app) {
  Impl& s = *impl_;
  assert(s.first_fonts.valid());  // once
  s.app = std::move(app);
  // Senders made by the start-up share its wake state: they wake this loop
  // from now on.
  {
    std::lock_guard lock(s.app.message_receiver->mutex);
    if (s.app.message_receiver->receiver && s.app.message_receiver->wake) {
      s.app.message_receiver->wake->event_type = s.wake->event_type.load();
      s.wake = s.app.message_receiver->wake;
    }
  }
  // The application's own slot receives first; a receiver put there by the
  // start-up is taken once (with its sender), and a second take finds
  // nothing.
  {
    std::lock_guard lock(s.app.message_receiver->mutex);
    if (s.app.message_receiver->receiver && s.app.message_sender) {
      s.receiver = std::move(*s.app.message_receiver->receiver);
      s.app.message_receiver->receiver.reset();
      s.sender = *s.app.message_sender;
    }
  }
  if (!s.receiver) {
    auto [tx, rx] = tavro_core::base::channel<Message>();
    s.sender.emplace(std::move(tx), s.wake);
    s.receiver = std::move(rx);
  }
  if (!s.app.message_sender) s.app.message_sender = *s.sender;
  s.jobs->set_sender(*s.sender);
  s.textures = std::make_unique<TextureCache>();
  s.ui.textures = s.textures.get();

  const auto atlas_start = Clock::now();
  auto [font_files, first_build] = s.first_fonts.get();
  s.font_files = std::move(font_files);
  s.install_fonts(std::move(first_build));
  s.timings.start_atlas_ms = ms_since(atlas_start);
  // The full atlas follows off the window thread.
  s.wanted = base_glyphs();
  s.request_fonts();
}

int Runtime::run() {
  Impl& s = *impl_;
  const auto start = Clock::now();
  bool more = false;
  while (!s.exit) {
    SDL_Event event;
    if (s.frames_owed == 0 && !more && s.input.empty()) {
      if (SDL_WaitEvent(&event)) s.handle_event(event);
    } else {
      const auto due = s.last_frame + kFrameGap;
      const auto now = Clock::now();
      if (now < due) {
        const int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
        if (SDL_WaitEventTimeout(&event, wait)) s.handle_event(event);
      }
    }
    while (!s.exit && SDL_PollEvent(&event)) s.handle_event(event);
    if (s.exit) break;
    more = s.drain();
    if (s.exit) break;
    if ((s.frames_owed > 0 || more || !s.input.empty()) && Clock::now() >= s.last_frame + kFrameGap) {
      s.frame();
      if (s.frames == 1) s.timings.first_frame_ms = ms_since(start);
    }
  }
  return 0;
}

void Runtime::step(bool timed) {
  Impl& s = *impl_;
  SDL_PumpEvents();
  SDL_Event event;
  while (!s.exit && SDL_PollEvent(&event)) s.handle_event(event);
  // One frame, and one more for each run of the events that had to wait for
  // a later frame, as the loop would draw them.
  do {
    if (!s.exit) s.drain(timed);
    if (!s.exit) s.frame();
  } while (!s.exit && !s.input.empty());
}

bool Runtime::exited() const { return impl_->exit; }
App& Runtime::app() { return impl_->app; }
UiState& Runtime::ui() { return impl_->ui; }
GuiSender Runtime::sender() const { return *impl_->sender; }
SDL_Window* Runtime::window() const { return impl_->window; }
std::uint32_t Runtime::window_id() const { return SDL_GetWindowID(impl_->window); }
const Timings& Runtime::timings() const { return impl_->timings; }
std::uint64_t Runtime::frames_drawn() const { return impl_->frames; }
int Runtime::draw_calls() const { return impl_->renderer->last_draw_calls(); }
std::size_t Runtime::triangles() const { return impl_->renderer->last_triangles(); }
void Runtime::capture_next_frame(bool on) { impl_->capture = on; }
const std::vector<std::uint8_t>& Runtime::pixels() const { return impl_->pixels; }

void Runtime::settle_fonts() {
  Impl& s = *impl_;
  s.release_held_jobs();  // a font build may wait for a first frame not drawn yet
  {
    std::unique_lock lock(s.font_mutex);
    s.font_done.wait(lock, [&] { return s.fonts_running == 0; });
  }
  // Their answers are in the channel now.
  SDL_PumpEvents();
  s.drain(false);
  if (s.ready_fonts) s.install_fonts(std::move(s.ready_fonts));
}

void Runtime::perform(Task task) { impl_->run_task(std::move(task)); }
void Runtime::observe(std::function<void(const Message&)> observer) { impl_->observer = std::move(observer); }

}  // namespace tavro::gui
