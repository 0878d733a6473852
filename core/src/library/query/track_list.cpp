#include "library/query/query.h"

#include "library/db/fold.h"
#include "library/db/paths.h"
#include "library/db/rows.h"
#include "library/query/browse_cache.h"
#include "library/query/query_order.h"
#include "library/query/query_pass.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <type_traits>

namespace tavro_core::library::query {
namespace {

using namespace detail;

// Library order without comparing texts row against row: the (sort key,
// folded album) pairs are few and ranked once, rows are bucketed by rank in
// statement order, and each bucket is sorted by disc, number and folded
// title (folded only where disc and number tie). The same as a stable sort
// by the whole key. `rows` gives, for a row index, sort_key (a view),
// album (an optional view), disc_no, track_no (optionals) and title (a view).
template <typename Rows>
Order library_order(const Rows& rows, std::size_t n) {
  std::vector<std::uint32_t> prefix(n);
  std::vector<std::pair<std::string_view, std::string>> prefixes;
  TextIds ids;
  std::string key;
  std::string folded_album;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view sort = rows.sort_key(i);
    const std::optional<std::string_view> album = rows.album(i);
    if (i > 0 && sort == rows.sort_key(i - 1) && album == rows.album(i - 1)) {
      prefix[i] = prefix[i - 1];
      continue;
    }
    folded_album = album ? fold_key(*album) : std::string();
    key.clear();
    append_sized(key, sort);
    key += folded_album;
    const auto id = id_of(ids, key);
    if (id == prefixes.size()) prefixes.emplace_back(sort, folded_album);
    prefix[i] = id;
  }
  Order rank_of = sorted_order(prefixes, [](const auto& p) { return std::tie(p.first, p.second); });
  std::vector<std::uint32_t> rank(prefixes.size());
  for (std::uint32_t r = 0; r < rank_of.size(); ++r) rank[rank_of[r]] = r;

  std::vector<std::uint32_t> start(prefixes.size() + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[rank[prefix[i]] + 1];
  for (std::size_t r = 0; r < prefixes.size(); ++r) start[r + 1] += start[r];
  Order order(n);
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i) order[fill[rank[prefix[i]]]++] = i;
  }
  auto numbers = [&](std::uint32_t i) {
    return std::make_pair(rows.disc_no(i).value_or(1), rows.track_no(i).value_or(kNoTrackNo));
  };
  std::vector<std::string> titles;
  for (std::size_t r = 0; r < prefixes.size(); ++r) {
    const auto first = order.begin() + start[r];
    const auto last = order.begin() + start[r + 1];
    if (last - first < 2) continue;
    std::stable_sort(first, last, [&](std::uint32_t a, std::uint32_t b) { return numbers(a) < numbers(b); });
    for (auto run = first; run != last;) {
      auto end = run + 1;
      while (end != last && numbers(*end) == numbers(*run)) ++end;
      if (end - run > 1) {
        titles.clear();
        for (auto it = run; it != end; ++it) titles.push_back(fold_key(rows.title(*it)));
        Order within = identity(titles.size());
        std::stable_sort(within.begin(), within.end(), [&](std::uint32_t a, std::uint32_t b) { return titles[a] < titles[b]; });
        std::vector<std::uint32_t> moved(run, end);
        for (std::size_t k = 0; k < within.size(); ++k) run[static_cast<std::ptrdiff_t>(k)] = moved[within[k]];
      }
      run = end;
    }
  }
  return order;
}

// library_order's view of a list of tracks.
struct TrackFields {
  const std::vector<Track>& tracks;
  std::string_view sort_key(std::size_t i) const { return tracks[i].sort_key; }
  std::optional<std::string_view> album(std::size_t i) const { return view(tracks[i].album); }
  std::optional<std::uint32_t> disc_no(std::size_t i) const { return tracks[i].disc_no; }
  std::optional<std::uint32_t> track_no(std::size_t i) const { return tracks[i].track_no; }
  std::string_view title(std::size_t i) const { return tracks[i].title; }
};

}  // namespace

// Every track row, in storage order (which is by id: patches merge by it
// and by_id searches by it), with the track columns but the root: that
// comes from the visible libraries, read ahead, and its place is kept so
// that every column has the number map_track's errors name.
constexpr std::string_view kAllTracks =
    "SELECT t.id, NULL, t.rel_path, t.title, t.artist, t.album, t.group_artist, t.track_no, t.disc_no, t.year, "
    "t.duration_ms, t.playable, COALESCE(t.album_artist_sort, t.artist_sort), t.library_id, t.format, t.size, "
    "t.genre FROM tracks t";

