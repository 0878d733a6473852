/*
 * Looks up facts about one song at a time and sends each result to the window. serve_info waits on
 * the request channel and hands each request to the worker, which keeps at most one pending retry
 * between turns. A lookup asks the song's server first and falls back to the cache and web
 * services when no server answers. Lookups run on the loop's own thread, so the next request is
 * read only after the current one is finished.
 */
#include "gui/workers/info.h"

#include "base/numbers.h"
#include "gui/messages/message.h"
#include "info/info_lookup.h"
#include "library/db/db.h"
#include "library/db/lookup_cache.h"
#include "library/db/remote_rows.h"
#include "library/query/query.h"
#include "lookup/client.h"
#include "remote/client.h"
#include "remote/details.h"
#include "tags/tags.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace tavro::gui::workers {

namespace fs = std::filesystem;
namespace db = tavro_core::library;
using tavro_core::lookup::SongQuery;
using tavro_core::remote::RemoteClient;

namespace {

constexpr std::chrono::seconds kServiceWait{10};

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

InfoWorker::InfoWorker(db::LibraryDb& db, std::vector<tavro_core::remote::ServerEntry> servers,
                       tavro_core::lookup::LookupClient* lookups, GuiSender gui, InfoClock clock)
    : db_(db), servers_(std::move(servers)), lookups_(lookups), gui_(std::move(gui)), clock_(std::move(clock)) {}

InfoWorker::~InfoWorker() = default;

void InfoWorker::handle(InfoRequest request) {
  if (auto* lookup = std::get_if<info::Lookup>(&request)) {
    retry_.reset();
    retry_ = work(lookup->path, lookup->online, kInfoRetries);
  } else if (auto* servers = std::get_if<info::SetServers>(&request)) {
    // Nothing is looked up here; a pending retry stays due and will run against the new list.
    servers_.set_servers(std::move(servers->servers));
  }
}

void InfoWorker::run_due() {
  if (!retry_ || clock_() < retry_->deadline) return;
  // Moved out first because the path must outlive the call to work, whose result then replaces
  // retry_, with none once the retries end.
  const InfoRetry due = std::move(*retry_);
  retry_ = work(due.path, due.online, due.attempts_left);
}

std::optional<std::chrono::steady_clock::time_point> InfoWorker::deadline() const {
  if (!retry_) return std::nullopt;
  return retry_->deadline;
}

// Three results: none means no server has the song, an error means its server failed, and a value
// is its answer, possibly still pending.
std::optional<ServerInfo> InfoWorker::ask_server(const fs::path& path) {
  if (server_step_) return server_step_(path);
  // A database failure counts as no server song.
  auto song = servers_.find(db_, path);
  if (!song) return std::nullopt;
  if (!*song) return ServerInfo(std::unexpected(std::move(song->error())));
  auto answer = (*song)->client->song_info((*song)->id);
  if (!answer) return ServerInfo(std::unexpected(tavro_core::remote::to_string(answer.error())));
  return ServerInfo(InfoAnswer{std::move(answer->info), std::move(answer->problem), answer->pending});
}

// Builds the query from the library row, or from the file's tags when there is no row. None means
// there is no title or artist to search by.
std::optional<SongQuery> InfoWorker::song_query(const fs::path& path) {
  if (auto row = db::query::track_by_path(db_, db::UserId::LOCAL, path); row && *row) {
    const db::query::Track& track = **row;
    std::string artist = track.artist.value_or(track.group_artist);
    // A row that was found settles the matter: an incomplete one does not fall through to the
    // tags.
    if (track.title.empty() || artist.empty()) return std::nullopt;
    SongQuery query;
    // Only positive lengths are cast, as a negative one would turn into a huge unsigned number.
    if (track.duration_ms && *track.duration_ms > 0) query.length_ms = static_cast<std::uint64_t>(*track.duration_ms);
    query.artist = std::move(artist);
    query.title = track.title;
    query.album = track.album;
    query.year = track.year;
    return query;
  }
  auto tags = tavro_core::tags::read_tags(path);
  if (!tags || !present(tags->title)) return std::nullopt;
  const std::optional<std::string>& artist = present(tags->artist) ? tags->artist : tags->album_artist;
  if (!present(artist)) return std::nullopt;
  SongQuery query;
  // Whole seconds and the nanosecond rest become milliseconds: 215 s and 430000000 ns give 215430.
  const std::uint64_t ms = tavro_core::base::sat_add(tavro_core::base::sat_mul(tags->duration.secs, std::uint64_t{1000}),
                                                     std::uint64_t{tags->duration.nanos / 1'000'000u});
  if (ms > 0) query.length_ms = ms;
  query.artist = *artist;
  query.title = *tags->title;
  query.album = tags->album;
  query.year = tags->year;
  return query;
}

std::optional<InfoRetry> InfoWorker::work(const fs::path& path, bool online, std::uint32_t attempts_left) {
  std::optional<InfoAnswer> answer;
  if (auto server = ask_server(path)) {
    if (*server) {
      answer = std::move(**server);
    } else {
      // A failed server is only logged; answer stays empty, so the fallback below still runs.
      std::fprintf(stderr, "tavro: info: %s\n", server->error().c_str());
    }
  }
  if (!answer) {
    // Made before the query is tried, so a song without usable tags still sends the window an
    // empty answer.
    answer.emplace();
    if (auto query = song_query(path)) {
      tavro_core::DbLookupCache cache(db_);
      // Without a client the lookup has the cache alone, and no note is set.
      tavro_core::lookup::LookupClient* client = online ? lookups_ : nullptr;
      answer->info = tavro_core::info::lookup_song_info(*query, cache, client, kServiceWait);
      if (client) answer->note = tavro_core::info::recent_outcome(*client, *query);
    }
  }
  // Read now, because the answer is moved into the message below.
  const bool pending = answer->pending;
  // A window that has gone is noticed by the channel closing.
  (void)gui_.send(msg::InfoArrived{path, std::make_shared<const InfoAnswer>(std::move(*answer))});
  if (!pending || attempts_left == 0) return std::nullopt;
  // The wait counts from the end of this attempt. Starting with 15 left, a server that stays
  // pending is asked 16 times in all: once at first, then with 14 down to 0 left.
  return InfoRetry{path, online, attempts_left - 1, clock_() + kInfoRetryEvery};
}

void serve_info(tavro_core::base::Receiver<InfoRequest>& requests, InfoWorker& worker, const InfoClock& clock) {
  for (;;) {
    tavro_core::base::RecvError why{};
    std::optional<InfoRequest> request;
    if (const auto deadline = worker.deadline()) {
      // An overdue deadline gives a zero wait instead of a negative one.
      const auto left = std::max(std::chrono::steady_clock::duration::zero(), *deadline - clock());
      request = requests.recv_for(left, &why);
    } else {
      request = requests.recv(&why);
    }
    // A timeout just means a retry may be due; any other failure to receive ends the loop.
    if (!request && why != tavro_core::base::RecvError::Timeout) return;
    if (request) worker.handle(std::move(*request));
    // Also runs after a request, so steady traffic cannot hold back a due retry.
    worker.run_due();
  }
}

void info_thread(tavro_core::base::Receiver<InfoRequest>& requests, const fs::path& db_path,
                 std::vector<tavro_core::remote::ServerEntry> servers, GuiSender gui,
                 const tavro_core::lookup::LookupServices& services) {
  auto opened = db::open_db(db_path);
  if (!opened) {
    std::fprintf(stderr, "tavro: info thread: %s\n", db::to_string(opened.error()).c_str());
    return;
  }
  tavro_core::lookup::LookupClient lookups(std::nullopt, services);
  const InfoClock clock = [] { return std::chrono::steady_clock::now(); };
  // The worker keeps a reference to the database and a pointer to lookups, so both are declared
  // before it and destroyed after it.
  InfoWorker worker(opened->db, std::move(servers), &lookups, std::move(gui), clock);
  serve_info(requests, worker, clock);
}

std::optional<tavro_core::base::Sender<InfoRequest>> start_info_thread(const SpawnFn& spawn, WorkerSet& set,
                                                                       fs::path db_path,
                                                                       std::vector<tavro_core::remote::ServerEntry> servers,
                                                                       GuiSender gui,
                                                                       tavro_core::lookup::LookupServices services) {
  auto [tx, rx] = tavro_core::base::channel<InfoRequest>();
  // The shared box lets the closure be copied without copying the receiver.
  auto requests = std::make_shared<tavro_core::base::Receiver<InfoRequest>>(std::move(rx));
  const bool started = start_worker(
      spawn, set, "tavro-info", start_failure::info,
      [requests, path = std::move(db_path), servers = std::move(servers), gui = std::move(gui),
       services = std::move(services)]() mutable {
        // The receiver goes with the body's end, so the window's next send
        // fails once the thread has stopped (its database would not open).
        tavro_core::base::Receiver<InfoRequest> rx = std::move(*requests);
        requests.reset();
        // An exception that left the thread's body would end the whole program.
        try {
          info_thread(rx, path, std::move(servers), std::move(gui), services);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "tavro: info thread: %s\n", e.what());
        }
      });
  if (!started) return std::nullopt;
  return std::move(tx);
}

}  // namespace tavro::gui::workers
