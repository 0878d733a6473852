#pragma once
// The one way to the public web services: a GET of an address with query
// pairs, every HTTP status handed back as a reply, bodies read up to 2 MiB.
// libcurl stays in web.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro_core::lookup {

inline constexpr std::size_t kMaxReplyBytes = 2 * 1024 * 1024;

struct HttpReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;  // whole seconds, from a decimal "retry-after"
  std::string body;                          // the whole body, at most kMaxReplyBytes
};

enum class WebErrorKind {
  Unreachable,  // no answer came: connection, name lookup, TLS, time-out
  BadReply,     // the body could not be read, an unexpected status, or malformed JSON
  Busy,         // HTTP 429 or 5xx
  TooFar,       // the service's turn is further away than the caller waits
};

struct WebError {
  WebErrorKind kind = WebErrorKind::Unreachable;
  std::string text;         // Unreachable and BadReply: what went wrong
  std::uint16_t status = 0;  // Busy: the HTTP status

  static WebError unreachable(std::string text) { return {WebErrorKind::Unreachable, std::move(text), 0}; }
  static WebError bad_reply(std::string text) { return {WebErrorKind::BadReply, std::move(text), 0}; }
  static WebError busy(std::uint16_t status) { return {WebErrorKind::Busy, {}, status}; }
  static WebError too_far() { return {WebErrorKind::TooFar, {}, 0}; }
  friend bool operator==(const WebError&, const WebError&) = default;
};

// "could not reach {}", "reply could not be read: {}", "the website is busy
// (HTTP {})", "not asked: the website's turn is too far away".
std::string to_string(const WebError& error);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A GET request. Implementations may be used by several threads at once.
class HttpFetch {
 public:
  virtual ~HttpFetch() = default;
  // `address` has no query; the pairs are appended, percent-encoded, in order.
  virtual std::expected<HttpReply, WebError> fetch(std::string_view address, const QueryPairs& query) const = 0;
};

// Every byte but ASCII letters, digits and !()*-._~ as "%XX" (upper case).
std::string percent_encode(std::string_view text);
// "k=v&k2=v2", each key and value percent-encoded.
std::string encode_query(const QueryPairs& query);

// A "retry-after" value as whole seconds: visible ASCII and tabs only, white
// space trimmed, an optional "+" and digits; the HTTP-date form gives none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// "Tavro/1.0.0-beta.1 (self-hosted music player)", with "; {contact}" before
// the parenthesis when the trimmed contact is not empty. A contact holding CR,
// LF or NUL counts as absent, so it can never add a header.
std::string user_agent(std::optional<std::string_view> contact);

// The real fetcher over libcurl: the user agent above, 10 s to connect, 20 s
// for the whole call, redirects followed to http and https only, TLS checked
// against the system's certificates.
std::unique_ptr<HttpFetch> http_agent(std::optional<std::string_view> contact);

}  // namespace tavro_core::lookup
