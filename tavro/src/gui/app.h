#pragma once
// The window application's state: what the runtime's own arms use (the
// player, geometry, status line, modifiers, keyboard focus, drags, ticks and
// the saver link). Only update changes it, on the window thread; the view
// reads it.

#include "engine/status.h"
#include "gui/drag_state.h"
#include "gui/fetch_link.h"
#include "gui/library_scope.h"
#include "gui/workers/commands.h"
#include "tags.h"
#include "gui/media_controls.h"
#include "gui/messages/message.h"
#include "gui/overlay.h"
#include "gui/sender.h"
#include "gui/style.h"
#include "gui/visual/state.h"
#include "player/player.h"
#include "remote/server_entry.h"
#include "settings/prefs.h"
#include "settings/session.h"
#include "settings/worker_handle.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavro::gui {

// The receiving end of the window's channel until the loop takes it, once.
struct MessageSlot {
  std::mutex mutex;  // protects receiver
  std::optional<tavro_core::base::Receiver<Message>> receiver;
};

enum class KeyboardFocus : std::uint8_t { Queue, Library, Browser };
enum class SideTab : std::uint8_t { Browse = 0, Library = 1, Eq = 2, Settings = 3 };

// Modifier bits as ModifiersChanged carries them.
inline constexpr std::uint32_t kModShift = 4;
inline constexpr std::uint32_t kModControl = 32;
inline constexpr std::uint32_t kModAlt = 256;
inline constexpr std::uint32_t kModLogo = 2048;

// playback: the types of the members below marked "playback".
enum class PanePosition : std::uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

// The queue pane's members the playback arms and the snapshot read.
struct QueuePane {
  std::optional<tavro_core::queue::EntryId> cursor;
  std::set<tavro_core::queue::EntryId> selected;
  tavro_core::player::QueueSide shown_queue = tavro_core::player::QueueSide::Main;
  std::optional<std::string> queue_name;
  std::optional<std::int64_t> queue_playlist;
  bool queue_play_order = false;
};

// The library pane's members the snapshot and play counting read.
struct LibraryPane {
  LibraryScope scope;
  std::optional<std::filesystem::path> db_folder;  // holds "library.db"; none without an index
};

// layout: the side the card sits on.

struct App {
  // Playback. Absent only where no engine could be started.
  std::optional<tavro_core::player::Player> player;
  tavro_core::engine::EngineStatus status;
  std::optional<tavro_core::engine::TrackInfo> now_playing;
  std::uint64_t tick_count = 0;  // restarts at 0 when a track starts

  // The channel and the saver.
  std::optional<GuiSender> message_sender;
  std::shared_ptr<MessageSlot> message_receiver = std::make_shared<MessageSlot>();
  std::optional<tavro_core::persist::WorkerHandle<tavro_core::persist::SessionState>> saver;
  // The session as read at start; snapshots start from it.
  tavro_core::persist::SessionState session;
  tavro_core::persist::Prefs prefs;
  std::optional<std::filesystem::path> config_path;
  bool config_unsaved = false;

  // Window geometry, in logical pixels.
  std::optional<std::uint32_t> window_id;
  tavro_core::persist::WindowState main_window{960.0f, 620.0f, std::nullopt, std::nullopt};
  tavro_core::persist::WindowState compact_window{640.0f, 170.0f, std::nullopt, std::nullopt};
  bool compact = false;
  bool always_on_top = false;
  float ui_scale = 1.0f;  // 0.7 … 2.5

  // Layout members the visual's rule reads.
  bool card = false;
  float card_vis_share = 0.35f;
  bool lyrics = false;
  bool info_pane = false;
  float lyrics_height = 220.0f;
  float vis_height = 140.0f;
  // Whether the visualiser is on screen; read by the bridge thread.
  std::shared_ptr<std::atomic<bool>> visual_active = std::make_shared<std::atomic<bool>>(false);

  // Input.
  std::uint32_t modifiers = 0;
  KeyboardFocus keyboard_focus = KeyboardFocus::Queue;
  SideTab side_tab = SideTab::Browse;
  DragState drag;

  std::optional<std::string> status_text;
  // The queue pane scrolls the current row into view at the next message.
  bool follow_current = false;

  // playback
  std::optional<std::string> now_playing_cover;  // "file:///…" of the cover for the media controls
  std::optional<float> seek_preview;             // seconds, while the seek slider is dragged
  std::map<std::filesystem::path, tavro_core::tags::TrackTags> tags;
  std::set<std::filesystem::path> tags_asked;
  bool radio_pending = false;
  std::optional<std::string> auto_eq_status;
  bool play_counted = false;
  bool show_remaining = false;
  std::optional<std::filesystem::path> radio_seed;
  std::vector<tavro_core::remote::ServerEntry> servers;
  std::optional<tavro_core::base::Sender<MetaRequest>> meta_sender;
  std::optional<tavro_core::base::Sender<LyricsCommand>> lyrics_sender;
  std::optional<tavro_core::base::Sender<InfoRequest>> info_sender;
  FetchLink fetch;
  QueuePane queue_pane;
  LibraryPane library_pane;
  PanePosition card_layout = PanePosition::Left;
  float card_split = 0.4f;  // 0.15 … 0.85
  bool card_info = false;
  float lyrics_split = 0.6f;  // 0.2 … 0.8

  // media controls
  std::unique_ptr<MediaControls> media_controls;  // none until WindowReady, or without a session bus

  // visualiser
  visual::VisualState visual;
  Color accent = palette::accent;
  // The engine's audio tap the visual frames read; absent without an engine.
  std::shared_ptr<tavro_core::engine::Tap> tap;

  // layout
  bool info_open = false;  // the info card dialog; never saved
  std::optional<Prompt> prompt;
  std::optional<SoundCard> sound_card;
  std::map<std::filesystem::path, SoundState> profiles;
};

// Builds the state from the session and settings as read (geometry, zoom,
// layout); the player and links are added by the start-up.
App make_app(tavro_core::persist::SessionState session, tavro_core::persist::Prefs prefs);

}  // namespace tavro::gui
