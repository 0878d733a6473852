#include "gui/app/update.h"

#include "gui/app/app.h"
#include "gui/app/media_state.h"
#include "gui/app/queue_ops.h"
#include "gui/app/sizes.h"
#include "gui/app/update_areas.h"

#include <cmath>
#include <utility>

namespace tavro::gui {

namespace {

ArmResult dispatch(App& app, Message&& message) {
  switch (message.value.index()) {
    case 0: return update_window(app, std::get<0>(std::move(message.value)));
    case 1: return update_playback(app, std::get<1>(std::move(message.value)));
    case 2: return update_queue(app, std::get<2>(std::move(message.value)));
    case 3: return update_playlist(app, std::get<3>(std::move(message.value)));
    case 4: return update_menu(app, std::get<4>(std::move(message.value)));
    case 5: return update_library(app, std::get<5>(std::move(message.value)));
    case 6: return update_browse(app, std::get<6>(std::move(message.value)));
    case 7: return update_eq(app, std::get<7>(std::move(message.value)));
    case 8: return update_settings(app, std::get<8>(std::move(message.value)));
    case 9: return update_layout(app, std::get<9>(std::move(message.value)));
    case 10: return update_server(app, std::get<10>(std::move(message.value)));
    case 11: return update_info(app, std::get<11>(std::move(message.value)));
    case 12: return update_runtime(app, std::get<12>(std::move(message.value)));
    case 13: return update_queue_work(app, std::get<13>(std::move(message.value)));
  }
  return {};
}

}  // namespace

Task update(App& app, Message message) {
  const bool tags_only = message_as<msg::TagsArrived>(message) != nullptr;
  ArmResult result = dispatch(app, std::move(message));
  // The queue pane's rows follow the queue and the tags, not the frames.
  refresh_listing(app, tags_only);
  // Hiding a panel or shrinking another can bring the visual on screen
  // without a layout message of its own: one comparison after every message.
  const bool on = visual_on_screen(app);
  if (app.visual_active->load(std::memory_order_relaxed) != on) app.visual_active->store(on);
  // Any message may change what the desktop's media panel shows; it hears
  // only of changes.
  publish_media_state(app);
  if (result.own_task) return std::move(result.task);
  // A task the arm returned wins; the flag then waits for the next message.
  if (app.follow_current && result.task.empty()) {
    app.follow_current = false;
    return queue::scroll_to_current(app, false);
  }
  return std::move(result.task);
}

Task run_boxed_update(App& app, const Message* message) {
  if (!message) return {};
  return update(app, clone_message(*message));
}

bool visual_on_screen(const App& app) {
  if (app.compact) return false;
  if (app.card) return !app.lyrics || app.card_vis_share > 0.0f;
  const float panel = (app.lyrics || app.info_pane) ? app.lyrics_height + 10.0f : 0.0f;
  const float room = std::fmax(0.0f, app.main_window.height - 380.0f - panel);
  const float h = std::fmin(app.vis_height, room);
  return h > 0.0f && h >= 48.0f;
}

void set_visual_active(App& app) { app.visual_active->store(visual_on_screen(app)); }

}  // namespace tavro::gui
