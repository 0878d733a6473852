#pragma once
// The window application's state. The start-up (gui::boot) builds it once;
// from then on only update changes it, on the window thread, and the view
// reads it. Workers never see it: they get copies at their start and answer
// through the window's channel.
//
// Members are destroyed in reverse order: every sender and stop flag goes
// first, then the saver writes its last snapshot and the engine is joined
// (both declared after `workers`), and last the other workers are joined
// against one shared deadline.

#include "engine/status.h"
#include "gui/drag_state.h"
#include "gui/fetch_link.h"
#include "gui/library_scope.h"
#include "gui/library_types.h"
#include "gui/menus.h"
#include "gui/media_controls.h"
#include "gui/messages/message.h"
#include "gui/overlay.h"
#include "gui/sender.h"
#include "gui/style.h"
#include "gui/visual/state.h"
#include "gui/workers/commands.h"
#include "gui/workers/frame.h"
#include "library/db.h"
#include "library/playlists.h"
#include "library/stars.h"
#include "library/query.h"
#include "player/player.h"
#include "remote/server_entry.h"
#include "settings/prefs.h"
#include "settings/session.h"
#include "settings/worker_handle.h"
#include "tags.h"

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

// The receiving end of the window's channel until the loop takes it, once,
// with the wake state its senders share (none: the runtime makes its own).
struct MessageSlot {
  std::mutex mutex;  // protects receiver and wake
  std::optional<tavro_core::base::Receiver<Message>> receiver;
  std::shared_ptr<WakeState> wake;
};

enum class KeyboardFocus : std::uint8_t { Queue, Library, Browser };
enum class SideTab : std::uint8_t { Browse = 0, Library = 1, Eq = 2, Settings = 3 };
enum class PanePosition : std::uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

// Modifier bits as ModifiersChanged carries them.
inline constexpr std::uint32_t kModShift = 4;
inline constexpr std::uint32_t kModControl = 32;
inline constexpr std::uint32_t kModAlt = 256;
inline constexpr std::uint32_t kModLogo = 2048;


// The lists the library pane shows, as loaded from the window's connection.
struct LibraryLists {
  std::vector<tavro_core::library::query::Artist> artists;
  std::vector<tavro_core::library::query::Album> albums;
  tavro_core::library::query::TrackList tracks;
};

// Counts of a scan under way, as the pane shows them.
struct ScanCounts {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// libops
struct ImportJob;

struct LibraryBackEntry {
  std::string filter;
  LibraryView view;
  float scroll_y = 0.0f;
};

struct LibraryPane {
  std::optional<tavro_core::library::LibraryDb> db;  // the window thread's own connection
  std::optional<std::string> error_text;
  LibraryScope scope;
  std::optional<std::filesystem::path> db_folder;  // beside "library.db": the favourites backup
  std::map<std::string, std::string> server_labels;  // server name → its display label
  LibraryLists lists;
  std::optional<ScanCounts> scan_progress;
  // libops
  LibraryView view;
  std::string filter;
  std::vector<LibraryBackEntry> back_stack;
  std::vector<tavro_core::library::Playlist> playlists;
  std::optional<tavro_core::library::Playlist> open_playlist;
  std::set<LibraryKey> selection;
  std::optional<LibraryKey> anchor;
  std::vector<std::string> servers;  // the server of every mirror library, in library id order
  tavro_core::library::StarredSets starred_sets;
};

// The settings panel's server fields.
struct ServerForm {
  std::string address;
  std::string user;
  std::string password;
  std::optional<std::string> progress;
  bool connecting = false;
  bool syncing = false;
};

struct QueuePane {
  std::optional<tavro_core::queue::EntryId> cursor;
  std::set<tavro_core::queue::EntryId> selected;
  std::optional<tavro_core::queue::EntryId> select_on_release;
  bool drag_ended = false;
  tavro_core::player::QueueSide shown_queue = tavro_core::player::QueueSide::Main;
  float scroll_y = 0.0f;
  float viewport_height = 1400.0f;
  std::optional<std::string> new_playlist_name;
  // The entries of the last "Clear", for its undo.
  std::optional<std::vector<std::filesystem::path>> cleared;
  std::optional<std::string> queue_name;
  std::optional<std::int64_t> queue_playlist;
  bool queue_play_order = false;
};

struct LyricsPanel {
  enum class State : std::uint8_t { Idle, Looking, NotFound, Shown } state = State::Idle;
  std::optional<std::filesystem::path> path;  // the song the panel belongs to
};

struct App {
  // First, so that it goes last: the workers the window waits for at close.
  WorkerSet workers;

