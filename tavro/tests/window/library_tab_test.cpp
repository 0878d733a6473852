// The Library tab in the window over a scanned library: the status area,
// the back row, the unreadable-folders note and the view headers.

#include "../gui/library_fixture.h"
#include "gui/app/library_pane.h"
#include "gui/workers/upload_worker.h"
#include "harness.h"

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace lp = tavro::gui::library_pane;
namespace lib = tavro::gui::lib;
using namespace tavro::gui;

class LibraryTab : public WindowHarness {
 protected:
  // Prepares the pane before the window opens: the database goes in first, since reload fills the
  // pane from it. The app is then moved into the runtime, so tests reach the pane through pane()
  // from there on.
  void open_library() {
    files_ = make_library(tmp_.path() / "lib");
    App app = make_app({}, {});
    app.prefs.roots = {files_.music};
    app.side_tab = SideTab::Library;
    auto opened = tavro_core::library::open_db(files_.db);
    ASSERT_TRUE(opened);
    app.library_pane.db.emplace(std::move(opened->db));
    app.library_pane.server_labels["home"] = "Home NAS";
    lp::reload(app.library_pane);
    open(std::move(app));
    step(2);
  }
  LibraryPane& pane() { return app().library_pane; }
  // A missing widget gives "(none)", so a comparison fails with a readable text and no null record
  // is followed.
  std::string label(const std::string& id) {
    const auto* r = find(id);
    return r ? r->label : "(none)";
  }
  LibraryFiles files_;
};

TEST_F(LibraryTab, StatusAreaCountsScansPlaylistsAndSelections) {
  open_library();
  EXPECT_EQ(label("library-status"), "6 tracks");
  EXPECT_NE(find_label("This PC"), nullptr);  // a mirrored server: the source row
  EXPECT_NE(find_label("Home NAS"), nullptr);

  struct Case {
    const char* name;
    std::function<void()> set;
    const char* want;
  };
  // The cases build on one another and must keep their order. The playlist is created in the tab
  // opened by the case before it. The search is set while that tab is open, and its status counts
  // tracks, back at the real 6 although the first case had overwritten the number. The last case
  // leaves a scan running for the check after the loop.
  const Case cases[] = {
      {"big", [&] { pane().stats.tracks = 1234567; }, "1,234,567 tracks"},
      {"no playlists", [&] { lp::open_tab(pane(), LibraryView{lib::Playlists{}}); }, "0 playlists"},
      {"one playlist",
       [&] {
         ASSERT_TRUE(pane().db->create_playlist(tavro_core::library::UserId::LOCAL, "Road", {}));
         lp::reload(pane());
       },
       "1 playlist"},
      {"searching", [&] { lp::set_filter(pane(), "One"); }, "6 tracks"},
      {"scan starting", [&] { pane().scan_progress = ScanCounts{0, 0}; }, "Scanning\xE2\x80\xA6"},
      {"scanning", [&] { pane().scan_progress = ScanCounts{1500, 2000}; }, "Scanning 1,500 / 2,000"},
  };
  for (const auto& c : cases) {
    c.set();
    step();
    EXPECT_EQ(label("library-status"), c.want) << c.name;
  }
  const auto* rescan = find("library-status/rescan");
  ASSERT_NE(rescan, nullptr);
  EXPECT_FALSE(rescan->enabled);  // while a scan runs

  // With the scan over, the status area is free to show the selection again.
  pane().scan_progress.reset();
  lp::open_tab(pane(), LibraryView{lib::Tracks{}});
  const auto keys = lp::selection_keys(pane());
  lp::click_row(pane(), keys[0], false, false);
  // The first flag adds to the selection: without it, this click would leave one row selected and
  // not two.
  lp::click_row(pane(), keys[1], true, false);
  step();
  EXPECT_EQ(label("library-status"), "2 selected");
  ASSERT_NE(find("library-status/play"), nullptr);
  EXPECT_TRUE(find("library-status/play")->enabled);

  // A running upload takes the status area over the selection; the file
  // being sent counts, but never past the total.
  struct Upload {
    UploadProgressRecord progress;
    const char* want;
  };
  // The fields are the file, the files done, the total and the part of the current file sent. With
  // 0 of 2 done, the first is being sent, so it says 1 of 2; with 3 of 3 done, it stays at 3. The
  // part is held between 0 and 1 and then rounded: 0.125 gives 13%, 1.5 gives 100% and -0.5 gives
  // 0%.
  const Upload uploads[] = {
      {{"c.flac", 3, 3, 1.0f}, "Uploading 3 of 3 \xC2\xB7 c.flac 100%"},
      {{"a.flac", 0, 2, 0.125f}, "Uploading 1 of 2 \xC2\xB7 a.flac 13%"},
      {{"b.flac", 1, 4, 1.5f}, "Uploading 2 of 4 \xC2\xB7 b.flac 100%"},
      {{"b.flac", 1, 4, -0.5f}, "Uploading 2 of 4 \xC2\xB7 b.flac 0%"},
  };
  for (const auto& u : uploads) {
    app().upload_progress = std::make_shared<const UploadProgressRecord>(u.progress);
    step();
    EXPECT_EQ(label("library-status"), u.want);
    EXPECT_NE(find("library-status/stop"), nullptr);
    EXPECT_EQ(find("library-status/play"), nullptr);
  }
  // The selection was hidden by the upload, not lost, so its count comes back.
  app().upload_progress.reset();
  step();
  EXPECT_EQ(label("library-status"), "2 selected");
  EXPECT_EQ(find("library-status/stop"), nullptr);
}