// Fills a TrackList from the rows of kAllTracks, with the checks of
// map_track: the first column that breaks its rule fails the whole list.
// Rows of libraries the user does not see are passed over, as the join of
// the track statements leaves them out. Texts equal to the row before's
// (album, artist, format … of one album) are stored and checked once.
class TrackListReader {
 public:
  explicit TrackListReader(std::vector<detail::VisibleLibrary> libs);

  void reserve(std::size_t rows, std::size_t text) {
    list_.rows.reserve(rows);
    list_.text.reserve(text);
  }
  // Adds the current row, or passes over it when its library is hidden.
  Result<void> add(const sql::Statement& s);
  // Starts from the texts of `before`, for rows to be added to its own
  // (patch); false when its libraries are not the reader's.
  bool start_from(const TrackList& before);
  // The rows of `before` (start_from) without those of `changed` ids, merged
  // by id with the rows added since, in the order of both: the earlier
  // list's places kept and each added row put at its place. Sets `ids` to
  // the rows' ids. The reader is done.
  TrackList patch(const TrackList& before, const std::vector<std::int64_t>& changed, cache::TrackOrder& ids);
  // The list, with `order` for its places; the reader is done.
  TrackList finish(Order order) {
    list_.order = std::move(order);
    TrackList out;
    out.data_ = std::move(data_);
    return out;
  }
  std::size_t rows() const { return list_.rows.size(); }
  std::size_t text_size() const { return list_.text.size(); }
  std::size_t garbage() const { return list_.garbage; }

  // For library_order, by row.
  std::int64_t id(std::size_t i) const { return list_.rows[i].id; }
  std::string_view sort_key(std::size_t i) const { return list_.sort_keys[shared(i).sort_key]; }
  std::optional<std::string_view> album(std::size_t i) const {
    const Text t = shared(i).album;
    if (t.count == Text::kNone) return std::nullopt;
    return list_.view(t);
  }
  std::optional<std::uint32_t> disc_no(std::size_t i) const {
    const auto& r = list_.rows[i];
    return r.has_disc_no ? std::optional(r.disc_no) : std::nullopt;
  }
  std::optional<std::uint32_t> track_no(std::size_t i) const {
    const auto& r = list_.rows[i];
    return r.has_track_no ? std::optional(r.track_no) : std::nullopt;
  }
  std::string_view title(std::size_t i) const { return list_.view(list_.rows[i].title); }

 private:
  using Text = TrackList::Text;

  const TrackList::Shared& shared(std::size_t i) const { return list_.shared[list_.rows[i].shared]; }
  // Column `col` into the buffer, or `before` (the row before's) when it
  // holds the same bytes. A NULL gives none where `optional`, else its error.
  Result<Text> put(const sql::Statement& s, int col, Text before, bool optional);
  // The index in list_.libraries of the visible library `id`, if any.
  std::optional<std::uint32_t> library_of(std::int64_t id);

  std::shared_ptr<TrackList::Data> data_;
  TrackList::Data& list_;  // *data_
  // By library index: what reading the root gives, when it breaks the
  // rule (reported at the first row of the library, as the join would).
  std::vector<std::optional<DbError>> root_errors_;
  std::uint32_t last_library_ = 0;
  RowSortKey key_;
};

TrackListReader::TrackListReader(std::vector<detail::VisibleLibrary> libs)
    : data_(std::make_shared<TrackList::Data>()), list_(*data_) {
  for (auto& lib : libs) {
    list_.libraries.push_back(TrackList::Library{lib.id, std::filesystem::path(lib.root.value_or(std::string()))});
    root_errors_.push_back(std::move(lib.root_error));
  }
}

Result<TrackList::Text> TrackListReader::put(const sql::Statement& s, int col, Text before, bool optional) {
  const ColumnView v = column(s.handle(), col);
  if (v.type == SQLITE_NULL && optional) return Text{};
  if (v.type != SQLITE_TEXT) return std::unexpected(s.text_view(col).error());
  const std::string_view value = v.text;
  if (before.count != Text::kNone && value == list_.view(before)) return before;
  if (!text::is_valid_utf8(value)) return std::unexpected(s.text_view(col).error());
  // Offsets are 32-bit; kNone is never a length.
  if (list_.text.size() + value.size() >= Text::kNone) {
    return std::unexpected(DbError::sqlite(SQLITE_TOOBIG, "too much text to list every track"));
  }
  const Text t{static_cast<std::uint32_t>(list_.text.size()), static_cast<std::uint32_t>(value.size())};
  list_.text.append(value);
  return t;
}

