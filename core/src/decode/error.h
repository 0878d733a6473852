#pragma once
// The decoding area's error: a kind with a fixed display text and, for most
// kinds, the detail that fills it.

#include <string>

namespace tavro_core::decode {

enum class DecodeErrorKind {
  Io,             // the file could not be opened or read
  Unsupported,    // a container or codec Tavro does not play
  NoTrack,        // the file holds no audio track
  Malformed,      // the stream is damaged or its parameters are missing
  Seek,           // the container could not seek
  ParamsChanged,  // channel count or rate changed within the stream
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Malformed;
  std::string detail;  // the text in the braces of the display text; unused by NoTrack and ParamsChanged

  static DecodeError io(std::string detail) { return {DecodeErrorKind::Io, std::move(detail)}; }
  static DecodeError unsupported(std::string detail) { return {DecodeErrorKind::Unsupported, std::move(detail)}; }
  static DecodeError no_track() { return {DecodeErrorKind::NoTrack, {}}; }
  static DecodeError malformed(std::string detail) { return {DecodeErrorKind::Malformed, std::move(detail)}; }
  static DecodeError seek(std::string detail) { return {DecodeErrorKind::Seek, std::move(detail)}; }
  static DecodeError params_changed() { return {DecodeErrorKind::ParamsChanged, {}}; }

  bool operator==(const DecodeError&) const = default;
};

std::string to_string(const DecodeError& error);

}  // namespace tavro_core::decode
