/*
 * Builds the display text of a decoding error from its kind, adding the detail where that kind
 * carries one.
 */
#include "decode/error.h"

#include <fmt/format.h>

namespace tavro_core::decode {

std::string to_string(const DecodeError& error) {
  switch (error.kind) {
    case DecodeErrorKind::Io: return fmt::format("i/o error: {}", error.detail);
    case DecodeErrorKind::Unsupported: return fmt::format("unsupported format or codec: {}", error.detail);
    case DecodeErrorKind::NoTrack: return "no playable audio track";
    case DecodeErrorKind::Malformed: return fmt::format("malformed stream: {}", error.detail);
    case DecodeErrorKind::Seek: return fmt::format("seek failed: {}", error.detail);
    case DecodeErrorKind::ParamsChanged: return "stream parameters changed mid-stream";
  }
  // Reached only by a value outside the enumerators. Without a default, compilers can warn when a
  // new kind lacks its text.
  return {};
}

}  // namespace tavro_core::decode
