#include "decode/decoder.h"
#include "decode/load_hold.h"

#include "audio_files.h"
#include "support/process_maps.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavro_core::decode {
namespace {

using tavro_test::decode_all;
using tavro_test::decode_frames;
using tavro_test::ffmpeg_f32;
using tavro_test::make;
using tavro_test::quoted;
using tavro_test::TempDir;

constexpr std::uint64_t kSplit = 70000;  // where the sweeps are cut, in frames

std::unique_ptr<AudioDecoder> must_open(const std::filesystem::path& path) {
  auto d = open_file(path);
  if (!d) {
    ADD_FAILURE() << path << ": " << to_string(d.error());
    return nullptr;
  }
  return std::move(*d);
}

struct Format {
  const char* name;
  const char* file;    // file name pattern: %d is the part number
  const char* encode;  // ffmpeg arguments; empty: the part's WAV itself
  bool at_48k;         // made from the 48 kHz sweep
  const char* codec;
  bool lossless;
};

const Format kFormats[] = {
    {"flac", "part%d.flac", "-c:a flac", false, "flac", true},
    {"mp3", "part%d.mp3", "-c:a libmp3lame -b:a 192k", false, "mp3", false},
    // FFmpeg's AAC decoder draws noise substitution from a generator that a
    // seek does not reset, so the encoder is kept from using it: then every
    // format decodes the same samples after a seek as straight through.
    {"aac", "part%d_aac.m4a", "-c:a aac -aac_pns 0 -b:a 160k -movie_timescale 44100", false, "aac", false},
    {"alac", "part%d_alac.m4a", "-c:a alac -movie_timescale 44100", false, "alac", true},
    {"opus", "part%d.opus", "-c:a libopus -b:a 128k", true, "opus", false},
    {"vorbis", "part%d.ogg", "-c:a libvorbis -q:a 5", false, "vorbis", false},
    {"wav", "part%d.wav", "", false, "pcm_s16le", true},
    {"aiff", "part%d.aiff", "-c:a pcm_s16be", false, "pcm_s16be", true},
    {"caf", "part%d.caf", "-c:a pcm_s16le", false, "pcm_s16le", true},
};

std::string file_of(const Format& f, int part) {
  char name[64];
  std::snprintf(name, sizeof name, f.file, part);
  return name;
}

// A 3 s stereo sweep at 44.1 and 48 kHz, each cut at frame 70000 into two
// parts; each part is encoded in a format when a test first asks for it.
class GaplessSplit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const auto& d = dir_->path();
    ok_ = true;
    for (const char* rate : {"44100", "48000"}) {
      const std::string suffix = std::string(rate) == "48000" ? "_48" : "";
      const auto sweep = d / ("sweep" + suffix + ".wav");
      ok_ = ok_ &&
            make("sox -n -r " + std::string(rate) + " -c 2 -b 16 " + quoted(sweep) + " synth 3 sine 20-20000 gain -3");
      ok_ = ok_ && make("sox " + quoted(sweep) + " " + quoted(d / ("part1" + suffix + ".wav")) + " trim 0 " +
                        std::to_string(kSplit) + "s");
      ok_ = ok_ && make("sox " + quoted(sweep) + " " + quoted(d / ("part2" + suffix + ".wav")) + " trim " +
                        std::to_string(kSplit) + "s");
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "fixture commands failed (sox)"; }

  // The part in the format; an empty path when ffmpeg failed to make it.
  static std::filesystem::path path(const Format& f, int part) {
    const auto file = dir_->path() / file_of(f, part);
    if (*f.encode != 0 && !std::filesystem::exists(file)) {
      const auto source = dir_->path() / ("part" + std::to_string(part) + (f.at_48k ? "_48" : "") + ".wav");
      if (!make("ffmpeg -nostdin -v error -y -i " + quoted(source) + " " + f.encode + " " + quoted(file))) {
        ADD_FAILURE() << "ffmpeg failed to make " << file;
        return {};
      }
    }
    return file;
  }
  static std::uint64_t length(int part, bool at_48k) {
    const std::uint64_t total = at_48k ? 144000 : 132300;
    return part == 1 ? kSplit : total - kSplit;
  }

