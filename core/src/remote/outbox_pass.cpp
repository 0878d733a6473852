#include "remote/outbox_pass.h"

#include "base/numbers.h"
#include "library/db/db.h"
#include "library/db/remote_rows.h"
#include "remote/listing.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro_core::remote {
namespace {

using library::OutboxAction;
using library::OutboxItem;

// The Subsonic code for data that was not found: nothing left to do there.
constexpr std::uint64_t not_found_code = 70;
constexpr std::int64_t purge_after_secs = 86400;

bool is_not_found(const RemoteError& error) {
  return error.kind == RemoteErrorKind::Refused && error.code == not_found_code;
}

enum class SaveOutcome { Done, Retry, Failed };

struct SaveResult {
  SaveOutcome outcome = SaveOutcome::Done;
  std::string error;
};

// The ids of `songs`, in order, that the server still has: those in its own
// copy of the playlist, and any other it still finds when asked one by one
// (at most missing_song_asks of them, else refused).
std::expected<std::vector<std::string>, RemoteError> songs_still_there(const RemoteClient& client,
                                                                       const std::vector<std::string>& songs,
                                                                       const std::set<std::string>& in_copy) {
  std::vector<std::string> kept;
  std::map<std::string, bool> asked;
  for (const auto& id : songs) {
    bool there = in_copy.contains(id);
    if (!there) {
      auto known = asked.find(id);
      if (known == asked.end()) {
        if (asked.size() >= missing_song_asks) {
          return std::unexpected(RemoteError::not_understood(
              fmt::format("more than {} songs of the playlist to look for", missing_song_asks)));
        }
        auto song = client.call("getSong", {{"id", id}}, ReplyReading{small_reply_limit, {{"song", {{"id", {}}}}}});
        if (!song && !is_not_found(song.error())) return std::unexpected(song.error());
        known = asked.emplace(id, song.has_value()).first;
      }
      there = known->second;
    }
    if (there) kept.push_back(id);
  }
  return kept;
}

// A save refused as "not found" is either a playlist deleted on the server
// or a song of it removed there: only the first is made anew; the second is
// sent again to the same playlist without the songs that are gone, so one
// playlist never becomes two.
std::expected<std::string, RemoteError> resave_after_not_found(const RemoteClient& client,
                                                               const OutgoingPlaylist& playlist,
                                                               const RemoteError& refusal, bool& deleted) {
  std::set<std::string> in_copy;
  if (playlist.remote_id) {
    auto copy = client.playlist(*playlist.remote_id);
    if (!copy) {
      deleted = is_not_found(copy.error());
      return std::unexpected(copy.error());
    }
    in_copy.insert(copy->song_ids.begin(), copy->song_ids.end());
  }
  auto kept = songs_still_there(client, playlist.song_ids, in_copy);
  if (!kept) return std::unexpected(kept.error());
  // Nothing is gone: sending the same list again would be refused again.
  if (kept->size() == playlist.song_ids.size()) return std::unexpected(refusal);
  OutgoingPlaylist trimmed = playlist;
  trimmed.song_ids = std::move(*kept);
  return client.create_playlist(trimmed);
}

SaveResult save_playlist(library::LibraryDb& db, const ClientFor& client_for, const OutboxItem& item,
                         std::int64_t up_to_id) {
  const auto mark = [&]() -> SaveResult {
    if (auto m = db.mark_outbox_sent(item.server, OutboxAction::PlaylistSave, item.target, up_to_id); !m) {
      return {SaveOutcome::Failed, to_string(m.error())};
    }
    return {};
  };
  const auto id = base::parse_i64(item.target);
  if (!id) return mark();
  auto playlist = db.playlist_for_sending(*id);
  if (!playlist) return {SaveOutcome::Failed, to_string(playlist.error())};
  if (!*playlist) return mark();
  auto client = client_for(item.server);
  if (!client) return {SaveOutcome::Failed, std::move(client.error())};
  auto saved = client->create_playlist(**playlist);
  if (!saved && is_not_found(saved.error())) {
    bool deleted = false;
    saved = resave_after_not_found(*client, **playlist, saved.error(), deleted);
    if (!saved && deleted) {
      // Deleted on the server: the next pass creates it anew by name.
      if (auto c = db.clear_playlist_remote_id(*id); !c) return {SaveOutcome::Failed, to_string(c.error())};
      return {SaveOutcome::Retry, {}};
    }
  }
  if (!saved) return {SaveOutcome::Failed, to_string(saved.error())};
  if (*saved != (*playlist)->remote_id) {
    if (auto s = db.set_playlist_remote_id(*id, *saved); !s) return {SaveOutcome::Failed, to_string(s.error())};
  }
  return mark();
}

}  // namespace

ClientFor clients_of(std::span<const ServerEntry> servers) {
  std::vector<ServerEntry> list(servers.begin(), servers.end());
  return [list = std::move(list)](std::string_view name) -> std::expected<RemoteClient, std::string> {
    for (const auto& entry : list) {
      if (entry.name != name) continue;
      auto client = RemoteClient::create(entry);
      if (!client) return std::unexpected(to_string(client.error()));
      return std::move(*client);
    }
    return std::unexpected(fmt::format("server {} is not set up", name));
  };
}

OutboxPassResult send_outbox(library::LibraryDb& db, const ClientFor& client_for, const PassReport& report) {
  const auto say = [&](const std::string& line) {
    if (report) {
      report(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  OutboxPassResult result;
  auto items = db.pending_outbox();
  if (!items) {
    say(fmt::format("tavro: outbox: {}", to_string(items.error())));
    return result;
  }
  // The newest save of each playlist read now: later ones are for the next pass.
  std::map<std::pair<std::string, std::string>, std::int64_t> last_save;
  for (const auto& item : *items) {
    if (item.action == OutboxAction::PlaylistSave) last_save[{item.server, item.target}] = item.id;
  }
  std::unordered_set<std::string> skipped;
  std::set<std::pair<std::string, std::string>> saved;
  for (const auto& item : *items) {
    if (skipped.contains(item.server)) continue;
    if (item.action == OutboxAction::PlaylistSave) {
      const std::pair<std::string, std::string> key{item.server, item.target};
      if (saved.contains(key)) continue;
      const SaveResult r = save_playlist(db, client_for, item, last_save.at(key));
      if (r.outcome == SaveOutcome::Failed) {
        say(fmt::format("tavro: cannot send a playlist to {}: {}", item.server, r.error));
        skipped.insert(item.server);
        continue;
      }
      if (r.outcome == SaveOutcome::Done) ++result.sent;
      saved.insert(key);
      continue;
    }
    auto client = client_for(item.server);
    if (!client) {
      say(fmt::format("tavro: cannot send to {}: {}", item.server, client.error()));
      skipped.insert(item.server);
      continue;
    }
    auto sent = client->send_outbox_action(item.action, item.target, item.at);
    if (!sent && !is_not_found(sent.error())) {
      say(fmt::format("tavro: cannot send to {}: {}", item.server, to_string(sent.error())));
      skipped.insert(item.server);
      continue;
    }
    if (auto m = db.mark_outbox_item_sent(item.id); !m) {
      say(fmt::format("tavro: outbox: {}", to_string(m.error())));
      return result;
    }
    ++result.sent;
  }
  const std::int64_t before = library::now_secs() - purge_after_secs;
  if (auto p = db.purge_sent_outbox(before); !p) {
    say(fmt::format("tavro: outbox: {}", to_string(p.error())));
    return result;
  }
  result.complete = true;
  return result;
}

}  // namespace tavro_core::remote
