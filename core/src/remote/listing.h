#pragma once
// A server's songs and the account's starred artists and albums, as the
// library mirror stores them, and the account's playlists there.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::remote {

// The server's loudness of a song.
struct TrackGain {
  float gain_db = 0;
  std::optional<float> peak;
  friend bool operator==(const TrackGain&, const TrackGain&) = default;
};

// One song of a server as its search answer gives it.
struct RemoteSong {
  std::string id;
  std::string path;  // as the server gives it; made safe by the mirror
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<std::uint32_t> track_no;
  std::optional<std::uint32_t> disc_no;
  std::optional<std::uint16_t> year;
  std::optional<std::string> genre;
  std::uint64_t size = 0;
  std::string format;  // lower case; empty when the server names none
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::int64_t> starred_at;
  std::uint32_t play_count = 0;
  std::optional<std::int64_t> last_played;
  std::optional<TrackGain> replay_gain;
  friend bool operator==(const RemoteSong&, const RemoteSong&) = default;
};

struct StarredArtist {
  std::string name;
  std::int64_t starred_at = 0;  // 0 when the answer gives no readable time
  friend bool operator==(const StarredArtist&, const StarredArtist&) = default;
};

struct StarredAlbum {
  std::string artist;
  std::optional<std::string> title;
  std::int64_t starred_at = 0;
  friend bool operator==(const StarredAlbum&, const StarredAlbum&) = default;
};

struct ServerStars {
  std::vector<StarredArtist> artists;
  std::vector<StarredAlbum> albums;
};

// One playlist of the account on a server.
struct RemotePlaylist {
  std::string remote_id;
  std::string name;
  std::vector<std::string> song_ids;
  friend bool operator==(const RemotePlaylist&, const RemotePlaylist&) = default;
};

// A server playlist as it is to be saved there.
struct OutgoingPlaylist {
  std::optional<std::string> remote_id;  // none while the server has not created it
  std::string name;
  std::vector<std::string> song_ids;
  friend bool operator==(const OutgoingPlaylist&, const OutgoingPlaylist&) = default;
};

// Songs asked for per search page.
inline constexpr std::size_t song_page = 500;

// None when the element lacks a usable id, path or title.
std::optional<RemoteSong> read_song(const nlohmann::json& element);
// The next usable element of `list` from `next` on, which is moved past it;
// none at the end.
std::optional<StarredArtist> read_starred_artist(const nlohmann::json& list, std::size_t& next);
std::optional<StarredAlbum> read_starred_album(const nlohmann::json& list, std::size_t& next);

}  // namespace tavro_core::remote
