/*
 * Checks how a typed query becomes an FTS match string, how an artist gets its index letter, and
 * what a whole search answers from a real library database. The search tests insert a few tracks
 * through the fixture, call search as the local user and compare the names and titles that come
 * back. Artists and albums exist here just through the tracks that name them, so one inserted row
 * can show up in all three lists. Between them the cases pin down prefix matching, folding of
 * letters, rank and name order, the caps, visibility and failure.
 */
#include "library/query/search.h"

#include "support/library_fixture.h"

#include <gtest/gtest.h>

namespace tavro_core::library::query {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;

// The query is split at anything that is not a letter or digit and lowercased, and the words must
// all match. Quoting keeps a typed OR or NEAR a plain word instead of an operator. A word whose
// folded form differs by more than case becomes an OR of both spellings. FTS5 takes no implicit
// AND next to parentheses, so one such group brings in an explicit AND: "Café noir" has it, "Lan
// HAR" does not. Input without words gives an empty string.
TEST(MatchText, QuotedPrefixTermsWithTheOwnSpellingBeside) {
  struct Case {
    const char* query;
    const char* match;
  };
  const Case cases[] = {
      {"lant", R"("lant"*)"},
      {"Lan HAR", R"("lan"* "har"*)"},
      {"uv/ir", R"("uv"* "ir"*)"},
      {"Fjörd", R"(("fjord"* OR "fjörd"*))"},
      {"Straße", R"(("strasse"* OR "straße"*))"},
      {"ÆRØ", R"(("aero"* OR "ærø"*))"},
      {"Łódź œuvre", R"(("lodz"* OR "łódź"*) AND ("oeuvre"* OR "œuvre"*))"},
      {"Café noir", R"(("cafe"* OR "café"*) AND "noir"*)"},
      {"\"drop\" OR title:x NEAR(", R"("drop"* "or"* "title"* "x"* "near"*)"},
      {"!!!", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(match_text(c.query), c.match);
  }
}

// An empty key, or one that starts with a digit or punctuation, goes under "#". Otherwise the
// letter is the first character of the uppercased start: "ﬁre" uppercases to "FI", which leaves
// "F", while "ª" and "日" have no upper case and stay as they are.
TEST(IndexLetter, Rules) {
  struct Case {
    const char* sort_key;
    const char* letter;
  };
  const Case cases[] = {
      {"", "#"},         {"2step", "#"},  {"…", "#"},     {"!!!", "#"},  {"acido", "A"},
      {"orken", "O"},    {"жара", "Ж"},   {"ª", "ª"},     {"ﬁre", "F"},  {"ελλάδα", "Ε"},
      {"日本", "日"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort_key);
    Artist a;
    a.sort_key = c.sort_key;
    EXPECT_EQ(index_letter(a), c.letter);
  }
}

// Starts each test with one library of the local user; the helpers flatten a result to names in
// the order search gave them, so comparing the lists checks order too.
class Search : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    local_ = insert_library(db_, "/m", 1);
  }

  // The counter gives each track its own path (f1.flac, f2.flac), so rows with equal title, artist
  // and album can stand side by side.
  std::int64_t track(const std::string& title, const std::string& group, std::optional<std::string> album) {
    return insert_track(db_, row(local_, "f" + std::to_string(++files_) + ".flac", title, group, std::move(album)));
  }

  static std::vector<std::string> artist_names(const SearchResults& r) {
    std::vector<std::string> out;
    for (const auto& a : r.artists) out.push_back(a.name);
    return out;
  }
  static std::vector<std::string> album_titles(const SearchResults& r) {
    std::vector<std::string> out;
    // An album without a title shows as an empty string, so it still counts in a comparison.
    for (const auto& a : r.albums) out.push_back(a.title.value_or(""));
    return out;
  }
  static std::vector<std::string> track_titles(const SearchResults& r) {
    std::vector<std::string> out;
    for (const auto& t : r.tracks) out.push_back(t.title);
    return out;
  }

  std::int64_t local_ = 0;
  int files_ = 0;
};

TEST_F(Search, WordsArePrefixesOfArtistAlbumAndTrackWords) {
  track("Lighthouse", "The Lanterns", std::string("Harbour Road"));
  track("Lantana", "Someone", std::string("Gardens"));
  track("Plain", "Someone", std::string("Gardens"));
  track("UV/IR", "UV/IR", std::string("Out in Front"));
  track("Other", "UVIR", std::string("Joined"));

  // Lighthouse is found by its artist and Lantana by its title. Harbour Road is listed for its
  // artist's name, but neither Someone nor Gardens is listed just for holding Lantana.
  auto r = search(db_, UserId::LOCAL, "lant").value();
  EXPECT_EQ(artist_names(r), (std::vector<std::string>{"The Lanterns"}));
  EXPECT_EQ(album_titles(r), (std::vector<std::string>{"Harbour Road"}));
  // Sorted because the rank between a title hit and an artist hit is not the point here.
  auto titles = track_titles(r);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Lantana", "Lighthouse"}));

  // The words may match in different fields of one row: "lan" in the artist, "har" in the album.
  // The artist's name alone lacks "har", so no artist is listed.
  r = search(db_, UserId::LOCAL, "lan har").value();
  EXPECT_TRUE(r.artists.empty());
  EXPECT_EQ(album_titles(r), (std::vector<std::string>{"Harbour Road"}));
  EXPECT_EQ(track_titles(r), (std::vector<std::string>{"Lighthouse"}));

  // Two words, "uv" and "ir": the joined UVIR begins with the first but has no word for the
  // second, so it stays out.
  r = search(db_, UserId::LOCAL, "uv/ir").value();
  EXPECT_EQ(artist_names(r), (std::vector<std::string>{"UV/IR"}));
  EXPECT_EQ(track_titles(r), (std::vector<std::string>{"UV/IR"}));

  for (const char* nothing : {"!!!", "   ", "\"", "*"}) {
    SCOPED_TRACE(nothing);
    r = search(db_, UserId::LOCAL, nothing).value();
    EXPECT_TRUE(r.artists.empty() && r.albums.empty() && r.tracks.empty());
  }
}

