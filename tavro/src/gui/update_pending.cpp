// Areas whose arms come with their own views and workers. Until each lands,
// its messages change nothing here (they are still numbered, copied and
// routed like every other message).

#include "gui/update_areas.h"

namespace tavro::gui {

// TODO: each of these becomes its area's own file with its arms.
ArmResult update_playback(App&, PlaybackMsg&&) { return {}; }
ArmResult update_queue(App&, QueueMsg&&) { return {}; }
ArmResult update_playlist(App&, PlaylistMsg&&) { return {}; }
ArmResult update_menu(App&, MenuMsg&&) { return {}; }
ArmResult update_library(App&, LibraryMsg&&) { return {}; }
ArmResult update_browse(App&, BrowseMsg&&) { return {}; }
ArmResult update_eq(App&, EqMsg&&) { return {}; }
ArmResult update_settings(App&, SettingsMsg&&) { return {}; }
ArmResult update_server(App&, ServerMsg&&) { return {}; }
ArmResult update_info(App&, InfoMsg&&) { return {}; }
ArmResult library_key(App&, std::uint64_t, std::int64_t) { return {}; }
ArmResult browse_key(App&, std::uint64_t, std::int64_t) { return {}; }

}  // namespace tavro::gui
