#pragma once
// The road from an HTTP request on "/rest/{method}" to its answer: the
// parameters of the query string and of a form body, the answer's format,
// the method's task and the rendering of its outcome.

#include "server/http.h"
#include "server/state.h"
#include "server/subsonic/envelope.h"
#include "server/subsonic/params.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavro::server::subsonic {

struct StreamRefused;

// Longest body of an API request; a longer one is answered 413 by the framework.
inline constexpr std::size_t kRestBodyLimit = 2 * 1024 * 1024;

// Adds "/rest/{method}" for every HTTP method on the API pool, and the
// extension list (which waits for nothing) on the I/O threads.
void mount_rest(Router& router, const ServerState& state);

// The answer to one request; `segment` is the method as the path names it.
// Runs the method where it is called, so callers put it on the API pool.
Response rest_handler(const ServerState& state, const Request& request, std::string_view segment);

// The query's pairs, then a form body's when the content type says so.
Params request_params(const Request& request);

// A Content-Type of visible ASCII (and tabs) whose first 33 bytes are
// exactly "application/x-www-form-urlencoded"; parameters may follow.
bool is_form_body(std::optional<std::string_view> content_type);

// The first `f` decides: "json" and "jsonp" give JSON (no callback), anything else XML.
ResponseFormat response_format(const Params& params);

// The path segment with one trailing ".view" cut off; nothing else changes.
std::string method_name(std::string_view segment);

// HTTP 429: the failed envelope with code 50, Retry-After in whole seconds
// (at least 1) and "x-tavro-playing-on" with the labels percent-encoded and
// joined with ",".
Response stream_refused_response(const StreamRefused& refused, ResponseFormat format);

// Letters, digits and "-._~" stay; every other byte is "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

}  // namespace tavro::server::subsonic
