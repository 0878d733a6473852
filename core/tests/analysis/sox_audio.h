#pragma once
// Audio fixtures for the analysis tests, made with sox and ffmpeg.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro_test {

// One piece of a fixture: `synth` arguments for sox (after the length) and
// a gain in dB, `secs` long.
struct Segment {
  double secs;
  std::string synth;  // "sine 1000", "pinknoise", …
  double gain_db;
};

// Writes the segments one after the other into `out` (a WAV, FLAC, …, by its
// extension) at `rate` with `channels`; returns false when sox fails.
bool make_audio(const std::filesystem::path& out, std::uint32_t rate, int channels,
                const std::vector<Segment>& segments, const std::string& format_args = "-b 24");

// The interleaved 32-bit float samples of any file sox reads.
std::vector<float> read_samples(const std::filesystem::path& file);

// What `ffmpeg -af ebur128=peak=sample` reports for a file: integrated
// loudness in LUFS and the sample peak in dBFS, as printed (one decimal).
struct FfmpegLoudness {
  double lufs;
  double peak_dbfs;
};
std::optional<FfmpegLoudness> ffmpeg_loudness(const std::filesystem::path& file);

}  // namespace tavro_test
