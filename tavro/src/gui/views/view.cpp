/*
 * Turns App's current track into title text, leaving the track's own wording to the
 * now_playing_title overload that takes the track itself.
 */
#include "gui/views/view.h"

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/views/player_panel.h"
#include "tags/tags.h"

namespace tavro::gui {

std::string now_playing_title(const App& app) {
  return app.now_playing ? now_playing_title(*app.now_playing) : std::string();
}

std::string window_title(const App& app) {
  if (!app.now_playing) return "Tavro";
  return now_playing_title(app) + " \xE2\x80\x94 Tavro";
}

}  // namespace tavro::gui
