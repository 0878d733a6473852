/*
 * Runs the fetch worker: one thread that owns its database handle, server clients and queues, and
 * takes its orders from a command channel. start_fetch_worker makes the channel and starts
 * fetch_thread, which builds the state and enters fetch_loop. The loop puts waiting commands
 * first, then downloads, the outbox and covers, one step at a time, and sleeps when none is left.
 * Handlers reach servers through client_for, which keeps the clients it builds until the server
 * list is replaced.
 */
#include "gui/workers/fetch.h"

#include "base/text.h"
#include "library/db/remote_rows.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>
#include <variant>

namespace tavro::gui::workers {

namespace fs = std::filesystem;
namespace base = tavro_core::base;
namespace db = tavro_core::library;
namespace remote = tavro_core::remote;

namespace {

// The earliest instant a postponed download is due; none without one.
std::optional<FetchClock::time_point> next_due(const FetchState& state) {
  // Gives the smallest instant in the backoff map, so time_point::max comes out only when no entry
  // has an earlier one.
  std::optional<FetchClock::time_point> earliest;
  for (const auto& [path, at] : state.backoff) {
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

}  // namespace

void report_line(const FetchState& state, const std::string& line) {
  // Lines carry servers' texts: none may drive the terminal.
  const std::string shown = tavro_core::text::escape_controls(line);
  if (state.report) {
    state.report(shown);
  } else {
    std::fprintf(stderr, "%s\n", shown.c_str());
  }
}

std::uint64_t cache_limit_of(std::uint32_t gigabytes) {
  // Zero counts as one, so the limit is never below 1 GiB; 3 gives 3221225472 bytes. Widening
  // before the shift matters: from 4 upwards the result no longer fits 32 bits.
  return static_cast<std::uint64_t>(std::max<std::uint32_t>(gigabytes, 1)) << 30;
}

std::string db_error_text(db::DbError error) { return db::to_string(error); }
// A server's refusal is shown in the window as it came, but for control
// characters.
std::string remote_error_text(remote::RemoteError error) {
  return tavro_core::text::escape_controls(remote::to_string(error));
}

// The database is opened before the inputs are moved from, and its failure is the only error
// returned. Without shared needs in the inputs the state gets an empty set of its own. outbox_due
// starts true, so one outbox pass runs without a FlushOutbox having asked for it.
std::expected<FetchState, std::string> make_fetch_state(FetchInputs inputs) {
  auto opened = db::open_db(inputs.db_path);
  if (!opened) return std::unexpected(db_error_text(std::move(opened.error())));
  FetchState state{.servers = std::move(inputs.servers),
                   .roots = std::move(inputs.roots),
                   .covers = {},
                   .db = std::move(opened->db),
                   .clients = {},
                   .failed = {},
                   .backoff = {},
                   .needs = inputs.needs ? std::move(inputs.needs) : std::make_shared<SharedFetchNeeds>(),
                   .cache_limit = cache_limit_of(inputs.cache_gb),
                   .gui = std::move(inputs.gui),
                   .outbox_due = true,
                   .report = std::move(inputs.report)};
  return state;
}

void fetch_thread(base::Receiver<FetchCommand> commands, FetchInputs inputs) {
  // Copied before inputs is moved away, so complain still reaches the caller's report when no
  // state could be built.
  FetchReport report = inputs.report;
  const auto complain = [&report](const std::string& line) {
    if (report) {
      report(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  // An exception leaving a thread's body would end the whole process; here it costs only this
  // worker and leaves a line.
  try {
    auto state = make_fetch_state(std::move(inputs));
    if (!state) {
      complain(fmt::format("tavro: fetch thread: {}", state.error()));
      return;
    }
    report_cache_size(*state);
    fetch_loop(*state, commands);
  } catch (const std::exception& e) {
    complain(fmt::format("tavro: fetch thread: {}", tavro_core::text::escape_controls(e.what())));
  } catch (...) {
    complain("tavro: fetch thread: unknown failure");
  }
}

void fetch_loop(FetchState& state, base::Receiver<FetchCommand>& commands) {
  for (;;) {
    // Going round again after a command empties the channel before the next piece of work, so a
    // download step starts with the newest servers, limits and needs.
    if (auto command = commands.try_recv()) {
      handle_fetch_command(state, std::move(*command));
      continue;
    }
    // While this returns true the outbox and the covers wait; commands are still looked at between
    // steps.
    if (download_step(state)) continue;
    // Cleared before the pass, not after it, so a request set while the pass runs is kept for
    // another round.
    if (std::exchange(state.outbox_due, false)) {
      outbox_pass(state);
      continue;
    }
    if (!state.covers.empty()) {
      cover_step(state);
      continue;
    }
    base::RecvError why{};
    std::optional<FetchCommand> command;
    const auto due = next_due(state);
    // An entry at time_point::max never falls due, so it is treated like an empty map: only a
    // command or the channel's closing ends the wait.
    if (!due || *due == FetchClock::time_point::max()) {
      command = commands.recv(&why);
    } else {
      // A download already overdue gives a zero wait instead of a negative one. The timeout then
      // falls through to the top of the loop, where download_step gets its turn.
      const auto left = std::max(*due - FetchClock::now(), FetchClock::duration::zero());
      command = commands.recv_for(left, &why);
    }
    if (command) {
      handle_fetch_command(state, std::move(*command));
    } else if (why != base::RecvError::Timeout) {
      return;  // closed and drained
    }
  }
}

void handle_fetch_command(FetchState& state, FetchCommand command) {
  std::visit(
      [&state](auto&& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, fetch::NeedsChanged>) {
          // The next idle pass reads the new lists.
        } else if constexpr (std::is_same_v<T, fetch::Cover>) {
          queue_cover(state, std::move(c.path));
        } else if constexpr (std::is_same_v<T, fetch::Played>) {
          mark_played(state, c.path);
        } else if constexpr (std::is_same_v<T, fetch::Servers>) {
          state.servers = std::move(c.servers);
          state.roots = std::move(c.roots);
          // The kept clients were built from the old entries; dropping them makes client_for build
          // new ones, so a changed entry under the same name takes effect.
          state.clients.clear();
        } else if constexpr (std::is_same_v<T, fetch::SetCacheLimit>) {
          set_cache_limit(state, c.gigabytes);
        } else if constexpr (std::is_same_v<T, fetch::ClearCache>) {
          clear_cache(state, c.server);
        } else if constexpr (std::is_same_v<T, fetch::FlushOutbox>) {
          // Sets the flag and sends nothing itself, so several requests before the next idle
          // moment merge into one pass.
          state.outbox_due = true;
        } else if constexpr (std::is_same_v<T, fetch::SongSound>) {
          song_sound(state, std::move(c.path));
        } else if constexpr (std::is_same_v<T, fetch::Radio>) {
          radio(state, std::move(c));
        } else if constexpr (std::is_same_v<T, fetch::AskEq>) {
          ask_eq(state, std::move(c.path));
        } else if constexpr (std::is_same_v<T, fetch::ReportEqChoice>) {
          report_eq_choice(state, c);
        } else if constexpr (std::is_same_v<T, fetch::ForgetEq>) {
          forget_eq(state);
        }
      },
      std::move(command));
}

// Looks among the kept clients first, then builds one from the entry of that name. The caller gets
// its own copy, while another stays in the map. Failures are not kept, so the next call tries
// again.
std::expected<remote::RemoteClient, std::string> client_for(FetchState& state, std::string_view server) {
  if (const auto kept = state.clients.find(server); kept != state.clients.end()) return kept->second;
  const auto entry =
      std::find_if(state.servers.begin(), state.servers.end(), [&](const auto& e) { return e.name == server; });
  if (entry == state.servers.end()) return std::unexpected(fmt::format("server {} is not set up", server));
  auto client = remote::RemoteClient::create(*entry);
  if (!client) return std::unexpected(remote_error_text(std::move(client.error())));
  state.clients.emplace(std::string(server), *client);
  return std::move(*client);
}

// Asks the mirrored rows first and locate_song only when they have no match. An error means a
// database query failed; an empty optional means both queries worked and neither knows the path as
// a server's song.
std::expected<std::optional<db::ServerSong>, std::string> server_song_of(FetchState& state, const fs::path& path) {
  auto mirrored = state.db.remote_id_of_track(path);
  if (!mirrored) return std::unexpected(db_error_text(std::move(mirrored.error())));
  if (*mirrored) return std::move(*mirrored);
  auto located = state.db.locate_song(path);
  if (!located) return std::unexpected(db_error_text(std::move(located.error())));
  return std::move(*located);
}

bool start_fetch_worker(const SpawnFn& spawn, WorkerSet& set, FetchLink& link, FetchInputs inputs) {
  auto [tx, rx] = base::channel<FetchCommand>();
  // Worker and link share one needs object, which is why NeedsChanged can travel without any data.
  inputs.needs = link.needs;
  // The body is copyable; the receiver and inputs move into the thread once.
  auto start = std::make_shared<std::pair<base::Receiver<FetchCommand>, FetchInputs>>(std::move(rx), std::move(inputs));
  if (!start_worker(spawn, set, "tavro-fetch", start_failure::fetch,
                    [start] { fetch_thread(std::move(start->first), std::move(start->second)); })) {
    return false;
  }
  // Set only once the thread has started: after a failed start link.sender keeps its former value
  // and the new channel is dropped.
  link.sender = std::move(tx);
  return true;
}

}  // namespace tavro::gui::workers
