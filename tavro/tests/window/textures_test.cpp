// Pictures: decoded and scaled, uploaded by their answer, drawn, and the
// least recently drawn dropped when the cache is full.

#include "gui/runtime/textures.h"
#include "harness.h"

#include <stb_image_write.h>

namespace tavro_test {
namespace {

using namespace tavro::gui;

// Follows a picture from encoded bytes through decode_picture, then as a TextureReady message that
// the view draws, and last tests the cache alone on a small byte budget. png_of gets real PNG
// bytes by writing one file in the temporary directory and reading it back, so each call
// overwrites the one before. solid skips the encoding where only the size counts. The drawing and
// cache tests open a window before anything is uploaded.
std::string png_of(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, const TempDir& tmp) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
  const auto path = tmp / "picture.png";
  EXPECT_NE(stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4), 0);
  return read_file(path);
}

DecodedPicture solid(int w, int h) {
  return DecodedPicture{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 200)};
}

class Pictures : public WindowHarness {};

TEST_F(Pictures, DecodedAtMostToTheSizeAskedAndNothingForNonsense) {
  // 400 × 200 has to fit in 100 × 100: the width sets the scale, a quarter, and the height follows
  // to 50, so the proportions are kept.
  const auto picture = decode_picture(png_of(400, 200, 255, 0, 0, tmp_), 100, 100);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width, 100);
  EXPECT_EQ(picture->height, 50);
  EXPECT_EQ(picture->rgba[0], 255);
  EXPECT_EQ(picture->rgba[1], 0);
  // Smaller than asked: kept as it is.
  const auto small = decode_picture(png_of(20, 10, 0, 0, 255, tmp_), 100, 100);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->width, 20);
  EXPECT_EQ(decode_picture("not a picture at all", 100, 100), nullptr);
  EXPECT_EQ(decode_picture("", 100, 100), nullptr);
}

TEST_F(Pictures, AnAnswerUploadsAndTheViewDrawsIt) {
  const TextureKey cover{7, 1};
  const TextureKey broken{8, 1};
  open(make_app({}, {}), [cover, broken](const App&, Ui& ui) {
    ui.image("cover", cover, Rect{100, 100, 80, 80});
    ui.image("broken", broken, Rect{300, 100, 80, 80});
  });
  EXPECT_FALSE(find("cover")->on);
  runtime().sender().send(msg::TextureReady{cover, decode_picture(png_of(64, 64, 0, 255, 0, tmp_), 160, 160)});
  // A failed decode is sent as well, as a null picture: the app has to take it and leave the image
  // off.
  runtime().sender().send(msg::TextureReady{broken, decode_picture("nonsense", 160, 160)});
  step();
  const auto& px = frame_pixels();
  EXPECT_TRUE(find("cover")->on);
  EXPECT_FALSE(find("broken")->on);
  // The centre of the cover, (140, 140), as a byte offset: rows of frame_width() pixels, four
  // bytes each. `beside` is the centre of the broken one.
  const std::size_t inside = (static_cast<std::size_t>(140) * frame_width() + 140) * 4;
  EXPECT_EQ(px[inside], 0);
  EXPECT_EQ(px[inside + 1], 255);
  const std::size_t beside = (static_cast<std::size_t>(140) * frame_width() + 340) * 4;
  EXPECT_NE(px[beside + 1], 255);
}

TEST_F(Pictures, TheLeastRecentlyDrawnGoesFirst) {
  open_default();  // a GL context for the uploads
  // The budget is 1199 bytes and a picture takes 400: two make 800, a third would make 1200, one
  // byte too many.
  TextureCache cache(3 * 10 * 10 * 4 - 1);  // room for two 10 × 10 pictures
  const TextureKey a{1, 0}, b{2, 0}, c{3, 0};
  cache.insert(a, solid(10, 10), 1);
  cache.insert(b, solid(10, 10), 2);
  // Drawing a at 3 makes it newer than b, last used at 2, so c pushes out b although a was
  // inserted first.
  EXPECT_TRUE(cache.draw(a, 3).has_value());
  cache.insert(c, solid(10, 10), 4);
  EXPECT_TRUE(cache.contains(a));
  EXPECT_FALSE(cache.contains(b));
  EXPECT_TRUE(cache.contains(c));
  EXPECT_EQ(cache.bytes(), 2u * 400u);
  // A texture that changes every frame is replaced in place.
  cache.update(c, solid(10, 10), 5);
  EXPECT_EQ(cache.bytes(), 2u * 400u);
  // One picture over the whole budget still shows.
  cache.insert(TextureKey{4, 0}, solid(40, 40), 6);
  EXPECT_TRUE(cache.contains(TextureKey{4, 0}));
  EXPECT_EQ(cache.bytes(), 40u * 40u * 4u);
}

}  // namespace
}  // namespace tavro_test
