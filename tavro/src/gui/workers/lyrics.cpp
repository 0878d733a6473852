/*
 * Answers the window's lyrics commands on a thread of its own, one at a time in the order they
 * arrive. A song found on a configured server is handled there first; when there is none, or the
 * server call fails, the work falls back to the local database, the file's tags and the lookup
 * cache. Only a lookup sends something back to the window, while failed server calls and offset
 * writes are printed to stderr. The worker keeps one database connection and one server list for
 * the whole run, and the loop ends once the channel yields no more commands.
 */
#include "gui/workers/lyrics.h"

#include "gui/workers/server_songs.h"

#include "library/db/db.h"
#include "library/db/lookup_cache.h"
#include "library/db/remote_rows.h"
#include "library/query/query.h"
#include "library/users/track_settings.h"
#include "lyrics/lyrics_find.h"
#include "remote/client.h"
#include "remote/details.h"
#include "tags/tags.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavro::gui::workers {

namespace {

namespace fs = std::filesystem;
namespace db = tavro_core::library;
namespace remote = tavro_core::remote;
namespace found = tavro_core::lyrics;
using tavro_core::lookup::SongQuery;

constexpr auto kLrclibWait = std::chrono::seconds(5);

void report(const char* prefix, const std::string& text) { std::fprintf(stderr, "%s%s\n", prefix, text.c_str()); }

// Visitor over LyricsCommand: std::visit compiles only while every alternative has an operator()
// here.
class LyricsWorker {
 public:
  LyricsWorker(db::LibraryDb db, std::vector<remote::ServerEntry> servers, std::string lrclib_host, GuiSender gui)
      : db_(std::move(db)), servers_(std::move(servers)), lrclib_(std::nullopt, std::move(lrclib_host)),
        gui_(std::move(gui)) {}

  // A null answer is sent too, so the window also learns that nothing was found. The path is moved
  // only after look_up has finished reading it.
  void operator()(lyrics::Lookup&& c) {
    std::shared_ptr<const Lyrics> answer = look_up(c.path, c.online);
    // A window that is gone reads nothing more.
    gui_.send(msg::LyricsArrived{std::move(c.path), std::move(answer)});
  }

  void operator()(lyrics::SetOffset&& c) {
    if (const auto song = server_song(c.path)) {
      const auto stored = song->client->set_lyrics_offset(song->id, c.offset_ms);
      if (stored) return;
      report("tavro: lyrics timing: ", remote::to_string(stored.error()));
    }
    // Reached without a server song or after a failed server call. The offset hangs on a row id,
    // so a file without a row keeps none.
    const auto row = track(c.path);
    if (!row) return;
    if (auto stored = db::set_lyrics_offset(db_, db::UserId::LOCAL, row->id, c.offset_ms); !stored) {
      report("tavro: lyrics timing: ", db::to_string(stored.error()));
    }
  }

  void operator()(lyrics::ReportWrong&& c) {
    if (const auto song = server_song(c.path)) {
      const auto sent = song->client->report_lyrics(song->id);
      if (sent) return;
      report("tavro: wrong lyrics: ", remote::to_string(sent.error()));
    }
    // Built by the same song_query as in look_up, so the report describes the song the way the
    // search did.
    if (const auto query = song_query(c.path)) {
      tavro_core::DbLookupCache cache(db_);
      found::report_wrong(*query, cache);
    }
  }

  void operator()(lyrics::SetServers&& c) {
    servers_.set_servers(std::move(c.servers));
  }

 private:
  std::shared_ptr<const Lyrics> look_up(const fs::path& path, bool online) {
    if (const auto song = server_song(path)) {
      // Two layers: the outer one fails with the call and lets the local search take over, the
      // inner one is empty when the server has no lyrics.
      auto answer = song->client->lyrics_by_song_id(song->id);
      if (answer) {
        // The server's word is final: no lyrics there means none here.
        if (!*answer) return nullptr;
        return std::make_shared<const Lyrics>(Lyrics{std::move((*answer)->lyrics), (*answer)->user_offset_ms});
      }
      report("tavro: lyrics: ", remote::to_string(answer.error()));
    }
    const auto query = song_query(path);
    if (!query) return nullptr;
    tavro_core::DbLookupCache cache(db_);
    auto lyrics = found::find(path, *query, cache, online ? &lrclib_ : nullptr, kLrclibWait);
    // Lyrics without a single line count as none.
    if (!lyrics || lyrics->lines.empty()) return nullptr;
    std::int64_t offset = 0;
    if (const auto row = track(path)) offset = db::lyrics_offset(db_, db::UserId::LOCAL, row->id).value_or(0);
    return std::make_shared<const Lyrics>(Lyrics{std::move(*lyrics), offset});
  }

