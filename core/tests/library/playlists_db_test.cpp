/*
 * Drives the playlist calls of the library database and checks both what callers see and what is
 * stored. The fixture gives the local user a library of five tracks and gives Ann a library with
 * one. stored() reads the entry rows directly, while visible_titles() goes through db_.playlist,
 * so a test can tell a hidden entry from one that is gone. Edits name entries by their index in
 * the visible list, not by stored position.
 */
#include "library/users/playlists.h"

#include "support/library_fixture.h"

#include <gtest/gtest.h>

namespace tavro_core::library {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;

class Playlists : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    exec_ok(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
    lib_ = insert_library(db_, "/m", 1);
    other_lib_ = insert_library(db_, "/ann", 2);
    // ids_ follows this order, so ids_[0] is a.flac and ids_[4] is e.flac. At one second each, a
    // playlist's total duration is its visible entry count times 1000.
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      auto r = row(lib_, std::string(name) + ".flac", name, "Artist");
      r.duration_ms = 1000;
      ids_.push_back(insert_track(db_, r));
    }
    private_id_ = insert_track(db_, row(other_lib_, "p.flac", "P", "Ann"));
  }

  // (position, rel_path) of every stored entry.
  std::vector<std::pair<std::int64_t, std::string>> stored(std::int64_t playlist) {
    auto stmt = db_.prepare_uncached(
        "SELECT position, rel_path FROM playlist_entries WHERE playlist_id = ?1 ORDER BY position");
    EXPECT_TRUE(stmt && stmt->bind(1, playlist));
    std::vector<std::pair<std::int64_t, std::string>> out;
    while (stmt->step().value_or(false)) out.emplace_back(stmt->i64(0).value(), stmt->text(1).value());
    return out;
  }

  std::vector<std::string> visible_titles(std::int64_t playlist) {
    auto got = db_.playlist(UserId::LOCAL, playlist);
    EXPECT_TRUE(got.has_value() && got->has_value());
    std::vector<std::string> out;
    if (got && *got) {
      for (const auto& t : (*got)->tracks) out.push_back(t.title);
    }
    return out;
  }

  // An edit made within the same clock tick as the creation could leave changed_at looking
  // untouched. With 5 written first, a fresh stamp shows as greater.
  void stamp_old(std::int64_t playlist) {
    exec_ok(db_, "UPDATE playlists SET changed_at = 5 WHERE id = " + std::to_string(playlist));
  }

  std::int64_t lib_ = 0;
  std::int64_t other_lib_ = 0;
  std::vector<std::int64_t> ids_;
  std::int64_t private_id_ = 0;
};

using Stored = std::vector<std::pair<std::int64_t, std::string>>;

TEST_F(Playlists, CreateTrimsTheNameAndKeepsOnlyVisibleTracks) {
  // The repeated a.flac stays twice, since a playlist may hold a track more than once. Ann's track
  // and the unknown id 999 are left out without failing the call, and the positions close up to 0,
  // 1, 2.
  const std::vector<std::int64_t> tracks{ids_[0], ids_[0], private_id_, 999, ids_[1]};
  auto id = db_.create_playlist(UserId::LOCAL, "  Mix  ", tracks);
  ASSERT_TRUE(id.has_value()) << to_string(id.error());
  EXPECT_EQ(stored(*id), (Stored{{0, "a.flac"}, {1, "a.flac"}, {2, "b.flac"}}));
  auto got = db_.playlist(UserId::LOCAL, *id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->info.name, "Mix");
  EXPECT_EQ((*got)->info.song_count, 3);
  EXPECT_EQ((*got)->info.total_duration_ms, 3000);
  EXPECT_EQ((*got)->info.comment, std::nullopt);
  EXPECT_GT((*got)->info.created_at, 0);

  // The no-break space is trimmed like a plain one, which leaves nothing; an empty name is stored
  // and not refused.
  auto blank = db_.create_playlist(UserId::LOCAL, " \u00A0 ", {});
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(scalar("SELECT length(name) FROM playlists WHERE id = " + std::to_string(*blank)), 0);
}

