#pragma once
// The audio output layer on SDL2 audio. SDL cannot list a device's
// configurations: a device reports the one format SDL knows for it (none
// under the disk and dummy drivers), and a stream is opened allowing SDL to
// change rate, channels and format and runs with what the device gives. A
// device that goes away or stops leaves its stream stopped, which the device
// thread's poll reports as a lost device. SDL has no 24-bit format and no
// "rerouted" signal.

#include "output/layer.h"

#include <memory>

namespace tavro_core::output {

// The process-wide SDL layer; SDL is loaded and its audio subsystem started
// on first use.
std::shared_ptr<AudioLayer> sdl_audio_layer();

}  // namespace tavro_core::output
