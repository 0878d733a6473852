// The browsing lists against the statements they stand for: the one-pass
// summary and the kept lists must give the statements' answers exactly, and
// a kept list must never outlive a change of what it was read from.

#include "library/query/query.h"

#include "library/db/fold.h"
#include "library/db/rows.h"
#include "library/db/visibility.h"
#include "library/query/browse_cache.h"
#include "library/query/search.h"
#include "support/library_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace tavro_core::library::query {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;
using tavro_test::TrackRow;

std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "none"; }

std::string describe(const Album& a) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", a.group_artist, opt(a.title), a.first_file.string(), a.sort_key,
                     opt(a.server), a.tracks, a.playable, a.duration_ms, a.added_at,
                     a.year ? std::to_string(*a.year) : "none");
}
std::string describe(const Artist& a) {
  return fmt::format("{}|{}|{}|{}|{}", a.name, a.sort_key, opt(a.server), a.albums, a.tracks);
}
std::string describe(const Genre& g) { return fmt::format("{}|{}|{}", g.name, g.tracks, g.albums); }
std::string describe(const LibraryStats& s) {
  return fmt::format("{}|{}|{}|{}|{}", s.tracks, s.albums, s.artists, s.unplayable, s.duration_ms);
}
template <typename T>
std::string opt_number(const std::optional<T>& n) {
  return n ? std::to_string(*n) : "none";
}
std::string describe(const Track& t) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", t.id, t.path.string(), t.rel_path, t.title,
                     opt(t.artist), opt(t.album), t.group_artist, opt_number(t.track_no), opt_number(t.disc_no),
                     opt_number(t.year), opt_number(t.duration_ms), t.playable, t.sort_key, t.library_id, t.format,
                     t.size, opt(t.genre));
}

template <typename T>
std::vector<std::string> describe(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(describe(item));
  return out;
}

// An answer as text: the records, or the error.
template <typename T>
std::vector<std::string> answer(const Result<T>& r) {
  if (!r) return {"error: " + to_string(r.error())};
  if constexpr (std::is_same_v<T, LibraryStats>) {
    return {describe(*r)};
  } else if constexpr (std::is_same_v<T, TrackList>) {
    return describe(r->tracks());
  } else {
    return describe(*r);
  }
}

// The statements as written for each list, read with the strict column rules.
class Reference {
 public:
  explicit Reference(LibraryDb& db) : db_(db) {}

  Result<std::vector<Album>> albums(UserId user) {
    return rows<Album>(
        "SELECT t.group_artist, t.album, MIN(t.year), COUNT(*), SUM(t.playable), SUM(t.duration_ms), MAX(t.added_at), "
        "MAX(CASE WHEN t.album_artist IS NOT NULL THEN t.album_artist_sort ELSE t.artist_sort END), "
        "MIN(l.root || char(31) || t.rel_path), l.server FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE (" TAVRO_VISIBLE_TO_USER
        ") AND ?2 IS NULL GROUP BY t.group_artist, t.album, l.server",
        user, [](const sql::Statement& s) -> Result<Album> {
          TAVRO_TRY(group, s.text(0));
          TAVRO_TRY(title, s.opt_text(1));
          TAVRO_TRY(year, s.opt_u16(2));
          TAVRO_TRY(count, s.i64(3));
          TAVRO_TRY(playable, s.i64(4));
          TAVRO_TRY(duration, s.opt_i64(5));
          TAVRO_TRY(added, s.i64(6));
          TAVRO_TRY(sort_name, s.opt_text(7));
          TAVRO_TRY(first, s.text(8));
          TAVRO_TRY(server, s.opt_text(9));
          Album a;
          const auto sep = first->find('\x1f');
          a.first_file = std::filesystem::path(first->substr(0, sep)) / first->substr(sep + 1);
          a.sort_key = sort_key(*group, *sort_name);
          a.group_artist = *group;
          a.title = *title;
          a.year = *year;
          a.tracks = *count;
          a.playable = *playable;
          a.duration_ms = duration->value_or(0);
          a.added_at = *added;
          a.server = *server;
          return a;
        });
  }

  Result<std::vector<Artist>> artists(UserId user) {
    TAVRO_TRY(list, rows<Artist>(
                        "SELECT t.group_artist, COUNT(DISTINCT COALESCE(t.album, '')), COUNT(*), "
                        "MAX(CASE WHEN t.album_artist IS NOT NULL THEN t.album_artist_sort ELSE t.artist_sort END), "
                        "l.server FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE " TAVRO_VISIBLE_TO_USER
                        " GROUP BY t.group_artist, l.server",
                        user, [](const sql::Statement& s) -> Result<Artist> {
                          TAVRO_TRY(name, s.text(0));
                          TAVRO_TRY(albums, s.i64(1));
                          TAVRO_TRY(tracks, s.i64(2));
                          TAVRO_TRY(sort_name, s.opt_text(3));
                          TAVRO_TRY(server, s.opt_text(4));
                          return Artist{*name, sort_key(*name, *sort_name), *server, *albums, *tracks};
                        }));
    std::stable_sort(list->begin(), list->end(), [](const Artist& a, const Artist& b) {
      return std::tie(a.sort_key, a.name, a.server) < std::tie(b.sort_key, b.name, b.server);
    });
    return list;
  }

