/*
 * Checks that the encoder delay and frame count of an MP4 audio file are found, and that decoding
 * trims by them. Small builders nest into one another to make files in memory, from big-endian
 * integers through boxes and tracks up to a whole file. The table tests write those bytes to a
 * temporary directory and read them back through mp4_gapless_info or mp4_box_header. The fixture
 * tests at the end encode a real file and compare decoded samples, because the hand-built files
 * hold no playable audio; they need sox and ffmpeg on the machine.
 */
#include "decode/mp4_gapless.h"

#include "audio_files.h"
#include "decode/decoder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tavro_core::decode {
namespace {

using tavro_test::make;
using tavro_test::quoted;
using tavro_test::TempDir;

// Builders of MP4 boxes: only what the walk reads needs to be real.
std::string be(std::uint64_t value, int bytes) {
  // Most significant byte first, as MP4 stores integers. Bits above the asked width are dropped:
  // be(0x840, 4) gives 00 00 08 40, and -1 cast to 64 bits gives FF bytes at width 4 as well as 8.
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}
std::string box(const std::string& type, const std::string& payload) {
  // The size counts its own 4 bytes and the 4 of the type, so an empty payload makes a box of size
  // 8. The type must have exactly four characters, or the size no longer matches the bytes.
  return be(8 + payload.size(), 4) + type + payload;
}
std::string full(const std::string& type, int version, const std::string& payload) {
  // One version byte and three bytes of flags come before the payload proper.
  return box(type, be(static_cast<std::uint64_t>(version), 1) + be(0, 3) + payload);
}
std::string mvhd(std::uint32_t scale, int version = 0) {
  // Version 1 widens the two dates and the duration to 64 bits but not the time scale, which
  // therefore moves from payload offset 12 to offset 20.
  const int t = version == 1 ? 8 : 4;
  return full("mvhd", version, be(0, t) + be(0, t) + be(scale, 4) + be(0, t) + std::string(80, '\0'));
}
std::string mdhd(std::uint32_t scale, int version = 0) {
  const int t = version == 1 ? 8 : 4;
  return full("mdhd", version, be(0, t) + be(0, t) + be(scale, 4) + be(0, t) + be(0, 4));
}
// The kind lands at payload offset 8, behind the version, the flags and a zero field.
std::string hdlr(const std::string& kind) { return full("hdlr", 0, be(0, 4) + kind + std::string(13, '\0')); }
// The two fields count in different units: the duration in the movie time scale of "mvhd", the
// media time in the track's own scale from "mdhd". A media time of -1 marks an empty edit, which
// plays nothing from the media.
struct Edit {
  std::uint64_t duration;
  std::int64_t media_time;
};
std::string elst(const std::vector<Edit>& edits, int version = 0) {
  std::string entries;
  for (const Edit& e : edits) {
    const int w = version == 1 ? 8 : 4;
    // 0x10000 is a playback rate of 1.0 in 16.16 fixed point, and it stays 4 bytes wide in both
    // versions.
    entries += be(e.duration, w) + be(static_cast<std::uint64_t>(e.media_time), w) + be(0x10000, 4);
  }
  return full("elst", version, be(edits.size(), 4) + entries);
}
std::string trak(const std::string& kind, std::uint32_t media_scale, const std::vector<Edit>& edits, int version = 0) {
  // The edit list precedes "mdia", so its numbers come in the file before the time scale and the
  // handler kind needed to interpret them. The version applies to "elst" and "mdhd" alike; "tkhd"
  // is zero filler.
  return box("trak", box("tkhd", std::string(84, '\0')) + box("edts", elst(edits, version)) +
                         box("mdia", mdhd(media_scale, version) + hdlr(kind)));
}
std::string freeform(const std::string& name, const std::string& value) {
  // The tag's name is data in a child box, not the box type. In "data", the 1 marks the value as
  // UTF-8 text and the next 4 zero bytes are the locale.
  return box("----", box("mean", be(0, 4) + "com.apple.iTunes") + box("name", be(0, 4) + name) +
                         box("data", be(1, 4) + be(0, 4) + value));
}
std::string udta(const std::string& atoms, bool quicktime_meta = false) {
  // The flag chooses between two layouts of "meta": with 4 bytes of version and flags before its
  // children, or with the first child directly after the header. A reader that assumes one of them
  // is 4 bytes off in the other.
  const std::string body = hdlr("mdir") + box("ilst", atoms);
  return box("udta", quicktime_meta ? box("meta", body) : full("meta", 0, body));
}
std::string file_with(const std::string& moov_body) {
  return box("ftyp", "M4A " + be(0, 4) + "M4A mp42") + box("moov", moov_body) + box("mdat", std::string(64, '\x55'));
}

// The second to fourth pieces matter here, in hexadecimal: delay 840 = 2112, padding 1CA = 458,
// frames 3F31F6 = 4141558. Together they make 4144128 frames, which is 4047 AAC packets of 1024.
const std::string kSmpb = " 00000000 00000840 000001CA 00000000003F31F6 00000000 00000000 00000000 00000000";
// The sound track's usual edit list for those values at 44.1 kHz.
const std::string kSound = trak("soun", 44100, {{4141558, 2112}});

// A usable tag beats the edit list, and a malformed or differently named one falls back to it. A
// tag giving just a delay or just a count still yields a result, while nothing to trim and no
// known length yields nullopt. A bad box size gives nullopt even when a good track follows it.
TEST(Mp4Gapless, ReadsTheTagElseTheEditList) {
  // Expected values are the delay and the length in frames at 44100 Hz, whatever scales the file
  // uses. A duration of 93914 at movie scale 1000 is 93914 * 44100 / 1000 = 4141607.4, so 4141607.
  // A media time of 312 at 48000 is 286.65, so 287, and 3 at 88200 is 1.5, so 2. Without "mvhd"
  // the duration has no unit, and the length stays empty.
  struct Case {
    const char* name;
    std::string file;
    std::optional<GaplessInfo> expected;
  } cases[] = {
      {"tag wins over a different edit list",
       file_with(mvhd(44100) + trak("soun", 44100, {{99999, 1024}}) + udta(freeform("iTunSMPB", kSmpb))),
       GaplessInfo{2112, 4141558}},
      {"edit list after an empty edit", file_with(mvhd(1000) + trak("soun", 44100, {{0, -1}, {93914, 2112}})),
       GaplessInfo{2112, 4141607}},
      {"tag with three pieces",
       file_with(mvhd(44100) + trak("soun", 44100, {{132300, 1024}}) + udta(freeform("iTunSMPB", " 0 840 1CA"))),
       GaplessInfo{1024, 132300}},
      {"tag that is not hexadecimal",
       file_with(mvhd(44100) + trak("soun", 44100, {{132300, 1024}}) +
                 udta(freeform("iTunSMPB", " 0 0000084G 1CA 3F31F6"))),
       GaplessInfo{1024, 132300}},
      {"name in another case",
       file_with(mvhd(44100) + trak("soun", 44100, {{132300, 1024}}) + udta(freeform("itunsmpb", kSmpb))),
       GaplessInfo{1024, 132300}},
      {"longer name",
       file_with(mvhd(44100) + trak("soun", 44100, {{132300, 1024}}) + udta(freeform("iTunSMPBx", kSmpb))),
       GaplessInfo{1024, 132300}},
      {"tag after other freeform atoms",
       file_with(mvhd(44100) + kSound + udta(freeform("iTunNORM", "x") + freeform("iTunSMPB", kSmpb))),
       GaplessInfo{2112, 4141558}},
      {"QuickTime meta without version", file_with(mvhd(44100) + udta(freeform("iTunSMPB", kSmpb), true)),
       GaplessInfo{2112, 4141558}},
      {"tag with delay only", file_with(mvhd(44100) + udta(freeform("iTunSMPB", " 0 840 0 0"))),
       GaplessInfo{2112, std::nullopt}},
      {"tag with frames only", file_with(mvhd(44100) + udta(freeform("iTunSMPB", " 0 0 0 3F31F6"))),
       GaplessInfo{0, 4141558}},
      {"plus sign, lower case, other white space",
       file_with(mvhd(44100) + udta(freeform("iTunSMPB", "0\xC2\xA0+840\t\t1ca\n003f31f6"))),
       GaplessInfo{2112, 4141558}},
      {"zero tag and no edit list", file_with(mvhd(44100) + udta(freeform("iTunSMPB", " 0 0 0 0"))), std::nullopt},
      {"video track first",
       file_with(mvhd(1000) + trak("vide", 90000, {{5000, 9000}}) + trak("soun", 44100, {{2000, 312}})),
       GaplessInfo{312, 88200}},
      {"only the first sound track",
       file_with(mvhd(1000) + trak("soun", 44100, {{2000, 312}}) + trak("soun", 44100, {{1000, 1024}})),
       GaplessInfo{312, 88200}},
      {"media time in another time scale", file_with(mvhd(1000) + trak("soun", 48000, {{2000, 312}})),
       GaplessInfo{287, 88200}},
      {"64-bit boxes", file_with(mvhd(1000, 1) + trak("soun", 44100, {{0, -1}, {93914, 2112}}, 1)),
       GaplessInfo{2112, 4141607}},
      {"media time scale rounds half up", file_with(mvhd(1000) + trak("soun", 88200, {{1000, 3}})),
       GaplessInfo{2, 44100}},
      {"delay without a movie time scale", file_with(trak("soun", 44100, {{1000, 2112}})),
       GaplessInfo{2112, std::nullopt}},
      {"zero delay without a movie time scale", file_with(trak("soun", 44100, {{1000, 0}})), std::nullopt},
      {"zero delay with a length", file_with(mvhd(44100) + trak("soun", 44100, {{132300, 0}})), GaplessInfo{0, 132300}},
      {"no moov", box("ftyp", "M4A ") + box("mdat", "x"), std::nullopt},
      {"box of size 4", file_with(mvhd(44100) + be(4, 4) + "free" + kSound), std::nullopt},
      {"child past its parent", file_with(mvhd(44100) + be(4000, 4) + "trak" + std::string(16, '\0')), std::nullopt},
      {"box of size 1 with a 64-bit size",
       box("ftyp", "M4A ") + be(1, 4) + "moov" +
           be(16 + (mvhd(1000) + trak("soun", 44100, {{93914, 2112}})).size(), 8) + mvhd(1000) +
           trak("soun", 44100, {{93914, 2112}}),
       GaplessInfo{2112, 4141607}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "case.m4a";
    tavro_test::write_file(path, c.file);
    EXPECT_EQ(mp4_gapless_info(path, 44100), c.expected);
  }
  // A file that cannot be opened gives the same answer as one without gapless data.
  EXPECT_EQ(mp4_gapless_info(dir / "missing.m4a", 44100), std::nullopt);
}

// There are three outcomes to tell apart: a box, a clean end of the parent (success holding
// nullopt), and an error. Fewer than 8 bytes left is an end, but a header that promises more than
// the parent or the file holds is an error.
TEST(Mp4Gapless, BoxHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t parent_end;
    // Both offsets count from the start of the file. The payload begins at 8, or at 16 when a
    // 64-bit size follows the type.
    std::optional<Mp4Box> expected;  // payload, end, type
    bool fails;
  } cases[] = {
      {"plain", be(16, 4) + "free" + std::string(8, '\0'), 16, Mp4Box{8, 16, {'f', 'r', 'e', 'e'}}, false},
      {"size 0 runs to the parent's end", be(0, 4) + "mdat" + std::string(24, '\0'), 32,
       Mp4Box{8, 32, {'m', 'd', 'a', 't'}}, false},
      {"size 1 reads a 64-bit size", be(1, 4) + "mdat" + be(40, 8) + std::string(24, '\0'), 40,
       Mp4Box{16, 40, {'m', 'd', 'a', 't'}}, false},
      {"fewer than 8 bytes left", std::string(7, '\0'), 7, std::nullopt, false},
      {"size smaller than the header", be(4, 4) + "free", 8, std::nullopt, true},
      {"box past the parent", be(64, 4) + "free" + std::string(8, '\0'), 16, std::nullopt, true},
      {"64-bit size smaller than its header", be(1, 4) + "mdat" + be(12, 8), 16, std::nullopt, true},
      {"short file", be(64, 4) + "fr", 64, std::nullopt, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavro_test::write_file(dir / "box", c.bytes);
    const int fd = ::open((dir / "box").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The size given is that of the real bytes, while parent_end comes from the case. In "short
    // file" they differ, 6 against 64, so the parent seems to have room but the read falls short.
    Mp4File file{fd, 0, c.bytes.size()};
    auto got = mp4_box_header(file, c.parent_end);
    ::close(fd);
    ASSERT_EQ(!got.has_value(), c.fails);
    // An error holds no optional to look into, so the checks below must not run.
    if (c.fails) continue;
    ASSERT_EQ(got->has_value(), c.expected.has_value());
    if (!c.expected) continue;
    EXPECT_EQ((*got)->payload, c.expected->payload);
    EXPECT_EQ((*got)->end, c.expected->end);
    // The type is four characters without a terminating zero, so the length has to be given.
    EXPECT_EQ(std::string((*got)->type, 4), std::string(c.expected->type, 4));
  }
}

TEST(Mp4Gapless, BadBoxSizeIsInvalidData) {
  TempDir dir;
  tavro_test::write_file(dir / "box", be(4, 4) + "free");
  const int fd = ::open((dir / "box").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Mp4File file{fd, 0, 8};
  auto got = mp4_box_header(file, 8);
  ::close(fd);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().what, "bad mp4 box size");
}

// Real files from ffmpeg: its AAC encoder primes 1024 frames and writes an
// edit list saying so.
class Mp4Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three seconds at 44100 Hz make the 132300 frames that the tests count on.
    ASSERT_TRUE(make("sox -n -r 44100 -c 2 -b 16 " + quoted(dir_ / "sweep.wav") + " synth 3 sine 20-20000 gain -3"));
    // With a movie time scale equal to the sample rate, the edit list's duration is a frame count
    // and needs no rounding.
    ASSERT_TRUE(make("ffmpeg -nostdin -v error -y -i " + quoted(dir_ / "sweep.wav") +
                     " -c:a aac -b:a 160k -movie_timescale 44100 " + quoted(plain_)));
  }
  // Must stay declared before plain_, whose initializer uses it.
  TempDir dir_;
  std::filesystem::path plain_ = dir_ / "plain.m4a";
};

TEST_F(Mp4Files, TagOverridesTheEditListWhenDecoding) {
  auto plain = open_file(plain_);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->spec().frames, 132300u);
  const auto reference = tavro_test::decode_all(**plain);
  ASSERT_EQ(reference.size(), 132300u * 2);

