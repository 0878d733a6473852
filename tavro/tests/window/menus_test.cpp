// A row's context menu in the window: opened at the pointer near the
// window's corner, drawn inside the window, chosen and dismissed with the
// mouse.

#include "gui/actions/keys.h"
#include "gui/app/menus.h"
#include "harness.h"

namespace tavro_test {
namespace {

using namespace tavro::gui;
using tavro_core::engine::EngineCommand;

class Menus : public WindowHarness {
 protected:
  void open_with_queue() {
    App app = make_app({}, {});
    auto [tx, rx] = tavro_core::base::channel<EngineCommand>();
    engine_ = std::move(rx);
    app.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), std::make_shared<tavro_core::engine::SharedStatus>()));
    const std::vector<std::filesystem::path> songs{tmp_ / "one.flac", tmp_ / "two.flac"};
    app.player->insert_paths(songs, std::nullopt, false);
    open(std::move(app));
  }
  // A right press on a queue row ends in this message; the pointer is
  // where the row was pressed.
  void right_press_row_at(float x, float y) {
    move_to(x, y);
    step();
    runtime().sender().send(msg::QueueRowMenu{app().player->queue().entries.front().id});
    step(2);
  }
  std::vector<std::string> drawn_labels() const {
    std::vector<std::string> out;
    for (std::size_t i = 0;; ++i) {
      const auto* r = find("menu-label-" + std::to_string(i));
      if (!r) return out;
      out.push_back(r->label);
    }
  }
  bool dispatched(int number) {
    for (const Message& m : take_messages()) {
      if (message_number(m) == number) return true;
    }
    return false;
  }

  tavro_core::base::Receiver<EngineCommand> engine_;
};

TEST_F(Menus, AtTheRightEdgeTheWholeMenuStaysInTheWindow) {
  open_with_queue();
  const float width = app().main_window.width;
  right_press_row_at(width - 5.0f, 100.0f);
  ASSERT_TRUE(app().menu);
  const auto* box = find("menu");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->rect.x, width - 214.0f);
  EXPECT_LE(box->rect.x + box->rect.w, width);
  // Every entry, its highlight and its press area, ends inside the box.
  for (std::size_t i = 0; i < app().menu->entries.size(); ++i) {
    const auto* entry = find("menu-entry-" + std::to_string(i));
    ASSERT_NE(entry, nullptr);
    EXPECT_LE(entry->rect.x + entry->rect.w, box->rect.x + box->rect.w - 4.0f);
    EXPECT_GT(entry->rect.w, 200.0f);
  }
}

TEST_F(Menus, NearTheCornerTheMenuOpensUpwardAndLeftOfTheEdge) {
  open_with_queue();
  const float width = app().main_window.width;
  const float height = app().main_window.height;
  right_press_row_at(width - 5.0f, height - 10.0f);
  ASSERT_TRUE(app().menu);
  const auto* box = find("menu");
  ASSERT_NE(box, nullptr);
  const float h = static_cast<float>(app().menu->entries.size()) * 26.0f + 8.0f;
  EXPECT_EQ(box->rect.x, width - 214.0f);
  EXPECT_EQ(box->rect.y, height - 10.0f - h);
  EXPECT_EQ(box->rect.h, h);
  EXPECT_EQ(drawn_labels(), (std::vector<std::string>{"Play", "Play next", "Remove", "Add to playlist \xE2\x96\xB8",
                                                      "Star", "Show in folder"}));
  // The missing file's "Show in folder" cannot be pressed: nothing happens.
  click("menu-entry-5");
  EXPECT_TRUE(app().menu);
  EXPECT_FALSE(dispatched(53));

  // "Remove" is chosen and acts once the menu is gone.
  click("menu-entry-2");
  EXPECT_FALSE(app().menu);
  EXPECT_EQ(app().player->queue().entries.size(), 1u);

  // A right press anywhere outside closes a menu.
  right_press_row_at(20.0f, 20.0f);
  ASSERT_TRUE(app().menu);
  EXPECT_EQ(find("menu")->rect.x, 20.0f);
  EXPECT_EQ(find("menu")->rect.y, 20.0f);
  move_to(width - 40.0f, height - 40.0f);
  step();
  take_messages();
  button(true, SDL_BUTTON_RIGHT);
  step();
  button(false, SDL_BUTTON_RIGHT);
  step();
  EXPECT_FALSE(app().menu);
  EXPECT_EQ(find("menu"), nullptr);
}

}  // namespace
}  // namespace tavro_test
