#include "gui/app/menus.h"

#include "cache/song_cache.h"
#include "gui/app/app.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "library_app_fixture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace tavro::gui {
namespace {

namespace fs = std::filesystem;
using tavro_core::base::Receiver;
using tavro_core::engine::EngineCommand;
using tavro_core::engine::SharedStatus;

TEST(MenuBox, StaysInsideTheWindow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::size_t entries;
    Point anchor;
    Size window;
    float x, y, w;
  };
  // Five entries make a box 138 high (5 × 26 + 8) and 218 wide; at the right
  // edge it starts at W − 214 and gives up 4 pixels to end at the edge.
  const Case cases[] = {
      {"room on every side", 5, {100, 100}, {1280, 800}, 100, 100, 218},
      {"right edge: W - 214", 5, {1250, 100}, {1280, 800}, 1066, 100, 214},
      {"exactly at the limit", 5, {1066, 100}, {1280, 800}, 1066, 100, 214},
      {"whole box just fits", 5, {1062, 100}, {1280, 800}, 1062, 100, 218},
      {"bottom edge opens upward", 5, {100, 700}, {1280, 800}, 100, 562, 218},
      {"just fits below", 5, {100, 662}, {1280, 800}, 100, 662, 218},
      {"upward but never above 0", 5, {100, 90}, {1280, 120}, 100, 0, 218},
      {"window narrower than the menu", 1, {50, 10}, {150, 800}, 0, 10, 150},
      {"left of the window", 1, {-20, 10}, {800, 600}, 0, 10, 218},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect box = menu_box(c.entries, c.anchor, c.window);
    EXPECT_EQ(box.x, c.x);
    EXPECT_EQ(box.y, c.y);
    EXPECT_EQ(box.w, c.w);
    EXPECT_LE(box.x + box.w, c.window.width);
    EXPECT_EQ(box.h, static_cast<float>(c.entries) * 26.0f + 8.0f);
  }
  // A NaN anchor x is not replaced by a number.
  EXPECT_TRUE(std::isnan(menu_box(3, {nan, 10}, {800, 600}).x));
  EXPECT_EQ(menu_box(3, {nan, 10}, {800, 600}).y, 10.0f);
  EXPECT_EQ(menu_box(3, {nan, 10}, {800, 600}).w, 218.0f);
}

TEST(MenuTexts, CountSuffix) {
  EXPECT_EQ(count_suffix(0), "");
  EXPECT_EQ(count_suffix(1), "");
  EXPECT_EQ(count_suffix(2), " (2 songs)");
  EXPECT_EQ(count_suffix(5), " (5 songs)");
}

// The labels of a menu, a disabled entry marked with a leading "-".
std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const MenuEntry& e : entries) out.push_back((e.enabled() ? "" : "-") + e.label);
  return out;
}

// The labels alone, for rows whose songs the library pane resolves.
std::vector<std::string> names(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const MenuEntry& e : entries) out.push_back(e.label);
  return out;
}

const MenuEntry& find(const std::vector<MenuEntry>& entries, const std::string& label) {
  for (const MenuEntry& e : entries) {
    if (e.label == label) return e;
  }
  static const MenuEntry none{"(absent)", std::nullopt};
  ADD_FAILURE() << "no entry " << label;
  return none;
}