  Result<std::vector<Genre>> genres(UserId user) {
    TAVRO_TRY(list, rows<Genre>("SELECT t.genre, COUNT(*), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(t.album, '')) "
                                "FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE (" TAVRO_VISIBLE_TO_USER
                                ") AND t.genre IS NOT NULL AND t.genre != '' GROUP BY t.genre",
                                user, [](const sql::Statement& s) -> Result<Genre> {
                                  TAVRO_TRY(name, s.text(0));
                                  TAVRO_TRY(tracks, s.i64(1));
                                  TAVRO_TRY(albums, s.i64(2));
                                  return Genre{*name, *tracks, *albums};
                                }));
    std::stable_sort(list->begin(), list->end(), [](const Genre& a, const Genre& b) {
      return std::make_pair(fold_key(a.name), a.name) < std::make_pair(fold_key(b.name), b.name);
    });
    return list;
  }

  Result<LibraryStats> stats(UserId user) {
    TAVRO_TRY(list, rows<LibraryStats>(
                        "SELECT COUNT(*), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(t.album, '') || char(31) || "
                        "COALESCE(l.server, '')), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(l.server, '')), "
                        "SUM(1 - t.playable), SUM(t.duration_ms) FROM tracks t JOIN libraries l ON l.id = t.library_id "
                        "WHERE " TAVRO_VISIBLE_TO_USER,
                        user, [](const sql::Statement& s) -> Result<LibraryStats> {
                          TAVRO_TRY(tracks, s.i64(0));
                          TAVRO_TRY(albums, s.i64(1));
                          TAVRO_TRY(artists, s.i64(2));
                          TAVRO_TRY(unplayable, s.opt_i64(3));
                          TAVRO_TRY(duration, s.opt_i64(4));
                          return LibraryStats{*tracks, *albums, *artists, unplayable->value_or(0), duration->value_or(0)};
                        }));
    return list->front();
  }

  // The statement's rows sorted stably by the whole library-order key.
  Result<std::vector<Track>> all_tracks(UserId user) {
    TAVRO_TRY(list, rows<Track>("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                                "WHERE " TAVRO_VISIBLE_TO_USER,
                                user, map_track));
    auto key = [](const Track& t) {
      return std::make_tuple(t.sort_key, t.album ? fold_key(*t.album) : std::string(), t.disc_no.value_or(1),
                             t.track_no.value_or(0xFFFFFFFFu), fold_key(t.title));
    };
    std::stable_sort(list->begin(), list->end(), [&](const Track& a, const Track& b) { return key(a) < key(b); });
    return list;
  }

  Result<std::vector<std::int64_t>> search_ids(UserId user, std::string_view text) {
    TAVRO_TRY(stmt, db_.prepare_uncached(
                        "SELECT t.id FROM tracks_fts f JOIN tracks t ON t.id = f.rowid JOIN libraries l ON l.id = "
                        "t.library_id WHERE (" TAVRO_VISIBLE_TO_USER ") AND tracks_fts MATCH ?2 ORDER BY bm25(tracks_fts) LIMIT ?3"));
    if (auto b = stmt->bind_all(user.value, match_text(text), static_cast<std::int64_t>(SEARCH_TRACKS)); !b) {
      return std::unexpected(b.error());
    }
    return sql::collect<std::int64_t>(*stmt, [](const sql::Statement& s) { return s.i64(0); });
  }

 private:
  template <typename T, typename Reader>
  Result<std::vector<T>> rows(std::string_view sql, UserId user, Reader read) {
    TAVRO_TRY(stmt, db_.prepare_uncached(sql));
    if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
    return sql::collect<T>(*stmt, read);
  }

  LibraryDb& db_;
};

class QueryLists : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    exec_ok(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
  }

  TrackRow track(std::int64_t library, std::string group, std::optional<std::string> album) {
    const std::string n = std::to_string(++files_);
    auto r = row(library, "f" + n + ".flac", "Song " + n, group, std::move(album));
    r.added_at = files_;
    return r;
  }

  // Every list of `user` as the statements give it, and as the queries do.
  void expect_lists_match(UserId user) {
    Reference ref(db_);
    EXPECT_EQ(answer(albums(db_, user, std::nullopt)), answer(ref.albums(user)));
    EXPECT_EQ(answer(artists(db_, user)), answer(ref.artists(user)));
    EXPECT_EQ(answer(genres(db_, user)), answer(ref.genres(user)));
    EXPECT_EQ(answer(library_stats(db_, user)), answer(ref.stats(user)));
    EXPECT_EQ(answer(all_tracks(db_, user)), answer(ref.all_tracks(user)));
  }

  std::vector<std::string> artist_names(UserId user) {
    std::vector<std::string> out;
    const auto list = artists(db_, user).value();
    for (const auto& x : list) out.push_back(x.name);
    return out;
  }

  int files_ = 0;
};