std::optional<std::uint32_t> TrackListReader::library_of(std::int64_t id) {
  const auto& libs = list_.libraries;
  if (last_library_ < libs.size() && libs[last_library_].id == id) return last_library_;
  for (std::uint32_t i = 0; i < libs.size(); ++i) {
    if (libs[i].id == id) {
      last_library_ = i;
      return i;
    }
  }
  return std::nullopt;
}

namespace {

// An integer column read with one type check; whatever the fast path does
// not take (another storage class, a value out of range) goes to the
// Statement's own read, for its error.
template <typename T>
Result<std::optional<T>> opt_integer(const sql::Statement& s, int col, Result<std::optional<T>> (sql::Statement::*slow)(int) const) {
  const ColumnView c = column(s.handle(), col);
  if (c.type == SQLITE_NULL) return std::optional<T>{};
  if (c.type == SQLITE_INTEGER) {
    const std::int64_t v = c.integer;
    if constexpr (std::is_same_v<T, std::int64_t>) {
      return std::optional<T>(v);
    } else {
      if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) return std::optional<T>(static_cast<T>(v));
    }
  }
  return (s.*slow)(col);
}

// An integer column that must not be NULL, with the same fast path.
Result<std::int64_t> integer(const sql::Statement& s, int col) {
  const ColumnView c = column(s.handle(), col);
  if (c.type == SQLITE_INTEGER) return c.integer;
  return s.i64(col);
}

}  // namespace

bool TrackListReader::start_from(const TrackList& before) {
  const TrackList::Data& d = *before.data_;
  if (d.libraries.size() != list_.libraries.size()) return false;
  for (std::size_t i = 0; i < d.libraries.size(); ++i) {
    if (d.libraries[i].id != list_.libraries[i].id || d.libraries[i].root != list_.libraries[i].root) return false;
  }
  list_.text = d.text;
  list_.shared = d.shared;
  list_.sort_keys = d.sort_keys;
  list_.garbage = d.garbage;
  return true;
}

TrackList TrackListReader::patch(const TrackList& before, const std::vector<std::int64_t>& changed,
                                 cache::TrackOrder& ids) {
  const TrackList::Data& d = *before.data_;
  // Each byte added stands for about one no row uses any more.
  list_.garbage += list_.text.size() - d.text.size();
  std::vector<TrackList::Row> added = std::move(list_.rows);
  list_.rows.clear();
  list_.rows.reserve(d.rows.size() + added.size());
  // Where each old row went (kGone: taken out), merging by id.
  constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> moved(d.rows.size(), kGone);
  std::vector<std::uint32_t> fresh;  // the final indexes of the added rows
  fresh.reserve(added.size());
  std::size_t a = 0;
  for (std::size_t i = 0; i < d.rows.size(); ++i) {
    const auto& row = d.rows[i];
    while (a < added.size() && added[a].id < row.id) {
      fresh.push_back(static_cast<std::uint32_t>(list_.rows.size()));
      list_.rows.push_back(added[a++]);
    }
    if (std::binary_search(changed.begin(), changed.end(), row.id)) continue;
    moved[i] = static_cast<std::uint32_t>(list_.rows.size());
    list_.rows.push_back(row);
  }
  while (a < added.size()) {
    fresh.push_back(static_cast<std::uint32_t>(list_.rows.size()));
    list_.rows.push_back(added[a++]);
  }

  // The places of library_order: (sort key, folded album), disc and number,
  // folded title, then the row's index.
  struct Key {
    std::string_view sort;
    std::string album;
    std::pair<std::uint32_t, std::uint32_t> numbers;
    std::string title;
    std::uint32_t row = 0;
    auto tied() const { return std::tie(sort, album, numbers, title, row); }
    bool operator<(const Key& other) const { return tied() < other.tied(); }
  };
  const auto key_of = [this](std::uint32_t r) {
    Key k;
    k.sort = sort_key(r);
    const auto album_text = album(r);
    if (album_text) k.album = fold_key(*album_text);
    k.numbers = {disc_no(r).value_or(1), track_no(r).value_or(kNoTrackNo)};
    k.title = fold_key(title(r));
    k.row = r;
    return k;
  };
  Order kept;
  kept.reserve(list_.rows.size());
  for (const std::uint32_t old : d.order) {
    if (moved[old] != kGone) kept.push_back(moved[old]);
  }
  std::vector<std::pair<std::size_t, Key>> inserts;
  inserts.reserve(fresh.size());
  for (const std::uint32_t r : fresh) {
    Key k = key_of(r);
    const auto at = std::lower_bound(kept.begin(), kept.end(), k,
                                     [&](std::uint32_t place, const Key& wanted) { return key_of(place) < wanted; });
    inserts.emplace_back(static_cast<std::size_t>(at - kept.begin()), std::move(k));
  }
  std::sort(inserts.begin(), inserts.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : x.second < y.second;
  });
  Order order;
  order.reserve(list_.rows.size());
  std::size_t next = 0;
  for (std::size_t place = 0; place <= kept.size(); ++place) {
    while (next < inserts.size() && inserts[next].first == place) order.push_back(inserts[next++].second.row);
    if (place < kept.size()) order.push_back(kept[place]);
  }
  ids.ids.clear();
  ids.ids.reserve(list_.rows.size());
  for (const auto& row : list_.rows) ids.ids.push_back(row.id);
  ids.order = order;
  return finish(std::move(order));
}

