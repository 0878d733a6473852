/*
 * Resolves a file path to a server's song through the library database, then to a client for that
 * server. The client is built from the server list on first use and kept under the server's name,
 * so later lookups reuse it.
 */
#include "gui/workers/server_songs.h"

#include "library/db/db.h"
#include "library/db/remote_rows.h"
#include "remote/client.h"

#include <utility>

namespace tavro::gui::workers {

namespace remote = tavro_core::remote;

ServerSongs::ServerSongs(std::vector<remote::ServerEntry> servers) : servers_(std::move(servers)) {}

ServerSongs::~ServerSongs() = default;

void ServerSongs::set_servers(std::vector<remote::ServerEntry> servers) {
  servers_ = std::move(servers);
  // References returned by `find` point into this map, so none may be used after this call.
  clients_.clear();
}

std::optional<std::expected<ServerSongRef, std::string>> ServerSongs::find(tavro_core::library::LibraryDb& db,
                                                                           const std::filesystem::path& path) {
  std::optional<tavro_core::library::ServerSong> song;
  // A failed query counts as no match, and the second lookup is then tried.
  if (auto mirrored = db.remote_id_of_track(path); mirrored && *mirrored) {
    song = std::move(*mirrored);
  } else if (auto located = db.locate_song(path); located && *located) {
    song = std::move(*located);
  }
  if (!song) return std::nullopt;
  auto client = clients_.find(song->server);
  if (client == clients_.end()) {
    const remote::ServerEntry* entry = nullptr;
    for (const auto& server : servers_) {
      if (server.name == song->server) {
        entry = &server;
        break;
      }
    }
    if (!entry) return std::nullopt;
    auto made = remote::RemoteClient::create(*entry);
    // Nothing is stored on failure, so the next `find` for this server tries again.
    if (!made) return std::unexpected(remote::to_string(made.error()));
    client = clients_.emplace(song->server, std::move(*made)).first;
  }
  // Adding other clients does not move this one, since map elements keep their address.
  return ServerSongRef{std::move(song->remote_id), &client->second};
}

}  // namespace tavro::gui::workers