TEST_F(QueryLists, SummaryGivesTheStatementsAnswers) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1);
  const auto home = insert_library(db_, "srv:home", 1, std::string("home"));
  const auto blank = insert_library(db_, "srv:blank", 1, std::string(""));  // an empty server is not no server
  const auto shared = insert_library(db_, "/m/shared", std::nullopt);
  exec_ok(db_, "INSERT INTO user_library_access VALUES (2, " + std::to_string(shared) + ")");

  // One album over two local roots: its first file is the smaller whole path.
  auto r = track(b, "Band", std::string("Blue"));
  r.rel_path = "a.flac";
  r.year = 2001;
  r.genre = "Rock";
  insert_track(db_, r);
  r = track(a, "Band", std::string("Blue"));
  r.rel_path = "z.flac";
  r.year = 1999;
  r.duration_ms = 1000;
  r.genre = "rock";  // another genre: genres compare exactly
  r.playable = false;
  insert_track(db_, r);
  // The same album again in two mirrors and with no title, an empty title,
  // and names holding the 0x1F the composite keys are joined with.
  for (const auto lib : {home, blank, a}) {
    r = track(lib, "Band", std::string("Blue"));
    r.genre = "Rock";
    r.duration_ms = 250;
    insert_track(db_, r);
  }
  insert_track(db_, track(a, "Band", std::nullopt));
  insert_track(db_, track(a, "Band", std::string("")));
  r = track(a, "A\x1f" "B", std::string("C"));
  r.genre = "Jazz";
  insert_track(db_, r);
  r = track(a, "A", std::string("B\x1f" "C"));
  r.genre = "Jazz";
  insert_track(db_, r);
  // Sort names: the album artist's when there is an album artist, else the
  // artist's; the greatest of an album's.
  r = track(a, "The Owls", std::string("Night"));
  r.album_artist = "The Owls";
  r.album_artist_sort = "Owls, The";
  r.artist_sort = "ignored";
  insert_track(db_, r);
  r = track(a, "The Owls", std::string("Night"));
  r.artist_sort = "Zzz";
  insert_track(db_, r);
  r = track(shared, "Shared One", std::string("Common"));
  r.genre = "";
  insert_track(db_, r);
  r = track(a, "Ünïcode", std::string("Ärger"));
  r.year = 65535;
  insert_track(db_, r);

  struct Case {
    const char* name;
    UserId user;
    std::optional<std::int64_t> scope;
  };
  const Case cases[] = {
      {"owner, every server", UserId::LOCAL, std::nullopt},
      {"one local library in scope (one server)", UserId::LOCAL, a},
      {"a mirror in scope", UserId::LOCAL, home},
      {"granted user", UserId{2}, std::nullopt},
      {"no library in view", UserId{3}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db_, "DELETE FROM temp.lib_scope");
    if (c.scope) scope_to(*c.scope);
    expect_lists_match(c.user);
    expect_lists_match(c.user);  // and again from what the connection kept
  }
}

TEST_F(QueryLists, ValuesOutsideTheModelGiveTheStatementsAnswersToo) {
  const auto a = insert_library(db_, "/m/a", 1);
  for (int i = 0; i < 3; ++i) {
    auto r = track(a, i == 2 ? "Other" : "Band", std::string("Blue"));
    r.genre = "Rock";
    r.duration_ms = 100;
    r.year = 2000;
    insert_track(db_, r);
  }
  const std::string first = "UPDATE tracks SET ";
  const char* changes[] = {
      "year = 70000",                              // out of range: albums fail, the rest stand
      "year = 'later'",                            // text beside integers: MIN takes the integer
      "playable = 2",                              // counts as playable, sums as 2
      "duration_ms = 9223372036854775807",         // the sums overflow
      "duration_ms = 1.5",                         // real sums
      "added_at = 'x'",                            // text where an integer is read
      "genre = CAST('Rock' AS BLOB)",              // a blob genre
      "artist_sort = x'37', album_artist = NULL",  // a blob sort name
      "album_artist_sort = CAST(x'ff' AS TEXT), album_artist = 'x'",  // sort name that is not UTF-8
      "album = x'41'",                             // a blob title
      "title = 'Caf\xc3\xa9 ' || CAST(x'ff' AS TEXT)",  // not UTF-8 after a letter that is not ASCII
      "playable = 'yes'",                          // text where a flag is read
      "size = -5",                                 // a negative size reads as none
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    exec_ok(db_, first + change + " WHERE id = (SELECT MIN(id) FROM tracks)");
    expect_lists_match(UserId::LOCAL);
    exec_ok(db_, "DELETE FROM tracks");
    for (int i = 0; i < 3; ++i) {
      auto r = track(a, i == 2 ? "Other" : "Band", std::string("Blue"));
      r.genre = "Rock";
      r.duration_ms = 100;
      r.year = 2000;
      insert_track(db_, r);
    }
  }
  // What the join to the libraries gives: a root that breaks the text rule
  // fails the lists that read it; a row of no library is no row.
  const char* library_changes[] = {
      "UPDATE libraries SET root = x'2f6d'",  // a blob
      "UPDATE libraries SET root = CAST(x'2fff' AS TEXT)",  // not UTF-8
      "UPDATE tracks SET library_id = 99 WHERE id = (SELECT MIN(id) FROM tracks)",
      "UPDATE tracks SET library_id = 'a' WHERE id = (SELECT MIN(id) FROM tracks)",
  };
  exec_ok(db_, "PRAGMA foreign_keys = 0");
  for (const char* change : library_changes) {
    SCOPED_TRACE(change);
    exec_ok(db_, change);
    expect_lists_match(UserId::LOCAL);
    exec_ok(db_, fmt::format("UPDATE libraries SET root = '/m/a' WHERE id = {}", a));
    exec_ok(db_, fmt::format("UPDATE tracks SET library_id = {}", a));
  }
  exec_ok(db_, "PRAGMA foreign_keys = 1");
}

