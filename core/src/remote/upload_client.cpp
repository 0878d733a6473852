// Sending one song file to the upload endpoint of another server.

#include "remote/upload_client.h"

#include "base/json.h"
#include "remote/address.h"
#include "remote/client.h"
#include "remote/json_read.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavro_core::remote {
namespace {

// Bounds the memory an answer can take, since the other server decides its length.
constexpr std::uint64_t kAnswerLimit = 1024 * 1024;
constexpr std::chrono::seconds kContinueWait{20};

}  // namespace

// A stop is final: cancelled_ is never reset, even if the callback later answers true. An empty
// callback never stops the upload.
bool ProgressReader::ask() {
  if (progress_ && !progress_(sent_)) cancelled_ = true;
  return !cancelled_;
}

std::expected<std::size_t, std::error_code> ProgressReader::read(std::span<char> buffer) {
  if (!ask()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  ssize_t n;
  // A signal can interrupt the read before any data arrives; that is no failure, so it is tried
  // again.
  do {
    n = ::read(file_.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (n == 0) return 0;
  // Counted before the second question, so the callback's total includes this chunk. If it then
  // says stop, the chunk is dropped and the request fails.
  sent_ += static_cast<std::uint64_t>(n);
  if (!ask()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  return static_cast<std::size_t>(n);
}

UploadProgress throttled_progress(std::uint64_t size, std::function<void(double)> report,
                                  std::function<bool()> stopped, std::chrono::milliseconds every,
                                  std::function<std::chrono::steady_clock::time_point()> clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  std::optional<std::chrono::steady_clock::time_point> last;
  // Mutable because `last` lives in the callback itself and carries over from one call to the
  // next.
  return [=](std::uint64_t sent) mutable {
    // Asked on every call, ahead of the throttle, so a stop never waits for the next report.
    if (stopped && stopped()) return false;
    const auto now = clock();
    const bool all = sent >= size;
    // With `every` at 200 ms, calls at 0, 150 and 250 ms report at 0 and 250, as `last` moves only
    // on a report. Once all is sent each call reports, so 1.0 can come more than once.
    if (report && (all || !last || now - *last >= every)) {
      // An empty file counts as fully sent, which also avoids dividing zero by zero.
      report(size == 0 ? 1.0 : static_cast<double>(sent) / static_cast<double>(size));
      last = now;
    }
    return true;
  };
}

std::expected<UploadResult, RemoteError> RemoteClient::upload_file(std::string_view rel_path,
                                                                   const std::filesystem::path& local,
                                                                   const UploadProgress& progress) const {
  decode::UniqueFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(RemoteError::file(local, std::error_code(errno, std::system_category())));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return std::unexpected(RemoteError::file(local, std::error_code(errno, std::system_category())));
  }
  // Taken from the open descriptor, not the path, so size and content belong to the same file even
  // if the path is replaced meanwhile.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Shared between the request's body callback, which is moved into perform, and this function,
  // which asks it afterwards whether the user stopped.
  auto reader = std::make_shared<ProgressReader>(std::move(file), progress);

  HttpRequest request;
  request.method = "PUT";
  // Encoding keeps characters such as "&" or "#" in a path or key from ending the query value
  // early.
  request.url = fmt::format("{}/tavro/upload?apiKey={}&path={}", address_, percent_encode(key_), percent_encode(rel_path));
  // Lets the server refuse on the headers alone, before the file's bytes are sent.
  request.headers = {{"Expect", "100-continue"}};
  request.body = [reader](std::span<char> into) { return reader->read(into); };
  request.body_size = size;
  // No limit on the whole call, so a large file on a slow link completes;
  // 30 s without progress fails it.
  request.limits = stream_limits();
  request.limits.expect_continue = kContinueWait;

  auto answer = agent_->perform(std::move(request), key_);
  if (!answer) {
    // A stop reaches perform as a failed body read, so the flag is checked first; otherwise the
    // user's own stop would be reported as a transfer error.
    if (reader->cancelled()) return std::unexpected(RemoteError::cancelled());
    return std::unexpected(answer.error());
  }
  auto body = answer->read_all(kAnswerLimit);
  if (!body) {
    if (reader->cancelled()) return std::unexpected(RemoteError::cancelled());
    return std::unexpected(body.error());
  }
  auto parsed = base::parse_strict(*body);
  // An answer that is not a JSON object becomes an empty one, so the lookups below find nothing
  // and the status decides.
  const nlohmann::json reply = parsed && parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
  const std::uint16_t status = answer->status();

  if (status == 200) {
    // The path is required for success; a missing id stays empty, and an `existed` that is no
    // boolean stays false.
    const std::string* path = json_read::text_member(reply, "path");
    if (!path) return std::unexpected(RemoteError::not_understood("no path in the answer"));
    UploadResult result;
    result.path = *path;
    if (const std::string* id = json_read::text_member(reply, "id")) result.id = *id;
    if (const nlohmann::json& existed = json_read::member(reply, "existed"); existed.is_boolean()) {
      result.existed = existed.get<bool>();
    }
    return result;
  }
  // The server's own message goes before any reading of the status, also for 404 and 405.
  if (const std::string* message = json_read::text_member(json_read::member(reply, "error"), "message")) {
    return std::unexpected(RemoteError::upload_refused(*message));
  }
  if (status == 404 || status == 405) return std::unexpected(RemoteError::upload_refused("this server does not take uploads"));
  return std::unexpected(RemoteError::http_status(status));
}

}  // namespace tavro_core::remote
