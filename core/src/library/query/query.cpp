/*
 * Reads tracks by album, by id, by path or at random, and makes the artist sort key and the order
 * within an album. Statements that select the track columns are read by TrackReader, which keeps
 * the root and sort key from one row to the next; map_track is the same reader used for a single
 * row. Access is part of the statement, except in track_by_path, which first lists the libraries
 * the user may use and then looks the file up in each.
 */
#include "library/query/query.h"

#include "base/order.h"
#include "base/text.h"
#include "library/db/fold.h"
#include "library/db/paths.h"
#include "library/db/rows.h"
#include "library/db/visibility.h"
#include "library/query/query_order.h"
#include "library/query/query_pass.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>

namespace tavro_core::library::query {
namespace {

using namespace detail;

// "the " in any ASCII case, ending on a character boundary.
bool starts_with_article(std::string_view s) {
  // The fourth byte must be the space, so "Theatre" is no match.
  if (s.size() < 4) return false;
  if (s.size() > 4 && (static_cast<unsigned char>(s[4]) & 0xC0) == 0x80) return false;
  return text::ascii_lower(s.substr(0, 4)) == "the ";
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    // pos moves only past code points known to be white space, so the rest starts on a whole
    // character.
    if (!text::is_white_space(text::next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

// No row is an answer, an empty optional, and not an error.
Result<std::optional<Track>> first_track(sql::Statement& stmt) {
  TAVRO_TRY(row, stmt.step());
  if (!*row) return std::optional<Track>{};
  TAVRO_TRY(track, map_track(stmt));
  return std::optional<Track>(std::move(*track));
}

// ---- all tracks ----

// map_track with the sort key and the root's path kept from the row before:
// rows of one artist, and of one library, come together.
class TrackReader {
 public:
  Result<Track> operator()(const sql::Statement& s);

 private:
  // Tells "no root read yet" from a root whose text is empty, which would equal the initial
  // root_text_.
  bool has_root_ = false;
  std::string root_text_;
  std::filesystem::path root_;
  RowSortKey key_;
};

Result<Track> TrackReader::operator()(const sql::Statement& s) {
  Track t;
  TAVRO_TRY(id, s.i64(0));
  // Building a path from text allocates, so it is done only when the root differs from the row
  // before.
  if (!has_root_ || !same_text(s, 1, &root_text_)) {
    TAVRO_TRY(root, s.text(1));
    root_text_ = std::move(*root);
    root_ = root_text_;
    has_root_ = true;
  }
  TAVRO_TRY(rel, s.text(2));
  TAVRO_TRY(title, s.text(3));
  TAVRO_TRY(artist, s.opt_text(4));
  TAVRO_TRY(album, s.opt_text(5));
  TAVRO_TRY(group, s.text(6));
  TAVRO_TRY(track_no, s.opt_u32(7));
  TAVRO_TRY(disc_no, s.opt_u32(8));
  TAVRO_TRY(year, s.opt_u16(9));
  TAVRO_TRY(duration, s.opt_i64(10));
  TAVRO_TRY(playable, s.boolean(11));
  // The key depends on both the sort name in column 12 and the group artist, so this must come
  // before group is moved into the track.
  if (auto keyed = key_.read(s, 12, *group); !keyed) return std::unexpected(keyed.error());
  TAVRO_TRY(library_id, s.i64(13));
  TAVRO_TRY(format, s.text(14));
  TAVRO_TRY(size, s.size(15));
  TAVRO_TRY(genre, s.opt_text(16));
  t.id = *id;
  // Joined before rel is moved from on the next line.
  t.path = join_rel_path(root_, *rel);
  t.rel_path = std::move(*rel);
  t.title = std::move(*title);
  t.artist = std::move(*artist);
  t.album = std::move(*album);
  t.sort_key = key_.key();
  t.group_artist = std::move(*group);
  t.track_no = *track_no;
  t.disc_no = *disc_no;
  t.year = *year;
  t.duration_ms = *duration;
  t.playable = *playable;
  t.library_id = *library_id;
  t.format = std::move(*format);
  t.size = *size;
  t.genre = std::move(*genre);
  return t;
}

}  // namespace

// For example, the name "The !Owls" without a sort name loses its article, is folded, and then
// loses the "!", so it sorts under the letter that follows.
std::string sort_key(std::string_view name, const std::optional<std::string>& sort_name) {
  std::string_view chosen;
  // A sort name of white space alone counts as absent. One with text is taken as it is: a leading
  // "The " in it stays.
  if (sort_name && !text::trim(*sort_name).empty()) {
    chosen = *sort_name;
  } else {
    chosen = trim_start(name);
    if (starts_with_article(chosen)) chosen.remove_prefix(4);
  }
  std::string folded = fold_key(text::trim(chosen));
  std::size_t pos = 0;
  while (pos < folded.size()) {
    std::size_t next = pos;
    if (text::is_alphanumeric(text::next_code_point(folded, next))) break;
    pos = next;
  }
  // A name such as "!!!" would otherwise end up as an empty key.
  if (pos == folded.size()) return folded;  // nothing to sort by but the text itself
  return folded.substr(pos);
}

// A new reader for each call carries nothing over from other rows; lists pass one TrackReader to
// run_list instead.
Result<Track> map_track(const sql::Statement& s) { return TrackReader{}(s); }

// A track without a disc number counts as disc 1, so its track 2 comes before track 1 of disc 2.
// Equal numbers fall back to the folded title, then to the path.
void sort_album_order(std::vector<Track>& tracks) {
  sort_by_key(tracks, [](const Track& t) {
    return std::make_tuple(t.disc_no.value_or(1), t.track_no.value_or(kNoTrackNo), fold_key(t.title),
                           std::cref(t.path));
  });
}

Result<std::vector<Track>> album_tracks(LibraryDb& db, UserId user, std::string_view group_artist,
                                        const std::optional<std::string>& title) {
  // IS makes a none title find the tracks whose album is NULL, where = would find no row.
  TAVRO_TRY(list, run_list<Track>(db,
                                  "SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                                  "WHERE (" TAVRO_VISIBLE_TO_USER ") AND t.group_artist = ?2 AND t.album IS ?3",
                                  TrackReader{}, user.value, group_artist, title));
  sort_album_order(*list);
  return list;
}

Result<std::vector<Track>> random_tracks(LibraryDb& db, UserId user, std::size_t count) {
  // Places drawn from the kept list of every track rather than a random
  // number drawn and sorted for each row.
  TAVRO_TRY(list, all_tracks(db, user));
  order::ShuffleOrder rng;
  rng.rng = order::new_seed();
  std::vector<Track> out;
  const auto places = order::random_places(rng, list->size(), count);
  out.reserve(places.size());
  // Only the drawn places are built into full tracks; the rest of the list stays in its compact
  // form.
  for (const std::size_t place : places) out.push_back(list->at(place));
  return out;
}

// An id the user may not see gives none, just like an id that does not exist.
Result<std::optional<Track>> track_by_id(LibraryDb& db, UserId user, std::int64_t id) {
  TAVRO_TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                             "WHERE (" TAVRO_VISIBLE_TO_USER ") AND t.id = ?2"));
  if (auto b = stmt->bind_all(user.value, id); !b) return std::unexpected(b.error());
  return first_track(*stmt);
}

Result<std::optional<Track>> track_by_path(LibraryDb& db, UserId user, const std::filesystem::path& path) {
  // The check of the user's access happens here, which is why the statement in the loop has no
  // such condition and binds the library's id as its ?1.
  TAVRO_TRY(libs, run_list<IdText>(db, "SELECT l.id, l.root FROM libraries l WHERE " TAVRO_USABLE_BY_USER,
                                   rows::next_id_text, user.value));
  for (const auto& lib : *libs) {
    const auto rel = relative_path(path, lib.text);
    if (!rel) continue;
    TAVRO_TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                               "WHERE t.library_id = ?1 AND t.rel_path = ?2"));
    if (auto b = stmt->bind_all(lib.id, *rel); !b) return std::unexpected(b.error());
    TAVRO_TRY(found, first_track(*stmt));
    // A path can lie under more than one root, as with one library inside another, so a library
    // without a row for it does not end the search. The first that has one wins.
    if (*found) return found;
  }
  return std::optional<Track>{};
}

}  // namespace tavro_core::library::query
