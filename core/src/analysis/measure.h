#pragma once
// Whole-file measurement: one decode pass feeds the feature extractor and,
// when asked, the loudness meter. Runs on its caller's background thread and
// stops between blocks when the caller's flag is set.

#include "analysis/loudness.h"
#include "decode/error.h"
#include "features/record.h"

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavro_core::analysis {

struct FileMeasurement {
  std::optional<loudness::Loudness> loudness;  // absent when not asked for
  std::optional<features::Features> features;  // none under 200 analysed frames
};

enum class MeasureErrorKind {
  Decode,   // the file could not be opened or decoded; `decode` tells why
  Stopped,  // the stop flag was seen; never shown
};

struct MeasureError {
  MeasureErrorKind kind = MeasureErrorKind::Stopped;
  decode::DecodeError decode;  // Decode only
};

// The decoder's text for Decode; empty for Stopped.
std::string to_string(const MeasureError& error);

// Decodes the whole file once. A failure to open it, or a decode error at any
// point, fails the whole measurement (nothing partial is returned).
[[nodiscard]] std::expected<FileMeasurement, MeasureError> measure_file(const std::filesystem::path& path,
                                                                       const std::atomic<bool>& stop,
                                                                       bool want_loudness);

}  // namespace tavro_core::analysis
