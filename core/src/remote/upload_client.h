#pragma once
// The desktop's side of uploads: the result of sending one file, the body
// reader that reports progress and lets the user stop, and a throttle for
// that report. The sending itself is RemoteClient::upload_file.

#include "decode/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace tavro_core::remote {

struct UploadResult {
  std::string path;               // where the server stored it, relative to its library root
  std::optional<std::string> id;  // the server's track id, when it gave one
  bool existed = false;           // the server had this very file already
  friend bool operator==(const UploadResult&, const UploadResult&) = default;
};

// Told the bytes sent so far; false stops the upload.
using UploadProgress = std::function<bool(std::uint64_t sent)>;

// The body of an upload request: the open file, read from its start. The
// callback is asked before and after every read; once it answers false the
// read fails, and with it the request.
class ProgressReader {
 public:
  ProgressReader(decode::UniqueFd file, UploadProgress progress)
      : file_(std::move(file)), progress_(std::move(progress)) {}

  // Bytes read into the front of the buffer, 0 at the end; a read failure
  // as the system gave it, or operation_canceled once stopped.
  std::expected<std::size_t, std::error_code> read(std::span<char> buffer);

  std::uint64_t sent() const { return sent_; }
  bool cancelled() const { return cancelled_; }

 private:
  bool ask();

  decode::UniqueFd file_;
  UploadProgress progress_;
  std::uint64_t sent_ = 0;
  bool cancelled_ = false;
};

// A progress callback for a file of `size` bytes that tells `report` the
// fraction sent at most once per `every` (and always once all is sent) and
// stops when `stopped` says so.
UploadProgress throttled_progress(std::uint64_t size, std::function<void(double fraction)> report,
                                  std::function<bool()> stopped,
                                  std::chrono::milliseconds every = std::chrono::milliseconds(200),
                                  std::function<std::chrono::steady_clock::time_point()> clock = nullptr);

}  // namespace tavro_core::remote
