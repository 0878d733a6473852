/*
 * Checks how a library root and a path become a canonical path inside that root, and how such a
 * path is then opened. resolve_track_path takes a library id and relative text,
 * resolve_library_path takes an absolute path, and both give a ResolvedPath or a PathRefusal. The
 * openers then take the root and the resolved path. The fixture builds real folders and links, and
 * one test changes them between resolving and opening, so the openers have to hold the path to the
 * root again themselves.
 */
#include "library/db/paths.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavro_core::library {
namespace {

namespace fs = std::filesystem;

// A library under a temporary folder:
//   music/a/b.mp3, music/sub/x.mp3, music/out -> /etc, music/pw -> /etc/passwd,
//   music/inside -> a (a link that stays inside), other/c.mp3, outside/x.mp3.
class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    tavro_test::write_file(tmp_ / "music" / "a" / "b.mp3", "b");
    tavro_test::write_file(tmp_ / "music" / "sub" / "x.mp3", "inside");
    tavro_test::write_file(tmp_ / "other" / "c.mp3", "c");
    tavro_test::write_file(tmp_ / "outside" / "x.mp3", "outside");
    ASSERT_EQ(tavro_test::run("ln -s /etc '" + (tmp_ / "music" / "out").string() + "'"), 0);
    ASSERT_EQ(tavro_test::run("ln -s /etc/passwd '" + (tmp_ / "music" / "pw").string() + "'"), 0);
    // The link's target is relative, so it is read from music, the folder that holds the link, and
    // leads to music/a.
    fs::create_directory_symlink("a", tmp_ / "music" / "inside");
    // Resolved paths are canonical, so the roots must be too: if the temporary folder is itself
    // reached through a link, paths built from tmp_ would not compare equal. canonical throws for
    // a missing path, so this comes after the files are written.
    music_ = fs::canonical(tmp_ / "music");
    other_ = fs::canonical(tmp_ / "other");
    roots_ = {{1, music_}, {2, other_}};
  }

  tavro_test::TempDir tmp_;
  fs::path music_;
  fs::path other_;
  std::vector<LibraryRoot> roots_;
};

TEST_F(Resolve, TrackPaths) {
  struct Case {
    const char* name;
    std::int64_t library;
    std::string rel;
    std::optional<PathRefusalKind> refused;  // none: accepted
    fs::path expected;                       // below music_ when accepted
  };
  // Text is judged before links are followed. "a/../../outside/x.mp3" is refused for its parent
  // components although outside/x.mp3 exists, while "out/passwd" is fine as text and is refused
  // only because its link leads to /etc. "inside/b.mp3" also passes through a link, but ends at
  // music/a/b.mp3 and is accepted under that name.
  const Case cases[] = {
      {"plain file", 1, "a/b.mp3", std::nullopt, "a/b.mp3"},
      {"dot components are passed over", 1, "a/./b.mp3", std::nullopt, "a/b.mp3"},
      {"doubled slash", 1, "a//b.mp3", std::nullopt, "a/b.mp3"},
      {"link that stays inside", 1, "inside/b.mp3", std::nullopt, "a/b.mp3"},
      {"parent component", 1, "../x.mp3", PathRefusalKind::ParentComponent, {}},
      {"parent further in", 1, "a/../../outside/x.mp3", PathRefusalKind::ParentComponent, {}},
      {"absolute", 1, "/etc/passwd", PathRefusalKind::Absolute, {}},
      {"empty", 1, "", PathRefusalKind::Empty, {}},
      {"link to /etc", 1, "out/passwd", PathRefusalKind::Outside, {}},
      {"link to a file outside", 1, "pw", PathRefusalKind::Outside, {}},
      {"missing file", 1, "a/missing.mp3", PathRefusalKind::NotFound, {}},
      {"a file used as a folder", 1, "a/b.mp3/c", PathRefusalKind::NotFound, {}},
      // No drive prefixes here: a backslash is part of a name.
      {"drive-like name", 1, "C:\\x", PathRefusalKind::NotFound, {}},
      {"unknown library", 9, "a/b.mp3", PathRefusalKind::NoSuchLibrary, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_track_path(roots_, c.library, c.rel);
    if (c.refused) {
      ASSERT_FALSE(got.has_value()) << got->path;
      EXPECT_EQ(got.error().kind, *c.refused) << to_string(got.error());
    } else {
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      // The id is fixed at 1 because each accepted case asks for library 1.
      EXPECT_EQ(*got, (ResolvedPath{music_ / c.expected, 1}));
    }
  }
}

TEST_F(Resolve, TextRefusalsCarryTheTextAndTouchNoDisk) {
  // The root does not exist, so any look at the disk would give NotFound.
  const std::vector<LibraryRoot> missing_root = {{5, tmp_ / "no-such-root"}};
  const std::pair<std::string, PathRefusalKind> cases[] = {
      {"../x.mp3", PathRefusalKind::ParentComponent},
      {"/etc/x", PathRefusalKind::Absolute},
      {"", PathRefusalKind::Empty},
  };
  for (const auto& [rel, kind] : cases) {
    SCOPED_TRACE(rel);
    auto got = resolve_track_path(missing_root, 5, rel);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, kind);
    EXPECT_EQ(got.error().requested, rel);
  }
  // The refusal carries the id that was asked for, 6, and not the 5 of the only root in the list.
  auto unknown = resolve_track_path(missing_root, 6, "a.mp3");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, PathRefusalKind::NoSuchLibrary);
  EXPECT_EQ(unknown.error().library_id, 6);
}

