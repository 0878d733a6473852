// The library pane without a window: scope, reload, views and back stack,
// rows, selection and resolution to files, stars, over a scanned library.

#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/update_areas.h"
#include "gui/workers/library.h"
#include "gui/workers/meta.h"
#include "library/db/rows.h"
#include "library/users/favorites.h"
#include "library_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace lp = tavro::gui::library_pane;
namespace lib = tavro::gui::lib;
namespace db = tavro_core::library;
using tavro::gui::LibraryItem;
using tavro::gui::LibraryKey;
using tavro::gui::LibraryPane;
using tavro::gui::LibraryRow;
using tavro::gui::LibraryScope;
using tavro::gui::LibraryView;

// The scanned library is made once; each test opens its own copy.
class LibraryPaneTest : public ::testing::Test {
 protected:
  // Runs once before the first test, since encoding six files with ffmpeg and scanning them is too
  // slow to repeat. The paths in files_ stay valid for the whole suite because the folder lives
  // until TearDownTestSuite.
  static void SetUpTestSuite() {
    shared_ = new TempDir();
    files_ = make_library(shared_->path());
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  // Gives the pane an open database before lp::reload, which reads the servers, counts and lists
  // from it. A failed ASSERT here ends SetUp and gtest skips the test body, so tests can use
  // *pane().db unchecked until they reset it themselves.
  void SetUp() override {
    // Tests star items, drop tables and delete tracks, so each works on a copy. The track paths
    // inside the copy still point into the shared folder, where the audio files are.
    fs::copy_file(files_.db, tmp_ / "library.db");
    auto opened = db::open_db(tmp_ / "library.db");
    ASSERT_TRUE(opened);
    app_.library_pane.db.emplace(std::move(opened->db));
    // The star backup goes into this folder: StarAnswersAndOneBackupForABurst looks for
    // favorites.toml there.
    app_.library_pane.db_folder = tmp_.path();
    auto mirrors = pane().db->mirrors();
    ASSERT_TRUE(mirrors && mirrors->size() == 1);
    mirror_ = mirrors->front().id;
    auto locals = db::list_local_libraries(*pane().db, db::UserId::LOCAL);
    ASSERT_TRUE(locals && locals->size() == 1);
    local_ = locals->front().id;
    lp::reload(pane());
  }
  LibraryPane& pane() { return app_.library_pane; }
  // Gives 0 both when the query fails and when no track has this path, so a caller that needs a
  // real id must pass a file the fixture has scanned.
  std::int64_t track_id(const fs::path& path) {
    lp::prepare_scope(pane());
    auto t = db::query::track_by_path(*pane().db, db::UserId::LOCAL, path);
    return t && *t ? (*t)->id : 0;
  }
  // Turns the rows into plain texts, so one comparison checks kind, order and flag together.
  // Artist and Album rows are dereferenced without a check and must therefore have a key. The key
  // supplies the name, while titles and playlist names are looked up through the row.
  std::vector<std::string> row_texts() {
    std::vector<std::string> out;
    for (const auto& row : pane().rows) {
      switch (row.kind) {
        case LibraryRow::Kind::Header: out.emplace_back(lp::header_text(row)); break;
        // The flag tells whether any of the starred tracks can be played: "tracks+" stands for an
        // enabled "Play all", "tracks-" for a disabled one.
        case LibraryRow::Kind::StarredTracksHeader: out.push_back(row.flag ? "tracks+" : "tracks-"); break;
        case LibraryRow::Kind::MissingStar: out.push_back("missing"); break;
        case LibraryRow::Kind::Artist: out.push_back("artist " + std::get<lib::Artist>(lp::row_key(pane(), row)->value).name); break;
        // An album without a name is written "-". The flag adds " +artist", as on Mix in Ann's
        // view, where the album is filed under somebody else.
        case LibraryRow::Kind::Album: {
          const auto k = std::get<lib::Album>(lp::row_key(pane(), row)->value);
          out.push_back("album " + k.album.value_or("-") + (row.flag ? " +artist" : ""));
          break;
        }
        case LibraryRow::Kind::Track:
        case LibraryRow::Kind::Play: out.push_back("track " + lp::row_track(pane(), row).title); break;
        case LibraryRow::Kind::Playlist: out.push_back("playlist " + pane().playlists[row.index].name); break;
      }
    }
    return out;
  }

  static TempDir* shared_;
  static LibraryFiles files_;
  // Declared before app_ because members are destroyed in reverse order: the pane's database goes
  // first, then the folder its file lies in.
  TempDir tmp_;
  tavro::gui::App app_ = tavro::gui::make_app({}, {});
  std::int64_t mirror_ = 0;
  std::int64_t local_ = 0;
};
TempDir* LibraryPaneTest::shared_ = nullptr;
LibraryFiles LibraryPaneTest::files_;

LibraryView view(auto v) { return LibraryView{std::move(v)}; }
LibraryKey track_key(const fs::path& p) { return LibraryKey{lib::Track{p}}; }

// The answer has three forms: nullopt means no restriction, a list names the libraries to read,
// and an empty list matches none. A server that is not mirrored must give the empty list, or
// choosing it would show everything.
TEST_F(LibraryPaneTest, ScopeRuleByViewFilterAndSource) {
  using Ids = std::optional<std::vector<std::int64_t>>;
  const LibraryScope local{}, all{LibraryScope::Kind::All, {}}, home{LibraryScope::Kind::Server, "home"},
      gone{LibraryScope::Kind::Server, "gone"};
  struct Case {
    LibraryView view;
    std::string filter;
    LibraryScope scope;
    Ids want;
  };
  // Three rules meet here. Top views and real searches follow the chosen source. A drill-in view
  // with a blank filter follows its own server, where nullopt means the local library, so Ann
  // gives local_ even under All. Playlists are unrestricted until something is searched. Blanks
  // and tabs count as no search, which is why "  " still gives Cara's mirror under a local source.
  const Case cases[] = {
      {view(lib::Artists{}), "", local, std::vector{local_}},
      {view(lib::Artists{}), "", all, std::nullopt},
      {view(lib::Tracks{}), "", home, std::vector{mirror_}},
      {view(lib::Tracks{}), "", gone, std::vector<std::int64_t>{}},
      // A drill-in view follows the server it came from while nothing is searched.
      {view(lib::Artist{"Ann", std::nullopt}), "", all, std::vector{local_}},
      {view(lib::Album{"Cara", "home", "Far"}), "  ", local, std::vector{mirror_}},
      {view(lib::Artist{"Cara", "home"}), "x", local, std::vector{local_}},
      // Playlists see every library.
      {view(lib::Playlists{}), "", home, std::nullopt},
      {view(lib::Playlist{4}), "\t", local, std::nullopt},
      {view(lib::Playlists{}), "a", home, std::vector{mirror_}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lp::scope_ids(pane(), c.view, c.filter, c.scope), c.want) << c.filter << " " << c.view.value.index();
  }
  // Without a mirrored server every choice shows every library.
  ASSERT_TRUE(pane().db->forget_server("home"));
  // The pane has not been reloaded since the server was forgotten, so the changed answer comes
  // from the database and not from the pane's own server list. Even the choices "home" and "gone"
  // and the view of Cara's album are unrestricted now.
  for (const auto& c : cases) EXPECT_EQ(lp::scope_ids(pane(), c.view, c.filter, c.scope), std::nullopt);
}

TEST_F(LibraryPaneTest, ReloadReadsServersFallsBackToLocalAndClearsTheErrorLine) {
  EXPECT_EQ(pane().servers, std::vector<std::string>{"home"});
  // Three tracks in First, two in Mix and one in Old. The two WMA files count, since being indexed
  // does not depend on being playable.
  EXPECT_EQ(pane().stats.tracks, 6);  // Local: the six scanned files
  lp::set_source(pane(), LibraryScope{LibraryScope::Kind::All, {}});
  // The six local tracks and "Far One" from the mirror. set_source reloads by itself, so no call
  // to reload is needed in between.
  EXPECT_EQ(pane().stats.tracks, 7);

  // A failing step stops the reload: the counts read before it stay new,
  // the lists after it keep their old contents.
  const auto artists_before = pane().lists.artists.size();
  // Reading the stars now fails, but counting the tracks does not. This puts the failure in the
  // middle of the reload, where old and new contents can be told apart.
  ASSERT_TRUE(pane().db->exec("DROP TABLE favorites"));
  lp::set_source(pane(), LibraryScope{LibraryScope::Kind::Server, "home"});
  ASSERT_TRUE(pane().error_text.has_value());
  // Already the count for "home", which has one track, while the artist list below is still the
  // one read for all libraries.
  EXPECT_EQ(pane().stats.tracks, 1);
  EXPECT_EQ(pane().lists.artists.size(), artists_before);

  // Once the library reads again the line goes.
  TempDir other;
  // The old connection is closed before the pane gets another database. The new copy comes from
  // the suite's file, which still has its favorites table.
  pane().db.reset();
  fs::copy_file(files_.db, other / "library.db");
  auto again = db::open_db(other / "library.db");
  ASSERT_TRUE(again);
  pane().db.emplace(std::move(again->db));
  // Forgotten before the reload, while the pane's scope still names "home". The reload then has to
  // notice that the chosen server no longer exists and fall back to Local.
  ASSERT_TRUE(pane().db->forget_server("home"));
  lp::reload(pane());
  EXPECT_FALSE(pane().error_text.has_value());
  EXPECT_EQ(pane().scope, LibraryScope{});  // the server named is gone
  EXPECT_TRUE(pane().servers.empty());
}

TEST_F(LibraryPaneTest, OpenTabAndBackRestoreViewFilterScrollAndSelectTheOpenedRow) {
  lp::open_tab(pane(), view(lib::Albums{}));
  // An arbitrary position set by hand, so that the value returned by go_back below can only come
  // from the saved stack entry.
  pane().scroll_y = 500.0f;
  const LibraryKey first{lib::Album{"Ann", std::nullopt, "First"}};
  // Opening an album also returns the file whose picture the pane wants, here the album's first
  // track. apply_meta later compares the file of an arriving picture with it.
  const auto cover = lp::open_tab(pane(), view(std::get<lib::Album>(first.value)));
  EXPECT_EQ(cover, std::optional<fs::path>(files_.one));
  EXPECT_EQ(pane().scroll_y, 0.0f);
  EXPECT_EQ(pane().back_stack.size(), 1u);
  // The third row shows the stem of 03.wma, although tagged() wrote the title "Three" into the
  // file. Code that looks for this track by title has to use "03".
  EXPECT_EQ(row_texts(), (std::vector<std::string>{"track One", "track Two", "track 03"}));  // the WMA is indexed untagged

  // A picture for another file is not this album's.
  lp::apply_meta(pane(), files_.two, std::make_shared<const tavro::gui::Picture>());
  // Pictures arrive later than the request, so one asked for by an earlier view may come in while
  // this album is shown. It has to be dropped, not displayed.
  EXPECT_FALSE(pane().cover);
  lp::apply_meta(pane(), files_.one, std::make_shared<const tavro::gui::Picture>());
  EXPECT_TRUE(pane().cover);

  // The return value is the scroll position to restore. go_back also selects the row that had been
  // opened and makes it the anchor, so the keyboard continues from where the user left.
  EXPECT_EQ(lp::go_back(pane()), 500.0f);
  EXPECT_EQ(pane().view, view(lib::Albums{}));
  EXPECT_EQ(pane().selection, std::set<LibraryKey>{first});
  EXPECT_EQ(pane().anchor, first);
  EXPECT_EQ(lp::go_back(pane()), 0.0f);  // an empty stack

  // From a search: the search text comes back.
  lp::set_filter(pane(), "Fir");
  lp::open_tab(pane(), view(lib::Artist{"Ann", std::nullopt}));
  // The filter moves onto the stack with the view it belonged to, and the opened view starts
  // unfiltered. Otherwise "Fir" would go on hiding rows inside the artist.
  EXPECT_EQ(pane().filter, "");
  lp::open_tab(pane(), view(lib::Album{"Ann", std::nullopt, "First"}));
  // The entries are Albums with the filter "Fir" and the artist view with none. The text therefore
  // returns only after the second go_back.
  EXPECT_EQ(pane().back_stack.size(), 2u);
  lp::go_back(pane());
  lp::go_back(pane());
  EXPECT_EQ(pane().filter, "Fir");
  // A top view empties the stack.
  lp::open_tab(pane(), view(lib::Artist{"Ann", std::nullopt}));
  lp::open_tab(pane(), view(lib::Tracks{}));
  EXPECT_TRUE(pane().back_stack.empty());
}

// These functions work on numbers alone, so the test needs neither the fixture nor a scanned
// library.
TEST(LibraryListNumbers, PagesWindowsCountsAndDurations) {
  // A page is one row less than what fits, so that a row of context stays visible, and at least 1.
  // With rows of 36, a height of 360 fits 10 and gives 9, and 108 fits 3 and gives 2. A zero,
  // negative or NaN height, as before the first layout, gives 1.
  const std::pair<float, std::size_t> pages[] = {{360.0f, 9}, {71.9f, 1}, {72.0f, 1}, {108.0f, 2}, {0.0f, 1},
                                                 {-40.0f, 1}, {NAN, 1}};
  for (const auto& [h, want] : pages) EXPECT_EQ(lp::page_rows(h), want) << h;

  struct W {
    std::size_t rows;
    float scroll, height;
    std::size_t first, last;
    float above, below;
  };
  // The window starts 6 rows above the first visible one and holds 12 more than fit. Scrolled to
  // 3600, the top row is 100, so first is 94, and 10 fitting rows make last 94 + 22 = 116. The
  // spacers are 94 × 36 = 3384 and 884 × 36 = 31824. Negative and infinite scroll count as 0, NaN
  // height as no rows, and both ends stop at the row count.
  const W windows[] = {{1000, 3600.0f, 360.0f, 94, 116, 3384.0f, 31824.0f},
                       {1000, -50.0f, 360.0f, 0, 22, 0.0f, 35208.0f},
                       {10, 3600.0f, 360.0f, 10, 10, 360.0f, 0.0f},
                       {0, 0.0f, 1400.0f, 0, 0, 0.0f, 0.0f},
                       {1000, INFINITY, NAN, 0, 12, 0.0f, 35568.0f}};
  for (const auto& w : windows) {
    const auto got = lp::visible_window(w.rows, w.scroll, w.height);
    EXPECT_EQ(got.first, w.first) << w.rows << " " << w.scroll;
    EXPECT_EQ(got.last, w.last) << w.rows << " " << w.scroll;
    // Exact comparison works for these floats because the spacers are whole multiples of 36, small
    // enough for a float to hold without rounding.
    EXPECT_EQ(got.above, w.above);
    EXPECT_EQ(got.below, w.below);
  }

  // The largest 64-bit value has 20 digits, which makes six commas; a buffer or a signed
  // conversion that is too small would show up here.
  const std::pair<std::uint64_t, const char*> counts[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(tavro::gui::format_count(n), text);

  // Durations are cut, not rounded: 59'999 ms is still "0 min", and 3'725'000 ms, which is 1 h 2
  // min 5 s, loses its seconds.
  const std::pair<std::int64_t, const char*> durations[] = {
      {59'999, "0 min"}, {60'000, "1 min"}, {3'599'999, "59 min"}, {3'600'000, "1 h 0 min"}, {3'725'000, "1 h 2 min"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(lp::duration_text(ms), text);
  // Track times have no hours field, so 3725 s is 62 × 60 + 5 and reads "62:05". An unknown
  // duration gives an empty text instead of "0:00".
  EXPECT_EQ(lp::track_time(3'725'000), "62:05");
  EXPECT_EQ(lp::track_time(std::nullopt), "");
}

TEST_F(LibraryPaneTest, RowsOfEveryView) {
  struct Case {
    LibraryView view;
    std::vector<std::string> rows;
  };
  // The source is Local, so Cara from the mirror is not among the artists. Ann has First as her
  // own album and Mix through one track on it; the flag makes that row name the artist the album
  // is filed under.
  const Case cases[] = {
      {view(lib::Artists{}), {"artist Ann", "artist Bob", "artist Various Artists"}},
      {view(lib::Artist{"Ann", std::nullopt}), {"album First", "album Mix +artist"}},
      {view(lib::Album{"Various Artists", std::nullopt, "Mix"}), {"track Mix One", "track Mix Two"}},
  };
  for (const auto& c : cases) {
    lp::open_tab(pane(), c.view);
    EXPECT_EQ(row_texts(), c.rows) << c.view.value.index();
  }
  lp::open_tab(pane(), view(lib::Tracks{}));
  EXPECT_EQ(pane().rows.size(), 6u);
  EXPECT_TRUE(pane().rows.front().flag);  // the album is shown
  lp::open_tab(pane(), view(lib::Albums{}));
  EXPECT_EQ(pane().rows.size(), 3u);

  // A search with tracks only: no empty headers; blanks are no search.
  lp::set_filter(pane(), "Two");
  const auto found = row_texts();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], "TRACKS");
  // Compared as a set because only the header's place matters here, not which of the two hits
  // comes first. "Mix Two" is found because the search matches inside a title.
  EXPECT_EQ(std::set<std::string>(found.begin() + 1, found.end()), (std::set<std::string>{"track Two", "track Mix Two"}));
  lp::set_filter(pane(), "   ");
  // The three albums of the Albums view again: First, Mix and Old.
  EXPECT_EQ(pane().rows.size(), 3u);

  // Favorites: four groups; only unplayable starred tracks disable "Play all".
  ASSERT_TRUE(pane().db->set_starred(db::UserId::LOCAL, db::StarredItem::artist(std::nullopt, "Bob"), true));
  // The stars cover the different groups: an artist, an album, a track that is indexed but not
  // playable, and a track whose row is deleted next.
  ASSERT_TRUE(pane().db->set_starred(db::UserId::LOCAL, db::StarredItem::album(std::nullopt, "Ann", "First"), true));
  ASSERT_TRUE(pane().db->set_starred(db::UserId::LOCAL, db::StarredItem::track(files_.three), true));
  ASSERT_TRUE(pane().db->set_starred(db::UserId::LOCAL, db::StarredItem::track(files_.one), true));
  // Removes only the track row and leaves its star, as happens when a starred file disappears from
  // the library. The exact title spares "Mix One".
  ASSERT_TRUE(pane().db->exec("DELETE FROM tracks WHERE title = 'One'"));
  lp::open_tab(pane(), view(lib::Favorites{}));
  // The star of "One" no longer has a track and moves to the last group. That leaves the WMA as
  // the only starred track in the library, so the header is "tracks-".
  EXPECT_EQ(row_texts(), (std::vector<std::string>{"ARTISTS", "artist Bob", "ALBUMS", "album First +artist", "tracks-",
                                                   "track 03", "NOT IN THE LIBRARY NOW", "missing"}));
}

TEST_F(LibraryPaneTest, PlaylistFilterFoldsAndRecentKeepsNameOrderForTies) {
  const auto one = track_id(files_.one);
  ASSERT_TRUE(pane().db->create_playlist(db::UserId::LOCAL, "\xC3\x89t\xC3\xA9 2023", std::span(&one, 1)));
  ASSERT_TRUE(pane().db->create_playlist(db::UserId::LOCAL, "Autumn", {}));
  ASSERT_TRUE(pane().db->create_playlist(db::UserId::LOCAL, "Winter", std::span(&one, 1)));
  // Equal times create the tie on purpose, and the next statement makes Autumn the older one.
  // Without fixed times the order would depend on how fast the playlists were created.
  ASSERT_TRUE(pane().db->exec("UPDATE playlists SET changed_at = 100"));
  ASSERT_TRUE(pane().db->exec("UPDATE playlists SET changed_at = 50 WHERE name = 'Autumn'"));
  lp::open_tab(pane(), view(lib::Playlists{}));
  // The accented capital sorts as an E, between A and W. A comparison of raw bytes would put it
  // last, since 0xC3 is greater than any ASCII letter.
  EXPECT_EQ(row_texts(), (std::vector<std::string>{"playlist Autumn", "playlist \xC3\x89t\xC3\xA9 2023", "playlist Winter"}));
  lp::set_playlist_sort(pane(), true);
  // The newest come first: the two at 100 in name order, then Autumn at 50.
  EXPECT_EQ(row_texts(), (std::vector<std::string>{"playlist \xC3\x89t\xC3\xA9 2023", "playlist Winter", "playlist Autumn"}));
  lp::set_playlist_filter(pane(), " \xC3\x89T\xC3\x89 ");
  // The filter is trimmed and folded for accented letters too, so the capital accented letters
  // typed find the small one in the name. Folding ASCII alone would miss it.
  EXPECT_EQ(row_texts(), (std::vector<std::string>{"playlist \xC3\x89t\xC3\xA9 2023"}));
  lp::set_playlist_filter(pane(), "  ");
  EXPECT_EQ(pane().rows.size(), 3u);

  // An empty playlist has a key but stands for nothing.
  lp::set_playlist_sort(pane(), false);
  // Sorted by name again, row 0 is Autumn, created without tracks, and row 1 has one. A key is
  // enough to select or open a row; an item also needs something to play, so callers must check
  // both.
  EXPECT_TRUE(lp::row_key(pane(), pane().rows[0]));
  EXPECT_FALSE(lp::row_item(pane(), pane().rows[0]));
  EXPECT_TRUE(lp::row_item(pane(), pane().rows[1]));
}

// A key identifies any row that can be selected, whereas an item exists only if at least one
// playable file stands behind it. Mixing the two up would make WMA rows either unselectable or
// draggable into the queue.
TEST_F(LibraryPaneTest, KeysAndItemsOfRows) {
  lp::open_tab(pane(), view(lib::Artist{"Bob", std::nullopt}));
  ASSERT_EQ(pane().rows.size(), 2u);  // Old, and Mix through one of its tracks
  // Looked up by name, so the test does not depend on whether Old or Mix is listed first.
  const auto old = std::find_if(pane().rows.begin(), pane().rows.end(), [&](const LibraryRow& r) {
    return std::get<lib::Album>(lp::row_key(pane(), r)->value).album == "Old";
  });
  ASSERT_NE(old, pane().rows.end());
  EXPECT_FALSE(lp::row_item(pane(), *old));  // no playable track
  lp::open_tab(pane(), view(lib::Album{"Ann", std::nullopt, "First"}));
  EXPECT_EQ(lp::row_key(pane(), pane().rows[2]), track_key(files_.three));
  EXPECT_FALSE(lp::row_item(pane(), pane().rows[2]));
  const auto item = lp::row_item(pane(), pane().rows[0]);
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<lib::Track>(item->value).path, files_.one);
  EXPECT_EQ(lp::open_playlist_item(track_key(files_.one)), std::nullopt);
  // No playlist with id 3 exists in this library: the view is derived from the key alone, without
  // asking the database. Keys of other kinds, like the track above, give nullopt.
  EXPECT_EQ(lp::open_playlist_item(LibraryKey{lib::Playlist{3}}), view(lib::Playlist{3}));
}

TEST_F(LibraryPaneTest, ClickRulesAndPress) {
  lp::open_tab(pane(), view(lib::Tracks{}));
  const auto keys = lp::selection_keys(pane());
  ASSERT_EQ(keys.size(), 6u);
  // Builds the expected selection from positions in the list, which keeps the steps below
  // readable.
  auto sel = [&](std::initializer_list<int> at) {
    std::set<LibraryKey> s;
    for (int i : at) s.insert(keys[static_cast<std::size_t>(i)]);
    return s;
  };
  struct Step {
    int key;
    bool control, shift;
    std::set<LibraryKey> selection;
    int anchor;
  };
  // The steps depend on each other: each starts from the selection and anchor the one before left.
  // Shift ranges run from the anchor, so Shift+0 with the anchor at 1 gives rows 0 and 1 and
  // leaves the anchor alone. Ctrl+Shift+5 with the anchor at 4 adds rows 4 and 5 to what was
  // there.
  const Step steps[] = {
      {1, false, true, sel({1}), 1},           // Shift without an anchor: a plain click
      {3, false, true, sel({1, 2, 3}), 1},     // extends from the anchor
      {0, false, true, sel({0, 1}), 1},        // extends upward, dropping the rest
      {4, true, false, sel({0, 1, 4}), 4},     // Ctrl toggles in and moves the anchor
      {5, true, true, sel({0, 1, 4, 5}), 4},   // Ctrl+Shift keeps what was selected
      {2, false, false, sel({2}), 2},          // plain
      {2, true, false, sel({}), 2},            // Ctrl on the only row: empty, anchor stays
  };
  for (const auto& s : steps) {
    lp::click_row(pane(), keys[static_cast<std::size_t>(s.key)], s.control, s.shift);
    EXPECT_EQ(pane().selection, s.selection) << s.key;
    EXPECT_EQ(pane().anchor, keys[static_cast<std::size_t>(s.anchor)]) << s.key;
  }

  // A press on a row of a selection of two drags both; elsewhere only that row.
  lp::click_row(pane(), keys[0], false, false);
  lp::click_row(pane(), keys[1], true, false);
  // A press only answers what would be dragged and leaves the selection as it is, because a press
  // may still become a plain click.
  const auto both = lp::press_row(pane(), keys[1]);
  ASSERT_TRUE(both);
  EXPECT_EQ(std::get<std::vector<LibraryItem>>(both->value).size(), 2u);
  // Looked up in the list, as it has to be a row outside the selected first two for the next check
  // to mean anything.
  const auto mix = std::find(keys.begin(), keys.end(), track_key(files_.mix_one));
  ASSERT_NE(mix, keys.end());
  const auto alone = lp::press_row(pane(), *mix);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(std::holds_alternative<lib::Track>(alone->value));
  EXPECT_EQ(pane().selection, sel({0, 1}));

  lp::select_all(pane());
  EXPECT_EQ(pane().selection.size(), 6u);
  // Selecting everything keeps the anchor where the last Ctrl+click put it, so a following
  // Shift+click still extends from row 1.
  EXPECT_EQ(pane().anchor, keys[1]);
  lp::clear_selection(pane());
  EXPECT_TRUE(pane().selection.empty());
  EXPECT_FALSE(pane().anchor);

  // The cursor moves over rows with keys and scrolls them into view.
  pane().viewport_height = 72.0f;
  // With a viewport of 72, two rows of 36 are visible, and the positions expected below follow
  // from that.
  pane().scroll_y = 0.0f;
  EXPECT_FALSE(lp::move_cursor(pane(), 2, 0));  // first row, already shown
  EXPECT_EQ(pane().anchor, keys[0]);
  // The last of 6 rows ends at 216, so the list scrolls to 216 − 72 = 144, just far enough to show
  // it at the bottom edge.
  EXPECT_EQ(lp::move_cursor(pane(), 3, 0), std::optional<float>(6 * 36.0f - 72.0f));
  EXPECT_EQ(pane().selection, sel({5}));
  // Row 4 begins at 144 and is already shown, so no scrolling is asked for. This holds only
  // because the pane took over the new scroll position itself in the step before.
  EXPECT_EQ(lp::move_cursor(pane(), 0, -1), std::nullopt);
  EXPECT_EQ(lp::move_cursor(pane(), 1, -1), std::optional<float>(3 * 36.0f));  // one row a page
}

TEST_F(LibraryPaneTest, SelectedTracksResolveToPlayableFiles) {
  const auto one = track_id(files_.one);
  const auto three = track_id(files_.three);
  lp::set_source(pane(), LibraryScope{LibraryScope::Kind::All, {}});
  // The playlist mixes a playable local track, a WMA and a mirrored track, so its case tests both
  // the playable rule and the reach over several libraries.
  std::vector<std::int64_t> entries{one, three};
  // The mirror's folder joined with the song's path. No such file was ever created; the track
  // still resolves later, since the index decides and not the disk.
  auto far = db::query::track_by_path(*pane().db, db::UserId::LOCAL, shared_->path() / "mirror-home" / "Cara/Far/01.flac");
  ASSERT_TRUE(far && *far);
  entries.push_back((*far)->id);
  auto list = pane().db->create_playlist(db::UserId::LOCAL, "Mixed", entries);
  ASSERT_TRUE(list);
  // Set to the server on purpose: most cases below expect local files, which would be lost if
  // resolving an item were limited to the source shown.
  lp::set_source(pane(), LibraryScope{LibraryScope::Kind::Server, "home"});

  using Files = std::vector<fs::path>;
  struct Case {
    LibraryItem item;
    Files want;
  };
  // Resolving never fails outwardly: an album of WMA files only and a playlist id that does not
  // exist both give an empty list. For a list of items the results are joined one after another,
  // so "Two" appears once for itself and once within First.
  const Case cases[] = {
      // The artist's own albums only (Mix is filed under Various Artists); the WMA is left out.
      {LibraryItem{lib::Artist{"Ann", std::nullopt}}, Files{files_.one, files_.two}},
      {LibraryItem{lib::Album{"Bob", std::nullopt, "Old"}}, Files{}},
      {LibraryItem{lib::Album{"Various Artists", std::nullopt, "Mix"}}, Files{files_.mix_one, files_.mix_two}},
      // A playlist takes every library whatever the source.
      {LibraryItem{lib::Playlist{*list}}, Files{files_.one, (*far)->path}},
      {LibraryItem{lib::Playlist{*list + 100}}, Files{}},
      // Duplicates are kept, in the order of the items.
      {LibraryItem{std::vector<LibraryItem>{LibraryItem{lib::Track{files_.two}},
                                            LibraryItem{lib::Album{"Ann", std::nullopt, "First"}}}},
       Files{files_.two, files_.one, files_.two}},
  };
  for (const auto& c : cases) EXPECT_EQ(lp::selected_tracks(app_, c.item), c.want) << c.item.value.index();
  // The pane still follows its source afterwards.
  lp::reload(pane());
  // Resolving widened the reach for a moment; the count of 1 shows that a reload is limited to
  // "home" again.
  EXPECT_EQ(pane().stats.tracks, 1);

  // Starred tracks that are in the library.
  lp::set_source(pane(), LibraryScope{});
  // Compared with true, not merely tested, because the result carries both a possible error and
  // the new state of the star.
  ASSERT_EQ(pane().db->set_starred(db::UserId::LOCAL, db::StarredItem::track(files_.two), true), true);
  ASSERT_EQ(pane().db->set_starred(db::UserId::LOCAL, db::StarredItem::track(files_.three), true), true);
  EXPECT_EQ(lp::selected_tracks(app_, LibraryItem{lib::Favorites{}}), Files{files_.two});

  pane().db.reset();
  // Without a database nothing resolves, not even a track item that already holds its path.
  EXPECT_TRUE(lp::selected_tracks(app_, LibraryItem{lib::Track{files_.one}}).empty());
}

// A star is stored and shown at once, while the backup file is written by a job handed back as an
// effect. The test runs the jobs itself and so controls what happens between request and write.
TEST_F(LibraryPaneTest, StarAnswersAndOneBackupForABurst) {
  using tavro::gui::LibraryMsg;
  auto toggle = [&](LibraryKey key) {
    return tavro::gui::update_library(app_, LibraryMsg(tavro::gui::msg::ToggleStar{
                                                std::make_shared<const tavro::gui::StarTarget>(tavro::gui::StarTarget{key})}));
  };
  const LibraryKey ann{lib::Artist{"Ann", std::nullopt}};
  auto first = toggle(ann);
  EXPECT_FALSE(app_.status_text);
  EXPECT_TRUE(tavro_core::favorites::is_starred(pane().starred_sets, db::StarredItem::artist(std::nullopt, "Ann")));
  // The one effect is the backup job. Until it has run it counts as pending, which is why the next
  // two stars return empty tasks.
  ASSERT_EQ(first.task.effects.size(), 1u);
  // Two more while the first write has not run: no second job.
  EXPECT_TRUE(toggle(LibraryKey{lib::Album{"Ann", std::nullopt, "First"}}).task.empty());
  EXPECT_TRUE(toggle(track_key(files_.two)).task.empty());
  auto& job = std::get<tavro::gui::Job>(first.task.effects[0]);
  // A job that succeeds has no message to send.
  EXPECT_FALSE(job.run());
  std::ifstream in(tmp_ / "favorites.toml");
  std::stringstream text;
  text << in.rdbuf();
  // Both were starred after the job was created, so the job must read the stars when it runs. If
  // it took a copy when created, the burst's later stars would be missing from the backup.
  EXPECT_NE(text.str().find("First"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("02.flac"), std::string::npos) << text.str();
  // After the job the next star starts another.
  auto second = toggle(ann);
  // Running the job cleared the pending mark. If it stayed set, no star after the first burst
  // would reach the backup.
  ASSERT_EQ(second.task.effects.size(), 1u);
  EXPECT_FALSE(std::get<tavro::gui::Job>(second.task.effects[0]).run());
  EXPECT_FALSE(tavro_core::favorites::is_starred(pane().starred_sets, db::StarredItem::artist(std::nullopt, "Ann")));

  // A backup that cannot be written says so as a status.
  fs::remove(tmp_ / "favorites.toml");
  // A folder with something in it now stands where the file belongs, so it can be neither written
  // nor replaced.
  fs::create_directories(tmp_ / "favorites.toml" / "x");
  auto failed = toggle(ann);
  ASSERT_EQ(failed.task.effects.size(), 1u);
  const auto answer = std::get<tavro::gui::Job>(failed.task.effects[0]).run();
  ASSERT_TRUE(answer);
  const auto* status = tavro::gui::message_as<tavro::gui::msg::Status>(*answer);
  ASSERT_NE(status, nullptr);
  // rfind from position 0 tests the beginning of the text only; what follows comes from the system
  // and may differ.
  EXPECT_EQ(status->text.rfind("Favorites: ", 0), 0u) << status->text;

  struct Case {
    LibraryKey key;
    const char* text;
  };
  const Case outside{track_key(tmp_ / "elsewhere.flac"),
                     "Only tracks in your library can be starred: add their folder in Browse (Add\xE2\x80\xA6)"};
  // toggle_star answers with the text to show when the star was refused, and with nullopt when it
  // was stored.
  EXPECT_EQ(lp::toggle_star(pane(), outside.key), std::optional<std::string>(outside.text));
  pane().db.reset();
  EXPECT_EQ(lp::toggle_star(pane(), ann), std::optional<std::string>("No library index"));
  pane().error_text = "cannot open";
  // A known reason why the library could not be opened takes precedence over the general text.
  EXPECT_EQ(lp::toggle_star(pane(), ann), std::optional<std::string>("cannot open"));
}

TEST_F(LibraryPaneTest, ArmsForClicksPlayingScansAndTheKeyboard) {
  using tavro::gui::LibraryMsg;
  namespace msg = tavro::gui::msg;
  // No engine runs behind this handle. The receiving end stays in scope, so the channel remains
  // open while the queue is examined.
  auto [tx, rx] = tavro_core::base::channel<tavro_core::engine::EngineCommand>();
  app_.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), std::make_shared<tavro_core::engine::SharedStatus>()));
  auto run = [&](LibraryMsg m) { return tavro::gui::update_library(app_, std::move(m)); };
  auto key_of = [](LibraryKey k) { return std::make_shared<const LibraryKey>(std::move(k)); };
  const LibraryKey first{lib::Album{"Ann", std::nullopt, "First"}};
  lp::open_tab(pane(), view(lib::Albums{}));

  // Ctrl+click selects an album row; a plain click opens it; a click that
  // ends a drag does nothing.
  app_.modifiers = tavro::gui::kModControl;
  run(msg::LibraryRowClicked{key_of(first)});
  EXPECT_EQ(pane().selection, std::set<LibraryKey>{first});
  EXPECT_EQ(pane().view, view(lib::Albums{}));
  app_.modifiers = 0;
  // The flag lives in the queue pane but holds for both lists. A mouse release after a drag also
  // arrives as a click, which would otherwise open the album that was just dragged.
  app_.queue_pane.drag_ended = true;
  run(msg::LibraryRowClicked{key_of(first)});
  EXPECT_EQ(pane().view, view(lib::Albums{}));
  run(msg::LibraryRowPressed{key_of(first)});  // a press clears the flag and arms a drag
  EXPECT_FALSE(app_.queue_pane.drag_ended);
  ASSERT_TRUE(pane().drag_item);
  EXPECT_TRUE(app_.drag.rows);
  // No release follows the press in this test, so the armed drag is taken away by hand before the
  // click.
  app_.drag.rows.reset();
  const auto opened = run(msg::LibraryRowClicked{key_of(first)});
  EXPECT_EQ(pane().view, view(std::get<lib::Album>(first.value)));
  EXPECT_EQ(app_.keyboard_focus, tavro::gui::KeyboardFocus::Library);
  ASSERT_EQ(opened.task.effects.size(), 1u);
  // The opened view starts at the top, and the list widget has to be told so; changing scroll_y in
  // the pane alone does not move it.
  EXPECT_EQ(std::get<tavro::gui::ScrollTo>(opened.task.effects[0]).id, "library-list");

  // Play: the playable files of the album go to the queue, the first plays.
  run(msg::PlaySelection{std::make_shared<const LibraryItem>(LibraryItem{std::get<lib::Album>(first.value)})});
  const auto& entries = app_.player->queue().entries;
  // First has three tracks, but the WMA is left out.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, files_.one);
  EXPECT_EQ(entries[1].path, files_.two);
  // Nothing playable: nothing queued.
  run(msg::QueueSelection{std::make_shared<const LibraryItem>(LibraryItem{lib::Album{"Bob", std::nullopt, "Old"}})});
  EXPECT_EQ(app_.player->queue().entries.size(), 2u);

  // Keys: Backspace goes back, Enter opens the cursor's row, "." queues the selection.
  tavro::gui::library_key(app_, 5, 0);
  EXPECT_EQ(pane().view, view(lib::Albums{}));
  // Going back put the cursor on the opened album, and the next two keys act on it. Queueing comes
  // before Enter because Enter leaves this view.
  EXPECT_EQ(pane().anchor, first);
  tavro::gui::library_key(app_, 7, 0);
  // The two playable tracks of First are appended to the two already queued.
  EXPECT_EQ(app_.player->queue().entries.size(), 4u);
  tavro::gui::library_key(app_, 4, 0);
  EXPECT_EQ(pane().view, view(std::get<lib::Album>(first.value)));

  // A scan's end: its progress goes, a failure is a status text.
  run(msg::ScanProgress{std::make_shared<const tavro::gui::ScanReport>(tavro::gui::ScanReport{0, 1, 3, 9})});
  ASSERT_TRUE(pane().scan_progress);
  EXPECT_EQ(pane().scan_progress->total, 9u);
  run(msg::LibraryResult{std::make_shared<const tavro::gui::LibraryAnswer>(
      tavro::gui::LibraryAnswer{std::unexpected(std::string("disk full"))})});
  // The progress has to go on failure as well, or the pane would look as if it were still
  // scanning.
  EXPECT_FALSE(pane().scan_progress);
  EXPECT_EQ(app_.status_text, std::optional<std::string>("Library scan failed: disk full"));
  db::scan::ScanReport report;
  // A scan can succeed and still have skipped folders. Those are kept in the pane as a list and
  // not reported as a failed scan.
  report.unreadable = {"/m/locked"};
  run(msg::LibraryResult{std::make_shared<const tavro::gui::LibraryAnswer>(tavro::gui::LibraryAnswer{report})});
  EXPECT_EQ(pane().unreadable_folders, std::vector<std::string>{"/m/locked"});
}

