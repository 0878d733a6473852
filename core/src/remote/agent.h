#pragma once
// The HTTP client agent of the remote client: one request at a time per
// transfer, statuses handed back unjudged, the answer body pulled by the
// caller in pieces so a song never sits whole in memory. libcurl stays in
// agent.cpp.

#include "remote/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro_core::remote {

inline constexpr std::string_view user_agent = "tavro/1.0.0-beta.1";

// Time limits of one request. A zero duration lifts that limit.
struct TransferLimits {
  std::chrono::seconds connect{10};
  // From the start of the request until the body has been read.
  std::chrono::seconds whole_call{60};
  // No byte moved in either direction for this long fails the transfer.
  std::chrono::seconds stall{0};
  // How long a request with "Expect: 100-continue" waits for the interim
  // answer before it sends its body anyway.
  std::chrono::milliseconds expect_continue{0};
};

// The limits of API calls, and of streamed transfers (song downloads,
// uploads): no whole-call limit, so a long song on a slow link completes,
// but a transfer that stops moving fails after 30 s.
TransferLimits api_limits();
TransferLimits stream_limits();

// Fills `into` with the next bytes of a request body; 0 at the end. An error
// stops the request, which then fails with Transport.
using BodySource = std::function<std::expected<std::size_t, std::error_code>(std::span<char> into)>;

struct HttpRequest {
  std::string method = "GET";
  // The whole address with its query. It carries the device key: never log
  // it or put it in an error text.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  BodySource body;  // none: a request without body
  std::uint64_t body_size = 0;
  TransferLimits limits = api_limits();
};

struct Transfer;

// An answer whose status line and headers have arrived; the body is read by
// the caller. Dropping it early closes the connection.
class HttpAnswer {
 public:
  explicit HttpAnswer(std::unique_ptr<Transfer> transfer);
  HttpAnswer(HttpAnswer&&) noexcept;
  HttpAnswer& operator=(HttpAnswer&&) noexcept;
  ~HttpAnswer();

  std::uint16_t status() const;
  // The last header of that name (compared without regard to ASCII case),
  // without surrounding spaces and tabs.
  std::optional<std::string> header(std::string_view name) const;
  // header(), when it is made only of visible ASCII characters and tabs.
  std::optional<std::string> visible_header(std::string_view name) const;

  // The next bytes of the body, at most `into.size()`; 0 at its end. A
  // failure is Transport with the HTTP client's text.
  std::expected<std::size_t, RemoteError> read(std::span<char> into);
  // The whole body; NotUnderstood ("too large") when it is longer than
  // `limit`.
  std::expected<std::string, RemoteError> read_all(std::uint64_t limit);

 private:
  std::unique_ptr<Transfer> transfer_;
};

// Keeps a few connections open for reuse; may be shared between threads.
class HttpAgent {
 public:
  HttpAgent();
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Sends the request and waits for the final status line and headers. Only
  // "http" and "https" are spoken; certificates and host names are verified;
  // redirects are never followed, so a key or a body never reaches another
  // host. Fails with Transport when no answer came; `secret` (the key) is
  // cut out of any error text.
  std::expected<HttpAnswer, RemoteError> perform(HttpRequest request, std::string_view secret = {}) const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace tavro_core::remote