TEST_F(Search, AccentsAndCaseDoNotMatterForNamesOrTitles) {
  track("Nordlys", "Fjörd", std::string("Vinter"));
  track("Fjordsang", "Someone", std::string("Kyst"));
  const SearchResults first = search(db_, UserId::LOCAL, "fjord").value();
  EXPECT_EQ(artist_names(first), (std::vector<std::string>{"Fjörd"}));
  EXPECT_EQ(album_titles(first), (std::vector<std::string>{"Vinter"}));
  EXPECT_EQ(first.tracks.size(), 2u);
  for (const char* q : {"Fjörd", "FJÖRD", "fjo"}) {
    SCOPED_TRACE(q);
    auto r = search(db_, UserId::LOCAL, q).value();
    EXPECT_EQ(artist_names(r), artist_names(first));
    EXPECT_EQ(album_titles(r), album_titles(first));
    EXPECT_EQ(r.tracks.size(), 2u);
  }
}

// Every form that finds a name finds its tracks too: the letters the
// index's tokenizer keeps (ß, æ, ø, œ, ł, đ) as well as accents.
TEST_F(Search, EitherFormOfALetterFindsTheSameNamesAndTracks) {
  struct Row {
    const char* title;
    const char* artist;
    const char* album;
  };
  const Row rows[] = {
      {"Große Straße", "Straßenbahn", "Straße"}, {"Großes Fest", "Someone", "Feste"},
      {"Ærøskøbing", "Ærø Kor", "Ærøskøbing"},   {"Smørrebrød", "Øst", "Grød"},
      {"Œuvre", "Cœur", "Bœuf"},                 {"Łódź", "Łukasz", "Łąka"},
      {"Đorđe", "Đak", "Đurđevak"},              {"Café Noël", "Hélène", "Crème"},
      {"Plain", "Nobody", "Nothing"},
  };
  for (const auto& r : rows) track(r.title, r.artist, std::string(r.album));
  struct Pair {
    const char* own;
    const char* folded;
  };
  const Pair pairs[] = {
      {"straße", "strasse"}, {"STRASSE", "Straße"}, {"großes", "grosses"}, {"ærø", "aero"}, {"ÆR", "ae"},
      {"smørre", "smorre"},  {"øst", "ost"},        {"œuvre", "oeuvre"},   {"cœur", "coeur"}, {"łódź", "lodz"},
      {"łą", "la"},          {"đorđe", "dorde"},    {"đak", "dak"},        {"café", "cafe"},  {"noël", "noel"},
      {"hélène crème", "helene creme"},
  };
  // The two spellings may rank the same tracks differently, so titles are compared as sets;
  // artists and albums must agree in order as well.
  const auto sorted_titles = [&](const SearchResults& r) {
    auto titles = track_titles(r);
    std::sort(titles.begin(), titles.end());
    return titles;
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.own) + " / " + p.folded);
    const auto own_found = search(db_, UserId::LOCAL, p.own);
    const auto folded_found = search(db_, UserId::LOCAL, p.folded);
    ASSERT_TRUE(own_found && folded_found) << to_string(own_found ? folded_found.error() : own_found.error());
    const auto& own = *own_found;
    const auto& folded = *folded_found;
    EXPECT_FALSE(own.tracks.empty());
    EXPECT_EQ(sorted_titles(own), sorted_titles(folded));
    EXPECT_EQ(artist_names(own), artist_names(folded));
    EXPECT_EQ(album_titles(own), album_titles(folded));
  }
  // The tracks of a word found by spelling and by fold come once each.
  const auto both = search(db_, UserId::LOCAL, "stra").value();
  // "stra" is a prefix of both "straße" and "strasse", so this row is matched both ways.
  EXPECT_EQ(track_titles(both), (std::vector<std::string>{"Große Straße"}));
  EXPECT_EQ(track_titles(search(db_, UserId::LOCAL, "grosses fest").value()), (std::vector<std::string>{"Großes Fest"}));
  // Both words occur in the library but not in one row, so nothing matches.
  EXPECT_TRUE(search(db_, UserId::LOCAL, "strasse fest").value().tracks.empty());
}