  static TempDir* dir_;
  static bool ok_;
};

TempDir* GaplessSplit::dir_ = nullptr;
bool GaplessSplit::ok_ = false;

TEST_F(GaplessSplit, DecodedLengthEqualsTheOriginalForEveryFormat) {
  for (const Format& f : kFormats) {
    for (int part : {1, 2}) {
      SCOPED_TRACE(file_of(f, part));
      auto d = must_open(path(f, part));
      ASSERT_TRUE(d);
      const StreamSpec& spec = d->spec();
      EXPECT_EQ(spec.codec, f.codec);
      EXPECT_EQ(spec.sample_rate, f.at_48k ? 48000u : 44100u);
      EXPECT_EQ(spec.channels, 2);
      EXPECT_EQ(spec.frames, length(part, f.at_48k));
      EXPECT_EQ(spec.bits_per_sample.has_value(), f.lossless);
      const auto samples = decode_all(*d);
      EXPECT_EQ(samples.size() / 2, length(part, f.at_48k));
      EXPECT_EQ(d->position(), length(part, f.at_48k));
      std::vector<float> block;
      ASSERT_TRUE(d->read(block).has_value());
      EXPECT_TRUE(block.empty());
    }
  }
}

// The same decoders as the ffmpeg program, and for all but MP4 the same
// trimming: the samples must be the same. For AAC in MP4 ffmpeg keeps the
// padding at the end, so only our length of its output is compared.
TEST_F(GaplessSplit, SamplesEqualFfmpegOutput) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    auto d = must_open(path(f, 1));
    ASSERT_TRUE(d);
    const auto ours = decode_all(*d);
    auto theirs = ffmpeg_f32(path(f, 1), dir_->path());
    ASSERT_GE(theirs.size(), ours.size());
    theirs.resize(ours.size());
    EXPECT_TRUE(ours == theirs);
  }
}

TEST_F(GaplessSplit, SeekLandsOnTheAskedFrameInEveryFormat) {
  const std::uint64_t targets[] = {0, 1, 1000, 4095, 4096, 4607, 4608, 33333, kSplit - 5000, kSplit - 1};
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    auto linear_decoder = must_open(path(f, 1));
    ASSERT_TRUE(linear_decoder);
    const auto linear = decode_all(*linear_decoder);
    ASSERT_EQ(linear.size(), kSplit * 2);
    auto expected_from = [&](std::uint64_t target, std::size_t frames) {
      const auto begin = linear.begin() + static_cast<std::ptrdiff_t>(target * 2);
      return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(std::min(frames, kSplit - target) * 2));
    };
    // A fresh decoder: the first seek comes before any read. Each seek is
    // read to the end, so the next one starts from a finished stream.
    auto d = must_open(path(f, 1));
    ASSERT_TRUE(d);
    for (const std::uint64_t target : targets) {
      SCOPED_TRACE(target);
      auto landed = d->seek(target);
      ASSERT_TRUE(landed.has_value()) << to_string(landed.error());
      EXPECT_EQ(*landed, target);
      EXPECT_EQ(d->position(), target);
      const auto rest = decode_all(*d);
      ASSERT_EQ(rest.size(), (kSplit - target) * 2);
      EXPECT_TRUE(rest == expected_from(target, kSplit));
    }
    // Seeks in the middle of playing, backwards and forwards.
    for (const std::uint64_t target :
         {std::uint64_t{50000}, std::uint64_t{20000}, std::uint64_t{20001}, std::uint64_t{60000}, std::uint64_t{3}}) {
      SCOPED_TRACE(target);
      ASSERT_TRUE(d->seek(target).has_value());
      EXPECT_TRUE(decode_frames(*d, 3000) == expected_from(target, 3000));
      EXPECT_GE(d->position(), target + 3000);
    }
    // At or past the end: the stream stands at its end until the next seek.
    std::vector<float> block;
    for (const std::uint64_t target : {kSplit, kSplit + 12345}) {
      SCOPED_TRACE(target);
      auto landed = d->seek(target);
      ASSERT_TRUE(landed.has_value());
      EXPECT_EQ(*landed, kSplit);
      EXPECT_EQ(d->position(), kSplit);
      auto n = d->read(block);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, 0u);
    }
    ASSERT_TRUE(d->seek(0).has_value());
    EXPECT_TRUE(decode_all(*d) == linear);
  }
}