// Names too long for their row are cut with "…" and show whole on hover.
TEST_F(LibraryTab, LongNamesAreCutWithAnEllipsisAndShownWholeOnHover) {
  open_library();
  // The two names differ in their last word alone, so once cut they may look the same, and the
  // whole name on hover tells them apart.
  const std::string first = "The Long Names Ensemble - A Remarkably Long Playlist Name That Goes On, Movement One";
  const std::string second = "The Long Names Ensemble - A Remarkably Long Playlist Name That Goes On, Movement Two";
  for (const std::string& name : {first, second}) {
    ASSERT_TRUE(pane().db->create_playlist(tavro_core::library::UserId::LOCAL, name, {}));
  }
  app().main_window.width = 720.0f;
  app().main_window.height = 420.0f;
  window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 720, 420);
  // Reads in the playlists just added to the database behind the pane's back.
  lp::reload(pane());
  lp::open_tab(pane(), LibraryView{lib::Playlists{}});
  step(3);
  std::vector<const WidgetRecord*> names;
  for (const auto& r : runtime().ui().records) {
    if (r.id.starts_with("library-row-") && r.id.ends_with("/name")) names.push_back(&r);
  }
  ASSERT_EQ(names.size(), 2u);
  for (const WidgetRecord* name : names) {
    SCOPED_TRACE(name->id);
    ASSERT_TRUE(name->label.ends_with("\xE2\x80\xA6")) << name->label;
    // The ellipsis is three bytes long. What is left must begin the first name, which also holds
    // for the second as long as the cut falls before their last words.
    EXPECT_TRUE(first.starts_with(name->label.substr(0, name->label.size() - 3)));
  }
  // Copied, because the steps below draw new frames and the pointers refer to this frame's
  // records.
  const WidgetRecord two = *names[1];
  move_to(two.rect.x + two.rect.w / 2.0f, two.rect.y + two.rect.h / 2.0f);
  step(2);
  const auto* tip = find(two.id + "/tooltip");
  ASSERT_NE(tip, nullptr);
  // Either name will do: the test does not fix the order of the list.
  EXPECT_TRUE(tip->label == first || tip->label == second) << tip->label;
  EXPECT_NE(tip->label, two.label);
}