TEST_F(LibraryApp, LibraryTrackRows) {
  // Right click on an unselected row while three others are selected.
  app_.library_pane.selection = {track("a.flac"), track("b.flac"), track("c.flac")};
  auto menu = library_menu(app_, track("d.flac"));
  EXPECT_EQ(app_.library_pane.selection, (std::set<LibraryKey>{track("d.flac")}));
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"Play now", "Play next", "Add to queue", "Add to playlist \xE2\x96\xB8",
                                                    "Go to artist", "Go to album", "Star", "Show in folder"}));
  const auto* go = message_as<msg::GoToInLibrary>(find(menu, "Go to album").message->get());
  ASSERT_TRUE(go);
  EXPECT_EQ(*go->view, (LibraryView{lib::Album{"Band", std::nullopt, std::string("Album")}}));
  const auto* show = message_as<msg::ShowInFolder>(find(menu, "Show in folder").message->get());
  ASSERT_TRUE(show);
  EXPECT_EQ(show->path, file("d.flac"));

  // One of five selected: counts, no one-row entries; the playlist entry
  // keeps its arrow after the count.
  app_.library_pane.selection = {track("a.flac"), track("b.flac"), track("c.flac"), track("d.flac"), track("e.flac")};
  app_.library_pane.servers = {"home"};
  menu = library_menu(app_, track("b.flac"));
  EXPECT_EQ(app_.library_pane.selection.size(), 5u);
  EXPECT_EQ(labels(menu),
            (std::vector<std::string>{"Play now", "Play next (5 songs)", "Add to queue (5 songs)",
                                      "Add to playlist (5 songs) \xE2\x96\xB8", "Show in folder",
                                      "Upload to server (5 songs)"}));
  const auto* choices = message_as<msg::ShowPlaylistChoices>(find(menu, "Add to playlist (5 songs) \xE2\x96\xB8").message->get());
  ASSERT_TRUE(choices);
  EXPECT_EQ(choices->tracks.size(), 5u);

  // A file outside the index: go-to entries listed but disabled, and no upload.
  const LibraryKey stray{lib::Track{tmp_ / "elsewhere.flac"}};
  app_.library_pane.selection.clear();
  app_.servers.push_back(tavro_core::remote::ServerEntry{"home", "https://h", "k", std::nullopt});
  menu = library_menu(app_, stray);
  EXPECT_EQ(names(menu), (std::vector<std::string>{"Play now", "Play next", "Add to queue", "Add to playlist \xE2\x96\xB8",
                                                   "Go to artist", "Go to album", "Sound\xE2\x80\xA6", "Start radio",
                                                   "Star", "Show in folder", "Upload to server"}));
  for (const char* off : {"Go to artist", "Go to album", "Show in folder", "Upload to server"}) {
    EXPECT_FALSE(find(menu, off).enabled()) << off;
  }

  // Moved away: nothing to show in the folder.
  EXPECT_FALSE(find(library_menu(app_, track("gone.flac")), "Show in folder").enabled());
}

TEST_F(LibraryApp, RemoveFromPlaylistOnlyInAPlaylistWithoutSearch) {
  app_.library_pane.view = LibraryView{lib::Playlist{1}};
  auto menu = library_menu(app_, track("a.flac"));
  const auto* remove = message_as<msg::RemoveFromPlaylist>(find(menu, "Remove from playlist").message->get());
  ASSERT_TRUE(remove);
  EXPECT_EQ(*remove->key, track("a.flac"));
  app_.library_pane.filter = "  ";
  EXPECT_EQ(labels(library_menu(app_, track("a.flac"))).size(), menu.size());
  app_.library_pane.filter = "band";
  const auto searched = labels(library_menu(app_, track("a.flac")));
  EXPECT_EQ(std::count(searched.begin(), searched.end(), "Remove from playlist"), 0);
  app_.library_pane.filter.clear();
  app_.library_pane.view = LibraryView{lib::Tracks{}};
  const auto tracks = labels(library_menu(app_, track("a.flac")));
  EXPECT_EQ(std::count(tracks.begin(), tracks.end(), "Remove from playlist"), 0);
}

