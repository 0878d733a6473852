/*
 * Calls the helpers behind a media answer directly, with no server and no files: range_header
 * decides whether a request's range counts at all, byte_range turns such text and a size into a
 * half-open span, and the naming helpers build a download header and tell a picture's type from
 * its first bytes. Each table pairs an input with the exact result.
 */
#include "server/subsonic/media.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavro::server::subsonic::media {
namespace {

using namespace std::string_literals;

TEST(MediaRange, RangeHeaderValues) {
  struct Case {
    const char* range;  // null: no header
    std::uint64_t size;
    std::optional<ByteRange> expected;  // none: 416
  };
  // The last member tells a partial answer from a full one: "bytes=0-" covers the same 1,000 bytes
  // but has true there, so it must not compare equal to this.
  const ByteRange whole{0, 1000, false};
  // The header's last byte is inclusive and the span's end is not, so 100-199 gives {100, 200},
  // and the suffix -100 starts at 1000 - 100 = 900. 18446744073709551615 is the largest 64-bit
  // value: adding one before cutting it to the size would wrap to 0. One more no longer fits, and
  // the header is ignored.
  const std::vector<Case> cases = {
      {nullptr, 1000, whole},
      {"bytes=0-", 1000, ByteRange{0, 1000, true}},
      {"bytes=100-199", 1000, ByteRange{100, 200, true}},
      {"bytes=900-5000", 1000, ByteRange{900, 1000, true}},
      {"bytes=999-999", 1000, ByteRange{999, 1000, true}},
      {"bytes=0-18446744073709551615", 1000, ByteRange{0, 1000, true}},
      {"bytes=-100", 1000, ByteRange{900, 1000, true}},
      {"bytes=-5000", 1000, ByteRange{0, 1000, true}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=5000-6000", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=-x", 1000, std::nullopt},
      {"bytes=5-2", 1000, whole},
      {"bytes=0-1,5-6", 1000, whole},
      {"Bytes=0-1", 1000, whole},
      {"bytes=x-5", 1000, whole},
      {"bytes=5", 1000, whole},
      {"bytes=-", 1000, whole},
      {"bytes=5-x", 1000, whole},
      {"bytes=+-1", 1000, whole},
      {"bytes=18446744073709551616-", 1000, whole},
      {"items=0-1", 1000, whole},
      {"", 1000, whole},
      {"bytes= 10 - 20", 1000, ByteRange{10, 21, true}},
      {"  bytes=+10-+20\t", 1000, ByteRange{10, 21, true}},
      {nullptr, 0, ByteRange{0, 0, false}},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-5", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(none)");
    // A string_view must not be built from a null pointer, so a missing header becomes nullopt; ""
    // stays a header that is present but unreadable.
    const auto text = c.range ? std::optional<std::string_view>(c.range) : std::nullopt;
    EXPECT_EQ(byte_range(text, c.size), c.expected);
  }
}

TEST(MediaRange, RangeHeaderMustBeVisibleAscii) {
  struct Case {
    std::string value;
    bool kept;
  };
  // A tab is kept although it is not a visible character; other control bytes, 0x7f and bytes of
  // 0x80 and above drop the whole header.
  const std::vector<Case> cases = {
      {"bytes=0-1", true}, {"bytes=\t0-1", true}, {"bytes=0-1\xc3\xa9", false}, {"bytes=0-1\x7f", false},
      {std::string("bytes=0\x01-1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Request request;
    request.headers.push_back({"range", c.value});
    EXPECT_EQ(range_header(request).has_value(), c.kept);
  }
  EXPECT_FALSE(range_header(Request{}));
}

// No answer gives an entity tag or a modification time, so an If-Range
// validator of either kind never matches: the range is dropped.
TEST(MediaRange, IfRangeDropsTheRange) {
  for (const std::string validator : {"\"v1\"", "W/\"v1\"", "Tue, 15 Nov 1994 08:12:31 GMT", ""}) {
    SCOPED_TRACE(validator);
    Request request;
    request.headers.push_back({"range", "bytes=0-1"});
    request.headers.push_back({"if-range", validator});
    EXPECT_EQ(range_header(request), std::nullopt);
  }
}

TEST(MediaNames, DownloadNameAndDisposition) {
  EXPECT_EQ(download_name("a/b/01 Song.flac"), "01 Song.flac");
  EXPECT_EQ(download_name("Song.flac"), "Song.flac");
  struct Case {
    const char* name;
    const char* header;
  };
  // The plain name gets one underscore for each character, not each byte: the two bytes of the
  // accented letter give a single "_". The second form percent-encodes the UTF-8 bytes and so
  // loses nothing.
  const std::vector<Case> cases = {
      {"01 Caf\xc3\xa9 Noir (Live).flac",
       "attachment; filename=\"01 Caf_ Noir (Live).flac\"; filename*=UTF-8''01%20Caf%C3%A9%20Noir%20%28Live%29.flac"},
      {"a\"b\\c.mp3", "attachment; filename=\"a_b_c.mp3\"; filename*=UTF-8''a%22b%5Cc.mp3"},
      {"\xe2\x98\x83\xf0\x9f\x8e\xb5\t.ogg",  // two characters of 3 and 4 bytes, then a tab
       "attachment; filename=\"___.ogg\"; filename*=UTF-8''%E2%98%83%F0%9F%8E%B5%09.ogg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_disposition(c.name), c.header);
  }
}

TEST(MediaNames, ImageTypeComesFromTheSignature) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> type;
  };
  // The s suffix keeps the zero bytes, at which a plain literal would end. WAVE shares its first
  // four bytes with WEBP, so the bytes from offset 8 have to be compared too.
  const std::vector<Case> cases = {
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF89a", "image/gif"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVE"s, std::nullopt},
      {"<svg xmlns=", std::nullopt},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(image_type(c.bytes), c.type);
  }
}

}  // namespace
}  // namespace tavro::server::subsonic::media