TEST_F(QueryLists, KeptListsNoticeEveryChange) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto other = insert_library(db_, "/m/other", std::nullopt);
  insert_track(db_, track(a, "Band", std::string("Blue")));
  auto r = track(other, "Hidden", std::string("Away"));
  insert_track(db_, r);
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());

  auto names = [&] { return artist_names(UserId::LOCAL); };
  auto count = [&] { return library_stats(db_, UserId::LOCAL).value().tracks; };
  auto found = [&](const char* word) { return search(db_, UserId::LOCAL, word).value().artists.size(); };
  ASSERT_EQ(names(), (std::vector<std::string>{"Band"}));
  ASSERT_EQ(count(), 1);
  ASSERT_EQ(found("band"), 1u);

  // A row written by this connection.
  insert_track(db_, track(a, "Cellist", std::string("Low")));
  EXPECT_EQ(names(), (std::vector<std::string>{"Band", "Cellist"}));
  EXPECT_EQ(found("cell"), 1u);
  // A row changed by another connection.
  exec_ok(second->db, "UPDATE tracks SET group_artist = 'Drummer' WHERE group_artist = 'Cellist'");
  EXPECT_EQ(names(), (std::vector<std::string>{"Band", "Drummer"}));
  EXPECT_EQ(found("cell"), 0u);
  EXPECT_EQ(found("drum"), 1u);
  // A grant, then a scope.
  exec_ok(db_, "INSERT INTO user_library_access VALUES (1, " + std::to_string(other) + ")");
  EXPECT_EQ(names(), (std::vector<std::string>{"Band", "Drummer", "Hidden"}));
  scope_to(other);
  EXPECT_EQ(names(), (std::vector<std::string>{"Hidden"}));
  EXPECT_EQ(all_tracks(db_, UserId::LOCAL)->size(), 1u);
  exec_ok(db_, "DELETE FROM temp.lib_scope");
  EXPECT_EQ(count(), 3);
  // Inside a transaction the lists see its rows; after a rollback they are gone.
  {
    auto txn = db_.begin_write();
    ASSERT_TRUE(txn.has_value());
    insert_track(db_, track(a, "Flautist", std::string("High")));
    EXPECT_EQ(count(), 4);
    EXPECT_EQ(found("flau"), 1u);
    ASSERT_TRUE(txn->rollback().has_value());
  }
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(found("flau"), 0u);
  EXPECT_EQ(all_tracks(db_, UserId::LOCAL)->size(), 3u);
  // A connection keeps one user's list of every track; another user's takes
  // its place, and a list handed out stays as it was read.
  const auto held = all_tracks(db_, UserId::LOCAL).value();
  EXPECT_EQ(all_tracks(db_, UserId{2})->size(), 0u);
  EXPECT_EQ(answer(all_tracks(db_, UserId::LOCAL)), answer(Reference(db_).all_tracks(UserId::LOCAL)));
  insert_track(db_, track(a, "Oboist", std::string("Reed")));
  EXPECT_EQ(all_tracks(db_, UserId::LOCAL)->size(), 4u);
  EXPECT_EQ(held.size(), 3u);
  exec_ok(db_, "DELETE FROM tracks WHERE group_artist = 'Oboist'");
  // Another user on the same connection has lists of their own.
  EXPECT_EQ(library_stats(db_, UserId{2}).value().tracks, 0);
  EXPECT_EQ(count(), 3);
}

// Rows the lists read: tracks, libraries, grants, and the connection's
// scope. Each case is written by this connection or by another; a kept case
// must not drop the lists, a dropping case must drop them exactly once, and
// either way the lists must stay the statements' answers.
struct ListWrite {
  const char* name;
  bool elsewhere;
  std::string sql;
};

TEST_F(QueryLists, KeptListsOutliveWritesOfOtherTables) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto shared = insert_library(db_, "/m/shared", std::nullopt);
  const std::string id = std::to_string(insert_track(db_, track(a, "Band", std::string("Blue"))));
  insert_track(db_, track(shared, "Guest", std::string("Away")));
  exec_ok(db_, "INSERT INTO api_keys (id, user_id, label, key_hash, created_at) VALUES (1, 2, 'phone', 'h', 1)");
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());
  expect_lists_match(UserId::LOCAL);
  ASSERT_EQ(search(db_, UserId::LOCAL, "band").value().artists.size(), 1u);

  const std::string play =
      "INSERT INTO plays VALUES (1, '/m/a', 'f1.flac', 1, 10) ON CONFLICT DO UPDATE SET count = count + 1";
  const ListWrite cases[] = {
      {"a play counted", false, play},
      {"a play counted elsewhere", true, play},
      {"a star", false, "INSERT INTO favorites (user_id, kind, name, sub, starred_at) VALUES (1, 'track', '/m/a', 'f1.flac', 5)"},
      {"the star taken back elsewhere", true, "DELETE FROM favorites"},
      {"a measured level", true, "INSERT INTO loudness VALUES (" + id + ", 0, 100, -7.5, 0.9, 'measured')"},
      {"sound features", true, "INSERT INTO features VALUES (" + id + ", 0, 100, 1, x'00')"},
      {"an equaliser choice", false, "INSERT INTO eq_choices VALUES (1, " + id + ", '{}', 1)"},
      {"a lyrics offset", false, "INSERT INTO lyrics_offsets VALUES (1, " + id + ", 250)"},
      {"a saved queue", false, "INSERT INTO playlists (user_id, name, created_at, changed_at) VALUES (1, 'Queue', 1, 1)"},
      {"a device key used", true, "UPDATE api_keys SET last_used_at = 9 WHERE id = 1"},
      {"a password set", true, "UPDATE users SET password_hash = 'h' WHERE id = 2"},
      {"a web lookup kept", true, "INSERT INTO lookups VALUES ('artist', 'band', 'web', 1, 'none', NULL)"},
      {"a remote action queued", false, "INSERT INTO remote_outbox (server, action, target, at) VALUES ('s', 'star', 'x', 1)"},
      {"the scope set and cleared", false, "INSERT INTO temp.lib_scope VALUES (-1); DELETE FROM temp.lib_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto drops = cache::drops(db_);
    exec_ok(c.elsewhere ? second->db : db_, c.sql);
    expect_lists_match(UserId::LOCAL);
    EXPECT_EQ(search(db_, UserId::LOCAL, "band").value().artists.size(), 1u);
    EXPECT_EQ(cache::drops(db_), drops);
  }
}

