#pragma once
// The output opener the window and the terminal player hand to the engine.

#include "output/error.h"
#include "output/sink.h"

#include <cstdint>
#include <expected>
#include <memory>

namespace tavro::gui {

// Opens the default sound device for the rate and channel count, with a
// ring of 150 ms. Called on the engine thread; keeps no state between calls.
[[nodiscard]] std::expected<std::unique_ptr<tavro_core::output::OutputSink>, tavro_core::output::OutputError>
open_audio_output(std::uint32_t rate, std::uint16_t channels);

}  // namespace tavro::gui
