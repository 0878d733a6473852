#pragma once
// The decoding interface the engine's track sources and the whole-file
// measurements use. Positions count frames of the decoded stream after the
// encoder delay, so frame 0 is the first audible frame.

#include "decode/error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::decode {

struct StreamSpec {
  // Exact total length in frames after trimming; absent when only an
  // estimate exists (bit-rate durations never count).
  std::optional<std::uint64_t> frames;
  std::optional<std::uint32_t> bits_per_sample;  // lossless and PCM codecs only
  std::string codec;                             // the framework's short codec name ("flac", "opus")
  std::uint32_t sample_rate = 0;                 // never 0 for an opened stream
  std::uint16_t channels = 0;                    // 1 to 65535

  bool operator==(const StreamSpec&) const = default;
};

// One open stream with one owner at a time; it may be opened on one thread
// and used on another, but never by two at once.
class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;

  virtual const StreamSpec& spec() const = 0;

  // Clears `out`, then fills it with the next interleaved frames and returns
  // how many; 0 at the end of the stream. After an error the decoder stays
  // usable.
  [[nodiscard]] virtual std::expected<std::size_t, DecodeError> read(std::vector<float>& out) = 0;

  // Moves to `frame`; the next read starts exactly there. Returns the frame
  // the stream stands at: `frame`, or the length when asked at or beyond it.
  [[nodiscard]] virtual std::expected<std::uint64_t, DecodeError> seek(std::uint64_t frame) = 0;

  // The frame just past the last one delivered, or the last seek target.
  virtual std::uint64_t position() const = 0;
};

// Opens a regular file in one of the containers and codecs Tavro plays and
// chooses its audio track. Fails without side effects.
[[nodiscard]] std::expected<std::unique_ptr<AudioDecoder>, DecodeError> open_file(const std::filesystem::path& path);

}  // namespace tavro_core::decode