TEST_F(LibraryTab, BackRowTitlesAndUnreadableFolders) {
  open_library();
  EXPECT_EQ(find("library-back"), nullptr);
  struct Case {
    LibraryView view;
    const char* title;
  };
  // An empty second field means the local library, not a server; an album without a name gets a
  // title of its own.
  const Case cases[] = {
      {LibraryView{lib::Artist{"Ann", std::nullopt}}, "Ann"},
      {LibraryView{lib::Album{"Ann", std::nullopt, "First"}}, "Ann \xC2\xB7 First"},
      {LibraryView{lib::Album{"Ann", std::nullopt, std::nullopt}}, "Ann \xC2\xB7 (no album)"},
  };
  for (const auto& c : cases) {
    lp::open_tab(pane(), c.view);
    step();
    EXPECT_NE(find("library-back"), nullptr);
    EXPECT_EQ(label("library-back/title"), c.title);
  }
  // A local artist with a mirrored server can be uploaded from the back row.
  lp::open_tab(pane(), LibraryView{lib::Artists{}});
  lp::open_tab(pane(), LibraryView{lib::Artist{"Ann", std::nullopt}});
  step();
  EXPECT_NE(find("library-back/upload"), nullptr);
  // Cara's music is already on the "home" server, so there is nothing to offer for upload.
  lp::open_tab(pane(), LibraryView{lib::Artist{"Cara", "home"}});
  step();
  EXPECT_EQ(find("library-back/upload"), nullptr);

  pane().unreadable_folders = {"/m/a"};
  step();
  EXPECT_EQ(label("library-unreadable"), "Could not read a folder (tracks kept): /m/a");
  pane().unreadable_folders = {"/m/a", "/m/b"};
  step();
  EXPECT_EQ(label("library-unreadable"), "Could not read folders (tracks kept): /m/a, /m/b");
  // Counts of zero still mean a scan is under way, as the field is set, and the note gives way to
  // it.
  pane().scan_progress = ScanCounts{};
  step();
  EXPECT_EQ(find("library-unreadable"), nullptr);
}

TEST_F(LibraryTab, AlbumAndPlaylistHeaders) {
  open_library();
  lp::open_tab(pane(), LibraryView{lib::Album{"Bob", std::nullopt, "Old"}});
  step();
  EXPECT_EQ(label("album/title"), "Old");
  ASSERT_NE(find("album/play"), nullptr);
  EXPECT_FALSE(find("album/play")->enabled);
  EXPECT_FALSE(find("album/queue")->enabled);

  lp::open_tab(pane(), LibraryView{lib::Album{"Ann", std::nullopt, "First"}});
  step();
  EXPECT_TRUE(find("album/play")->enabled);
  // A match at position 0 means that the text begins this way; what follows the track count is
  // left open.
  EXPECT_EQ(label("album/facts").rfind("2001 \xC2\xB7 3 tracks", 0), 0u) << label("album/facts");
  EXPECT_NE(find("album/upload"), nullptr);

  // No playlist has this id. The view must still draw, with both lines.
  lp::open_tab(pane(), LibraryView{lib::Playlist{999}});
  step();
  EXPECT_NE(find_label("This playlist is gone"), nullptr);
  EXPECT_NE(find_label("This playlist is empty: right-click songs \xE2\x86\x92 Add to playlist"), nullptr);

  // A click on an artist row opens it; the back row brings the list back.
  lp::open_tab(pane(), LibraryView{lib::Artists{}});
  step();
  ASSERT_NE(find("library-row-0"), nullptr);
  click("library-row-0");
  step(2);
  EXPECT_EQ(pane().view, (LibraryView{lib::Artist{"Ann", std::nullopt}}));
  click("library-back");
  step(2);
  EXPECT_EQ(pane().view, LibraryView{lib::Artists{}});
  // Exactly one row is selected after the way there and back.
  EXPECT_EQ(pane().selection.size(), 1u);
}

}  // namespace
}  // namespace tavro_test