// Positions are 0..n-1 after every edit, and an entry whose file is gone
// keeps its place among the others.
TEST_F(Playlists, EntryPositionsAfterEachEdit) {
  const std::vector<std::int64_t> tracks{ids_[0], ids_[1], ids_[2], ids_[3]};
  auto id = db_.create_playlist(UserId::LOCAL, "Edits", tracks);
  ASSERT_TRUE(id.has_value());
  exec_ok(db_, "DELETE FROM tracks WHERE rel_path = 'a.flac'");  // the first entry is no longer indexed
  EXPECT_EQ(visible_titles(*id), (std::vector<std::string>{"b", "c", "d"}));

  struct Step {
    std::string name;
    PlaylistEdit edit;
    Stored after;
  };
  // Each step starts from what the one before left, so their order matters. Indexes count visible
  // entries: with a.flac hidden, index 0 is b.flac at stored position 1. In the second step c and
  // d are visible, so index 1 drops d once although it is listed twice, and 99 and -1 are ignored.
  // In the fourth, c, e and b are visible and both indexes refer to that list, so c and b go and
  // c.flac is appended anew.
  const std::vector<Step> steps{
      {"remove the first visible entry", {{0}, {}, {}, {}}, {{0, "a.flac"}, {1, "c.flac"}, {2, "d.flac"}}},
      {"out-of-range and repeated indexes", {{99, 1, 1, -1}, {}, {}, {}}, {{0, "a.flac"}, {1, "c.flac"}}},
      {"append", {{}, {ids_[4], ids_[1], private_id_}, {}, {}},
       {{0, "a.flac"}, {1, "c.flac"}, {2, "e.flac"}, {3, "b.flac"}}},
      {"remove and append at once", {{0, 2}, {ids_[2]}, {}, {}}, {{0, "a.flac"}, {1, "e.flac"}, {2, "c.flac"}}},
      {"rename only", {{}, {}, std::string(" Renamed "), std::string("  ")},
       {{0, "a.flac"}, {1, "e.flac"}, {2, "c.flac"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    stamp_old(*id);
    auto done = db_.update_playlist(UserId::LOCAL, *id, step.edit);
    ASSERT_TRUE(done.has_value()) << to_string(done.error());
    EXPECT_TRUE(*done);
    EXPECT_EQ(stored(*id), step.after);
    // Every successful edit rewrites the entries, a pure rename too.
    EXPECT_GT(scalar("SELECT changed_at FROM playlists WHERE id = " + std::to_string(*id)), 5);
  }
  // The comment of two spaces became NULL instead of an empty string.
  EXPECT_EQ(scalar("SELECT name = 'Renamed' AND comment IS NULL FROM playlists WHERE id = " + std::to_string(*id)),
            1);

  // Setting the songs drops the invisible entry too.
  const std::vector<std::int64_t> fresh{ids_[3], ids_[2]};
  ASSERT_TRUE(db_.set_playlist_entries(UserId::LOCAL, *id, fresh).value_or(false));
  EXPECT_EQ(stored(*id), (Stored{{0, "d.flac"}, {1, "c.flac"}}));
}

TEST_F(Playlists, OtherUsersPlaylistsAreRefused) {
  auto id = db_.create_playlist(UserId{2}, "Ann's", std::vector<std::int64_t>{private_id_});
  ASSERT_TRUE(id.has_value());
  PlaylistEdit edit;
  edit.name = "taken";
  // A refusal is the value false, not an error: a failed call would compare unequal to false here.
  EXPECT_EQ(db_.update_playlist(UserId::LOCAL, *id, edit), false);
  EXPECT_EQ(db_.set_playlist_entries(UserId::LOCAL, *id, {}), false);
  EXPECT_EQ(db_.delete_playlist(UserId::LOCAL, *id), false);
  EXPECT_EQ(db_.check_playlist_owner(UserId::LOCAL, *id), false);
  EXPECT_EQ(db_.check_playlist_owner(UserId{2}, *id), true);
  auto seen = db_.playlist(UserId::LOCAL, *id);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->has_value());
  EXPECT_EQ(stored(*id), (Stored{{0, "p.flac"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlists WHERE name = 'Ann''s'"), 1);

  EXPECT_EQ(db_.delete_playlist(UserId{2}, *id), true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlist_entries"), 0);
}

TEST_F(Playlists, ListingOrderAndFreeNames) {
  for (const char* name : {"\u00C9clair", "Banana", "apple", "Mix", "mix"}) {
    ASSERT_TRUE(db_.create_playlist(UserId::LOCAL, name, {}).has_value());
  }
  auto listed = db_.playlists_of_user(UserId::LOCAL);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& p : *listed) names.push_back(p.name);
  // Case and accents don't decide the order: Éclair sorts as if it began with a plain e, between
  // Banana and Mix.
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "\u00C9clair", "Mix", "mix"}));

  ASSERT_TRUE(db_.create_playlist(UserId::LOCAL, "Playlist", {}).has_value());
  ASSERT_TRUE(db_.create_playlist(UserId::LOCAL, "playlist (2)", {}).has_value());
  ASSERT_TRUE(db_.create_playlist(UserId::LOCAL, "Caf\u00E9", {}).has_value());
  // Names clash when they match apart from case and accents, so "playlist (2)" uses up that number
  // and "cafe" meets "Café". A blank request falls back to "Playlist". The same answer for the
  // first two cases shows that asking reserves nothing.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Playlist", "Playlist (3)"}, {"   ", "Playlist (3)"}, {"cafe", "cafe (2)"},
      {" Road trip ", "Road trip"}, {"MIX", "MIX (2)"},
  };
  for (const auto& [asked, given] : cases) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(db_.unique_playlist_name(UserId::LOCAL, asked), given);
  }
}

TEST_F(Playlists, FilesAndTrackIdsBecomeEntries) {
  // The doubled slash still finds c.flac. Ann's file counts as not found just like the path in no
  // library, which makes 2.
  const std::vector<std::filesystem::path> files{"/m/b.flac", "/m//c.flac", "/ann/p.flac", "/nowhere/x.flac"};
  auto found = db_.entries_for_files(UserId::LOCAL, files);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->track_ids, (std::vector<std::int64_t>{ids_[1], ids_[2]}));
  EXPECT_EQ(found->not_found, 2u);

  // The scope narrows the ids a playlist takes (files are found whatever it is).
  scope_to(other_lib_);
  // ids_[0] is the local user's own track but lies outside the scope, so it yields no entry and no
  // error.
  const std::vector<std::int64_t> tracks{ids_[0]};
  auto entries = db_.entries_for_track_ids(UserId::LOCAL, tracks);
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
}

}  // namespace
}  // namespace tavro_core::library