TEST_F(QueryLists, WritesOfWhatTheListsReadDropThem) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1);
  const auto shared = insert_library(db_, "/m/shared", std::nullopt);
  const auto anns = insert_library(db_, "/m/ann", 2);
  const std::string id = std::to_string(insert_track(db_, track(a, "Band", std::string("Blue"))));
  const std::string gone = std::to_string(insert_track(db_, track(a, "Leaver", std::string("Last"))));
  insert_track(db_, track(b, "Bee", std::string("Hive")));
  insert_track(db_, track(shared, "Guest", std::string("Away")));
  insert_track(db_, track(anns, "Ann", std::string("Own")));
  exec_ok(db_, "INSERT INTO user_library_access VALUES (2, " + std::to_string(shared) + ")");
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());
  auto new_track = [](std::int64_t library, const char* rel, const char* group) {
    return fmt::format("INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, "
                       "group_artist) VALUES ({}, '{}', 0, 1, 50, 'flac', 1, 'New', '{}')",
                       library, rel, group);
  };
  const ListWrite cases[] = {
      {"a track added", false, new_track(a, "new.flac", "Newcomer")},
      {"a track added elsewhere", true, new_track(a, "other.flac", "Other")},
      {"a title changed elsewhere", true, "UPDATE tracks SET title = 'Renamed' WHERE id = " + id},
      {"a track regrouped", false, "UPDATE tracks SET group_artist = 'Band Two' WHERE id = " + id},
      {"a track removed elsewhere", true, "DELETE FROM tracks WHERE id = " + gone},
      {"a grant", false, "INSERT INTO user_library_access VALUES (1, " + std::to_string(shared) + ")"},
      {"the grant taken back elsewhere", true, "DELETE FROM user_library_access WHERE user_id = 1"},
      {"a library shared elsewhere", true, "UPDATE libraries SET owner_id = NULL, shared = 1 WHERE id = " + std::to_string(a)},
      {"a library given back", false, "UPDATE libraries SET owner_id = 1, shared = 0 WHERE id = " + std::to_string(a)},
      {"a library's server set", false, "UPDATE libraries SET server = 'home' WHERE id = " + std::to_string(b)},
      {"a library added", false, "INSERT INTO libraries (key, root, owner_id, shared) VALUES ('/m/c', '/m/c', 1, 0)"},
      {"a library removed elsewhere with its tracks", true, "DELETE FROM libraries WHERE id = " + std::to_string(b)},
      {"a user removed elsewhere with their library", true, "DELETE FROM users WHERE id = 2"},
      {"the scope narrowed", false, "INSERT INTO temp.lib_scope VALUES (" + std::to_string(a) + ")"},
      {"the scope cleared", false, "DELETE FROM temp.lib_scope"},
  };
  expect_lists_match(UserId::LOCAL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto drops = cache::drops(db_);
    exec_ok(c.elsewhere ? second->db : db_, c.sql);
    expect_lists_match(UserId::LOCAL);
    EXPECT_EQ(cache::drops(db_), drops + 1);
  }
}

