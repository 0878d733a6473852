// The window's start settings on a real window: the layout's size limits,
// its level, and the program's icon.

#include "gui/window/window_start.h"
#include "harness.h"

#include <SDL.h>

#include <cmath>
#include <limits>

namespace tavro_test {
namespace {

using namespace tavro::gui;

class WindowStart : public WindowHarness {};

// The limits, and the size the window opened with, of one layout.
class WindowStartLayout : public WindowHarness {
 protected:
  void expect_layout(bool compact, int min_w, int min_h, int max_w, int max_h, int w, int h) {
    App app = make_app({}, {});
    app.compact = compact;
    open(std::move(app));
    apply_window_start(runtime());
    int x = 0, y = 0;
    SDL_GetWindowMinimumSize(runtime().window(), &x, &y);
    EXPECT_EQ(x, min_w);
    EXPECT_EQ(y, min_h);
    SDL_GetWindowMaximumSize(runtime().window(), &x, &y);
    EXPECT_EQ(x, max_w);  // 0: none
    EXPECT_EQ(y, max_h);
    SDL_GetWindowSize(runtime().window(), &x, &y);
    EXPECT_EQ(x, w);
    EXPECT_EQ(y, h);
  }
};

TEST_F(WindowStartLayout, NormalHasAMinimumOnly) { expect_layout(false, 720, 420, 0, 0, 960, 620); }

TEST_F(WindowStartLayout, CompactIsAtMost200High) { expect_layout(true, 560, 170, 16384, 200, 640, 170); }

// The session file keeps what was written; sizes SDL would refuse (or that
// are no number at all) are taken as none when the window opens.
TEST_F(WindowStart, ASizeTheScreenCannotTakeOpensAtTheDefault) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    tavro_core::persist::WindowState saved;
  } rows[] = {
      {"too wide", {100000.0f, 620.0f, std::nullopt, std::nullopt}},
      {"no number", {nan, 620.0f, std::nullopt, std::nullopt}},
      {"far too high", {960.0f, 1e30f, std::nullopt, std::nullopt}},
      {"no place", {800.0f, 500.0f, nan, 1e30f}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tavro_core::persist::SessionState session;
    session.window = row.saved;
    open(make_app(session, {}));
    if (HasFatalFailure()) return;
    int w = 0, h = 0;
    SDL_GetWindowSize(runtime().window(), &w, &h);
    const bool sized = std::isfinite(row.saved.width) && row.saved.width < 16384.0f && row.saved.height < 16384.0f;
    EXPECT_EQ(w, sized ? static_cast<int>(row.saved.width) : 960);
    EXPECT_EQ(h, sized ? static_cast<int>(row.saved.height) : 620);
    TearDown();
  }
}

TEST_F(WindowStart, AlwaysOnTopWhenTheSessionSaysSo) {
  App app = make_app({}, {});
  app.always_on_top = true;
  open(std::move(app));
  apply_window_start(runtime());
  EXPECT_NE(SDL_GetWindowFlags(runtime().window()) & SDL_WINDOW_ALWAYS_ON_TOP, 0u);
}

TEST_F(WindowStart, TheIconIsTheProgramsOwnAndNonsenseGivesNone) {
  const auto icon = program_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
  ASSERT_EQ(icon->rgba.size(), 256u * 256u * 4u);
  // Transparent corners, an opaque middle.
  EXPECT_EQ(icon->rgba[3], 0);
  EXPECT_EQ(icon->rgba[(128 * 256 + 128) * 4 + 3], 255);

  const std::uint8_t nonsense[] = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(decode_icon(nonsense, sizeof nonsense).has_value());
}

}  // namespace
}  // namespace tavro_test
