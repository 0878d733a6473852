/*
 * Builds the playing song's title, with the artist in front when both tags are filled, and the
 * window title around it; a missing or empty title tag falls back to the file name.
 */
#include "gui/view.h"

#include "gui/app.h"
#include "base/text.h"
#include "tags.h"

namespace tavro::gui {

std::string now_playing_title(const App& app) {
  if (!app.now_playing) return {};
  const auto& info = *app.now_playing;
  if (info.tags) {
    const auto& t = *info.tags;
    if (t.title && !t.title->empty()) {
      if (t.artist && !t.artist->empty()) return *t.artist + " - " + *t.title;
      return *t.title;
    }
  }
  return tavro_core::text::lossy_utf8(info.path.filename().string());
}

std::string window_title(const App& app) {
  if (!app.now_playing) return "Tavro";
  return now_playing_title(app) + " \xE2\x80\x94 Tavro";
}

}  // namespace tavro::gui