TEST(Decoder, SampleFormatsConvertLikeFfmpeg) {
  TempDir dir;
  const auto tone = dir / "tone.wav";
  ASSERT_TRUE(make("sox -n -r 48000 -c 2 -b 24 " + quoted(tone) + " synth 0.5 sine 440 sine 660 gain -1"));
  struct Case {
    const char* file;
    const char* encode;
  } cases[] = {
      {"s24.wav", "-c:a pcm_s24le"},  {"s32.wav", "-c:a pcm_s32le"},    {"f32.wav", "-c:a pcm_f32le"},
      {"f64.wav", "-c:a pcm_f64le"},  {"u8.wav", "-c:a pcm_u8"},        {"s24.flac", "-c:a flac"},
      {"s24.aiff", "-c:a pcm_s24be"}, {"mono.flac", "-c:a flac -ac 1"}, {"six.wav", "-c:a pcm_s16le -ac 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = dir / c.file;
    ASSERT_TRUE(make("ffmpeg -nostdin -v error -y -i " + quoted(tone) + " " + c.encode + " " + quoted(file)));
    auto d = must_open(file);
    ASSERT_TRUE(d);
    const auto ours = decode_all(*d);
    EXPECT_EQ(ours.size(), 24000u * d->spec().channels);
    EXPECT_TRUE(ours == ffmpeg_f32(file, dir.path()));
  }
}

TEST(Decoder, FileNameHintIsOnlyAHint) {
  TempDir dir;
  const auto tone = dir / "tone.flac";
  ASSERT_TRUE(make("sox -n -r 44100 -c 1 " + quoted(tone) + " synth 0.2 sine 440"));
  for (const char* name : {"song.FLAC", ".flac", "no_extension", "wrong.mp3", "dots.in.name.flac", "trailing."}) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(tone, dir / name);
    auto d = must_open(dir / name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->spec().codec, "flac");
    EXPECT_EQ(decode_all(*d).size(), 8820u);
  }
}

