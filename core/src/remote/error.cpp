/*
 * Builds the errors of remote operations and turns them into display text. Each factory starts
 * from a default RemoteError, sets the kind and fills just the fields that kind uses; the rest
 * keep their defaults. The text is put together only when to_string is called, by a switch on the
 * kind, so callers can still act on the separate fields. A new kind therefore needs a factory and
 * a case in that switch.
 */
#include "remote/error.h"

#include <fmt/core.h>

namespace tavro_core::remote {

RemoteError RemoteError::bad_address(std::string message) {
  RemoteError e;
  e.kind = RemoteErrorKind::BadAddress;
  e.message = std::move(message);
  return e;
}

RemoteError RemoteError::transport(std::string detail) {
  RemoteError e;
  e.kind = RemoteErrorKind::Transport;
  e.message = std::move(detail);
  return e;
}

// Leaves the message empty, as the text comes from the number: 404 reads "the server answered HTTP
// 404".
RemoteError RemoteError::http_status(std::uint16_t status) {
  RemoteError e;
  e.kind = RemoteErrorKind::HttpStatus;
  e.status = status;
  return e;
}

// Keeps code and message apart; to_string joins them, so code 70 with "not found" reads "the
// server refused: not found (code 70)".
RemoteError RemoteError::refused(std::uint64_t code, std::string message) {
  RemoteError e;
  e.kind = RemoteErrorKind::Refused;
  e.code = code;
  e.message = std::move(message);
  return e;
}

RemoteError RemoteError::not_understood(std::string detail) {
  RemoteError e;
  e.kind = RemoteErrorKind::NotUnderstood;
  e.message = std::move(detail);
  return e;
}

// The waiting time is not part of the display text; a caller that wants it must read the field.
RemoteError RemoteError::stream_limit(std::string message, std::chrono::seconds retry_after) {
  RemoteError e;
  e.kind = RemoteErrorKind::StreamLimit;
  e.message = std::move(message);
  e.retry_after = retry_after;
  return e;
}

// Stores the error code itself, so its system message is looked up only for display.
RemoteError RemoteError::file(std::filesystem::path path, std::error_code io) {
  RemoteError e;
  e.kind = RemoteErrorKind::File;
  e.path = std::move(path);
  e.io = io;
  return e;
}

// For failures that have no system error code, where the text has to say what is wrong.
RemoteError RemoteError::file_content(std::filesystem::path path, std::string message) {
  RemoteError e;
  e.kind = RemoteErrorKind::FileContent;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}

RemoteError RemoteError::cache_error(cache::CacheError error) {
  RemoteError e;
  e.kind = RemoteErrorKind::Cache;
  e.cache = std::move(error);
  return e;
}

RemoteError RemoteError::cancelled() {
  RemoteError e;
  e.kind = RemoteErrorKind::Cancelled;
  return e;
}

RemoteError RemoteError::upload_refused(std::string message) {
  RemoteError e;
  e.kind = RemoteErrorKind::UploadRefused;
  e.message = std::move(message);
  return e;
}

// The switch has no default, which lets a compiler warn about a kind without a case. The return
// after it serves values outside the enum.
std::string to_string(const RemoteError& error) {
  switch (error.kind) {
    case RemoteErrorKind::BadAddress:
    case RemoteErrorKind::StreamLimit:
    case RemoteErrorKind::UploadRefused:
      // These messages are shown without a prefix, so they must be readable on their own.
      return error.message;
    case RemoteErrorKind::Transport:
      return fmt::format("cannot reach the server: {}", error.message);
    case RemoteErrorKind::HttpStatus:
      return fmt::format("the server answered HTTP {}", error.status);
    case RemoteErrorKind::Refused:
      return fmt::format("the server refused: {} (code {})", error.message, error.code);
    case RemoteErrorKind::NotUnderstood:
      return fmt::format("the server's answer was not understood: {}", error.message);
    case RemoteErrorKind::File:
      return fmt::format("{}: {}", error.path.string(), error.io.message());
    case RemoteErrorKind::FileContent:
      return fmt::format("{}: {}", error.path.string(), error.message);
    case RemoteErrorKind::Cache:
      return cache::to_string(error.cache);
    case RemoteErrorKind::Cancelled:
      return "cancelled";
  }
  return "unknown remote error";
}

}  // namespace tavro_core::remote