// Track rows written between two reads are patched into the lists of the
// state before (every library visible, few rows): the answers are the
// statements' whatever the write, on this connection or another, one row
// or several; a write the log does not tell of (a library), a value the
// pass does not model or too many rows read everything again.
TEST_F(QueryLists, PatchedListsGiveTheStatementsAnswers) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1);
  std::vector<std::int64_t> ids;
  for (const char* group : {"Band", "Band", "Choir", "Duo", "Duo"}) {
    auto r = track(a, group, std::string(group) + " Album");
    r.genre = std::string("Rock");
    r.year = 2000 + files_;
    r.duration_ms = 1000 * files_;
    r.track_no = files_;
    ids.push_back(insert_track(db_, r));
  }
  auto other = track(b, "Band", std::string("Band Album"));
  other.rel_path = "a.flac";  // the album's first file by whole path
  ids.push_back(insert_track(db_, other));
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());
  const auto id = [&](std::size_t i) { return std::to_string(ids[i]); };
  const auto new_track = [](std::int64_t library, const char* rel, const char* group, const char* album) {
    return fmt::format("INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, "
                       "group_artist, album, genre, track_no) VALUES ({}, '{}', 0, 1, 50, 'flac', 1, 'New', '{}', '{}', "
                       "'Jazz', 1)",
                       library, rel, group, album);
  };
  struct Case {
    const char* name;
    bool elsewhere;
    std::string sql;
    bool patched;
  };
  const Case cases[] = {
      {"a title changed", true, "UPDATE tracks SET title = 'Aardvark' WHERE id = " + id(1), true},
      {"a title set to itself", false, "UPDATE tracks SET title = title WHERE id = " + id(0), true},
      {"years, numbers and lengths", true,
       "UPDATE tracks SET year = 1970, track_no = NULL, disc_no = 2, duration_ms = NULL WHERE id = " + id(0), true},
      {"a genre changed", false, "UPDATE tracks SET genre = 'Jazz' WHERE id = " + id(2), true},
      {"a track moved to another album", true, "UPDATE tracks SET album = 'Duo Album' WHERE id = " + id(1), true},
      {"a track regrouped", false, "UPDATE tracks SET group_artist = 'Choir', album_artist = 'Choir' WHERE id = " + id(3),
       true},
      {"sort names", true, "UPDATE tracks SET artist_sort = 'Zz', album_artist_sort = 'Aa' WHERE id = " + id(2), true},
      {"a track unplayable", false, "UPDATE tracks SET playable = 0 WHERE id = " + id(4), true},
      {"a track added to an album", true, new_track(a, "n1.flac", "Band", "Band Album"), true},
      {"a new artist", false, new_track(b, "n2.flac", "Echo", "Echo Album"), true},
      {"a track removed", true, "DELETE FROM tracks WHERE id = " + id(4), true},
      {"an artist's last track removed", false, "DELETE FROM tracks WHERE group_artist = 'Echo'", true},
      {"several rows at once", true,
       "UPDATE tracks SET genre = 'Pop', album = album || ' II' WHERE group_artist = 'Band'; " +
           new_track(a, "n3.flac", "Fox", "") + "; DELETE FROM tracks WHERE id = " + id(2),
       true},
      {"a library written too", true,
       "UPDATE tracks SET title = 'Zebra' WHERE id = " + id(0) + "; UPDATE libraries SET server = NULL", false},
      {"a year the pass does not model", false, "UPDATE tracks SET year = 'soon' WHERE id = " + id(0), false},
      {"and back", false, "UPDATE tracks SET year = 1999 WHERE id = " + id(0), false},
      {"and patched again", true, "UPDATE tracks SET year = 1998 WHERE id = " + id(0), true},
      {"an id changed", true, "UPDATE tracks SET id = 9999 WHERE id = " + id(5), false},
  };
  // Searches as a connection that kept nothing answers them: one to a copy
  // of the file.
  const auto searches = [](LibraryDb& db) {
    std::vector<std::string> out;
    for (const char* text : {"band", "album", "song", "new", "duo choir", "s"}) {
      auto found = search(db, UserId::LOCAL, text);
      if (!found) return std::vector<std::string>{"error: " + to_string(found.error())};
      for (const auto& list : {describe(found->artists), describe(found->albums), describe(found->tracks)}) {
        out.insert(out.end(), list.begin(), list.end());
        out.push_back("--");
      }
    }
    return out;
  };
  int copies = 0;
  const auto fresh_searches = [&] {
    const auto copy = tmp_ / ("copy" + std::to_string(++copies) + ".db");
    exec_ok(db_, "VACUUM INTO '" + copy.string() + "'");
    auto opened = open_db(copy);
    EXPECT_TRUE(opened.has_value());
    return opened ? searches(opened->db) : std::vector<std::string>{};
  };
  expect_lists_match(UserId::LOCAL);
  EXPECT_EQ(searches(db_), fresh_searches());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = cache::patches();
    exec_ok(c.elsewhere ? second->db : db_, c.sql);
    EXPECT_EQ(searches(db_), fresh_searches());
    expect_lists_match(UserId::LOCAL);
    // The summary and the track list each patched, or neither.
    EXPECT_EQ(cache::patches(), before + (c.patched ? 2 : 0));
  }
  // More rows than a patch takes.
  const auto before = cache::patches();
  std::string many = "BEGIN;";
  for (int i = 0; i < 2100; ++i) many += "UPDATE tracks SET title = title WHERE id = " + id(0) + ";";
  exec_ok(second->db, many + "COMMIT;");
  expect_lists_match(UserId::LOCAL);
  EXPECT_EQ(cache::patches(), before);
}

