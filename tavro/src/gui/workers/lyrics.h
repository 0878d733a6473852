#pragma once
// "tavro-lyrics": finds the lyrics of the song the window shows, stores the
// user's timing corrections and passes on reports of wrong lyrics. A song of
// a connected server is asked of that server; every other song goes through
// the lyrics search (its ".lrc" file and tag, the lookups cache, LRCLIB when
// allowed), and its offset lives in the library database.
//
// Threads: the loop owns its database connection and its server clients;
// it shares only its command channel and the window's channel. A lookup
// blocks the loop (a server call, or up to 5 s waiting for LRCLIB's turn).

#include "base/channel.h"
#include "gui/runtime/sender.h"
#include "gui/workers/commands.h"
#include "gui/workers/frame.h"
#include "lookup/lrclib.h"
// core/src/lyrics.h, which this file's own name would hide
#include "lyrics/lyrics_find.h"
#include "remote/server_entry.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::gui {

// The lyrics of one song as the lyrics thread found them, with the user's
// own timing correction for that song.
struct Lyrics {
  tavro_core::lyrics::Lyrics lyrics;
  std::int64_t user_offset_ms = 0;
};

namespace workers {

struct LyricsThreadInputs {
  tavro_core::base::Receiver<LyricsCommand> commands;
  std::filesystem::path db_path;
  std::vector<tavro_core::remote::ServerEntry> servers;
  GuiSender gui;
  // The LRCLIB service's address; tests point it at a local stand-in.
  std::string lrclib_host = std::string(tavro_core::lookup::LyricsClient::kDefaultHost);
};

// The thread body: opens the database, then serves commands until the
// channel closes. When the database cannot be opened it prints
// "tavro: lyrics thread: " with the reason and ends at once.
void lyrics_thread(LyricsThreadInputs inputs);

// Starts "tavro-lyrics" through `spawn` into `set`; its command sender, or
// none when it could not start (the line is printed).
std::optional<tavro_core::base::Sender<LyricsCommand>> start_lyrics_thread(
    const SpawnFn& spawn, WorkerSet& set, std::filesystem::path db_path,
    std::vector<tavro_core::remote::ServerEntry> servers, GuiSender gui,
    std::string lrclib_host = std::string(tavro_core::lookup::LyricsClient::kDefaultHost));

}  // namespace workers
}  // namespace tavro::gui
