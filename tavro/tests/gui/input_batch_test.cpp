/*
 * Checks how queued SDL events are shared out among frames, so that a press and its release, or
 * two keys, do not fall into one frame where ImGui could not tell their order. frames() offers the
 * queue to one FrameBatch after another: admit() takes events until it refuses one, and that event
 * is the first offered to the next batch. The flag given to admit() holds back keys and text while
 * a field is about to take them.
 */
#include "gui/runtime/input_batch.h"

#include <gtest/gtest.h>

#include <SDL_events.h>

#include <string>
#include <vector>

namespace tavro_test {
namespace {

using tavro::gui::FrameBatch;

SDL_Event key(Uint32 type, SDL_Scancode code) {
  // All other fields stay zero, key.repeat included, so a repeat in these tests is simply a second
  // press with no release between.
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = code;
  return e;
}
SDL_Event down(SDL_Scancode code) { return key(SDL_KEYDOWN, code); }
SDL_Event up(SDL_Scancode code) { return key(SDL_KEYUP, code); }
SDL_Event of_type(Uint32 type) {
  SDL_Event e{};
  e.type = type;
  return e;
}
SDL_Event typed() { return of_type(SDL_TEXTINPUT); }

// How many events each frame takes, the queue handed over in order.
std::vector<int> frames(const std::vector<SDL_Event>& queue) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at < queue.size()) {
    FrameBatch batch;
    int n = 0;
    while (at < queue.size() && batch.admit(queue[at], false)) ++at, ++n;
    if (n == 0) return {-1};  // a frame that takes nothing would stall the queue
    out.push_back(n);
  }
  return out;
}

TEST(FrameBatch, EachFrameTakesWhatImGuiSeesAsItHappened) {
  const SDL_Event motion = of_type(SDL_MOUSEMOTION);
  const SDL_Event press = of_type(SDL_MOUSEBUTTONDOWN);
  const SDL_Event release = of_type(SDL_MOUSEBUTTONUP);
  struct Row {
    std::string name;
    std::vector<SDL_Event> queue;
    std::vector<int> expected;
  };
  // In "two letters" the first frame takes A's press and its text. A's release waits for the
  // second, where B's press and text may join it, and B's release is left for the third: 2, 3, 1.
  const std::vector<Row> rows = {
      {"a letter: its release waits", {down(SDL_SCANCODE_A), typed(), up(SDL_SCANCODE_A)}, {2, 1}},
      {"two letters", {down(SDL_SCANCODE_A), typed(), up(SDL_SCANCODE_A), down(SDL_SCANCODE_B), typed(), up(SDL_SCANCODE_B)},
       {2, 3, 1}},
      {"Ctrl+A with Ctrl held",
       {down(SDL_SCANCODE_LCTRL), down(SDL_SCANCODE_A), up(SDL_SCANCODE_A), up(SDL_SCANCODE_LCTRL)},
       {2, 2}},
      {"a modifier pressed after a key waits", {down(SDL_SCANCODE_HOME), down(SDL_SCANCODE_LSHIFT)}, {1, 1}},
      {"two keys pressed before a frame", {down(SDL_SCANCODE_BACKSPACE), down(SDL_SCANCODE_DELETE)}, {1, 1}},
      {"text not right after its key's press", {down(SDL_SCANCODE_RETURN), motion, typed()}, {2, 1}},
      {"text then a key", {typed(), down(SDL_SCANCODE_BACKSPACE)}, {2}},
      {"a repeat waits for the next frame",
       {down(SDL_SCANCODE_BACKSPACE), down(SDL_SCANCODE_BACKSPACE), down(SDL_SCANCODE_BACKSPACE)},
       {1, 1, 1}},
      {"moves and a press", {motion, motion, press}, {3}},
      {"a press then its release", {press, release}, {1, 1}},
      {"a release waits for a frame at its place", {press, motion, motion, release}, {1, 2, 1}},
      {"a key beside a click", {press, down(SDL_SCANCODE_S)}, {1, 1}},
      {"window events join any frame",
       {down(SDL_SCANCODE_A), of_type(SDL_WINDOWEVENT), of_type(SDL_DROPFILE), of_type(SDL_MOUSEWHEEL)},
       {4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(frames(row.queue), row.expected);
  }
}

TEST(FrameBatch, KeysWaitForAFieldAboutToTakeThemWhilePointerAndModifiersGoOn) {
  FrameBatch held;
  EXPECT_TRUE(held.admit(of_type(SDL_MOUSEMOTION), true));
  EXPECT_TRUE(held.admit(down(SDL_SCANCODE_LSHIFT), true));
  EXPECT_FALSE(held.admit(down(SDL_SCANCODE_R), true));
  EXPECT_FALSE(held.admit(typed(), true));
  // A new batch, as for the next frame: the events refused above are taken once the flag is off.
  FrameBatch after;
  EXPECT_TRUE(after.admit(down(SDL_SCANCODE_R), false));
  EXPECT_TRUE(after.admit(typed(), false));
}

}  // namespace
}  // namespace tavro_test