// The orders of the albums after a few rows changed are patched from those
// of the state before, yet must be the full sorts, ties in list order
// included: two albums of one title and sort name under different group
// artists tie by name, and equal times and sort names tie the newest list.
TEST_F(QueryLists, PatchedOrdersGiveTheSortsAnswers) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1, std::string("home"));
  std::vector<std::int64_t> ids;
  const auto add = [&](std::int64_t library, const char* group, std::optional<std::string> album,
                       std::optional<std::int64_t> year, std::int64_t added, const char* sort_name) {
    auto r = track(library, group, std::move(album));
    r.year = year;
    r.added_at = added;
    if (sort_name != nullptr) r.artist_sort = std::string(sort_name);
    ids.push_back(insert_track(db_, r));
  };
  add(a, "Band", std::string("Blue"), 2001, 5, "Same");
  add(a, "Choir", std::string("Blue"), 2001, 5, "Same");
  add(a, "Choir", std::string("Green"), std::nullopt, 7, nullptr);
  add(a, "Duo", std::nullopt, 1999, 5, nullptr);
  add(b, "Duo", std::string("Blue"), 2001, 3, "Same");  // another server
  add(a, "Echo", std::string("Amber"), 2010, 9, nullptr);
  add(a, "Echo", std::string("Amber"), 2010, 9, nullptr);
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());
  const auto id = [&](std::size_t i) { return std::to_string(ids[i]); };

  // The keys the orders sort by, stated apart: by name (folded title, sort
  // key, server), by artist (sort key, year, folded title, server), newest
  // (later first, then sort key); stable over the albums' list order.
  const auto sorted = [](std::vector<Album> list, auto less) {
    std::stable_sort(list.begin(), list.end(), less);
    return describe(list);
  };
  const auto folded = [](const Album& x) { return x.title ? fold_key(*x.title) : std::string(); };
  const auto expected = [&] {
    Reference ref(db_);
    const auto list = ref.albums(UserId::LOCAL).value();
    return std::vector<std::vector<std::string>>{
        sorted(list,
               [&](const Album& x, const Album& y) {
                 return std::make_tuple(folded(x), x.sort_key, x.server) < std::make_tuple(folded(y), y.sort_key, y.server);
               }),
        sorted(list,
               [&](const Album& x, const Album& y) {
                 return std::make_tuple(x.sort_key, x.year.value_or(0xFFFF), folded(x), x.server) <
                        std::make_tuple(y.sort_key, y.year.value_or(0xFFFF), folded(y), y.server);
               }),
        sorted(list, [](const Album& x, const Album& y) {
          return std::make_pair(-x.added_at, x.sort_key) < std::make_pair(-y.added_at, y.sort_key);
        })};
  };
  const auto orders = [&] {
    return std::vector<std::vector<std::string>>{answer(albums_sorted_by_name(db_, UserId::LOCAL)),
                                                 answer(albums_sorted_by_artist(db_, UserId::LOCAL)),
                                                 answer(newest_albums(db_, UserId::LOCAL, 100))};
  };
  ASSERT_EQ(orders(), expected());

  struct Case {
    const char* name;
    bool elsewhere;
    std::string sql;
    bool patched;  // all three orders from those before
  };
  const Case cases[] = {
      {"a title moves its album to the front", true, "UPDATE tracks SET album = 'Aaa' WHERE id = " + id(2), true},
      {"a tie broken by a sort name", false, "UPDATE tracks SET artist_sort = 'Other' WHERE id = " + id(0), true},
      {"and tied again", true, "UPDATE tracks SET artist_sort = 'Same' WHERE id = " + id(0), true},
      {"an album newer than all", false, "UPDATE tracks SET added_at = 50 WHERE id = " + id(3), true},
      {"a year moves an album among the artist's", true, "UPDATE tracks SET year = 1900 WHERE id = " + id(5), true},
      {"an album split in two", false, "UPDATE tracks SET album = 'Amber II' WHERE id = " + id(6), true},
      {"a new album of a new artist", true,
       "INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, group_artist, "
       "album, artist_sort) VALUES (" + std::to_string(a) + ", 'n.flac', 0, 1, 5, 'flac', 1, 'New', 'Alpha', 'Blue', "
       "'Same')",
       true},
      {"an album's last track removed", false, "DELETE FROM tracks WHERE id = " + id(1), true},
      {"several albums at once", true, "UPDATE tracks SET album = album || ' X' WHERE group_artist IN ('Duo', 'Echo')",
       true},
      {"a library written too", false,
       "UPDATE tracks SET title = 'Zebra' WHERE id = " + id(0) + "; UPDATE libraries SET server = 'x' WHERE id = " +
           std::to_string(b),
       false},
      {"and patched again", true, "UPDATE tracks SET album = 'Blue' WHERE id = " + id(2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = cache::order_patches();
    exec_ok(c.elsewhere ? second->db : db_, c.sql);
    EXPECT_EQ(orders(), expected());
    EXPECT_EQ(cache::order_patches(), before + (c.patched ? 3 : 0));
  }
}

// A rollback takes the count back with the rows, so the lists kept before
// it stay; a write after it that brings the count to the number the rolled
// back one had must still be noticed.
TEST_F(QueryLists, RolledBackWritesKeepTheLists) {
  const auto a = insert_library(db_, "/m/a", 1);
  insert_track(db_, track(a, "Band", std::string("Blue")));
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());
  auto names = [&] { return artist_names(UserId::LOCAL); };
  ASSERT_EQ(names(), (std::vector<std::string>{"Band"}));
  const auto drops = cache::drops(db_);
  {
    auto txn = db_.begin_write();
    ASSERT_TRUE(txn.has_value());
    insert_track(db_, track(a, "Flautist", std::string("High")));
    EXPECT_EQ(names(), (std::vector<std::string>{"Band", "Flautist"}));
    ASSERT_TRUE(txn->rollback().has_value());
  }
  {
    auto txn = second->db.begin_write();
    ASSERT_TRUE(txn.has_value());
    insert_track(second->db, track(a, "Harpist", std::string("Strings")));
    // Rolled back by the destructor.
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"Band"}));
  EXPECT_EQ(cache::drops(db_), drops);
  insert_track(second->db, track(a, "Oboist", std::string("Reed")));
  EXPECT_EQ(names(), (std::vector<std::string>{"Band", "Oboist"}));
  EXPECT_EQ(cache::drops(db_), drops + 1);
  expect_lists_match(UserId::LOCAL);
}