  // A client that cannot be made counts as no server song.
  std::optional<ServerSongRef> server_song(const fs::path& path) {
    auto song = servers_.find(db_, path);
    if (!song || !*song) return std::nullopt;
    return std::move(**song);
  }

  // The file's row: a local library's track, else a mirror's.
  std::optional<db::query::Track> track(const fs::path& path) {
    if (auto local = db::query::track_by_path(db_, db::UserId::LOCAL, path); local && *local) return std::move(*local);
    if (auto mirrored = db_.mirror_track_of_file(path); mirrored && *mirrored) return std::move(*mirrored);
    return std::nullopt;
  }

  // The database row wins over the file's tags, which are read only when there is no row.
  std::optional<SongQuery> song_query(const fs::path& path) {
    if (auto row = track(path)) {
      SongQuery q;
      // A negative length stays unset: cast to unsigned, -1 would become 18446744073709551615 ms.
      if (row->duration_ms && *row->duration_ms >= 0) q.length_ms = static_cast<std::uint64_t>(*row->duration_ms);
      q.artist = row->artist.value_or(row->group_artist);
      q.title = std::move(row->title);
      q.album = std::move(row->album);
      q.year = row->year;
      return q;
    }
    auto tags = tavro_core::tags::read_tags(path);
    if (!tags || !tags->title || (!tags->artist && !tags->album_artist)) return std::nullopt;
    SongQuery q;
    q.title = std::move(*tags->title);
    q.artist = tags->artist ? std::move(*tags->artist) : std::move(*tags->album_artist);
    q.album = std::move(tags->album);
    q.year = tags->year;
    // Whole milliseconds, the rest cut off: 205 s and 500,000,000 ns give 205,500.
    q.length_ms = tags->duration.secs * 1000 + tags->duration.nanos / 1'000'000;
    return q;
  }

  db::LibraryDb db_;
  ServerSongs servers_;
  tavro_core::lookup::LyricsClient lrclib_;
  GuiSender gui_;
};

}  // namespace

// Owns its inputs, so the receiver goes when the thread ends, also after a failed open.
void lyrics_thread(LyricsThreadInputs inputs) {
  auto opened = db::open_db(inputs.db_path);
  if (!opened) {
    report("tavro: lyrics thread: ", db::to_string(opened.error()));
    return;
  }
  LyricsWorker worker(std::move(opened->db), std::move(inputs.servers), std::move(inputs.lrclib_host),
                      std::move(inputs.gui));
  while (auto command = inputs.commands.recv()) std::visit(worker, std::move(*command));
}

std::optional<tavro_core::base::Sender<LyricsCommand>> start_lyrics_thread(
    const SpawnFn& spawn, WorkerSet& set, fs::path db_path, std::vector<remote::ServerEntry> servers, GuiSender gui,
    std::string lrclib_host) {
  auto [tx, rx] = tavro_core::base::channel<LyricsCommand>();
  // The body is copied into the thread's function: the receiver rides in a
  // shared slot so that the copy stays cheap and the one receiver moves once.
  auto inputs = std::make_shared<LyricsThreadInputs>(
      LyricsThreadInputs{std::move(rx), std::move(db_path), std::move(servers), std::move(gui), std::move(lrclib_host)});
  // The body empties the shared slot, so it can run only once.
  if (!start_worker(spawn, set, "tavro-lyrics", start_failure::lyrics,
                    [inputs] { lyrics_thread(std::move(*inputs)); })) {
    return std::nullopt;
  }
  // A structured binding is not moved implicitly on return; without std::move the sender would be
  // copied.
  return std::move(tx);
}

}  // namespace tavro::gui::workers