TEST_F(LibraryApp, ArtistAlbumAndPlaylistRows) {
  app_.library_pane.servers = {"home"};
  const LibraryKey album{lib::Album{"Band", std::nullopt, std::string("Album")}};
  const LibraryKey artist{lib::Artist{"Band", std::string("home")}};
  const LibraryKey playlist{lib::Playlist{7}};
  struct Case {
    const char* name;
    LibraryKey key;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"album", album,
       {"Play now", "Play next", "Add to queue", "Add to playlist \xE2\x96\xB8", "Go to artist", "Open album", "Star",
        "Show in folder", "Upload to server"}},
      {"artist of a server", artist,
       {"Play now", "Play next", "Add to queue", "Add to playlist \xE2\x96\xB8", "Open artist", "Star", "Show in folder",
        "Upload to server"}},
      {"playlist", playlist, {"Play", "Add to queue", "Open", "Rename\xE2\x80\xA6", "Export\xE2\x80\xA6", "Delete\xE2\x80\xA6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.library_pane.selection.clear();
    EXPECT_EQ(names(library_menu(app_, c.key)), c.want);
  }
  // A server's artist is never uploaded; a playlist that is gone has no songs.
  EXPECT_FALSE(find(library_menu(app_, artist), "Upload to server").enabled());
  EXPECT_FALSE(find(library_menu(app_, playlist), "Add to queue").enabled());
  const auto menu = library_menu(app_, album);
  const auto* go = message_as<msg::GoToInLibrary>(find(menu, "Go to artist").message->get());
  ASSERT_TRUE(go);
  EXPECT_EQ(*go->view, (LibraryView{lib::Artist{"Band", std::nullopt}}));

  // Two playlists selected: only the queue entry is left.
  app_.library_pane.selection = {playlist, LibraryKey{lib::Playlist{8}}};
  EXPECT_EQ(labels(library_menu(app_, playlist)), (std::vector<std::string>{"-Add to queue"}));

  // A starred album reads "Unstar".
  app_.library_pane.selection.clear();
  app_.library_pane.starred_sets.albums.insert(
      tavro_core::library::StarredItem::album(std::nullopt, "Band", std::string("Album")));
  EXPECT_TRUE(find(library_menu(app_, album), "Unstar").enabled());
}

TEST_F(LibraryApp, QueueTrackMenu) {
  const auto ids = queue({file("a.flac"), file("b.flac"), file("c.flac"), file("d.flac"), tmp_ / "missing.flac"});
  QueuePane& pane = app_.queue_pane;

  // An unselected row while three others are selected: it alone.
  pane.selected = {ids[0], ids[1], ids[2]};
  auto menu = track_menu(app_, ids[3]);
  EXPECT_EQ(pane.selected, (std::set<tavro_core::queue::EntryId>{ids[3]}));
  EXPECT_EQ(pane.cursor, ids[3]);
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"Play", "Play next", "Remove", "Add to playlist \xE2\x96\xB8",
                                                    "Go to artist", "Go to album", "Star", "Show in folder"}));
  const auto* play = message_as<msg::QueueRowActivated>(find(menu, "Play").message->get());
  ASSERT_TRUE(play);
  EXPECT_EQ(play->id, ids[3]);

  // One of three selected: the selection stays, counts, no one-row entries.
  pane.selected = {ids[2], ids[0], ids[1]};
  app_.servers.push_back(tavro_core::remote::ServerEntry{"home", "https://h", "k", std::nullopt});
  menu = track_menu(app_, ids[1]);
  EXPECT_EQ(pane.selected.size(), 3u);
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"-Play", "Play next (3 songs)", "Remove (3 songs)",
                                                    "Add to playlist (3 songs) \xE2\x96\xB8"}));
  const auto* next = message_as<msg::PlayNextFromQueue>(find(menu, "Play next (3 songs)").message->get());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ids, (std::vector<std::uint64_t>{ids[0], ids[1], ids[2]}));  // queue order

  // A missing file outside the index: no go-to entries, nothing to show or
  // upload; a server adds sound and radio.
  pane.selected.clear();
  app_.library_pane.servers = {"home"};
  menu = track_menu(app_, ids[4]);
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"Play", "Play next", "Remove", "Add to playlist \xE2\x96\xB8", "Star",
                                                    "-Show in folder", "Sound\xE2\x80\xA6", "Start radio",
                                                    "-Upload to server"}));
}

TEST_F(LibraryApp, DownloadedSongsAreNotOfferedForUpload) {
  tavro_test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (tmp_ / "cache").string());
  const auto cache = tavro_core::cache::default_folder();
  ASSERT_TRUE(cache);
  fs::create_directories(*cache / "home");
  const fs::path fetched = *cache / "home" / "song.flac";
  std::ofstream(fetched) << "x";
  EXPECT_FALSE(uploadable(fetched, cache));
  EXPECT_TRUE(uploadable(file("a.flac"), cache));
  EXPECT_TRUE(uploadable(fetched, std::nullopt));
  EXPECT_FALSE(uploadable(tmp_ / "missing.flac", std::nullopt));

  app_.library_pane.servers = {"home"};
  const auto ids = queue({fetched, file("a.flac")});
  EXPECT_FALSE(find(track_menu(app_, ids[0]), "Upload to server").enabled());
  app_.queue_pane.selected = {ids[0], ids[1]};
  const auto menu = track_menu(app_, ids[0]);
  const auto* up = message_as<msg::UploadSelection>(find(menu, "Upload to server (2 songs)").message->get());
  ASSERT_TRUE(up);
  const auto& items = std::get<std::vector<LibraryItem>>(up->item->value);
  ASSERT_EQ(items.size(), 1u);  // only the local file
  EXPECT_EQ(std::get<lib::Track>(items[0].value).path, file("a.flac"));
}

