/*
 * Builds a track star for a file on disk, without storing it. The file's path is tried against the
 * keys of the libraries the user may see, and the first library with a track row at that path
 * supplies the size, title, artist and length. No match gives an empty optional, while a database
 * failure comes back as the error.
 */
#include "library/stars.h"

#include "library/paths.h"
#include "library/rows.h"
#include "library/visibility.h"

#include <vector>

namespace tavro_core::library {

// Leaves `var` holding the whole result, so the value is read as `*var`; a step's row flag is
// therefore `*row`.
#define TRY(var, expr)       \
  auto var = (expr);         \
  if (!var) return std::unexpected(std::move(var).error())

std::string_view favorite_word(FavoriteKind kind) {
  switch (kind) {
    case FavoriteKind::Artist: return "artist";
    case FavoriteKind::Album: return "album";
    case FavoriteKind::Track: return "track";
  }
  return {};
}

sql::Result<std::optional<Favorite>> LibraryDb::star_track_file(UserId user, const std::filesystem::path& file) {
  TRY(list, prepare("SELECT l.key FROM libraries l WHERE " TAVRO_VISIBLE_TO_USER));
  if (auto b = list->bind(1, user.value); !b) return std::unexpected(b.error());
  // Collected whole first: the track lookup below runs on the same connection.
  TRY(keys, sql::collect<std::string>(*list, rows::next_text));
  for (auto& key : *keys) {
    auto rel = relative_path(file, key);
    // The file does not lie below this key, so the next library is tried.
    if (!rel) continue;
    TRY(stmt, prepare("SELECT t.size, t.title, t.artist, t.duration_ms FROM tracks t "
                      "JOIN libraries l ON l.id = t.library_id WHERE l.key = ?1 AND t.rel_path = ?2"));
    if (auto b = stmt->bind_all(key, *rel); !b) return std::unexpected(b.error());
    TRY(row, stmt->step());
    // Being below a key is not enough: a file without a row here may still have one in another
    // library.
    if (!*row) continue;
    TRY(size, stmt->i64(0));
    TRY(title, stmt->text(1));
    TRY(artist, stmt->opt_text(2));
    TRY(duration, stmt->opt_i64(3));
    Favorite star;
    star.kind = FavoriteKind::Track;
    star.name = std::move(key);
    star.sub = std::move(*rel);
    star.starred_at = now_secs();
    star.size = *size;
    star.title = std::move(*title);
    star.artist = std::move(*artist);
    star.duration_ms = *duration;
    return std::optional<Favorite>(std::move(star));
  }
  return std::optional<Favorite>{};
}

#undef TRY

}  // namespace tavro_core::library