  // The tag claims 2112 frames of delay where the edit list says 1024: the
  // first frame read is decoded frame 2112, which is frame 1088 of the plain
  // decode, and the stream ends after the tag's count.
  const auto tagged = dir_ / "tagged.m4a";
  std::filesystem::copy_file(plain_, tagged);
  ASSERT_TRUE(tavro_test::add_itunsmpb(tagged, " 00000000 00000840 000001CA 00000000000186A0 00000000"));
  ASSERT_EQ(mp4_gapless_info(tagged, 44100), (GaplessInfo{2112, 100000}));
  auto d = open_file(tagged);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->spec().frames, 100000u);
  const auto samples = tavro_test::decode_all(**d);
  ASSERT_EQ(samples.size(), 100000u * 2);
  // Two channels are interleaved, so frame 1088 starts at sample 2176. The 100000 frames from
  // there end at 101088, well inside the 132300 of the reference.
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), reference.begin() + 1088 * 2));

  // A seek counts from the same frame 0.
  ASSERT_TRUE((*d)->seek(50000).has_value());
  const auto rest = tavro_test::decode_all(**d);
  ASSERT_EQ(rest.size(), 50000u * 2);
  double worst = 0;
  // Frame 50000 of the trimmed stream is sample 100000. The match is held to a small tolerance
  // here, unlike the exact comparison of the unbroken decode above.
  for (std::size_t i = 0; i < rest.size(); ++i)
    worst = std::max(worst, double(std::fabs(rest[i] - samples[100000 + i])));
  EXPECT_LT(worst, 1e-3);
}

