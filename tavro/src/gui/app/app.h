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
#include "gui/app/browse.h"
#include "gui/app/drag_state.h"
#include "gui/app/info_card.h"
#include "gui/app/library_scope.h"
#include "gui/app/library_types.h"
#include "gui/app/menus.h"
#include "gui/app/overlay.h"
#include "gui/app/queue_listing.h"
#include "gui/messages/message.h"
#include "gui/platform/media_controls.h"
#include "gui/runtime/sender.h"
#include "gui/runtime/style.h"
#include "gui/visual/state.h"
#include "gui/workers/commands.h"
#include "gui/workers/fetch_link.h"
#include "gui/workers/frame.h"
#include "gui/workers/upload_worker.h"
#include "library/db/db.h"
#include "library/query/plays.h"
#include "library/query/query.h"
#include "library/query/search.h"
#include "library/users/playlists.h"
#include "library/users/stars.h"
#include "player/player.h"
#include "remote/server_entry.h"
#include "settings/prefs.h"
#include "settings/session.h"
#include "settings/worker_handle.h"
#include "tags/tags.h"

#include <atomic>
#include <chrono>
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

class SettingsWriter;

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
// `tracks` is the Tracks view's whole list; the album and playlist views
// hold their few tracks in `entries`.
struct LibraryLists {
  std::vector<tavro_core::library::query::Artist> artists;
  std::vector<tavro_core::library::query::Album> albums;
  tavro_core::library::query::TrackList tracks;
  std::vector<tavro_core::library::query::Track> entries;
};

// Counts of a scan under way, as the pane shows them.
struct ScanCounts {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

struct ImportJob;

struct LibraryBackEntry {
  std::string filter;
  LibraryView view;
  float scroll_y = 0.0f;
};

// One row of the library list: its kind and the place of its record in the
// pane's lists (or in the search results, the starred lists, the plays).
struct LibraryRow {
  enum class Kind : std::uint8_t { Header, Artist, Album, Track, StarredTracksHeader, MissingStar, Play, Playlist };
  enum class Source : std::uint8_t { Lists, Entries, Search, Starred, Plays, Playlists };
  Kind kind = Kind::Header;
  Source source = Source::Lists;
  bool flag = false;        // Album: show the artist; Track: show the album; StarredTracksHeader: playable
  std::uint32_t index = 0;  // into the list of its kind and source; Header: into kLibraryHeaders
};

// Set while a favourites backup job runs; `again` asks it for one more write.
struct FavoritesBackupState {
  std::atomic<bool> running{false};
  std::atomic<bool> again{false};
};

struct LibraryPane {
  std::optional<tavro_core::library::LibraryDb> db;  // the window thread's own connection
  std::optional<std::string> error_text;
  LibraryScope scope;
  std::optional<std::filesystem::path> db_folder;  // beside "library.db": the favourites backup
  std::map<std::string, std::string> server_labels;  // server name → its display label
  LibraryLists lists;
  std::optional<ScanCounts> scan_progress;