Result<void> TrackListReader::add(const sql::Statement& s) {
  const TrackList::Shared none;
  const TrackList::Shared& before = list_.shared.empty() ? none : list_.shared.back();
  const bool first = list_.shared.empty();
  // t.library_id: a row the join would not match is no row at all.
  const ColumnView library_id = column(s.handle(), 13);
  if (library_id.type != SQLITE_INTEGER) return {};
  const auto library = library_of(library_id.integer);
  if (!library) return {};
  TAVRO_TRY(id, integer(s, 0));
  // The root, in column order.
  if (root_errors_[*library]) return std::unexpected(*root_errors_[*library]);
  TAVRO_TRY(rel, put(s, 2, Text{}, false));
  TAVRO_TRY(title, put(s, 3, Text{}, false));
  TrackList::Shared now;
  TAVRO_TRY(artist, put(s, 4, before.artist, true));
  TAVRO_TRY(album, put(s, 5, before.album, true));
  TAVRO_TRY(group, put(s, 6, before.group_artist, false));
  TAVRO_TRY(track_no, opt_integer<std::uint32_t>(s, 7, &sql::Statement::opt_u32));
  TAVRO_TRY(disc_no, opt_integer<std::uint32_t>(s, 8, &sql::Statement::opt_u32));
  TAVRO_TRY(year, opt_integer<std::uint16_t>(s, 9, &sql::Statement::opt_u16));
  TAVRO_TRY(duration, opt_integer<std::int64_t>(s, 10, &sql::Statement::opt_i64));
  TAVRO_TRY(playable, integer(s, 11));
  TAVRO_TRY(keyed, key_.read(s, 12, list_.view(*group)));
  if (*keyed) list_.sort_keys.push_back(key_.key());
  TAVRO_TRY(format, put(s, 14, before.format, false));
  TAVRO_TRY(size, integer(s, 15));
  TAVRO_TRY(genre, put(s, 16, before.genre, true));
  now.artist = *artist;
  now.album = *album;
  now.group_artist = *group;
  now.format = *format;
  now.genre = *genre;
  now.sort_key = static_cast<std::uint32_t>(list_.sort_keys.size() - 1);
  now.library = *library;
  if (first || !(now == before)) list_.shared.push_back(now);

  TrackList::Row r;
  r.id = *id;
  r.rel_path = *rel;
  r.title = *title;
  r.shared = static_cast<std::uint32_t>(list_.shared.size() - 1);
  r.has_track_no = track_no->has_value();
  r.track_no = track_no->value_or(0);
  r.has_disc_no = disc_no->has_value();
  r.disc_no = disc_no->value_or(0);
  r.has_year = year->has_value();
  r.year = year->value_or(0);
  r.has_duration = duration->has_value();
  r.duration_ms = duration->value_or(0);
  r.playable = *playable != 0;
  r.size = *size < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*size);
  list_.rows.push_back(r);
  return {};
}

std::optional<std::string> TrackList::Data::opt_string(Text t) const {
  if (t.count == Text::kNone) return std::nullopt;
  return std::string(view(t));
}

Track TrackList::at(std::size_t place) const { return row_track(data_->order[place]); }

std::optional<Track> TrackList::by_id(std::int64_t id) const {
  if (!data_) return std::nullopt;
  const auto& rows = data_->rows;
  const auto at = std::lower_bound(rows.begin(), rows.end(), id, [](const Row& r, std::int64_t v) { return r.id < v; });
  if (at == rows.end() || at->id != id) return std::nullopt;
  return row_track(static_cast<std::size_t>(at - rows.begin()));
}

