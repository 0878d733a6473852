#pragma once
// What the library database keeps for remote servers that local code needs:
// the outbox of actions waiting to be sent to a server, and the server song
// behind a file of a server's mirror library. The members are declared in
// LibraryDb (db.h) and defined in remote_rows.cpp.

#include "library/db/db.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::library {

// An action queued for a server, stored in remote_outbox.action as its word.
enum class OutboxAction {
  Play,            // a play counted locally; target: the server's song id
  Star,            // target: song, artist or album id
  Unstar,          // target: as for Star
  PlaylistSave,    // target: the local playlist id in decimal
  PlaylistDelete,  // target: the server's playlist id
};

// "play", "star", "unstar", "playlist_save", "playlist_delete".
std::string_view outbox_word(OutboxAction action);

// The action of a stored word; none for any other word.
std::optional<OutboxAction> outbox_action(std::string_view word);

// One unsent action as read for sending.
struct OutboxItem {
  std::int64_t id = 0;
  std::string server;
  OutboxAction action = OutboxAction::Play;
  std::string target;
  std::int64_t at = 0;
  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;
};

// A server song found for a mirrored file.
struct ServerSong {
  std::string server;
  std::string remote_id;
  std::uint64_t size = 0;  // a negative stored size reads as 0
  friend bool operator==(const ServerSong&, const ServerSong&) = default;
};

}  // namespace tavro_core::library
