#pragma once
// The per-area update functions, one file each; none visits another area's
// cases. An arm that returns a task of its own sets `own_task`, which skips
// the common last step.

#include "gui/messages/message.h"
#include "gui/runtime/task.h"

namespace tavro::gui {

struct App;

struct ArmResult {
  Task task;
  bool own_task = false;
};

ArmResult update_window(App& app, WindowMsg&& message);
ArmResult update_playback(App& app, PlaybackMsg&& message);
ArmResult update_queue(App& app, QueueMsg&& message);
ArmResult update_playlist(App& app, PlaylistMsg&& message);
ArmResult update_menu(App& app, MenuMsg&& message);
ArmResult update_library(App& app, LibraryMsg&& message);
ArmResult update_browse(App& app, BrowseMsg&& message);
ArmResult update_eq(App& app, EqMsg&& message);
ArmResult update_settings(App& app, SettingsMsg&& message);
ArmResult update_layout(App& app, LayoutMsg&& message);
ArmResult update_server(App& app, ServerMsg&& message);
ArmResult update_info(App& app, InfoMsg&& message);
ArmResult update_runtime(App& app, RuntimeMsg&& message);
ArmResult update_queue_work(App& app, QueueWorkMsg&& message);

// The server and info areas, each split between its owners by message.
ArmResult update_uploads(App& app, ServerMsg&& message);        // UploadSelection … UploadPicked
ArmResult update_servers(App& app, ServerMsg&& message);        // ServerAddressChanged … ServersSynced
ArmResult update_fetch_answers(App& app, ServerMsg&& message);  // SongDownloaded … CacheSize
ArmResult update_song_info(App& app, InfoMsg&& message);        // InfoArrived, OpenLink
ArmResult update_lyrics(App& app, InfoMsg&& message);           // LyricsArrived … ReportWrongLyrics
ArmResult update_sound_and_radio(App& app, InfoMsg&& message);  // SoundProfileArrived … RadioSongsArrived

// The list keys routed to the library pane or the browser (KeyPressed).
ArmResult library_key(App& app, std::uint64_t kind, std::int64_t amount);
ArmResult browse_key(App& app, std::uint64_t kind, std::int64_t amount);

}  // namespace tavro::gui