TEST_F(Mp4Files, BadBoxMeansNoTrimmingButStillPlays) {
  // A box of size 4 appended inside "moov".
  std::string bytes = tavro_test::read_file(plain_);
  std::size_t at = 0;
  while (bytes.compare(at + 4, 4, "moov") != 0) {
    // Each top-level box gives the distance to the next one. The casts to unsigned char keep size
    // bytes of 0x80 and above from turning negative.
    at += static_cast<unsigned char>(bytes[at]) << 24 | static_cast<unsigned char>(bytes[at + 1]) << 16 |
          static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]);
    ASSERT_LT(at + 8, bytes.size());
  }
  const auto moov_size = bytes.size() - at;
  // Bytes added at the end of the file fall inside "moov" just when it is last, and then the audio
  // data before it keeps its offsets.
  ASSERT_EQ(be(moov_size, 4), bytes.substr(at, 4)) << "moov must be the last box";
  // The parent grows by the 8 bytes of the bad child, so that "moov" itself stays well formed and
  // the walk gets as far as the child.
  bytes.replace(at, 4, be(moov_size + 8, 4));
  bytes += be(4, 4) + "free";
  const auto broken = dir_ / "broken.m4a";
  tavro_test::write_file(broken, bytes);
  ASSERT_EQ(mp4_gapless_info(broken, 44100), std::nullopt);

  auto d = open_file(broken);
  ASSERT_TRUE(d.has_value()) << to_string(d.error());
  const auto packets = tavro_test::count_packets(plain_, dir_.path());
  ASSERT_GT(packets, 0u);
  // Untrimmed output is every packet in full, 1024 frames of two channels each, including the
  // encoder's priming frames.
  EXPECT_EQ(tavro_test::decode_all(**d).size(), packets * 1024 * 2);
}

}  // namespace
}  // namespace tavro_core::decode
