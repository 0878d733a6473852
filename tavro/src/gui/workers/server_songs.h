#pragma once
// The song of a connected server that a file stands for, and the clients
// to ask those servers, each made on first need and kept until the list of
// servers changes. Used by one thread only.

#include "remote/server_entry.h"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::library {
class LibraryDb;
}
namespace tavro_core::remote {
class RemoteClient;
}

namespace tavro::gui::workers {

// A song of a connected server: its id there and the client to ask.
struct ServerSongRef {
  std::string id;
  const tavro_core::remote::RemoteClient* client = nullptr;
};

class ServerSongs {
 public:
  explicit ServerSongs(std::vector<tavro_core::remote::ServerEntry> servers);
  ~ServerSongs();
  ServerSongs(const ServerSongs&) = delete;
  ServerSongs& operator=(const ServerSongs&) = delete;

  // Replaces the list and drops the clients made for the old one.
  void set_servers(std::vector<tavro_core::remote::ServerEntry> servers);

  // A file of a server's mirror, or a local file whose place below its
  // music folder is also a song of a server's mirror. None when there is
  // none, the database fails or the server is not in the list; the error's
  // text when the server's client cannot be made.
  std::optional<std::expected<ServerSongRef, std::string>> find(tavro_core::library::LibraryDb& db,
                                                                const std::filesystem::path& path);

  std::size_t cached_clients() const { return clients_.size(); }

 private:
  std::vector<tavro_core::remote::ServerEntry> servers_;
  std::map<std::string, tavro_core::remote::RemoteClient> clients_;  // by server name
};

}  // namespace tavro::gui::workers
