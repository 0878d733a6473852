/*
 * Opens the device through tavro_core with no device named and moves it to the heap as an
 * OutputSink, so callers hold one interface; an open error passes through unchanged.
 */
#include "gui/platform/audio_output.h"

#include "output/device.h"

namespace tavro::gui {

namespace {
constexpr std::uint32_t kRingMs = 150;
}  // namespace

std::expected<std::unique_ptr<tavro_core::output::OutputSink>, tavro_core::output::OutputError> open_audio_output(
    std::uint32_t rate, std::uint16_t channels) {
  auto sink = tavro_core::output::open_device(std::nullopt, rate, channels, kRingMs);
  if (!sink) return std::unexpected(sink.error());
  return std::make_unique<tavro_core::output::DeviceSink>(std::move(*sink));
}

}  // namespace tavro::gui