TEST_F(Search, TracksComeBestMatchFirst) {
  track("A long title about a harbour and many other things besides", "Someone", std::nullopt);
  track("Harbour", "Someone", std::nullopt);
  track("Harbour lights", "Someone", std::nullopt);
  // Each title has one hit, so the shorter title ranks higher. The longest was inserted first, so
  // insertion order would not pass.
  EXPECT_EQ(track_titles(search(db_, UserId::LOCAL, "harb").value()),
            (std::vector<std::string>{"Harbour", "Harbour lights",
                                      "A long title about a harbour and many other things besides"}));
  // A cap keeps the best ones; no tracks at all still finds the rest.
  EXPECT_EQ(track_titles(search(db_, UserId::LOCAL, "harb", 2).value()),
            (std::vector<std::string>{"Harbour", "Harbour lights"}));
  const auto none = search(db_, UserId::LOCAL, "some", 0).value();
  EXPECT_TRUE(none.tracks.empty());
  EXPECT_EQ(artist_names(none), (std::vector<std::string>{"Someone"}));
}

TEST_F(Search, ListsAreCutInTheirOwnOrder) {
  // Inserted from "Zed y" down to "Zed a", so the first twenty by name, a to t, differ from the
  // first twenty inserted.
  for (int i = 0; i < 25; ++i) track("Song", "Zed " + std::string(1, static_cast<char>('y' - i)), std::nullopt);
  auto r = search(db_, UserId::LOCAL, "zed").value();
  ASSERT_EQ(r.artists.size(), SEARCH_ARTISTS);
  EXPECT_EQ(r.artists.front().name, "Zed a");
  EXPECT_EQ(r.artists.back().name, "Zed t");

  // Inserted out of order; name order is by folded title.
  for (int i = 0; i < 40; ++i) {
    // 7 and 40 share no factor, so n takes each value from 0 to 39 once, in the order 0, 7, 14,
    // 21, 28, 35, 2 and so on.
    const int n = (i * 7) % 40;
    // Lowercase "echoes 05" must come before "Echoes 10"; plain byte order would put the capital E
    // first.
    track("Track", "Someone", std::string(n < 10 ? "echoes 0" : "Echoes ") + std::to_string(n));
  }
  r = search(db_, UserId::LOCAL, "echoes").value();
  std::vector<std::string> expected;
  for (int n = 0; n < 30; ++n) expected.push_back(std::string(n < 10 ? "echoes 0" : "Echoes ") + std::to_string(n));
  EXPECT_EQ(album_titles(r), expected);

  for (int i = 0; i < 120; ++i) track("Echo chamber", "Someone", std::nullopt);
  EXPECT_EQ(search(db_, UserId::LOCAL, "echo")->tracks.size(), SEARCH_TRACKS);
  // A larger limit does not lift the cap, though the 120 new tracks and the 40 on the Echoes
  // albums all match.
  EXPECT_EQ(search(db_, UserId::LOCAL, "echo", SEARCH_TRACKS + 50)->tracks.size(), SEARCH_TRACKS);
}

TEST_F(Search, SeesOnlyWhatTheUserSeesInScope) {
  exec_ok(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
  const auto anns = insert_library(db_, "/ann", 2);
  track("Mine", "Keeper", std::string("Vault"));
  insert_track(db_, row(anns, "t.flac", "Keepsake", "Keeper", std::string("Vault")));
  track("Straßenlied", "Keeper", std::string("Vault"));
  insert_track(db_, row(anns, "u.flac", "Straße", "Keeper", std::string("Vault")));
  // All four rows match by artist, two of them in the other user's library; the artist's track
  // count must leave those out as well.
  auto r = search(db_, UserId::LOCAL, "kee").value();
  EXPECT_EQ(track_titles(r), (std::vector<std::string>{"Mine", "Straßenlied"}));
  ASSERT_EQ(r.artists.size(), 1u);
  EXPECT_EQ(r.artists[0].tracks, 2);
  // The folded words see no more than the spelling does.
  EXPECT_EQ(track_titles(search(db_, UserId::LOCAL, "strasse").value()), (std::vector<std::string>{"Straßenlied"}));
  // A scope narrows what the user sees and grants nothing: scoped to a library hidden from the
  // local user, the search comes back empty.
  scope_to(anns);
  r = search(db_, UserId::LOCAL, "kee").value();
  EXPECT_TRUE(r.artists.empty() && r.albums.empty() && r.tracks.empty());
  EXPECT_TRUE(search(db_, UserId::LOCAL, "strasse").value().tracks.empty());
}

TEST_F(Search, AFailingReadGivesNoPartialAnswer) {
  track("Bad", "Someone", std::nullopt);
  // The write accepts the negative year, but reading the row back fails, and search must then
  // return the error rather than lists without the track.
  exec_ok(db_, "UPDATE tracks SET year = -1");
  auto r = search(db_, UserId::LOCAL, "bad");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::Sqlite);
}

}  // namespace
}  // namespace tavro_core::library::query
