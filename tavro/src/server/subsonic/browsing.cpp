/*
 * Answers the requests that walk the library: folders, the artist index, one artist, album or
 * song, and the older directory view of the same data. A method reads its rows first, then the
 * user's annotations for what it will show, and then builds JSON from both under a single
 * top-level key. The annotations must cover the shown items before the object builders run, since
 * those take the marks from there. Artists have no row of their own here: their id carries the
 * name, and their albums prove that they exist.
 */
#include "server/subsonic/browsing.h"

#include "library/db/ids.h"
#include "library/query/search.h"
#include "server/subsonic/objects.h"

#include <nlohmann/json.hpp>

namespace tavro::server::subsonic::browse {
namespace {

namespace library = tavro_core::library;
namespace query = tavro_core::library::query;
using nlohmann::json;

// The name behind an "ar-" id with valid hex after it.
std::optional<std::string> artist_name(std::string_view id) {
  // The name is the id itself in hex, so "ar-4142" gives "AB"; a null result tells the callers
  // that this is no artist id.
  if (id.size() < 3 || !id.starts_with("ar-")) return std::nullopt;
  return tavro_core::ids::hex_decode(id.substr(3));
}

}  // namespace

MethodResult get_music_folders(MethodContext& c) {
  // Visibility is worked out from the configuration and the user's name, where the other methods
  // here pass the user's id to their queries.
  auto folders = visible_libraries(c.db, c.config, c.user.name);
  if (!folders) return std::unexpected(std::move(folders.error()));
  json list = json::array();
  for (const auto& f : *folders) list.push_back({{"id", f.id}, {"name", f.name}});
  return json{{"musicFolders", {{"musicFolder", std::move(list)}}}};
}

MethodResult get_indexes(MethodContext& c) {
  // One body serves two methods, which differ only in the outer key and in lastModified.
  const bool folders = c.method == "getIndexes";
  auto annotations = load_annotations(c.db, c.user.user_id, {}, {}, ShowsArtists::Yes);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  auto artists = query::artists(c.db, c.user.user_id);
  if (!artists) return std::unexpected(database_error(artists.error()));
  // The connection is not used after this point: the rest works on rows already in memory.
  done_with_db(c);

  // Consecutive artists under the same letter share one entry.
  json index = json::array();
  std::string letter;
  for (const auto& artist : *artists) {
    std::string l = query::index_letter(artist);
    // The empty test opens an entry for the first artist even if its letter equals the initial
    // empty string. Letters A, A, B give two entries; an A after the B would open a third, so the
    // grouping relies on the order of the query.
    if (index.empty() || l != letter) {
      letter = std::move(l);
      index.push_back({{"artist", json::array()}, {"name", letter}});
    }
    index.back()["artist"].push_back(artist_object(artist, *annotations));
  }

  json body = {{"ignoredArticles", "The"}, {"index", std::move(index)}};
  if (folders) body["lastModified"] = 0;
  return json{{folders ? "indexes" : "artists", std::move(body)}};
}

MethodResult get_artist(MethodContext& c) {
  auto id = c.params.required("id");
  if (!id) return std::unexpected(std::move(id.error()));
  const auto name = artist_name(*id);
  if (!name) return std::unexpected(not_found("artist"));
  auto albums = query::artist_albums(c.db, c.user.user_id, *name);
  if (!albums) return std::unexpected(database_error(albums.error()));
  if (albums->empty()) return std::unexpected(not_found("artist"));
  // The albums are passed for their own marks, and ShowsArtists::Yes is needed for the artist's
  // star added below.
  auto annotations = load_annotations(c.db, c.user.user_id, {}, *albums, ShowsArtists::Yes);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  done_with_db(c);

  const std::string artist_id = tavro_core::ids::artist_id(*name);
  json artist = {{"album", album_children(*albums, *annotations)},
                 {"albumCount", albums->size()},
                 {"coverArt", artist_id},
                 {"id", artist_id},
                 {"name", *name}};
  // The artist is named without a server, the same form in which star builds it, so that the two
  // refer to the same item.
  add_starred(*annotations, library::StarredItem::artist(std::nullopt, *name), artist);
  return json{{"artist", std::move(artist)}};
}

MethodResult get_album(MethodContext& c) {
  auto id = c.params.required("id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto found = find_album(c.db, c.user.user_id, *id);
  if (!found) return std::unexpected(std::move(found.error()));
  // The span views the one album inside found, which has to outlive the call; no copy is made.
  auto annotations = load_annotations(c.db, c.user.user_id, found->tracks, std::span(&found->album, 1));
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  done_with_db(c);
  json album = album_child(found->album, *annotations);
  album["song"] = song_children(found->tracks, *annotations);
  return json{{"album", std::move(album)}};
}

MethodResult get_song(MethodContext& c) {
  auto id = c.params.required("id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto track = find_song(c.db, c.user.user_id, *id);
  if (!track) return std::unexpected(std::move(track.error()));
  auto annotations = load_annotations(c.db, c.user.user_id, std::span(&*track, 1));
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  return json{{"song", song_child(*track, *annotations)}};
}

MethodResult get_music_directory(MethodContext& c) {
  auto id = c.params.required("id");
  if (!id) return std::unexpected(std::move(id.error()));
  // Loaded before the kind of id is known, so it covers no songs or albums yet; add_shown brings
  // in the children once they are found.
  auto annotations = load_annotations(c.db, c.user.user_id);
  if (!annotations) return std::unexpected(std::move(annotations.error()));

  // An artist's directory holds albums and an album's holds songs. An id that does not decode as
  // an artist, such as "ar-" followed by bad hex, goes on to the album look-up.
  if (const auto name = artist_name(*id); name) {
    auto albums = query::artist_albums(c.db, c.user.user_id, *name);
    if (!albums) return std::unexpected(database_error(albums.error()));
    if (albums->empty()) return std::unexpected(not_found("directory"));
    if (auto shown = add_shown(c.db, *annotations, {}, *albums); !shown) return std::unexpected(std::move(shown.error()));
    return json{{"directory", {{"child", album_children(*albums, *annotations)}, {"id", *id}, {"name", *name}}}};
  }

  // Whatever made the album look-up fail (a database error is logged there),
  // the client is told only that there is no such directory.
  auto found = find_album(c.db, c.user.user_id, *id);
  if (!found) return std::unexpected(not_found("directory"));
  // Only the tracks are added, because the album itself supplies just its title and its artist's
  // id, and shows no marks.
  if (auto shown = add_shown(c.db, *annotations, found->tracks); !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  // The parent is built as an artist id, which artist_name decodes again, so a client can ask for
  // it to go one level up.
  return json{{"directory",
               {{"child", song_children(found->tracks, *annotations)},
                {"id", *id},
                {"name", album_title(found->album.title)},
                {"parent", tavro_core::ids::artist_id(found->album.group_artist)}}}};
}

}  // namespace tavro::server::subsonic::browse