TEST_F(LibraryPaneTest, AServerSyncShowsWhatChangedInTheIndex) {
  lp::open_tab(pane(), view(lib::Playlists{}));
  ASSERT_TRUE(pane().playlists.empty());
  // What the sync wrote to the index, behind the pane's back.
  ASSERT_TRUE(pane().db->create_playlist(db::UserId::LOCAL, "Synced", {}));
  tavro::gui::update_servers(app_, tavro::gui::msg::ServersSynced{});
  // The playlist was written without a reload, so only the handling of ServersSynced can have
  // brought it into the pane, both into the list and into the rows built from it.
  ASSERT_EQ(pane().playlists.size(), 1u);
  EXPECT_EQ(pane().playlists[0].name, "Synced");
  EXPECT_EQ(pane().rows.size(), 1u);
}

TEST_F(LibraryPaneTest, RowsDragIntoTheQueueAndCtrlASelectsTheList) {
  namespace msg = tavro::gui::msg;
  using tavro::gui::QueueMsg;
  auto [tx, rx] = tavro_core::base::channel<tavro_core::engine::EngineCommand>();
  app_.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), std::make_shared<tavro_core::engine::SharedStatus>()));
  auto queue = [&](QueueMsg m) { return tavro::gui::update_queue(app_, std::move(m)); };
  std::vector<fs::path> start{files_.three};
  app_.player->insert_paths(start, std::nullopt, false);
  // The id names this queue entry for the hover message below. insert_paths takes the path as
  // given, so a WMA can serve as the target row.
  const auto three = app_.player->queue().entries.at(0).id;

  // An album row dragged over the queue's first row lands above it.
  lp::open_tab(pane(), view(lib::Albums{}));
  const LibraryKey first{lib::Album{"Ann", std::nullopt, "First"}};
  tavro::gui::update_library(app_, msg::LibraryRowPressed{std::make_shared<const LibraryKey>(first)});
  queue(msg::QueueDragMoved{{10.0f, 10.0f}});
  // The first move gives the starting point, and this one is 30 further on, far enough to turn the
  // armed press into a drag.
  queue(msg::QueueDragMoved{{40.0f, 10.0f}});
  ASSERT_TRUE(app_.drag.rows && app_.drag.rows->moving);
  // Counts the files that would be dropped, not the rows: one album row stands for two playable
  // tracks.
  EXPECT_EQ(app_.drag.rows->count, 2u);
  queue(msg::QueueRowHovered{three});
  queue(msg::QueueDragReleased{});
  std::vector<fs::path> paths;
  for (const auto& e : app_.player->queue().entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<fs::path>{files_.one, files_.two, files_.three}));

  // Ctrl+A in the shown library list selects its rows, not the queue's.
  lp::open_tab(pane(), view(lib::Tracks{}));
  // Ctrl+A arrives as a queue message whichever list is in use. The shown tab and the keyboard
  // focus decide that it goes to the library.
  app_.side_tab = tavro::gui::SideTab::Library;
  app_.keyboard_focus = tavro::gui::KeyboardFocus::Library;
  queue(msg::SelectAll{});
  const auto keys = lp::selection_keys(pane());
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(pane().selection, std::set<LibraryKey>(keys.begin(), keys.end()));
  EXPECT_TRUE(app_.queue_pane.selected.empty());
}

}  // namespace
}  // namespace tavro_test
