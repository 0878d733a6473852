// Resolving a user's stars into the library's artists, albums and tracks.

#include "library/db/rows.h"
#include "library/users/stars.h"

#include "library/db/visibility.h"

#include <unordered_map>
#include <unordered_set>

namespace tavro_core::library {

namespace {

// An unambiguous key of optional texts: each part with its length, an absent
// one apart from an empty one.
void add_part(std::string& key, const std::optional<std::string>& part) {
  if (!part) {
    key += 'N';
    return;
  }
  key += 'S';
  key += std::to_string(part->size());
  key += ':';
  key += *part;
}

std::string index_key(const std::string& name, const std::optional<std::string>& server,
                      const std::optional<std::string>& title = std::nullopt) {
  std::string key;
  add_part(key, name);
  add_part(key, server);
  add_part(key, title);
  return key;
}

// Where the user's visible libraries stand against the connection's scope.
struct ScopeClasses {
  std::unordered_set<std::string> servers_in;   // index_key of the server (absent: own music)
  std::unordered_set<std::string> servers_out;
  std::unordered_set<std::string> keys_out;

  // An artist or album star is hidden only when everything of its server the
  // user can see lies outside the scope.
  bool shows(const std::optional<std::string>& server) const {
    const auto key = index_key({}, server);
    return servers_in.contains(key) || !servers_out.contains(key);
  }
};

sql::Result<ScopeClasses> classify(LibraryDb& db, UserId user) {
  TAVRO_TRY(stmt, db.prepare("SELECT l.server, l.key, " TAVRO_VISIBLE_TO_USER " FROM libraries l WHERE " TAVRO_USABLE_BY_USER));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  ScopeClasses out;
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    TAVRO_TRY(server, stmt->opt_text(0));
    TAVRO_TRY(key, stmt->text(1));
    TAVRO_TRY(in_scope, stmt->boolean(2));
    const auto server_key = index_key({}, *server);
    if (*in_scope) {
      out.servers_in.insert(server_key);
    } else {
      out.servers_out.insert(server_key);
      out.keys_out.insert(std::move(*key));
    }
  }
  return out;
}

}  // namespace

sql::Result<StarredLists> LibraryDb::resolve_starred(UserId user) {
  TAVRO_TRY(stars, favorites_of_user(user));
  TAVRO_TRY(classes, classify(*this, user));
  const ScopeClasses& scope = *classes;

  StarredLists out;
  // Built at the first star of their kind; a found entry leaves its index so
  // it is listed once.
  std::optional<std::vector<query::Album>> albums;
  std::unordered_map<std::string, std::size_t> album_index;
  std::optional<std::vector<query::Artist>> artists;
  std::unordered_map<std::string, std::size_t> artist_index;

  const auto missing = [&out](const Favorite& star) {
    out.missing.push_back(MissingStar{favorites::item_of_row(star), favorites::missing_label(star)});
  };

  for (const auto& star : *stars) {
    switch (star.kind) {
      case FavoriteKind::Track: {
        if (scope.keys_out.contains(star.name)) break;
        TAVRO_TRY(stmt, prepare("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                          "WHERE " TAVRO_VISIBLE_TO_USER " AND l.key = ?2 AND t.rel_path = ?3"));
        if (auto b = stmt->bind_all(user.value, star.name, star.sub); !b) return std::unexpected(b.error());
        TAVRO_TRY(row, stmt->step());
        if (!*row) {
          missing(star);
          break;
        }
        TAVRO_TRY(track, query::map_track(*stmt));
        out.tracks.push_back(std::move(*track));
        break;
      }
      case FavoriteKind::Album: {
        if (!scope.shows(star.server)) break;
        if (!albums) {
          TAVRO_TRY(all, query::albums(*this, user, std::nullopt));
          albums = std::move(*all);
          for (std::size_t i = 0; i < albums->size(); ++i) {
            const auto& a = (*albums)[i];
            album_index.emplace(index_key(a.group_artist, a.server, a.title), i);
          }
        }
        const auto it = album_index.find(index_key(star.name, star.server, star.sub));
        if (it == album_index.end()) {
          missing(star);
          break;
        }
        out.albums.push_back(std::move((*albums)[it->second]));
        album_index.erase(it);
        break;
      }
      case FavoriteKind::Artist: {
        if (!scope.shows(star.server)) break;
        if (!artists) {
          TAVRO_TRY(all, query::artists(*this, user));
          artists = std::move(*all);
          for (std::size_t i = 0; i < artists->size(); ++i) {
            const auto& a = (*artists)[i];
            artist_index.emplace(index_key(a.name, a.server), i);
          }
        }
        const auto it = artist_index.find(index_key(star.name, star.server));
        if (it == artist_index.end()) {
          missing(star);
          break;
        }
        out.artists.push_back(std::move((*artists)[it->second]));
        artist_index.erase(it);
        break;
      }
    }
  }
  return out;
}


}  // namespace tavro_core::library