  // Playback. `player` is present from the start-up on (without an engine
  // thread its commands are logged and dropped).
  std::optional<tavro_core::player::Player> player;
  tavro_core::engine::EngineStatus status;
  std::optional<tavro_core::engine::TrackInfo> now_playing;
  std::optional<std::string> now_playing_cover;  // "file:///…" of the cover, once known
  std::optional<float> seek_preview;             // seconds, while the seek slider is dragged
  std::shared_ptr<const Picture> now_playing_picture;
  // Tags read by tavro-meta.
  std::map<std::filesystem::path, tavro_core::tags::TrackTags> tags;
  std::set<std::filesystem::path> tags_asked;
  std::set<std::filesystem::path> cover_requests;
  std::map<std::filesystem::path, SoundState> profiles;
  // The open sound card, with its title as computed when it opened.
  std::optional<SoundCard> sound_card;
  bool radio_pending = false;
  std::optional<std::string> auto_eq_status;
  std::optional<std::uint64_t> levels_progress;
  std::optional<std::uint64_t> cache_size;
  std::uint64_t tick_count = 0;  // restarts at 0 when a track starts
  bool play_counted = false;
  std::optional<std::filesystem::path> cover_file;
  // Whether the visualiser is on screen; read by the bridge thread.
  std::shared_ptr<std::atomic<bool>> visual_active = std::make_shared<std::atomic<bool>>(false);
  std::optional<StopFlag> levels_stop;

  // The channel and the worker links. A send that fails drops its sender.
  std::optional<GuiSender> message_sender;
  std::shared_ptr<MessageSlot> message_receiver = std::make_shared<MessageSlot>();
  std::optional<tavro_core::persist::WorkerHandle<tavro_core::persist::SessionState>> saver;
  std::optional<tavro_core::base::Sender<MetaRequest>> meta_sender;
  std::optional<tavro_core::base::Sender<LyricsCommand>> lyrics_sender;
  std::optional<tavro_core::base::Sender<InfoRequest>> info_sender;
  FetchLink fetch;
  std::optional<LibraryHandle> library_worker;
  LibraryStarter library_starter;  // none: spawn_library_thread
  // The session as read at start; snapshots start from it.
  tavro_core::persist::SessionState session;

  // Library and servers.
  LibraryPane library_pane;
  std::vector<tavro_core::remote::ServerEntry> servers;
  ServerForm server_form;

  // Settings.
  tavro_core::persist::Prefs prefs;
  std::optional<std::filesystem::path> config_path;
  std::vector<tavro_core::persist::EqPreset> eq_builtin_presets;
  std::string preset_name;
  // The user's music folder, looked up once at start.
  std::optional<std::filesystem::path> music_folder;

  // Window geometry, in logical pixels.
  std::optional<std::uint32_t> window_id;
  tavro_core::persist::WindowState main_window{960.0f, 620.0f, std::nullopt, std::nullopt};
  tavro_core::persist::WindowState compact_window{640.0f, 170.0f, std::nullopt, std::nullopt};
  bool compact = false;
  bool always_on_top = false;
  float ui_scale = 1.0f;  // 0.7 … 2.5
  bool config_unsaved = false;
  Color accent = palette::accent;
  bool files_hovering = false;

  // Layout of the side and the panels.
  SideTab side_tab = SideTab::Browse;
  bool card = false;
  PanePosition card_layout = PanePosition::Left;
  float card_split = 0.4f;
  float card_vis_share = 0.35f;
  bool card_info = false;
  bool info_pane = false;
  bool info_open = false;
  bool lyrics = false;
  float lyrics_height = 220.0f;
  float lyrics_split = 0.6f;
  float vis_height = 140.0f;
  bool show_remaining = false;
  LyricsPanel lyrics_panel;

  // Queue pane.
  QueuePane queue_pane;
  // The queue pane scrolls the current row into view at the next message.
  bool follow_current = false;

  // Input.
  std::uint32_t modifiers = 0;
  KeyboardFocus keyboard_focus = KeyboardFocus::Queue;
  DragState drag;

  std::optional<std::string> status_text;
  std::optional<std::filesystem::path> radio_seed;

  // The areas built with their own views add their members below, each
  // block under its area's name (menus, browser, equaliser panel, uploads).

  // Media controls: none until WindowReady, or without a session bus.
  std::unique_ptr<MediaControls> media_controls;

  // Visualiser, and the engine's audio tap its frames read (absent without
  // an engine).
  visual::VisualState visual;
  std::shared_ptr<tavro_core::engine::Tap> tap;

  // Dialogs.
  std::optional<Prompt> prompt;

  // libops: the context menu on screen; its entries are fixed when it opens.
  std::optional<ContextMenu> menu;
  // The playlist import whose files a job reads (none when none runs).
  std::shared_ptr<ImportJob> import_job;
};

// Builds the state from the session and settings as read (geometry, zoom,
// layout, queue pane); the player and links are added by the start-up.
App make_app(tavro_core::persist::SessionState session, tavro_core::persist::Prefs prefs);

}  // namespace tavro::gui
