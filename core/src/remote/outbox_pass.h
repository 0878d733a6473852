#pragma once
// Sending the outbox: the changes the user made to servers' songs and
// playlists while the desktop may have been offline, in queue order.

#include "remote/client.h"
#include "remote/server_entry.h"

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tavro_core::library {
class LibraryDb;
}

namespace tavro_core::remote {

// The client of a server by name, or the text of why there is none.
using ClientFor = std::function<std::expected<RemoteClient, std::string>(std::string_view server)>;
// Where the pass's one-line complaints go (standard error by default).
using PassReport = std::function<void(const std::string& line)>;

// Clients for the servers of the list; "server {name} is not set up" for
// any other name.
ClientFor clients_of(std::span<const ServerEntry> servers);

struct OutboxPassResult {
  std::uint64_t sent = 0;   // actions done (a playlist's saves count once)
  bool complete = false;    // the pass reached its end and purged old rows
};

// One pass over the unsent actions. A server that fails is left alone for
// the rest of the pass so its actions keep their order; a playlist's unsent
// saves go out as one save of the playlist as it is now, and only the saves
// read at the pass's start are marked, so one queued meanwhile is sent next
// time. Rows sent more than a day ago are purged at the end.
OutboxPassResult send_outbox(library::LibraryDb& db, const ClientFor& client_for, const PassReport& report = {});

}  // namespace tavro_core::remote
