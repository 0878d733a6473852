#pragma once
// The server's HTTP layer as the rest of the program sees it: plain request
// and response values, the handlers' kinds and the route table. Nothing here
// includes Asio or Beast; the connection loop that drives it lives in the
// http_*.cpp files alone.

#include "config/server_config.h"
#include "library/db/paths.h"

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
#include <vector>

namespace tavro::server {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// One request as the handlers receive it. The path and query are the raw
// bytes of the request target; nothing is percent-decoded but `param`.
struct Request {
  std::string method;                // as sent: "GET", "HEAD", "PROPFIND" …
  std::string path;                  // the target before "?"; "/" when empty
  std::optional<std::string> query;  // after the first "?"; absent without one
  std::string param;                 // the route's {segment}, percent-decoded; empty for exact routes
  std::vector<Header> headers;       // in the order received
  std::string body;                  // whole body of a buffered route; empty for streamed ones
  tavro_core::config::SocketAddress peer;  // an IPv4-mapped IPv6 peer is folded to IPv4

  // The first header of that name (names compare case-insensitively).
  std::optional<std::string_view> header(std::string_view name) const;
};

// The body of an answer that is produced piece by piece, such as a byte
// range of a song file. Reads run on the file pool, one at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills the front of `buffer` and gives how many bytes it wrote; 0 or an
  // error before the announced length was sent closes the connection.
  virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

// A byte range of an open file as an answer body. The server hands it from
// the descriptor to the socket (sendfile), so the bytes never pass through
// the program; where the file system cannot do that, it reads on the file
// pool and writes. The descriptor is the one its opener checked.
struct FileBody {
  tavro_core::library::OpenFile file;
  std::uint64_t start = 0;  // the body's first byte in the file
};

struct Response {
  unsigned status = 200;
  std::string content_type;     // no Content-Type header when empty
  std::vector<Header> headers;  // sent as given, after Content-Type
  std::string body;
  // When one is set, the body comes from there instead: exactly
  // `stream_length` bytes. A file that ends early closes the connection.
  std::shared_ptr<BodySource> stream;
  std::shared_ptr<FileBody> file;
  std::uint64_t stream_length = 0;
  // When set, the answer is not complete yet: this runs on the file pool
  // (off the API threads, so a queued search never holds up a download) and
  // its result is sent instead; a file answer made there starts to be sent
  // there too. Lets an API method resolve a file under its connection's lock and
  // leave opening it to the file pool.
  std::function<Response()> then_on_files;
};

// Where a handler runs.
enum class Runs {
  Inline,  // on the I/O thread: only for answers that cannot block (health, 404)
  Api,     // on the pool of API methods, which take a library connection
  Files,   // on the file pool: reading and writing files
};

using Handler = std::function<Response(const Request&)>;

// How a streamed body ended, as its receiver is told.
enum class BodyEnd {
  Complete,     // every byte the request framed has arrived
  Stalled,      // no piece arrived within the route's stall time
  Interrupted,  // the connection broke or the framing was bad
  Refused,      // the receiver's write answered false
};

// Takes a request body piece by piece (uploads). Calls come one at a time,
// in order, on the file pool: write for each piece, then finish once.
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  // False stops the receiving; finish follows with Refused.
  virtual bool write(std::span<const char> piece) = 0;
  // The answer to the request.
  virtual Response finish(BodyEnd end) = 0;
};

// A route whose body is not held in memory.
struct StreamedHandler {
  // Runs on the API pool before any of the body is read; an answer here
  // refuses the request without reading its body (the connection is then
  // closed, as the body is still on the wire).
  std::function<std::expected<std::unique_ptr<BodyReceiver>, Response>(const Request&)> begin;
  std::chrono::milliseconds stall_timeout{60000};
};

// The route table. A path is either exact ("/health") or a prefix followed
// by exactly one non-empty segment ("/rest/" + {method}). Routes are tried
// in the order added; the first whose path matches decides, and a wrong
// method there is 405 with Allow, never the fallback.
class Router {
 public:
  struct Route {
    std::string path{};                  // exact path, or the prefix of a segment route
    bool segment = false;                // true: path + one segment
    std::vector<std::string> methods{};  // empty: every method; "GET" also takes "HEAD"
    Runs runs = Runs::Inline;
    Handler handler{};                   // buffered routes
    StreamedHandler streamed{};          // set instead of `handler` for streamed routes
    std::size_t body_limit = 64 * 1024;  // buffered routes: a longer body gets 413
  };

  struct Match {
    const Route* route = nullptr;      // the fallback when nothing matched
    std::string param;                 // the segment, percent-decoded
    std::optional<std::string> allow;  // set for a 405: "GET, HEAD"
  };

  void add(Route route);
  void set_fallback(Handler handler) { fallback_.handler = std::move(handler); }

  Match match(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
  Route fallback_;
};

// The request's target split at the first "?"; an empty path becomes "/".
void split_target(std::string_view target, std::string& path, std::optional<std::string>& query);

// The bytes of a path segment with %XX escapes decoded; a "%" without two
// hexadecimal digits stays; the result is made valid UTF-8 (U+FFFD).
std::string decode_segment(std::string_view segment);

// Whether a Transfer-Encoding value is a list of transfer codings, each a
// token with optional parameters, separated by commas.
bool coding_list_well_formed(std::string_view value);

// The access-log line: "GET /health 200 0 ms".
std::string access_line(std::string_view method, std::string_view path, unsigned status,
                        std::chrono::steady_clock::duration elapsed);

}  // namespace tavro::server