  std::shared_ptr<const Picture> cover;
  std::optional<std::filesystem::path> cover_path;
  std::vector<std::string> servers;  // of each mirror library, by library id
  std::string filter;
  std::vector<LibraryBackEntry> back_stack;
  tavro_core::library::query::SearchResults search_results;
  std::vector<tavro_core::library::PlayedTrack> plays;
  tavro_core::library::StarredLists starred;
  std::vector<std::string> unreadable_folders;
  std::vector<tavro_core::library::Playlist> playlists;  // libops reads these too
  std::string playlist_filter;
  std::optional<tavro_core::library::Playlist> open_playlist;
  std::optional<LibraryKey> anchor;
  std::set<LibraryKey> selection;
  LibraryView view;
  tavro_core::library::StarredSets starred_sets;
  tavro_core::library::query::LibraryStats stats;
  float scroll_y = 0.0f;
  float viewport_height = 1400.0f;
  bool playlists_by_recent = false;
  // The rows of the current list, rebuilt whenever the lists, the view, the
  // filter or the playlist filter and order change.
  std::vector<LibraryRow> rows;
  // Bumped by every rebuild of `rows` (which follows every reload of the
  // lists and stars): what the views keep for rows on screen goes with it.
  std::uint64_t rows_generation = 0;
  // What a drag from the pressed row carries.
  std::optional<LibraryItem> drag_item;
  std::shared_ptr<FavoritesBackupState> backup = std::make_shared<FavoritesBackupState>();
};

// The settings panel's server fields.
struct ServerForm {
  std::string address;   // as typed
  std::string user;      // the name (label) as typed
  std::string password;  // the device key as typed; never shown back or logged
  // The line under the form: "Connecting…", a connection's answer, the sync
  // state or an error.
  std::optional<std::string> progress;
  bool connecting = false;    // a connection attempt is under way
  bool syncing = false;
  bool show_address = false;  // else the section shows "address hidden"
};

// What "Clear" keeps for "Undo clear" (and a radio start for the queue it
// replaced).
struct ClearedQueue {
  std::vector<std::filesystem::path> tracks;
  std::optional<std::string> queue_name;
  std::optional<std::int64_t> queue_playlist;
  // The entry that was current (its index in `tracks`) and where it stood.
  std::optional<std::size_t> current;
  std::chrono::nanoseconds position{0};
};

struct QueuePane {
  std::optional<tavro_core::queue::EntryId> cursor;  // also the anchor of Shift ranges
  std::set<tavro_core::queue::EntryId> selected;     // ids of the active queue only
  // A row pressed inside a selection of two or more: released without a
  // drag, the selection becomes that row.
  std::optional<tavro_core::queue::EntryId> select_on_release;
  bool drag_ended = false;  // a moved drag was released; the next row release does nothing
  tavro_core::player::QueueSide shown_queue = tavro_core::player::QueueSide::Main;
  float scroll_y = 0.0f;
  float viewport_height = 1400.0f;
  std::optional<std::string> new_playlist_name;  // present while the save menu is open
  std::optional<ClearedQueue> cleared;
  std::optional<std::string> queue_name;
  std::optional<std::int64_t> queue_playlist;
  bool queue_play_order = false;
  // Bumped whenever the queue a job's answer was meant for goes away
  // (cleared, replaced, another queue shown): such answers are dropped.
  std::uint64_t generation = 0;
  QueueListing listing;
};

struct LyricsPanel {
  enum class State : std::uint8_t { Idle, Looking, NotFound, Shown } state = State::Idle;
  std::optional<std::filesystem::path> path;  // the song the panel belongs to
  std::shared_ptr<const Lyrics> lyrics;       // set exactly while Shown
  std::int64_t user_offset_ms = 0;            // the user's correction while Shown: -60000 … 60000
};

struct LateStart;

// The forms' sizes until the session has its own.
inline constexpr tavro_core::persist::WindowState kMainWindowDefault{960.0f, 620.0f, std::nullopt, std::nullopt};
inline constexpr tavro_core::persist::WindowState kCompactWindowDefault{640.0f, 170.0f, std::nullopt, std::nullopt};

struct App {
  // Defined once in app.cpp: inline, every file that makes an App would
  // instantiate the construction and destruction of all of its members.
  App();
  App(App&& other);
  App& operator=(App&& other);
  ~App();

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
  // Its texture, and the opened album's, once decoded (see covers.h).
  std::optional<TextureKey> now_playing_texture;
  std::optional<TextureKey> album_texture;
  std::uint64_t cover_generation = 0;
  // Tags read by tavro-meta.
  std::map<std::filesystem::path, tavro_core::tags::TrackTags> tags;
  // Paths whose tags were set since the queue's listing last looked: it
  // mends those rows alone (see queue_listing.h).
  std::vector<std::filesystem::path> tags_changed;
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
  // Until the library index is open: what the start-up does then.
  std::shared_ptr<LateStart> late_start;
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

  // True once the window's close began, and in the empty App that receives
  // what is still pending at the close: files handed over from a later start
  // are refused from then on, so that start opens its own window with them.
  bool closing = false;

  // Window geometry, in logical pixels.
  std::optional<std::uint32_t> window_id;
  tavro_core::persist::WindowState main_window = kMainWindowDefault;
  tavro_core::persist::WindowState compact_window = kCompactWindowDefault;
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

  // lyrics
  // The LRCLIB web site the lyrics panel's link opens.
  std::string lrclib_site = "https://lrclib.net";

  // info
  // The playing song's information, for the information panel, the card and
  // the info dialog.
  SongInfoState song_info;

  // settings
  BrowserState browser;
  // The writer of "config.toml" and "servers.toml", made at the first save.
  std::shared_ptr<SettingsWriter> settings_writer;

  // fetch: uploads. None until the first upload of the window.
  std::optional<UploadWorker> upload_worker;
  // The latest report of the running upload; none when none runs.
  std::shared_ptr<const UploadProgressRecord> upload_progress;

  // libops: the context menu on screen; its entries are fixed when it opens.
  std::optional<ContextMenu> menu;
  // The playlist import whose files a job reads (none when none runs).
  std::shared_ptr<ImportJob> import_job;
};

// Builds the state from the session and settings as read (geometry, zoom,
// layout, queue pane); the player and links are added by the start-up.
App make_app(tavro_core::persist::SessionState session, tavro_core::persist::Prefs prefs);

}  // namespace tavro::gui
