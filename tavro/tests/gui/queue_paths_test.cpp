// The queue's paths and covers: names, titles, and the cover files the
// media controls show.

#include "gui/app/paths.h"

#include "gui/actions/queue_files.h"
#include "gui/app/app.h"
#include "gui/app/queue_ops.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/workers/frame.h"
#include "gui/workers/meta.h"
#include "queue_rig.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tavro::gui {
namespace {

namespace fs = std::filesystem;
using queue_rig::Rig;
using queue_rig::run_jobs;

// Path helpers are checked against small tables first, and then cover handling is driven through a
// Rig. A cover comes in either by a direct apply_cover call or as a PictureArrived message, and
// both give back a Task. The cover's address is known only once run_jobs has run the write job and
// handed its answer to update. The tests that write covers point XDG_CACHE_HOME into the rig's
// temp folder first, so the cover files land there.
TEST(QueuePaths, EnsureM3u8Extension) {
  // The extension is matched without regard to case, and a foreign one is kept, not replaced:
  // list.txt becomes list.txt.m3u8. A name that is just ".m3u" counts as having no extension, so
  // it gets one too.
  const std::pair<const char*, const char*> rows[] = {
      {"/tmp/list.M3U", "/tmp/list.M3U"},   {"/tmp/list.m3u8", "/tmp/list.m3u8"},
      {"/tmp/list.txt", "/tmp/list.txt.m3u8"}, {"/tmp/list", "/tmp/list.m3u8"},
      {"/tmp/.m3u", "/tmp/.m3u.m3u8"},       {"/tmp/", "/tmp/.m3u8"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(ensure_m3u8_extension(in), fs::path(want)) << in;
}

TEST(QueuePaths, StemsAndComparisons) {
  // Only the last extension goes, a leading dot does not start one, and a path ending in a slash
  // has no name to take a stem from.
  const std::pair<const char*, std::optional<std::string>> stems[] = {
      {"/m/Road trip.m3u8", "Road trip"}, {"/m/a.b.flac", "a.b"}, {"/m/.hidden", ".hidden"},
      {"/m/plain", "plain"},              {"/m/..", ".."},        {"/m/", std::nullopt},
  };
  for (const auto& [in, want] : stems) EXPECT_EQ(path_stem_text(in), want) << in;

  struct Eq {
    const char* a;
    const char* b;
    bool want;
  };
  // A trailing slash, a "." step and doubled slashes make no difference. Case does, and a
  // backslash is an ordinary character in a name, not a separator.
  const Eq eqs[] = {
      {"/m/a.flac", "/m/a.flac", true},  {"/m/x/", "/m/x", true},       {"/m/./a.flac", "/m/a.flac", true},
      {"/m//a.flac", "/m/a.flac", true}, {"/m/a.flac", "/m/A.flac", false}, {"/m\\a.flac", "/m/a.flac", false},
      {"/m/a", "/m/a/b", false},
  };
  for (const Eq& e : eqs) EXPECT_EQ(path_eq(e.a, e.b), e.want) << e.a << " " << e.b;
  EXPECT_TRUE(path_in_folder("/m/sub/a.flac", "/m/"));
  EXPECT_TRUE(path_in_folder("/m/sub/a.flac", "/m/sub"));
  // A shared text prefix is not enough: "subway" begins with "sub" but is another folder.
  EXPECT_FALSE(path_in_folder("/m/subway/a.flac", "/m/sub"));
}

TEST(QueuePaths, TitlesComeFromTagsThenTheName) {
  Rig rig;
  rig.app.tags["/m/x.flac"].title = "Song";
  rig.app.tags["/m/x.flac"].artist = "Band";
  rig.app.tags["/m/y.flac"].title = "Song";
  EXPECT_EQ(path_title(rig.app, "/m/x.flac"), "Band \xE2\x80\x94 Song");
  EXPECT_EQ(path_title(rig.app, "/m/y.flac"), "Song");
  EXPECT_EQ(path_title(rig.app, "/m/03 Intro.flac"), "03 Intro");
  // path_stem_text returns ".." for this path, but a title made from it is empty.
  EXPECT_EQ(path_title(rig.app, "/m/.."), "");
}

TEST(QueueCovers, NamesAndAddresses) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(cover_file_name("", "image/png"), "cover-cbf29ce484222325.png");
  EXPECT_EQ(cover_file_name("", "image/jpeg"), "cover-cbf29ce484222325.jpg");
  // The type is compared with its case, so image/PNG is not taken for PNG and gets the .jpg
  // ending.
  EXPECT_EQ(cover_file_name("", "image/PNG"), "cover-cbf29ce484222325.jpg");
  EXPECT_EQ(file_address("/home/u/My Covers/cover-00000000000000ff.jpg"),
            "file:///home/u/My%20Covers/cover-00000000000000ff.jpg");
  // Escaping works on UTF-8 bytes, so one accented letter becomes two escapes, while ~ _ . - :
  // stay as they are.
  EXPECT_EQ(file_address("/a\\b/\xC3\xA9~_.-:"), "file:///a%5Cb/%C3%A9~_.-:");
  EXPECT_EQ(file_address("rel/x.png"), "file:///rel/x.png");
}

std::shared_ptr<const Picture> png_picture() {
  auto picture = std::make_shared<Picture>();
  picture->cover.mime = "image/png";
  picture->cover.data = "PNG";
  return picture;
}

TEST(QueueCovers, TheSameSongsCoverIsWrittenOnce) {
  Rig rig;
  tavro_test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (rig.tmp / "cache").string());
  rig.app.now_playing.emplace();
  rig.app.now_playing->path = "/m/a.flac";
  Picture picture = *png_picture();
  Task first = apply_cover(rig.app, "/m/a.flac", picture);
  ASSERT_EQ(first.effects.size(), 1u);
  EXPECT_FALSE(rig.app.now_playing_cover) << "no address before the file is there";
  run_jobs(rig, std::move(first));
  ASSERT_TRUE(rig.app.cover_file.has_value());
  EXPECT_EQ(rig.app.cover_file->filename(), cover_file_name("/m/a.flac", "image/png"));
  EXPECT_EQ(rig.app.now_playing_cover, file_address(*rig.app.cover_file));
  struct stat st {};
  ASSERT_EQ(stat(rig.app.cover_file->parent_path().c_str(), &st), 0);
  // The folder that holds the covers is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The song's file is already written, so there is no job to run and the address stays.
  EXPECT_TRUE(apply_cover(rig.app, "/m/a.flac", picture).empty());
  EXPECT_EQ(rig.app.now_playing_cover, file_address(*rig.app.cover_file));
  // Another song's cover replaces the file.
  const fs::path old = *rig.app.cover_file;
  rig.app.now_playing->path = "/m/b.flac";
  // The file name is hashed from the song's path, so b.flac gets a new name and the old file has
  // to be removed separately.
  run_jobs(rig, apply_cover(rig.app, "/m/b.flac", picture));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(*rig.app.cover_file));
  EXPECT_EQ(rig.app.now_playing_cover, file_address(*rig.app.cover_file));
  // A cover read from a file beside the songs is that file.
  picture.cover.path = "/m/folder.jpg";
  // The playing song is still b.flac here. apply_cover works for the path it is handed; turning
  // away another song's picture happens on the PictureArrived route.
  EXPECT_TRUE(apply_cover(rig.app, "/m/c.flac", picture).empty());
  EXPECT_EQ(rig.app.now_playing_cover, "file:///m/folder.jpg");
}

