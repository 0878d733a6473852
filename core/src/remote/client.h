#pragma once
// The client of one other Tavro server: its address, the device key of the
// user's account there and an HTTP agent. One API call is one GET request
// "{address}/rest/{method}" whose answer is judged by its HTTP status and
// then by the status of its "subsonic-response" object.

#include "base/json.h"
#include "remote/address.h"
#include "remote/agent.h"
#include "remote/error.h"
#include "remote/server_entry.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro_core::autoeq {
struct Suggestion;
struct EqChoice;
}
namespace tavro_core::library {
enum class OutboxAction;
}
namespace tavro_core::cache {
class SongCache;
}

namespace tavro_core::remote {

// The query pairs of one call, in order; a name may repeat.
using Params = std::vector<std::pair<std::string, std::string>>;

struct PingInfo {
  std::string server_type;  // "subsonic" when the server names none
  std::string version;      // possibly empty
  // Set when the address sends the key unencrypted beyond the local network.
  std::optional<std::string> warning;
};

// Uploads (remote/upload_client.h).
struct UploadResult;
using UploadProgress = std::function<bool(std::uint64_t sent)>;

// Songs, stars and playlists (remote/listing.h).
struct RemoteSong;
struct ServerStars;
struct RemotePlaylist;
struct OutgoingPlaylist;

// Song details (remote/details.h).
struct RemoteSongInfo;
struct SongSound;
struct RemoteLyrics;

// The limit on an API answer's body.
inline constexpr std::uint64_t reply_limit = 64ull * 1024 * 1024;
// Bodies of the calls whose answers are small: a hostile server's answer of
// many megabytes then costs little before it is refused.
inline constexpr std::uint64_t small_reply_limit = 1024 * 1024;
inline constexpr std::uint64_t details_reply_limit = 4 * 1024 * 1024;
// What a parsed answer may occupy in memory; a tree costs many times its text.
inline constexpr std::uint64_t reply_keep_limit = 96ull * 1024 * 1024;

// What a song listing may keep of the server's text in all, and of one
// field of a song (a title of 128 KiB is no title).
inline constexpr std::uint64_t listing_budget = 512ull * 1024 * 1024;
inline constexpr std::size_t song_field_limit = 4096;
// The most playlists of one account read, and the songs of one playlist
// save looked for one by one when the server no longer finds some.
inline constexpr std::size_t playlist_count_limit = 2000;
inline constexpr std::size_t missing_song_asks = 1000;

// The most a song download without an expected size writes.
inline constexpr std::uint64_t unsized_download_limit = 4ull * 1024 * 1024 * 1024;

// What one call reads of its answer.
struct ReplyReading {
  std::uint64_t body_limit = reply_limit;
  // The members kept inside "subsonic-response" besides its status and
  // error; empty keeps all.
  std::vector<base::JsonPick> keep;
};

// An answer read only for its refusal (a 429, an API answer where a file
// was expected): a small body, and nothing kept but the status and error.
const ReplyReading& refusal_reading();

// Reads an HTTP 200 answer's body (at most `reading.body_limit`) and gives
// its "subsonic-response" object when its status is "ok"; Refused with the
// server's code and message otherwise.
std::expected<nlohmann::json, RemoteError> parse_reply(HttpAnswer& answer, const ReplyReading& reading = {});

// Holds no mutable state of its own; copies share one agent, and every
// operation may run on any thread.
class RemoteClient {
 public:
  // Normalises the entry's address and trims its key; makes no request.
  static std::expected<RemoteClient, RemoteError> create(const ServerEntry& entry);

  const std::string& address() const { return address_; }
  const std::string& key() const { return key_; }
  const HttpAgent& agent() const { return *agent_; }

  // The GET request of one API call, not yet sent: the query holds apiKey,
  // v, c and f, then `params` in their order.
  HttpRequest request(std::string_view method, const Params& params = {}) const;
  // Sends a request; gives the answer only for HTTP 200, StreamLimit for 429
  // and HttpStatus for every other status.
  std::expected<HttpAnswer, RemoteError> send(HttpRequest request) const;
  // request, send and parse_reply: the whole "subsonic-response" object.
  std::expected<nlohmann::json, RemoteError> call(std::string_view method, const Params& params = {},
                                                  const ReplyReading& reading = {}) const;

