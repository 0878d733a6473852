/*
 * Checks how paths become queue entries and how those entries are then reordered. The path tests
 * build real files in a temporary folder and compare what is_audio_file, expand_path and
 * folder_entries return with literal lists, which fixes both the selection and the order. The
 * queue tests push paths, move and remove entries by id, and read back ids, playable flags and the
 * current entry. Warnings are caught by a log sink that is installed while a Warnings object
 * lives.
 */
#include "player/queue.h"

#include "base/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavro_core::queue {
namespace {

namespace fs = std::filesystem;
using tavro_test::TempDir;
using tavro_test::write_file;

// The temporary root differs between runs, so it is cut off by comparing path text before the
// lists are compared.
std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(root).string());
  return out;
}

// Records warnings for the life of the test.
struct Warnings {
  Warnings() {
    // The sink holds this, so the object has to stay where it was built. The message arrives as a
    // view and is copied into texts to outlive the call.
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      if (level == log::Level::Warn && target == "tavro_core::queue") texts.emplace_back(message);
    });
  }
  // The destructor body runs before texts is destroyed, so the lambda is replaced while the vector
  // it writes to still exists.
  ~Warnings() { log::set_sink(nullptr); }
  std::vector<std::string> texts;
};

// None of these files are created, so the answer has to come from the text. The leading dot of
// ".flac" starts a name, not an extension, and in "dir.mp3/x" only the last component counts.
TEST(IsAudioFile, ByExtensionInAnyCase) {
  const struct {
    const char* path;
    bool audio;
  } rows[] = {{"Song.FLAC", true}, {"x.Mp3", true},   {"a/b.oga", true},  {"c.aif", true},
              {"song.wma", false}, {".flac", false},  {"flac", false},    {"a.", false},
              {"..", false},       {"dir.mp3/x", false}, {"n.txt", false}, {"m.m3u", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(is_audio_file(row.path), row.audio);
  }
}

TEST(ExpandPath, FolderWalkSortsByBytesDepthFirst) {
  TempDir dir;
  // By bytes '.' (0x2E) comes before 'A' (0x41) and 'A' before 'b' (0x62), so no case folding
  // takes place here, unlike in folder_entries. The hidden audio file is kept and notes.txt is
  // dropped.
  for (const char* name : {"b.mp3", "A.flac", "sub/c.ogg", "sub/deeper/d.wav", "notes.txt", ".hidden.flac"}) {
    write_file(dir / name, "");
  }
  EXPECT_EQ(relative(expand_path(dir.path()), dir.path()),
            (std::vector<std::string>{".hidden.flac", "A.flac", "b.mp3", "sub/c.ogg", "sub/deeper/d.wav"}));
}

TEST(ExpandPath, StopsAtLinksBackIntoTheWalk) {
  TempDir dir;
  write_file(dir / "top/a.flac", "");
  // One link sits directly in the root of the walk and the other a level down. Following either
  // would list a.flac again, so the expected list holds each file once.
  ASSERT_EQ(::symlink((dir / "top").c_str(), (dir / "top/loop").c_str()), 0);
  write_file(dir / "top/sub/b.flac", "");
  ASSERT_EQ(::symlink((dir / "top").c_str(), (dir / "top/sub/again").c_str()), 0);
  EXPECT_EQ(relative(expand_path(dir / "top"), dir / "top"), (std::vector<std::string>{"a.flac", "sub/b.flac"}));
}

TEST(ExpandPath, PlaylistsAndPlainFiles) {
  TempDir dir;
  write_file(dir / "a.flac", "");
  // The header line yields no entry, and relative lines are resolved against the playlist's own
  // folder. missing.ogg is kept although it does not exist.
  write_file(dir / "list.m3u8", "#EXTM3U\na.flac\nmissing.ogg\nsub/\nnotes.txt\n");
  Warnings warnings;
  // A playlist's entries come as they are: not filtered, folders not walked.
  EXPECT_EQ(relative(expand_path(dir / "list.m3u8"), dir.path()),
            (std::vector<std::string>{"a.flac", "missing.ogg", "sub", "notes.txt"}));
  EXPECT_EQ(expand_path(dir / "x.mp3"), (std::vector<fs::path>{dir / "x.mp3"}));
  // A playlist that does not exist gives an empty list without a warning, whereas one that exists
  // but cannot be read does warn.
  EXPECT_TRUE(expand_path(dir / "x.m3u").empty());
  EXPECT_TRUE(expand_path(dir / "x.txt").empty());
  EXPECT_TRUE(warnings.texts.empty());
}

TEST(ExpandPath, UnreadableOrSpecialPlaylistWarnsOnce) {
  TempDir dir;
  write_file(dir / "locked.m3u", "a.flac\n");
  ASSERT_EQ(::chmod((dir / "locked.m3u").c_str(), 0), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.m3u").c_str(), 0600), 0);
  // Root reads files whatever their mode, so chmod 0 would not make the playlist unreadable for
  // it.
  if (::geteuid() != 0) {
    Warnings warnings;
    EXPECT_TRUE(expand_path(dir / "locked.m3u").empty());
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_TRUE(warnings.texts[0].starts_with("cannot read playlist ")) << warnings.texts[0];
  }
  // The earlier Warnings has ended with its block. If the two overlapped, the inner destructor
  // would take away the outer one's sink.
  Warnings warnings;
  // A FIFO would block the reader for ever: it is never opened.
  EXPECT_TRUE(expand_path(dir / "pipe.m3u").empty());
  ASSERT_EQ(warnings.texts.size(), 1u);
  EXPECT_NE(warnings.texts[0].find("not a regular file"), std::string::npos);
}

// Names sort as the library's lists sort them: case and accents set aside.
TEST(FolderEntries, KindThenFoldedNameThenBytes) {
  TempDir dir;
  for (const char* name : {".hidden", "list.m3u", "b.ogg", "A.ogg", "a.ogg", "notes.txt", "Zeta/x", "alpha/y", "Émile/z",
                           "Zoë.ogg", "Ünder.ogg", "ßa.ogg", "sz.ogg"}) {
    write_file(dir / name, "");
  }
  const auto listed = folder_entries(dir.path());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> got;
  // Name and kind are joined so that one comparison checks both: 0 for folders, 1 for the
  // playlist, 2 for audio files.
  for (const auto& e : *listed) got.push_back(e.name + ":" + std::to_string(static_cast<int>(e.kind)));
  // Émile sorts under e and Ünder under u. A.ogg and a.ogg fold to the same name, so their bytes
  // decide. By bytes alone ßa would come after sz.
  EXPECT_EQ(got, (std::vector<std::string>{"alpha:0", "Émile:0", "Zeta:0", "list.m3u:1", "A.ogg:2", "a.ogg:2",
                                           "b.ogg:2", "ßa.ogg:2", "sz.ogg:2", "Ünder.ogg:2", "Zoë.ogg:2"}));
  EXPECT_EQ(listed->front().path, dir / "alpha");
  EXPECT_FALSE(folder_entries(dir / "nope").has_value());
}

TEST(Queue, PushMakesAbsoluteAndChecksTheFile) {
  TempDir dir;
  write_file(dir / "a.flac", "");
  Queue q;
  // The folder sub does not exist, so the dots have to be resolved from the text.
  const auto a = q.push_path(dir / "sub/../a.flac");
  const auto missing = q.push_path(dir / "gone.flac");
  const auto folder = q.push_path(dir.path());
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(folder, 2u);
  EXPECT_EQ(q.entry(a)->path, dir / "a.flac");
  EXPECT_TRUE(q.entry(a)->playable);
  EXPECT_FALSE(q.entry(missing)->playable);
  EXPECT_FALSE(q.entry(folder)->playable);

  const auto relative_id = q.push_path("rel.flac");
  EXPECT_EQ(q.entry(relative_id)->path, fs::current_path() / "rel.flac");

  // Ids are never given twice, even after emptying.
  q.entries.clear();
  // Four pushes used ids 0 to 3. The counter is separate from entries, so clearing the list does
  // not reset it.
  EXPECT_EQ(q.push_path(dir / "a.flac"), 4u);
}

// A path checked beforehand is stored and marked as push_path stores and
// marks it, so a job can do the checking.
TEST(Queue, CheckedPathsPushAsPushPathDoes) {
  TempDir dir;
  write_file(dir / "a.flac", "");
  const std::vector<fs::path> given = {dir / "sub/../a.flac", dir / "gone.flac", dir.path(), "rel.flac", ""};
  Queue pushed;
  Queue checked;
  // Both queues receive the same sequence, so their ids stay in step and whole entries can be
  // compared.
  for (const auto& path : given) {
    SCOPED_TRACE(path.string());
    const CheckedPath c = check_path(path);
    EXPECT_EQ(checked.push_checked(c), pushed.push_path(path));
    EXPECT_EQ(checked.entries.back(), pushed.entries.back());
  }
  EXPECT_TRUE(checked.entries[0].playable);
  EXPECT_FALSE(checked.entries[1].playable);
  EXPECT_FALSE(checked.entries[2].playable);
}

std::vector<EntryId> ids_of(const Queue& q) {
  std::vector<EntryId> out;
  for (const auto& e : q.entries) out.push_back(e.id);
  return out;
}

Queue numbered(int n) {
  Queue q;
  for (int i = 0; i < n; ++i) q.push_path("/x/" + std::to_string(i + 1) + ".flac");
  // The queue's own id counter is not shifted: after numbered(5) a further push would return 5,
  // which the last entry already has. Use this only where nothing is pushed afterwards.
  for (auto& e : q.entries) e.id += 1;  // ids 1..n, as in the examples
  return q;
}

TEST(Queue, MoveIdsAsOneBlock) {
  // The moved block keeps queue order, not the order of the given ids. With 1 to 5, moving {4, 2}
  // before 2 lifts out 2 and 4; the target is itself moved, so the next unmoved entry, 3, takes
  // its place and the result is 1, 2, 4, 3, 5.
  const struct {
    const char* name;
    std::vector<EntryId> ids;
    std::optional<EntryId> before;
    std::vector<EntryId> expected;
  } rows[] = {
      {"before a moved id takes the next unmoved", {4, 2}, 2, {1, 2, 4, 3, 5}},
      {"no target appends", {4, 2}, std::nullopt, {1, 3, 5, 2, 4}},
      {"unknown before appends", {1}, 42, {2, 3, 4, 5, 1}},
      {"everything after before is moved", {4, 5}, 4, {1, 2, 3, 4, 5}},
      {"unknown ids ignored", {9, 3}, 1, {3, 1, 2, 4, 5}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Queue q = numbered(5);
    q.current = 3;
    q.move_ids(row.ids, row.before);
    EXPECT_EQ(ids_of(q), row.expected);
    // current is an id, not an index, so moving entries leaves it alone.
    EXPECT_EQ(q.current, 3u);
  }
}

TEST(Queue, MoveEntryAndCurrent) {
  Queue q = numbered(3);
  // A target beyond the end is held to the end.
  q.move_entry(1, 99);
  EXPECT_EQ(ids_of(q), (std::vector<EntryId>{2, 3, 1}));
  q.move_entry(1, 0);
  EXPECT_EQ(ids_of(q), (std::vector<EntryId>{1, 2, 3}));
  q.move_entry(7, 0);
  EXPECT_EQ(ids_of(q), (std::vector<EntryId>{1, 2, 3}));

  q.current = 2;
  EXPECT_EQ(q.current_index(), 1u);
  q.set_playable(2, false);
  q.set_playable(77, true);
  EXPECT_FALSE(q.current_entry()->playable);
  // Removing the current entry also clears current.
  EXPECT_TRUE(q.remove(2));
  EXPECT_FALSE(q.current.has_value());
  q.current = 42;  // a removed id reads as no current entry
  EXPECT_FALSE(q.current_index().has_value());
  EXPECT_FALSE(q.current_entry().has_value());
}

}  // namespace
}  // namespace tavro_core::queue