TEST(Decoder, ErrorsCarryTheirTexts) {
  TempDir dir;
  const auto tone = dir / "tone.wav";
  ASSERT_TRUE(make("sox -n -r 44100 -c 2 " + quoted(tone) + " synth 0.3 sine 440"));
  ASSERT_TRUE(make("ffmpeg -nostdin -v error -y -i " + quoted(tone) + " -c:a wmav2 " + quoted(dir / "song.wma")));
  ASSERT_TRUE(make("ffmpeg -nostdin -v error -y -i " + quoted(tone) + " -c:a mp2 " + quoted(dir / "song.mp2")));
  ASSERT_TRUE(make("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=0.2:size=32x32:rate=5 -c:v mpeg4 " +
                   quoted(dir / "video.mkv")));
  tavro_test::write_file(dir / "notes.mp3", "These are not the sounds you are looking for.\n");
  tavro_test::write_file(dir / "empty.flac", "");
  std::filesystem::create_directory(dir / "folder.flac");
  ASSERT_EQ(::mkfifo((dir / "pipe.flac").c_str(), 0600), 0);

  struct Case {
    const char* file;
    std::string text;
  } cases[] = {
      {"missing.flac", "i/o error: No such file or directory"},
      {"folder.flac", "i/o error: not a regular file"},
      {"pipe.flac", "i/o error: not a regular file"},
      {"empty.flac", "malformed stream: empty file"},
      {"notes.mp3", "unsupported format or codec: no suitable format reader found"},
      {"song.wma", "unsupported format or codec: container asf"},
      {"song.mp2", "unsupported format or codec: codec mp2"},
      {"video.mkv", "no playable audio track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto d = open_file(dir / c.file);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(to_string(d.error()), c.text);
  }
}

// Whether FFmpeg's libraries are in this process's address space.
bool ffmpeg_mapped() { return tavro_test::maps("libavformat.so"); }

// Each test runs in its own process, so nothing decoded before this one.
TEST(Decoder, FfmpegIsLoadedByTheFirstDecodeNotAtStart) {
  TempDir dir;
  const auto tone = dir / "tone.wav";
  ASSERT_TRUE(make("sox -n -r 44100 -c 1 " + quoted(tone) + " synth 0.1 sine 440"));
  ASSERT_FALSE(ffmpeg_mapped());
  // Files that are not there or not files fail before anything is loaded.
  EXPECT_FALSE(open_file(dir / "missing.flac").has_value());
  EXPECT_FALSE(ffmpeg_mapped());
  auto d = must_open(tone);
  ASSERT_TRUE(d);
  EXPECT_TRUE(ffmpeg_mapped());
  EXPECT_EQ(decode_all(*d).size(), 4410u);
}

// Each test runs in its own process, so nothing decoded before this one.
// The window holds the load until its first frame: a decode that starts
// meanwhile waits, and goes on (loading FFmpeg) when the last hold goes.
TEST(Decoder, AFirstDecodeWaitsForTheLoadHoldsToGo) {
  TempDir dir;
  const auto tone = dir / "tone.wav";
  ASSERT_TRUE(make("sox -n -r 44100 -c 1 " + quoted(tone) + " synth 0.1 sine 440"));
  ASSERT_FALSE(ffmpeg_mapped());
  auto first = std::make_unique<LoadHold>();
  auto second = std::make_unique<LoadHold>();
  std::atomic<bool> done{false};
  std::size_t frames = 0;
  std::thread decoding([&] {
    if (auto d = open_file(tone)) frames = decode_all(**d).size();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  EXPECT_FALSE(ffmpeg_mapped());
  first.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);  // one hold is left
  second.reset();
  decoding.join();
  EXPECT_TRUE(ffmpeg_mapped());
  EXPECT_EQ(frames, 4410u);
  // Once loaded, a hold changes nothing.
  LoadHold late;
  auto again = open_file(tone);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(decode_all(**again).size(), 4410u);
}

TEST(Decoder, DisplayTexts) {
  struct Case {
    DecodeError error;
    const char* text;
  } cases[] = {
      {DecodeError::io("Permission denied"), "i/o error: Permission denied"},
      {DecodeError::unsupported("codec wmav2"), "unsupported format or codec: codec wmav2"},
      {DecodeError::no_track(), "no playable audio track"},
      {DecodeError::malformed("missing sample rate"), "malformed stream: missing sample rate"},
      {DecodeError::seek("Unseekable"), "seek failed: Unseekable"},
      {DecodeError::params_changed(), "stream parameters changed mid-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

// FLAC in Matroska: each packet is one FLAC frame, so wiping the sync code of
// consecutive frames makes exactly that many undecodable packets in a row.
TEST(Decoder, SkipsSixteenBadPacketsInARowButNotSeventeen) {
  TempDir dir;
  const auto tone = dir / "tone.wav";
  ASSERT_TRUE(make("sox -n -r 44100 -c 2 -b 16 " + quoted(tone) + " synth 1 sine 440"));
  const auto clean = dir / "clean.mkv";
  ASSERT_TRUE(make("ffmpeg -nostdin -v error -y -i " + quoted(tone) + " -c:a flac -frame_size 1024 -write_crc32 0 " +
                   quoted(clean)));
  const std::string bytes = tavro_test::read_file(clean);
  // A frame header: sync 0xFFF8, the block size and rate byte of frame 0,
  // a byte of channel layout and sample size, then the frame number (one
  // byte below 128).
  const auto first = bytes.find("\xFF\xF8", 0, 2);
  ASSERT_NE(first, std::string::npos);
  auto frame_at = [&](int number) {
    const std::string head = bytes.substr(first, 3);
    for (auto at = bytes.find(head); at != std::string::npos; at = bytes.find(head, at + 1)) {
      if (at + 4 < bytes.size() && bytes[at + 4] == static_cast<char>(number)) return at;
    }
    return std::string::npos;
  };
  for (const int bad : {16, 17}) {
    SCOPED_TRACE(bad);
    std::string damaged = bytes;
    for (int number = 10; number < 10 + bad; ++number) {
      const auto at = frame_at(number);
      ASSERT_NE(at, std::string::npos);
      damaged[at] = damaged[at + 1] = 0;
    }
    const auto file = dir / ("bad" + std::to_string(bad) + ".mkv");
    tavro_test::write_file(file, damaged);
    auto d = must_open(file);
    ASSERT_TRUE(d);
    std::vector<float> block;
    std::uint64_t frames = 0;
    std::optional<DecodeError> failure;
    for (;;) {
      auto n = d->read(block);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      frames += *n;
    }
    if (bad == 16) {
      EXPECT_FALSE(failure.has_value());
      EXPECT_EQ(frames, 44100u - 16 * 1024);
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(to_string(*failure), "malformed stream: Invalid data found when processing input");
      // The decoder stays usable: the rest of the file still plays.
      EXPECT_GT(decode_all(*d).size(), 0u);
    }
  }
}

TEST(Decoder, ChannelCountChangingMidStreamFails) {
  TempDir dir;
  ASSERT_TRUE(make("sox -n -r 44100 -c 2 " + quoted(dir / "stereo.wav") + " synth 0.5 sine 440"));
  ASSERT_TRUE(make("sox -n -r 44100 -c 1 " + quoted(dir / "mono.wav") + " synth 0.5 sine 440"));
  ASSERT_TRUE(make("ffmpeg -nostdin -v error -y -i " + quoted(dir / "stereo.wav") + " -c:a libmp3lame -write_xing 0 " +
                   quoted(dir / "a.mp3")));
  ASSERT_TRUE(make("ffmpeg -nostdin -v error -y -i " + quoted(dir / "mono.wav") +
                   " -c:a libmp3lame -write_xing 0 -id3v2_version 0 " + quoted(dir / "b.mp3")));
  tavro_test::write_file(dir / "both.mp3", tavro_test::read_file(dir / "a.mp3") + tavro_test::read_file(dir / "b.mp3"));
  auto d = must_open(dir / "both.mp3");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->spec().channels, 2);
  std::vector<float> block;
  std::uint64_t frames = 0;
  for (;;) {
    auto n = d->read(block);
    if (!n) {
      EXPECT_EQ(to_string(n.error()), "stream parameters changed mid-stream");
      break;
    }
    ASSERT_NE(*n, 0u) << "the mono part was never reached";
    frames += *n;
  }
  EXPECT_GT(frames, 20000u);
}

TEST(Decoder, LengthsFromTheBitRateAreNotKnownLengths) {
  TempDir dir;
  const auto tone = dir / "tone.wav";
  ASSERT_TRUE(make("sox -n -r 44100 -c 2 " + quoted(tone) + " synth 1 sine 440"));
  ASSERT_TRUE(make("ffmpeg -nostdin -v error -y -i " + quoted(tone) + " -c:a libmp3lame -write_xing 0 " +
                   quoted(dir / "cbr.mp3")));
  ASSERT_TRUE(make("ffmpeg -nostdin -v error -y -i " + quoted(tone) + " -c:a aac " + quoted(dir / "raw.aac")));
  for (const char* name : {"cbr.mp3", "raw.aac"}) {
    SCOPED_TRACE(name);
    auto d = must_open(dir / name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->spec().frames, std::nullopt);
    EXPECT_GT(decode_all(*d).size(), 44100u * 2 - 2048);
  }
}

TEST(Decoder, FileCutShortPlaysUpToTheCut) {
  TempDir dir;
  const auto tone = dir / "tone.flac";
  ASSERT_TRUE(make("sox -n -r 44100 -c 2 " + quoted(tone) + " synth 2 sine 440"));
  const std::string bytes = tavro_test::read_file(tone);
  tavro_test::write_file(dir / "cut.flac", bytes.substr(0, bytes.size() / 2));
  auto d = must_open(dir / "cut.flac");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->spec().frames, 88200u);  // as STREAMINFO states it
  const auto samples = decode_all(*d);
  EXPECT_GT(samples.size(), 2u * 30000);
  EXPECT_LT(samples.size(), 2u * 60000);
}

}  // namespace
}  // namespace tavro_core::decode
