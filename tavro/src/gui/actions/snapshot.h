#pragma once
// The session snapshot: what "state.toml" holds, taken from the window's
// state and handed whole to "tavro-saver", which writes only the newest.

#include "settings/session.h"

#include <string_view>

namespace tavro::gui {

struct App;
enum class SideTab : std::uint8_t;
enum class PanePosition : std::uint8_t;

// The words of the enumerated keys, by the value's index; an index past the
// table gives the first word.
std::string_view side_tab_word(SideTab tab);
// The tab of a word; any other word gives Browse.
SideTab side_tab_from(std::string_view word);

// Whether the queue's name marks it as a radio queue ("Radio · " first).
bool has_radio_prefix(const std::optional<std::string>& queue_name);

tavro_core::persist::SessionState session_snapshot(const App& app);

// Sends the snapshot to the saver; nothing without a saver link, and a
// snapshot the ended saver cannot take is dropped.
void save_session(App& app);

}  // namespace tavro::gui
