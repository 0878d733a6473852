#pragma once
// The error of every operation on another server and of the server list file.

#include "cache/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavro_core::remote {

enum class RemoteErrorKind {
  BadAddress,     // the address check refused the server's address
  Transport,      // no answer came, or its body could not be read
  HttpStatus,     // an HTTP status other than 200 and 429
  Refused,        // a readable API answer whose status is not "ok"
  NotUnderstood,  // the answer is not what the call needs
  StreamLimit,    // HTTP 429: the account plays on too many devices
  File,           // a local file operation failed
  FileContent,    // the server list could not be read or written as TOML
  Cache,          // an operation of the song cache folder failed
  Cancelled,      // the user stopped a transfer
  UploadRefused,  // the server refused an upload
};

struct RemoteError {
  RemoteErrorKind kind = RemoteErrorKind::Transport;
  // BadAddress, StreamLimit, FileContent, UploadRefused: the message;
  // Transport, NotUnderstood: the detail; Refused: the server's message.
  std::string message;
  std::uint16_t status = 0;                // HttpStatus
  std::uint64_t code = 0;                  // Refused
  std::chrono::seconds retry_after{0};     // StreamLimit
  std::filesystem::path path;              // File, FileContent
  std::error_code io;                      // File
  cache::CacheError cache;                 // Cache

  static RemoteError bad_address(std::string message);
  static RemoteError transport(std::string detail);
  static RemoteError http_status(std::uint16_t status);
  static RemoteError refused(std::uint64_t code, std::string message);
  static RemoteError not_understood(std::string detail);
  static RemoteError stream_limit(std::string message, std::chrono::seconds retry_after);
  static RemoteError file(std::filesystem::path path, std::error_code io);
  static RemoteError file_content(std::filesystem::path path, std::string message);
  static RemoteError cache_error(cache::CacheError error);
  static RemoteError cancelled();
  static RemoteError upload_refused(std::string message);
};

// The display text shown in the window, on standard error and in status lines.
std::string to_string(const RemoteError& error);

// The message of a 429 answer that gives none of its own.
inline constexpr std::string_view default_stream_limit_message =
    "Already playing on another device, the most this account allows.";
inline constexpr std::chrono::seconds default_retry_after{30};

}  // namespace tavro_core::remote
