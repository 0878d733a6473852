// Stand-ins for functions other parts of the window define: the media
// controls (publishing and the media-key mapping), the request helpers and
// the visualiser. Each is weak, so the real definition replaces it; this
// file goes once those land.

#include "gui/app.h"
#include "gui/engine_events.h"
#include "gui/update_areas.h"

namespace tavro::gui {

[[gnu::weak]] void request_sound_profile(App&, const std::filesystem::path&) {}
[[gnu::weak]] void request_lyrics(App&) {}
[[gnu::weak]] void request_song_info(App&) {}

}  // namespace tavro::gui
