/*
 * Pulls decoded blocks one at a time into a single buffer and hands each to the feature extractor
 * and, if present, the loudness meter, so both see the same samples. The results are drawn once
 * the decoder reports zero frames. Each earlier exit returns an error and drops what was gathered.
 */
#include "analysis/measure.h"

#include "decode/decoder.h"
#include "features/extract.h"

#include <vector>

namespace tavro_core::analysis {

std::string to_string(const MeasureError& error) {
  switch (error.kind) {
    case MeasureErrorKind::Decode:
      return decode::to_string(error.decode);
    case MeasureErrorKind::Stopped:
      return {};
  }
  return {};
}

std::expected<FileMeasurement, MeasureError> measure_file(const std::filesystem::path& path,
                                                          const std::atomic<bool>& stop, bool want_loudness) {
  auto opened = decode::open_file(path);
  if (!opened) return std::unexpected(MeasureError{MeasureErrorKind::Decode, std::move(opened.error())});
  decode::AudioDecoder& decoder = **opened;
  const decode::StreamSpec& spec = decoder.spec();

  std::optional<loudness::LoudnessMeter> meter;
  if (want_loudness) meter = loudness::k_filter(spec.sample_rate, spec.channels);
  features::FeatureExtractor extractor(spec.sample_rate, spec.channels);

  std::vector<float> block;
  for (;;) {
    // Relaxed order is enough, as no other data is read on the strength of this flag.
    if (stop.load(std::memory_order_relaxed)) return std::unexpected(MeasureError{MeasureErrorKind::Stopped, {}});
    const auto frames = decoder.read(block);
    if (!frames) return std::unexpected(MeasureError{MeasureErrorKind::Decode, frames.error()});
    if (*frames == 0) break;
    if (meter) loudness::push(*meter, block);
    extractor.push(block);
  }

  FileMeasurement result;
  if (meter) result.loudness = loudness::integrated(*meter);
  // Finishing consumes the extractor, so nothing may be pushed into it after this.
  result.features = std::move(extractor).finish();
  return result;
}

}  // namespace tavro_core::analysis
