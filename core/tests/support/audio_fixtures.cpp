/*
 * Quotes paths and runs commands for audio fixtures, and drains a decoder block by block into one
 * vector.
 */
#include "support/audio_fixtures.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tavro_test {

using tavro_core::decode::AudioDecoder;

bool make(const std::string& command) { return run(command + " 2>/dev/null") == 0; }

std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (const char c : path.string()) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<float> decode_frames(AudioDecoder& decoder, std::size_t frames) {
  std::vector<float> all;
  std::vector<float> block;
  const std::size_t channels = decoder.spec().channels;
  while (all.size() < frames * channels) {
    auto n = decoder.read(block);
    if (!n) {
      ADD_FAILURE() << "read failed: " << to_string(n.error());
      break;
    }
    if (*n == 0) break;
    EXPECT_EQ(block.size(), *n * channels);
    all.insert(all.end(), block.begin(), block.end());
  }
  // The last block may overshoot: 10 stereo frames read in blocks of 8 give 32 samples, cut to 20.
  if (all.size() > frames * channels) all.resize(frames * channels);
  return all;
}

// Dividing by 64 keeps frames * channels from wrapping for up to 64 channels.
std::vector<float> decode_all(AudioDecoder& decoder) { return decode_frames(decoder, SIZE_MAX / 64); }

}  // namespace tavro_test
