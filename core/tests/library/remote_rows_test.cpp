/*
 * Checks two operations on the library database: finding the server song that a mirrored file's
 * path stands for, and queueing an action to be sent to a server. The first test fills the
 * libraries, tracks and remote_tracks tables, then asks by absolute path. The second enqueues
 * actions and reads remote_outbox back with plain SQL, so that the stored words are compared and
 * not just the call's result.
 */
#include "library/db/remote_rows.h"

#include "support/library_fixture.h"

#include <gtest/gtest.h>

namespace tavro_core::library {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;

class RemoteRows : public tavro_test::LibraryTest {};

TEST_F(RemoteRows, ServerSongOfAMirroredFile) {
  exec_ok(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
  const auto home = insert_library(db_, "/cache/home", 2, std::string("home"));  // another user's: no matter
  const auto work = insert_library(db_, "/cache/work", 1, std::string("work"));
  const auto local = insert_library(db_, "/m", 1);
  auto song = row(home, "A/B/c.flac", "C", "A");
  // A negative size is stored on purpose: the lookups of c.flac below expect it back as 0, while
  // e.flac keeps the size row() gave it and comes back as 100.
  song.size = -3;
  const auto c = insert_track(db_, song);
  insert_track(db_, row(home, "A/B/d.flac", "D", "A"));
  const auto e = insert_track(db_, row(work, "e.flac", "E", "A"));
  const auto l = insert_track(db_, row(local, "l.flac", "L", "A"));
  // l.flac gets a remote id too, so its empty result below must come from its library having no
  // server name and not from a missing id.
  exec_ok(db_, "INSERT INTO remote_tracks VALUES (" + std::to_string(c) + ", 'so-1'), (" + std::to_string(e) +
                   ", 'so-2'), (" + std::to_string(l) + ", 'so-3')");
  exec_ok(db_, "INSERT INTO temp.lib_scope VALUES (" + std::to_string(local) + ")");  // the scope plays no part

  struct Case {
    const char* path;
    std::optional<ServerSong> song;
  };
  const Case cases[] = {
      {"/cache/home/A/B/c.flac", ServerSong{"home", "so-1", 0}},
      {"/cache/home//A/B/c.flac/", ServerSong{"home", "so-1", 0}},
      {"/cache/work/e.flac", ServerSong{"work", "so-2", 100}},
      {"/cache/home/A/B/d.flac", std::nullopt},  // no remote id
      {"/cache/home", std::nullopt},             // the root itself
      {"/cache/homework/e.flac", std::nullopt},  // a root is matched by whole components
      {"/m/l.flac", std::nullopt},               // local music is no mirror
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Finding no song is a success that holds nullopt, so the call has to succeed even for the
    // paths that match nothing.
    auto found = db_.remote_id_of_track(c.path);
    ASSERT_TRUE(found.has_value()) << to_string(found.error());
    EXPECT_EQ(*found, c.song);
  }
}

TEST_F(RemoteRows, EveryActionIsQueuedUnsentWithItsWord) {
  const OutboxAction actions[] = {OutboxAction::Play, OutboxAction::Star, OutboxAction::Unstar,
                                  OutboxAction::PlaylistSave, OutboxAction::PlaylistDelete};
  for (const auto action : actions) {
    ASSERT_TRUE(db_.enqueue_remote_action("home", action, "t", 5).has_value());
  }
  // The same play again, with equal server, target and time, must make a row of its own; that is
  // why the expected text ends in a second "play".
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Play, "t", 5).has_value());
  // The inner query sorts by id so that the words join in the order of queueing. A row with
  // another server, target or time, or with sent_at set, would drop out and shorten the text.
  auto stmt = db_.prepare_uncached("SELECT group_concat(action, ' ') FROM (SELECT action FROM remote_outbox "
                                   "WHERE server = 'home' AND target = 't' AND at = 5 AND sent_at IS NULL ORDER BY id)");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->text(0).value(), "play star unstar playlist_save playlist_delete play");
}

}  // namespace
}  // namespace tavro_core::library
