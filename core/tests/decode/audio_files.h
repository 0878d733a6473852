#pragma once
// Audio fixtures for the decoding tests: commands that make files with sox
// and ffmpeg, and readers of what they and the decoder produce.

#include "decode/decoder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavro_test {

// Runs a fixture command with its diagnostics silenced; true when it succeeded.
bool make(const std::string& command);

// A path quoted for the shell.
std::string quoted(const std::filesystem::path& path);

// Every frame of the decoder from its position on, interleaved.
std::vector<float> decode_all(tavro_core::decode::AudioDecoder& decoder);

// Up to `frames` frames from the decoder's position on.
std::vector<float> decode_frames(tavro_core::decode::AudioDecoder& decoder, std::size_t frames);

// What `ffmpeg -f f32le` makes of a file (FFmpeg's own trimming), or an
// empty list when ffmpeg fails.
std::vector<float> ffmpeg_f32(const std::filesystem::path& file, const std::filesystem::path& scratch);

// Inserts an "iTunSMPB" freeform atom with `value` into the "moov" box of an
// MP4 file whose "moov" is the last top-level box (as ffmpeg writes it).
bool add_itunsmpb(const std::filesystem::path& file, const std::string& value);

// Number of audio packets ffprobe counts in a file.
std::uint64_t count_packets(const std::filesystem::path& file, const std::filesystem::path& scratch);

}  // namespace tavro_test
