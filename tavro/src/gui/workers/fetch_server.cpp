// What "tavro-fetch" asks of servers besides files: the outbox pass, sound
// profiles, the automatic equaliser's exchange and radio songs.

#include "gui/workers/fetch.h"

#include "autoeq/suggestion.h"
#include "base/numbers.h"
#include "gui/workers/fetch_answers.h"
#include "gui/workers/radio_pick.h"
#include "library/db/remote_rows.h"
#include "remote/details.h"
#include "remote/outbox_pass.h"
#include "settings/eq_choice.h"
#include "settings/eq_settings.h"

#include <fmt/core.h>

#include <cstdio>
#include <memory>

namespace tavro::gui::workers {

namespace fs = std::filesystem;
namespace db = tavro_core::library;
namespace remote = tavro_core::remote;

namespace {

// The server song and its client, or nothing (why is dropped: the callers
// that need it ask step by step).
std::optional<std::pair<db::ServerSong, remote::RemoteClient>> song_and_client(FetchState& state,
                                                                             const fs::path& path) {
  // Two layers are tested: the outer one is a database error, the inner one a path no server song
  // stands behind.
  auto song = server_song_of(state, path);
  if (!song || !*song) return std::nullopt;
  auto client = client_for(state, (*song)->server);
  if (!client) return std::nullopt;
  return std::pair{std::move(**song), std::move(*client)};
}

}  // namespace

// Clients come through client_for, so the pass shares those already kept in the state. It leaves
// outbox_due as it is.
void outbox_pass(FetchState& state) {
  const auto report = [&state](const std::string& line) { report_line(state, line); };
  remote::send_outbox(
      state.db, [&state](std::string_view server) { return client_for(state, server); }, report);
}

void song_sound(FetchState& state, fs::path path) {
  // Moves the path away, so it may run only once and nothing may read the path afterwards; every
  // early use returns at once.
  const auto answer = [&](SoundState outcome) {
    state.gui.send(
        msg::SoundProfileArrived{std::move(path), std::make_shared<const SoundProfileAnswer>(std::move(outcome))});
  };
  auto song = server_song_of(state, path);
  if (!song) return answer(sound::Failed{std::move(song.error())});
  if (!*song) return answer(sound::NoServer{});
  auto client = client_for(state, (*song)->server);
  if (!client) return answer(sound::Failed{std::move(client.error())});
  auto sound = client->song_sound((*song)->remote_id);
  // The local variable sound does not get in the way of sound::Failed, because a name before :: is
  // looked up only among namespaces, types and templates.
  if (!sound) return answer(sound::Failed{remote_error_text(std::move(sound.error()))});
  if (!*sound) return answer(sound::NotAnalysed{});
  answer(sound::Ready{std::move((*sound)->like), (*sound)->profile});
}

void ask_eq(FetchState& state, fs::path path) {
  // Stays null when there is no server song, no client, a failed request or no suggestion. Only
  // the failed request is reported; the window gets the same null answer in all four cases.
  std::shared_ptr<const tavro_core::autoeq::Suggestion> answer;
  if (auto found = song_and_client(state, path)) {
    auto suggestion = found->second.song_eq(found->first.remote_id);
    if (!suggestion) {
      report_line(state, fmt::format("tavro: auto EQ: {}", remote_error_text(std::move(suggestion.error()))));
    } else if (*suggestion) {
      answer = std::make_shared<const tavro_core::autoeq::Suggestion>(std::move(**suggestion));
    }
  }
  // Always answered, so the window learns its question was heard.
  state.gui.send(msg::AutoEqAnswer{std::move(path), std::move(answer)});
}

// A choice for a song without a server or client is dropped without a line; only a failed send is
// reported.
void report_eq_choice(FetchState& state, const fetch::ReportEqChoice& choice) {
  auto found = song_and_client(state, choice.path);
  if (!found) return;
  tavro_core::autoeq::EqChoice eq;
  eq.preamp_db = choice.preamp;
  eq.gains_db = choice.gains;
  eq.preset = choice.preset;
  if (auto sent = found->second.set_song_eq(found->first.remote_id, eq); !sent) {
    report_line(state, fmt::format("tavro: auto EQ: {}", remote_error_text(std::move(sent.error()))));
  }
}

void forget_eq(FetchState& state) {
  // The names are copied first, so the loop does not walk state.servers while client_for works on
  // the state.
  std::vector<std::string> names;
  for (const auto& server : state.servers) names.push_back(server.name);
  std::uint64_t total = 0;
  for (const auto& name : names) {
    auto client = client_for(state, name);
    // A server without a client, or one whose request fails, adds nothing and is not reported. If
    // one server drops 12 and another fails, the window is told 12.
    if (!client) continue;
    if (auto dropped = client->clear_song_eqs()) total = tavro_core::base::sat_add(total, *dropped);
  }
  state.gui.send(msg::ForgetEqAnswer{total});
}

// Finds songs similar to the seed, and on a continued radio also to the last song, turns their ids
// into files through the database and lets pick_songs choose. One answer is sent on every path,
// either with songs or with an error.
void radio(FetchState& state, fetch::Radio request) {
  const bool fresh = !request.last.has_value();
  // A new radio asks for 25 and passes 25 as the limit. A continued one asks for 40 and passes 15,
  // leaving a margin of 25 for songs that are already queued.
  const std::uint32_t seed_count = fresh ? 25 : 40;
  const std::size_t most = fresh ? 25 : 15;
  auto answer = std::make_shared<RadioAnswer>();
  answer->seed = request.seed;
  answer->fresh = fresh;
  // Gives the shared answer away, so each use must return at once.
  const auto fail = [&](std::string text) {
    answer->error = std::move(text);
    state.gui.send(msg::RadioSongsArrived{std::move(answer)});
  };

  auto seed = server_song_of(state, request.seed);
  if (!seed) return fail(std::move(seed.error()));
  if (!*seed) return fail("radio needs a song your server has");
  std::optional<db::ServerSong> previous;
  // A database error here ends the request, but a last song no server has is merely ignored.
  if (request.last) {
    auto last = server_song_of(state, *request.last);
    if (!last) return fail(std::move(last.error()));
    // The last song counts only on the seed's server, because the one client below serves both
    // requests. If it is the seed itself, a second request would only repeat the first.
    if (*last && (*last)->server == (*seed)->server && (*last)->remote_id != (*seed)->remote_id) {
      previous = std::move(**last);
    }
  }
  auto client = client_for(state, (*seed)->server);
  if (!client) return fail(std::move(client.error()));
  auto like_seed = client->similar_songs((*seed)->remote_id, seed_count);
  if (!like_seed) return fail(remote_error_text(std::move(like_seed.error())));
  std::vector<std::string> like_previous;
  if (previous) {
    auto got = client->similar_songs(previous->remote_id, 10);
    if (!got) return fail(remote_error_text(std::move(got.error())));
    like_previous = std::move(*got);
  }
  auto first = state.db.file_of_remote_song((*seed)->server, *like_seed);
  if (!first) return fail(db_error_text(std::move(first.error())));
  std::vector<fs::path> second;
  // Without ids from the last song the lookup is skipped and pick_songs gets an empty second list.
  if (!like_previous.empty()) {
    auto files = state.db.file_of_remote_song((*seed)->server, like_previous);
    if (!files) return fail(db_error_text(std::move(files.error())));
    second = std::move(*files);
  }
  // The seed counts as queued from here on. The request was passed by value, so the caller's set
  // does not change.
  request.queued.insert(request.seed);
  answer->songs = radio::pick_songs(*first, second, request.queued, most);
  state.gui.send(msg::RadioSongsArrived{std::move(answer)});
}

}  // namespace tavro::gui::workers
