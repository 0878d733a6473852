#pragma once
// The exact length of an MP3 file that carries a LAME (or FFmpeg) info tag.
// FFmpeg trims the encoder delay and padding such a tag gives, but states
// the untrimmed length; the trimmed one is counted here.

#include <cstdint>
#include <optional>

namespace tavro_core::decode {

// Frames × samples per frame − delay − padding when the first MP3 frame
// after any ID3v2 tags holds a "Xing"/"Info" header with a frame count and a
// "LAME", "Lavf" or "Lavc" extension; none otherwise. Reads with pread.
std::optional<std::uint64_t> mp3_exact_frames_of(int fd);

}  // namespace tavro_core::decode