  std::expected<PingInfo, RemoteError> ping() const;

  // Every song of the server, paged through search3; a failed page fails
  // the whole listing, as does a listing longer than the server's own count
  // of songs allows, one whose songs keep more than `budget` bytes, or a
  // song field longer than song_field_limit (remote/listing.cpp).
  std::expected<std::vector<RemoteSong>, RemoteError> list_songs(std::uint64_t budget = listing_budget) const;
  // The account's starred artists and albums.
  std::expected<ServerStars, RemoteError> starred() const;
  // The account's playlists with their song ids, one request per playlist;
  // more than playlist_count_limit of them are refused unread. `between`,
  // when given, runs before each playlist's request (other work of the
  // caller's thread).
  std::expected<std::vector<RemotePlaylist>, RemoteError> playlists(const std::function<void()>& between = {}) const;
  // One playlist of the account by its id, with its song ids.
  std::expected<RemotePlaylist, RemoteError> playlist(std::string_view id) const;

  // Changes on the server (remote/actions.cpp). A playlist save is refused
  // here without a request: it goes through create_playlist.
  std::expected<void, RemoteError> send_outbox_action(library::OutboxAction action, std::string_view target,
                                                      std::int64_t at) const;
  // Creates the playlist, or overwrites it when it has a remote id; gives
  // the server's id of it.
  std::expected<std::string, RemoteError> create_playlist(const OutgoingPlaylist& playlist) const;
  std::expected<void, RemoteError> set_song_eq(std::string_view id, const autoeq::EqChoice& choice) const;
  std::expected<std::uint64_t, RemoteError> clear_song_eqs() const;
  std::expected<void, RemoteError> set_lyrics_offset(std::string_view id, std::int64_t offset_ms) const;
  std::expected<void, RemoteError> report_lyrics(std::string_view id) const;

  // What the server knows about a song (remote/details.cpp).
  std::expected<RemoteSongInfo, RemoteError> song_info(std::string_view id) const;
  std::expected<std::optional<SongSound>, RemoteError> song_sound(std::string_view id) const;
  std::expected<std::optional<RemoteLyrics>, RemoteError> lyrics_by_song_id(std::string_view id) const;
  std::expected<std::vector<std::string>, RemoteError> similar_songs(std::string_view id, std::uint32_t count) const;
  std::expected<std::optional<autoeq::Suggestion>, RemoteError> song_eq(std::string_view id) const;

  // Sends a local file to the server's upload endpoint under `rel_path`,
  // streamed from disk; `progress` is told the bytes sent and may stop it
  // (Cancelled). The server's refusals come back as UploadRefused.
  std::expected<UploadResult, RemoteError> upload_file(std::string_view rel_path, const std::filesystem::path& local,
                                                       const UploadProgress& progress) const;

  // Transfers into the song cache (remote/download.cpp).
  // Streams the song to `final_path` through its ".part" file; `expected_size`
  // 0 means unknown. No song larger than `cache_limit` (the cache's size
  // limit) is written: a larger expected size is refused before asking, a
  // body that grows past it is stopped. `stop` is asked before every piece
  // read.
  std::expected<std::uint64_t, RemoteError> download(std::string_view id, std::uint64_t expected_size,
                                                     std::uint64_t cache_limit,
                                                     const cache::SongCache& cache,
                                                     const std::filesystem::path& final_path,
                                                     const std::function<bool()>& stop) const;
  // The cover beside the song: a stored one younger than 7 days, else fetched
  // again (the old one kept when that fails). None when there is no picture.
  std::expected<std::optional<std::filesystem::path>, RemoteError> fetch_cover(
      std::string_view id, const cache::SongCache& cache, const std::filesystem::path& song_path) const;

 private:
  RemoteClient(std::string address, std::string key);

  std::string address_;
  std::string key_;
  std::shared_ptr<HttpAgent> agent_;
};

}  // namespace tavro_core::remote