Track TrackList::row_track(std::size_t row) const {
  const Data& d = *data_;
  const Row& r = d.rows[row];
  const Shared& a = d.shared[r.shared];
  const Library& lib = d.libraries[a.library];
  Track t;
  t.id = r.id;
  t.rel_path = d.view(r.rel_path);
  t.path = join_rel_path(lib.root, t.rel_path);
  t.title = d.view(r.title);
  t.artist = d.opt_string(a.artist);
  t.album = d.opt_string(a.album);
  t.group_artist = d.view(a.group_artist);
  if (r.has_track_no) t.track_no = r.track_no;
  if (r.has_disc_no) t.disc_no = r.disc_no;
  if (r.has_year) t.year = r.year;
  if (r.has_duration) t.duration_ms = r.duration_ms;
  t.playable = r.playable;
  t.sort_key = d.sort_keys[a.sort_key];
  t.library_id = lib.id;
  t.format = d.view(a.format);
  t.size = r.size;
  t.genre = d.opt_string(a.genre);
  return t;
}

std::vector<Track> TrackList::tracks(std::size_t offset, std::size_t count) const {
  std::vector<Track> out;
  if (offset >= size()) return out;
  const std::size_t last = offset + std::min(count, size() - offset);
  out.reserve(last - offset);
  for (std::size_t i = offset; i < last; ++i) out.push_back(at(i));
  return out;
}

void sort_library_order(std::vector<Track>& tracks) {
  Order order = library_order(TrackFields{tracks}, tracks.size());
  apply_order(tracks, order);
}

namespace {

// The kept list of the state before with the rows written since read again,
// or none where a full read must answer: the log does not tell, the
// libraries differ, a changed row does not read as the full read takes it,
// or the text patched away would be too much of the list.
Result<std::optional<TrackList>> patched_list(LibraryDb& db, UserId user, cache::UserLists& lists) {
  if (!lists.earlier || !lists.earlier->track_list) return std::optional<TrackList>{};
  const TrackList before = std::move(*lists.earlier->track_list);
  lists.earlier->track_list.reset();
  TAVRO_TRY(changed, cache::changed_rows(db, lists));
  if (*changed == nullptr || before.empty()) return std::optional<TrackList>{};
  TAVRO_TRY(libs, detail::visible_libraries(db, user));
  TrackListReader read(std::move(*libs));
  if (!read.start_from(before)) return std::optional<TrackList>{};
  const std::size_t text_before = read.text_size();
  TAVRO_TRY(stmt, db.prepare(std::string(kAllTracks) + " WHERE t.id = ?1"));
  for (const std::int64_t id : (*changed)->ids) {
    stmt->reset();
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
    TAVRO_TRY(row, stmt->step());
    if (!*row) continue;  // deleted
    if (auto added = read.add(*stmt); !added) return std::optional<TrackList>{};
  }
  // Past a quarter of dead text (and some) the list is read afresh, which
  // packs it.
  constexpr std::size_t kSome = 64 * 1024;
  if ((read.garbage() + read.text_size() - text_before) * 4 > text_before + kSome) return std::optional<TrackList>{};
  auto order = std::make_shared<cache::TrackOrder>();
  TrackList list = read.patch(before, (*changed)->ids, *order);
  lists.tracks = std::move(order);
  cache::count_patch();
  return std::optional<TrackList>(std::move(list));
}

}  // namespace

Result<TrackList> all_tracks(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  if ((*lists)->track_list) return *(*lists)->track_list;
  TAVRO_TRY(patched, patched_list(db, user, **lists));
  if (*patched) {
    cache::keep_track_list(db, **lists, **patched);
    return std::move(**patched);
  }
  TAVRO_TRY(libs, detail::visible_libraries(db, user));
  TAVRO_TRY(stmt, db.prepare(kAllTracks));
  TrackListReader read(std::move(*libs));
  read.reserve((*lists)->tracks_hint, (*lists)->tracks_text_hint);
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    if (auto added = read.add(*stmt); !added) return std::unexpected(added.error());
  }
  const std::size_t n = read.rows();
  (*lists)->tracks_hint = n;
  (*lists)->tracks_text_hint = read.text_size();
  // The order of the same rows is kept; anything else is sorted afresh.
  auto& known = (*lists)->tracks;
  bool same_rows = known && known->ids.size() == n;
  for (std::size_t i = 0; same_rows && i < n; ++i) same_rows = known->ids[i] == read.id(i);
  if (!same_rows) {
    cache::TrackOrder fresh;
    fresh.ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) fresh.ids.push_back(read.id(i));
    fresh.order = library_order(read, n);
    known = std::make_shared<const cache::TrackOrder>(std::move(fresh));
  }
  TrackList list = read.finish(known->order);
  cache::keep_track_list(db, **lists, list);
  return list;
}

}  // namespace tavro_core::library::query
