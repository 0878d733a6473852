/*
 * Turns an output error into its display text, adding the detail only for the two kinds that carry
 * one.
 */
#include "output/error.h"

#include <fmt/format.h>

namespace tavro_core::output {

std::string error_text(const OutputError& error) {
  switch (error.kind) {
    case OutputErrorKind::NoDevice: return "no output device available";
    case OutputErrorKind::DeviceNotFound: return fmt::format("output device not found: {}", error.detail);
    case OutputErrorKind::NoUsableConfig: return "device has no usable output configuration";
    case OutputErrorKind::Backend: return fmt::format("audio backend error: {}", error.detail);
  }
  // Reached only with a value outside the enumerators.
  return {};
}

}  // namespace tavro_core::output