// The compact list stores a text once when the row before has the same
// bytes: none, empty and equal texts must each come back as themselves.
TEST_F(QueryLists, EveryTrackComesBackFieldByField) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1);
  struct Case {
    std::int64_t library;
    std::optional<std::string> artist, album, genre;
    std::string format;
    std::optional<std::int64_t> track_no, year, duration;
  };
  const std::optional<std::string> none;
  const std::optional<std::string> empty = std::string();
  const std::optional<std::string> x = std::string("X");
  const Case cases[] = {
      {a, x, x, x, "flac", 1, 1999, 1000},       {a, x, x, x, "flac", 2, 1999, 1000},  // all repeated
      {a, none, none, none, "mp3", {}, {}, {}},  {a, empty, empty, empty, "", 0, 0, 0},
      {a, empty, none, empty, "", {}, 0, -5},    {b, x, empty, x, "flac", 4294967295, 65535, {}},
      {a, x, x, none, "flac", 3, {}, 0},         {b, none, x, x, "ogg", 1, 2000, 7},
  };
  for (const auto& c : cases) {
    auto r = track(c.library, "Band", c.album);
    r.artist = c.artist;
    r.genre = c.genre;
    r.format = c.format;
    r.track_no = c.track_no;
    r.year = c.year;
    r.duration_ms = c.duration;
    r.size = -3;  // reads as 0
    r.playable = r.added_at % 2 == 0;
    insert_track(db_, r);
  }
  Reference ref(db_);
  EXPECT_EQ(answer(all_tracks(db_, UserId::LOCAL)), answer(ref.all_tracks(UserId::LOCAL)));

  // Pages of the list are its tracks at those places, cut at the end.
  const auto list = all_tracks(db_, UserId::LOCAL).value();
  const auto whole = describe(list.tracks());
  ASSERT_EQ(whole.size(), std::size(cases));
  struct Page {
    std::size_t offset, count, first, size;
  };
  for (const Page p : {Page{0, 3, 0, 3}, Page{6, 5, 6, 2}, Page{8, 1, 0, 0}, Page{100, 1, 0, 0},
                       Page{2, static_cast<std::size_t>(-1), 2, 6}, Page{1, 0, 0, 0}}) {
    SCOPED_TRACE(fmt::format("offset {} count {}", p.offset, p.count));
    const auto page = describe(list.tracks(p.offset, p.count));
    EXPECT_EQ(page, std::vector<std::string>(whole.begin() + static_cast<std::ptrdiff_t>(p.first),
                                             whole.begin() + static_cast<std::ptrdiff_t>(p.first + p.size)));
  }
  EXPECT_EQ(describe(list.at(5)), whole[5]);
  EXPECT_EQ(list.id(5), list.at(5).id);
}

TEST_F(QueryLists, LibraryOrderIsAStableSortOfTheWholeKey) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1);
  // Ties everywhere: albums that fold alike, missing numbers, equal folded
  // titles, and the same song in two libraries.
  const char* groups[] = {"The Band", "band", "Band", "Ärzte"};
  const std::optional<std::string> albums_of[] = {std::string("Blue"), std::string("blue"), std::string("BLÜE"),
                                                  std::nullopt, std::string("")};
  const char* titles[] = {"Song", "song", "Sóng", "Another"};
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (const char* group : groups) {
      for (const auto& album : albums_of) {
        for (const char* title : titles) {
          auto r = track(++n % 3 == 0 ? b : a, group, album);
          r.title = title;
          if (n % 4 != 0) r.track_no = n % 5;
          if (n % 7 == 0) r.disc_no = 2;
          if (n % 6 == 0) r.artist_sort = "Sorted";
          insert_track(db_, r);
        }
      }
    }
  }
  Reference ref(db_);
  const auto expected = answer(ref.all_tracks(UserId::LOCAL));
  EXPECT_EQ(answer(all_tracks(db_, UserId::LOCAL)), expected);
  EXPECT_EQ(answer(all_tracks(db_, UserId::LOCAL)), expected);  // from the kept order
  auto list = ref.all_tracks(UserId::LOCAL).value();
  std::reverse(list.begin(), list.end());
  sort_library_order(list);
  std::reverse(list.begin(), list.end());
  auto again = ref.all_tracks(UserId::LOCAL).value();
  std::reverse(again.begin(), again.end());
  std::stable_sort(again.begin(), again.end(), [](const Track& x, const Track& y) {
    auto key = [](const Track& t) {
      return std::make_tuple(t.sort_key, t.album ? fold_key(*t.album) : std::string(), t.disc_no.value_or(1),
                             t.track_no.value_or(0xFFFFFFFFu), fold_key(t.title));
    };
    return key(x) < key(y);
  });
  std::reverse(again.begin(), again.end());
  EXPECT_EQ(describe(list), describe(again));
}

TEST_F(QueryLists, RankedTracksAreTheStatementsRows) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto other = insert_library(db_, "/m/other", 2);
  // More equal matches than the limit, so the limit cuts among ties, and
  // better ones spread between them.
  for (int i = 0; i < 150; ++i) {
    auto r = track(i % 5 == 0 ? other : a, "Band", std::string("Harbour"));
    r.title = i % 10 == 3 ? "Lantern" : (i % 10 == 7 ? "Lantern Lantern" : "Lantern of the long road home");
    insert_track(db_, r);
  }
  Reference ref(db_);
  struct Case {
    const char* name;
    UserId user;
    const char* text;
  };
  const Case cases[] = {
      {"one user sees every track", UserId::LOCAL, "lant"},
      {"two words", UserId::LOCAL, "lant road"},
      {"a user who sees part", UserId{2}, "lant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user == UserId::LOCAL) exec_ok(db_, "UPDATE libraries SET owner_id = 1");
    else exec_ok(db_, "UPDATE libraries SET owner_id = 2 WHERE id = " + std::to_string(other));
    auto expected = ref.search_ids(c.user, c.text);
    ASSERT_TRUE(expected.has_value());
    auto got = search(db_, c.user, c.text);
    ASSERT_TRUE(got.has_value());
    std::vector<std::int64_t> ids;
    for (const auto& t : got->tracks) ids.push_back(t.id);
    EXPECT_EQ(ids, *expected);
    EXPECT_FALSE(ids.empty());
  }
}

}  // namespace
}  // namespace tavro_core::library::query
