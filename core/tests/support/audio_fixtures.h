#pragma once
// Helpers for tests that make audio with sox and ffmpeg and read it back
// through the decoder.

#include "decode/decoder.h"

#include <cstddef>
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

}  // namespace tavro_test