TEST(QueueCovers, ACoverThatCannotBeWrittenHasNoAddress) {
  Rig rig;
  tavro_test::ScopedEnv env;
  // The cache folder cannot be made: a file stands where it would go.
  std::ofstream(rig.tmp / "cache") << "x";
  env.set("XDG_CACHE_HOME", (rig.tmp / "cache").string());
  rig.app.now_playing.emplace();
  rig.app.now_playing->path = "/m/a.flac";
  const auto picture = png_picture();
  run_jobs(rig, rig.send(msg::PictureArrived{"/m/a.flac", picture}));
  // The picture is kept even when its file cannot be written; only the address and cover_file
  // depend on the write.
  EXPECT_EQ(rig.app.now_playing_picture, picture);
  EXPECT_FALSE(rig.app.now_playing_cover);
  EXPECT_FALSE(rig.app.cover_file);
  // Nor is a failed file taken for written the next time.
  run_jobs(rig, rig.send(msg::PictureArrived{"/m/a.flac", picture}));
  EXPECT_FALSE(rig.app.now_playing_cover);
}

TEST(QueueCovers, ThePlayingSongsPictureBecomesTheMediaCover) {
  Rig rig;
  tavro_test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (rig.tmp / "cache").string());
  rig.app.now_playing.emplace();
  rig.app.now_playing->path = "/m/a.flac";
  const auto picture = png_picture();
  // Another song's picture leaves the cover alone.
  rig.send(msg::PictureArrived{"/m/b.flac", picture});
  EXPECT_FALSE(rig.app.now_playing_cover);
  run_jobs(rig, rig.send(msg::PictureArrived{"/m/a.flac", picture}));
  ASSERT_TRUE(rig.app.cover_file.has_value());
  EXPECT_TRUE(fs::exists(*rig.app.cover_file));
  EXPECT_EQ(rig.app.now_playing_cover, file_address(*rig.app.cover_file));
  EXPECT_EQ(rig.app.now_playing_picture, picture);
  // No picture for the playing song: no cover.
  rig.send(msg::PictureArrived{"/m/a.flac", nullptr});
  // The returned task is not run, so update itself drops the address without waiting for a job.
  EXPECT_FALSE(rig.app.now_playing_cover);
  EXPECT_FALSE(rig.app.now_playing_picture);
}

}  // namespace
}  // namespace tavro::gui
