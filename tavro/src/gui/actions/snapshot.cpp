/*
 * Gathers the window's state into one SessionState for the saver and converts enumerated values to
 * the words stored in it. session_snapshot starts from the session read at start, overwrites the
 * fields the window tracks and lets fill_queue add the main queue, its position and its shuffle
 * order. The word functions come in pairs, so a word written here reads back to the same value,
 * and unknown words fall back to a default. save_session passes the result on.
 */
#include "gui/actions/snapshot.h"

#include "gui/app/app.h"
#include "gui/app/library_scope.h"
#include "gui/app/sizes.h"
#include "gui/visual/state.h"

#include <array>
#include <unordered_map>
#include <utility>

namespace tavro::gui {

namespace {

using tavro_core::player::QueueSide;
using tavro_core::queue::EntryId;
using tavro_core::queue::Queue;

template <std::size_t N>
std::string_view word_at(const std::array<std::string_view, N>& words, int index) {
  // The sign is tested before the cast, because a negative index would turn into a huge unsigned
  // one.
  return index >= 0 && static_cast<std::size_t>(index) < N ? words[static_cast<std::size_t>(index)] : words[0];
}

// The order must follow the numeric values of SideTab, as both directions of the conversion use
// the position as the value: "eq" is at 2, which is SideTab::Eq.
constexpr std::array<std::string_view, 4> kSideTabs = {"browse", "library", "eq", "settings"};

constexpr std::string_view kRadioPrefix = "Radio \xC2\xB7 ";
constexpr std::string_view kServerPrefix = "server:";

// The main queue, stashed while the side queue plays, and its shuffle order.
void fill_queue(const tavro_core::player::Player& player, tavro_core::persist::SessionState& out) {
  // While the side queue is active, player.queue() is not the main one, so entries and shuffle
  // state both come from the stash.
  const bool side = player.active() == QueueSide::Side && player.stash();
  const Queue& main = side ? player.stash()->queue : player.queue();
  const bool shuffled = side ? player.stash()->shuffle.has_value() : player.shuffle_order().has_value();

  out.queue.clear();
  out.queue.reserve(main.entries.size());
  for (const auto& entry : main.entries) out.queue.push_back(entry.path);

  out.current.reset();
  out.position_secs = 0.0;
  // Asked for the main queue even while the side queue plays. Without a position the snapshot has
  // no current track and starts at 0 seconds.
  if (const auto at = player.position_of(QueueSide::Main)) {
    // Saved as an index, since the snapshot keeps paths and no entry ids.
    out.current = main.index_of(at->first);
    out.position_secs = std::chrono::duration<double>(at->second).count();
  }

  out.shuffle = shuffled;
  out.shuffle_order.clear();
  if (shuffled) {
    // One look-up table, not a search of the queue per id.
    std::unordered_map<EntryId, std::size_t> index;
    index.reserve(main.entries.size());
    // Turns ids into positions in the saved queue: entries with ids 7, 9, 4 and play order 4, 7, 9
    // are stored as 2, 0, 1. An id that is not in the queue is left out.
    for (std::size_t i = 0; i < main.entries.size(); ++i) index.emplace(main.entries[i].id, i);
    const std::vector<EntryId> order = player.play_order_of(QueueSide::Main);
    out.shuffle_order.reserve(order.size());
    for (const EntryId id : order) {
      if (const auto at = index.find(id); at != index.end()) out.shuffle_order.push_back(at->second);
    }
  }
  out.repeat = player.repeat();
}

}  // namespace

std::string_view side_tab_word(SideTab tab) { return word_at(kSideTabs, static_cast<int>(tab)); }
SideTab side_tab_from(std::string_view word) {
  for (std::size_t i = 0; i < kSideTabs.size(); ++i) {
    if (kSideTabs[i] == word) return static_cast<SideTab>(i);
  }
  return SideTab::Browse;
}

bool has_radio_prefix(const std::optional<std::string>& queue_name) {
  return queue_name && std::string_view(*queue_name).starts_with(kRadioPrefix);
}

std::string scope_word(const LibraryScope& scope) {
  switch (scope.kind) {
    case LibraryScope::Kind::All: return "all";
    case LibraryScope::Kind::Local: return "local";
    case LibraryScope::Kind::Server: return std::string(kServerPrefix) + scope.server;
  }
  return "local";
}

LibraryScope scope_from_word(std::string_view word) {
  if (word == "all") return LibraryScope{LibraryScope::Kind::All, {}};
  // "server:nas" gives the server "nas". A bare "server:" names no server and falls through to the
  // default scope, like an unknown word.
  if (word.starts_with(kServerPrefix) && word.size() > kServerPrefix.size()) {
    return LibraryScope{LibraryScope::Kind::Server, std::string(word.substr(kServerPrefix.size()))};
  }
  return LibraryScope{};
}

tavro_core::persist::SessionState session_snapshot(const App& app) {
  // Fields not set below keep the values read at start, so they survive the next save. The same
  // holds for the queue when there is no player.
  tavro_core::persist::SessionState out = app.session;
  visual::to_session(app.visual, out);
  out.version = 1;
  if (app.player) fill_queue(*app.player, out);
  out.volume = app.status.volume;
  out.show_remaining = app.show_remaining;
  out.side_tab = std::string(side_tab_word(app.side_tab));
  out.queue_name = app.queue_pane.queue_name;
  out.queue_playlist = app.queue_pane.queue_playlist;
  out.queue_play_order = app.queue_pane.queue_play_order;
  out.vis_height = app.vis_height;
  out.window = app.main_window;
  out.mini = app.compact;
  out.mini_window = app.compact_window;
  out.always_on_top = app.always_on_top;
  out.lib_scope = scope_word(app.library_pane.scope);
  out.card = app.card;
  out.card_layout = std::string(pane_position_word(app.card_layout));
  out.card_split = app.card_split;
  // The seed is kept only while the queue's name marks it as radio, so an ordinary queue does not
  // carry an old one into the next session.
  out.radio_seed = has_radio_prefix(app.queue_pane.queue_name) ? app.radio_seed : std::nullopt;
  out.lyrics = app.lyrics;
  out.lyrics_height = app.lyrics_height;
  out.card_vis_share = app.card_vis_share;
  out.card_info = app.card_info;
  out.info_pane = app.info_pane;
  out.lyrics_split = app.lyrics_split;
  out.browser_dir = app.browser.folder;
  return out;
}

void save_session(App& app) {
  if (!app.saver) return;
  app.saver->send(session_snapshot(app));
}

}  // namespace tavro::gui
