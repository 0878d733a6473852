#pragma once
// The error of opening the audio output. Its texts are shown to the user
// (inside the engine's "cannot open output: {}").

#include <string>

namespace tavro_core::output {

enum class OutputErrorKind {
  NoDevice,        // the system has no default output device
  DeviceNotFound,  // no output device has the identifier asked for
  NoUsableConfig,  // the device offers nothing the program can drive
  Backend,         // the audio output layer (or its thread) failed
};

struct OutputError {
  OutputErrorKind kind = OutputErrorKind::Backend;
  std::string detail;  // DeviceNotFound: the identifier; Backend: the layer's text

  static OutputError no_device() { return {OutputErrorKind::NoDevice, {}}; }
  static OutputError device_not_found(std::string id) { return {OutputErrorKind::DeviceNotFound, std::move(id)}; }
  static OutputError no_usable_config() { return {OutputErrorKind::NoUsableConfig, {}}; }
  static OutputError backend(std::string text) { return {OutputErrorKind::Backend, std::move(text)}; }

  bool operator==(const OutputError&) const = default;
};

// The display text.
std::string error_text(const OutputError& error);
inline std::string to_string(const OutputError& error) { return error_text(error); }

}  // namespace tavro_core::output
