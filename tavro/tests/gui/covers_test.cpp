/*
 * Takes a cover picture through its way to a texture: show_cover puts a new key into the caller's
 * slot and returns a task with one job, and that job decodes the bytes and answers with the same
 * key. The test runs the job by hand, then shows the picture again and clears the slot. The
 * picture is made by ffmpeg, which must be installed.
 */
#include "gui/actions/covers.h"
#include "gui/app/app.h"
#include "gui/messages/message.h"
#include "gui/runtime/textures.h"
#include "gui/workers/meta.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace tavro_test {
namespace {

using namespace tavro::gui;

// A 6 × 4 PNG made by ffmpeg.
std::string png_bytes() {
  const std::string path = testing::TempDir() + "/cover-test.png";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=red:s=6x4 -frames:v 1 '" + path + "'";
  // An empty string stands for a failed ffmpeg run; the test stops on it before it asks for a
  // cover.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Covers, EachPictureGetsItsOwnKeyAndItsJobDecodesIt) {
  App app;
  auto picture = std::make_shared<Picture>();
  picture->cover.data = png_bytes();
  ASSERT_FALSE(picture->cover.data.empty());
  std::optional<TextureKey> slot;
  Task first = show_cover(app, slot, kNowPlayingCover, picture, 100);
  ASSERT_TRUE(slot.has_value());
  const TextureKey key = *slot;
  EXPECT_EQ(key.source, kNowPlayingCover);
  ASSERT_EQ(first.effects.size(), 1u);
  auto* job = std::get_if<Job>(&first.effects[0]);
  ASSERT_NE(job, nullptr);
  auto answer = job->run();
  ASSERT_TRUE(answer.has_value());
  const auto* ready = message_as<msg::TextureReady>(*answer);
  ASSERT_NE(ready, nullptr);
  // The key travels with the pixels, so a late answer for an earlier picture can be told from the
  // one the slot now wants.
  EXPECT_EQ(ready->key, key);
  ASSERT_NE(ready->picture, nullptr);
  EXPECT_EQ(ready->picture->width, 6);
  EXPECT_EQ(ready->picture->height, 4);

  // A second picture never reuses the first one's texture.
  show_cover(app, slot, kNowPlayingCover, picture, 100);
  // The very same picture was passed again, so the new key comes from the call and not from the
  // contents.
  EXPECT_NE(*slot, key);
  // No picture, or one without bytes, clears the slot and asks nothing.
  EXPECT_TRUE(show_cover(app, slot, kNowPlayingCover, nullptr, 100).empty());
  EXPECT_FALSE(slot.has_value());
  // Filled again with the old key, as otherwise the slot would already be empty and the next check
  // could not fail.
  slot = key;
  EXPECT_TRUE(show_cover(app, slot, kNowPlayingCover, std::make_shared<Picture>(), 100).empty());
  EXPECT_FALSE(slot.has_value());
}

}  // namespace
}  // namespace tavro_test