TEST_F(LibraryApp, OpeningChoosingClosingAndEscape) {
  const auto ids = queue({file("a.flac"), file("b.flac")});
  update(app_, msg::QueueRowMenu{ids[0]});
  ASSERT_TRUE(app_.menu);
  EXPECT_EQ(app_.keyboard_focus, KeyboardFocus::Queue);
  EXPECT_EQ(overlay_kind(app_), OverlayKind::Menu);

  // A second right click replaces the open menu.
  update(app_, msg::LibraryRowMenu{std::make_shared<const LibraryKey>(LibraryKey{lib::Playlist{3}})});
  EXPECT_EQ(app_.keyboard_focus, KeyboardFocus::Library);
  ASSERT_TRUE(app_.menu);
  EXPECT_EQ(app_.menu->entries.front().label, "Play");

  // "Add to playlist" replaces the menu by its submenu in the same place.
  update(app_, msg::QueueRowMenu{ids[1]});
  app_.menu->x = 40;
  app_.menu->y = 50;
  const MenuEntry add = find(app_.menu->entries, "Add to playlist \xE2\x96\xB8");
  update(app_, msg::MenuEntryChosen{*add.message});
  ASSERT_TRUE(app_.menu);
  EXPECT_EQ(app_.menu->x, 40.0f);
  EXPECT_EQ(app_.menu->y, 50.0f);
  EXPECT_EQ(names(app_.menu->entries), (std::vector<std::string>{"New playlist\xE2\x80\xA6"}));
  // Any other entry: the menu is gone before its message acts, so a prompt
  // it opens is the only thing on screen.
  update(app_, msg::MenuEntryChosen{*app_.menu->entries.front().message});
  EXPECT_FALSE(app_.menu);
  ASSERT_TRUE(app_.prompt);
  EXPECT_EQ(app_.prompt->title, "New playlist");
  update(app_, msg::CloseMenus{});
  EXPECT_FALSE(app_.prompt);
  update(app_, msg::QueueRowMenu{ids[1]});

  // Escape: an open menu goes first, the card stays.
  app_.card = true;
  app_.info_open = true;
  update(app_, msg::Escape{});
  EXPECT_FALSE(app_.menu);
  EXPECT_TRUE(app_.card);
  EXPECT_TRUE(app_.info_open);
  // Then the information card.
  update(app_, msg::Escape{});
  EXPECT_FALSE(app_.info_open);
  EXPECT_TRUE(app_.card);
  // With a sound card open the card layout stays and the sound card goes.
  app_.sound_card = SoundCard{file("a.flac"), "a"};
  update(app_, msg::Escape{});
  EXPECT_FALSE(app_.sound_card);
  EXPECT_TRUE(app_.card);
  // Nothing open: the card layout is left.
  update(app_, msg::Escape{});
  EXPECT_FALSE(app_.card);
}

TEST_F(LibraryApp, QueueActions) {
  const auto ids = queue({file("a.flac"), file("b.flac"), file("c.flac"), file("d.flac")});
  auto order = [&] {
    std::vector<tavro_core::queue::EntryId> out;
    for (const auto& e : app_.player->queue().entries) out.push_back(e.id);
    return out;
  };
  // The current entry is the last: two rows moved behind it, at the end.
  app_.player->queue().current = ids[3];
  update(app_, msg::PlayNextFromQueue{{ids[0], ids[1]}});
  EXPECT_EQ(order(), (std::vector<tavro_core::queue::EntryId>{ids[2], ids[3], ids[0], ids[1]}));
  // Nothing current: to the front.
  app_.player->queue().current.reset();
  update(app_, msg::PlayNextFromQueue{{ids[1]}});
  EXPECT_EQ(order(), (std::vector<tavro_core::queue::EntryId>{ids[1], ids[2], ids[3], ids[0]}));
  // Library songs go right after the current one.
  app_.player->queue().current = ids[2];
  update(app_, msg::PlayNextFromLibrary{std::make_shared<const LibraryItem>(LibraryItem{lib::Track{file("e.flac")}})});
  const auto now = order();
  ASSERT_EQ(now.size(), 5u);
  EXPECT_EQ(app_.player->queue().entries[2].path, file("e.flac"));
  EXPECT_EQ(now[1], ids[2]);

  app_.queue_pane.selected = {ids[0], ids[1], ids[3]};
  update(app_, msg::RemoveFromQueue{{ids[0], ids[1]}});
  EXPECT_EQ(app_.player->queue().entries.size(), 3u);
  EXPECT_EQ(app_.queue_pane.selected, (std::set<tavro_core::queue::EntryId>{ids[3]}));
}

}  // namespace
}  // namespace tavro::gui