TEST_F(Resolve, LibraryPaths) {
  // The path is given through tmp_, which need not be canonical, yet must come out below the
  // canonical other_ with the id of the root that holds it.
  auto in_other = resolve_library_path(roots_, tmp_ / "other" / "c.mp3");
  ASSERT_TRUE(in_other.has_value());
  EXPECT_EQ(*in_other, (ResolvedPath{other_ / "c.mp3", 2}));

  // Nested roots: the first in list order wins.
  const std::vector<LibraryRoot> nested = {{3, music_ / "a"}, {1, music_}};
  // music/inside is a link to a, so this path becomes music/a/b.mp3, which lies under both roots.
  // Matching before following the link would find only the second root and give id 1 in place of
  // 3.
  auto first = resolve_library_path(nested, tmp_ / "music" / "inside" / "b.mp3");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (ResolvedPath{music_ / "a" / "b.mp3", 3}));

  // The last path is refused as Outside, not as ParentComponent as relative text would be: an
  // absolute path is first reduced to its real place. From music/a the two parent steps lead to
  // the temporary folder, and so to outside/x.mp3.
  for (const fs::path& p : {fs::path("/etc/passwd"), tmp_ / "outside" / "x.mp3", tmp_ / "music" / "pw",
                            tmp_ / "music" / "a" / ".." / ".." / "outside" / "x.mp3"}) {
    SCOPED_TRACE(p.string());
    auto got = resolve_library_path(roots_, p);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, PathRefusalKind::Outside);
  }

  auto missing = resolve_library_path(roots_, tmp_ / "music" / "nope.mp3");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PathRefusalKind::NotFound);
  // The refusal names the path as it was passed in, since a missing file has no canonical form to
  // report.
  EXPECT_EQ(missing.error().path, tmp_ / "music" / "nope.mp3");
}

// Reads from the descriptor's current offset to the end and leaves closing to its owner. A read
// error ends the loop like the end of the file does, so the text may then be short.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

using Opener = std::expected<OpenFile, PathRefusal> (*)(const fs::path&, const fs::path&);

struct NamedOpener {
  const char* name;
  Opener open;
};
// Both openers share one signature and are held to the same results; the tests below loop over
// this list, and the name tells which of them failed.
const NamedOpener kOpeners[] = {{"open_beneath", open_beneath}, {"open_checked", open_checked}};

TEST_F(Resolve, OpeningAResolvedFile) {
  auto resolved = resolve_track_path(roots_, 1, "inside/b.mp3");
  ASSERT_TRUE(resolved.has_value());
  // Made inside the root, so that the refusal below is about the kind of file and not about its
  // place.
  ASSERT_EQ(::mkfifo((music_ / "fifo").c_str(), 0600), 0);
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    auto file = opener.open(music_, resolved->path);
    ASSERT_TRUE(file.has_value()) << to_string(file.error());
    EXPECT_EQ(read_all(file->get()), "b");

    // Neither a folder nor a FIFO is handed out, and the FIFO does not block.
    auto folder = opener.open(music_, music_ / "a");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind, PathRefusalKind::Io);
    // A read-only open of a folder succeeds on Linux, so a plain open would not report EISDIR by
    // itself.
    EXPECT_EQ(folder.error().error.value(), EISDIR);
    // Opening a FIFO for reading normally waits for a writer, and this test has none: an opener
    // that waited would hang here instead of failing.
    auto fifo = opener.open(music_, music_ / "fifo");
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().kind, PathRefusalKind::Io);

    // This file exists and can be read, so only its place outside music_ can cause the refusal.
    auto elsewhere = opener.open(music_, tmp_ / "outside" / "x.mp3");
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().kind, PathRefusalKind::Outside);

    auto missing = opener.open(music_, music_ / "gone.mp3");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, PathRefusalKind::NotFound);
  }
}

// The resolved path stays the same text, music/sub/x.mp3, while what it leads to changes. An
// opener that relied on the earlier check would hand out the file that reads "outside".
TEST_F(Resolve, LinkSwappedInAfterTheCheckIsRefused) {
  auto resolved = resolve_track_path(roots_, 1, "sub/x.mp3");
  ASSERT_TRUE(resolved.has_value());
  // After the check, the folder on the way becomes a link to a folder
  // outside that holds a file of the same name.
  fs::rename(music_ / "sub", tmp_ / "sub-moved");
  fs::create_directory_symlink(tmp_ / "outside", music_ / "sub");
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    auto file = opener.open(music_, resolved->path);
    // Should a file be opened after all, its contents in the message tell which one was reached.
    ASSERT_FALSE(file.has_value()) << read_all(file->get());
    EXPECT_EQ(file.error().kind, PathRefusalKind::Outside);
  }
  // A relative link that climbs out is refused the same way.
  fs::remove(music_ / "sub");
  fs::create_directory_symlink("../outside", music_ / "sub");
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    auto file = opener.open(music_, resolved->path);
    ASSERT_FALSE(file.has_value()) << read_all(file->get());
    EXPECT_EQ(file.error().kind, PathRefusalKind::Outside);
  }
}

TEST(CanonicalPath, MissingAndPresent) {
  tavro_test::TempDir tmp;
  tavro_test::write_file(tmp / "f", "x");
  auto present = canonical_path(tmp / "." / "f");
  ASSERT_TRUE(present.has_value());
  // The "." component has to be gone from the result, and any link on the way to the temporary
  // folder followed.
  EXPECT_EQ(*present, fs::canonical(tmp.path()) / "f");
  auto missing = canonical_path(tmp / "g");
  ASSERT_FALSE(missing.has_value());
  // The whole refusal is compared: it holds the kind and the path as passed in, and its other
  // fields stay empty or 0.
  EXPECT_EQ(missing.error(), (PathRefusal{PathRefusalKind::NotFound, {}, 0, tmp / "g", {}}));
}

}  // namespace
}  // namespace tavro_core::library
