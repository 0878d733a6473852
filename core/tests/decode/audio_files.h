#pragma once
// Audio fixtures for the decoding tests: commands that make files with sox
// and ffmpeg, and readers of what they and the decoder produce.

#include "decode/decoder.h"
#include "support/audio_fixtures.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavro_test {

// What `ffmpeg -f f32le` makes of a file (FFmpeg's own trimming), or an
// empty list when ffmpeg fails.
std::vector<float> ffmpeg_f32(const std::filesystem::path& file, const std::filesystem::path& scratch);

// Inserts an "iTunSMPB" freeform atom with `value` into the "moov" box of an
// MP4 file whose "moov" is the last top-level box (as ffmpeg writes it).
bool add_itunsmpb(const std::filesystem::path& file, const std::string& value);

// Number of audio packets ffprobe counts in a file.
std::uint64_t count_packets(const std::filesystem::path& file, const std::filesystem::path& scratch);

}  // namespace tavro_test
