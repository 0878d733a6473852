/*
 * Turns an API request into an HTTP response: it merges the parameters, settles the format, runs
 * the method in place and renders each kind of outcome its own way. Data and errors are rendered
 * at once, a refused stream gets its own status and headers, and a media answer becomes a pending
 * response whose callback does the file work later. Exceptions from the method and from the media
 * step are caught here and rendered as API errors in the client's format.
 */
#include "server/subsonic/endpoint.h"

#include "base/percent.h"
#include "base/text.h"
#include "server/subsonic/dispatch.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

namespace tavro::server::subsonic {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kViewSuffix = ".view";

// Bytes from 0x80 up are refused whether char is signed or not: they are either negative, and so
// below 0x20, or above 0x7e.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Takes only an answer or an error; with either of the other two alternatives std::get would
// throw. rest_handler therefore deals with refused streams and media answers first.
MethodResult as_result(MethodOutcome outcome) {
  if (auto* answer = std::get_if<nlohmann::json>(&outcome)) return std::move(*answer);
  return std::unexpected(std::move(std::get<ApiError>(outcome)));
}

}  // namespace

bool is_form_body(std::optional<std::string_view> content_type) {
  return content_type && visible_ascii(*content_type) && content_type->starts_with(kFormType);
}

Params request_params(const Request& request) {
  Params params = request.query ? collect_params(*request.query) : Params{};
  // The body's pairs go in after the query's. As the first `f` decides the format, one in the
  // query string beats one in the form.
  if (is_form_body(request.header("Content-Type"))) {
    params.append(collect_params(tavro_core::text::lossy_utf8(request.body)));
  }
  return params;
}

ResponseFormat response_format(const Params& params) {
  const auto f = params.get("f");
  return f && (*f == "json" || *f == "jsonp") ? ResponseFormat::Json : ResponseFormat::Xml;
}

std::string method_name(std::string_view segment) {
  // "ping.view" gives "ping", while "ping.view.view" gives "ping.view", which the method table
  // does not know.
  if (segment.ends_with(kViewSuffix)) segment.remove_suffix(kViewSuffix.size());
  return std::string(segment);
}

std::string percent_encode(std::string_view text) { return tavro_core::base::percent_encode(text); }

Response stream_refused_response(const StreamRefused& refused, ResponseFormat format) {
  Response response = render_response(std::unexpected(ApiError(ErrorCode::NotAllowed, refused.message)), format);
  response.status = 429;
  // A wait of zero or less is sent as 1, so a client is never told to retry at once.
  response.headers.push_back({"Retry-After", fmt::format("{}", std::max<std::int64_t>(1, refused.retry_after.count()))});
  std::string labels;
  for (const auto& label : refused.playing_on) {
    if (!labels.empty()) labels += ',';
    // Encoding each label keeps a comma inside it apart from the separator: "Den, TV" is sent as
    // "Den%2C%20TV".
    labels += percent_encode(label);
  }
  response.headers.push_back({"x-tavro-playing-on", std::move(labels)});
  return response;
}

Response rest_handler(const ServerState& state, const Request& request, std::string_view segment) {
  Params params = request_params(request);
  // Read before the parameters are moved into the dispatcher below, and needed even when the
  // method throws.
  const ResponseFormat format = response_format(params);
  MethodOutcome outcome;
  try {
    outcome = dispatch_method(method_name(segment), std::move(params), request.peer, state);
  } catch (const std::exception& e) {
    outcome = task_failed_error(e.what());
  } catch (...) {
    outcome = task_failed_error("a method failed with an unknown exception");
  }
  if (const auto* refused = std::get_if<StreamRefused>(&outcome)) return stream_refused_response(*refused, format);
  if (auto* media = std::get_if<media::MediaAnswer>(&outcome)) {
    // The file is opened and read on the file pool, after the method gave
    // the database lock back.
    Response pending;
    // The answer is moved into the callback because `outcome` ends with this function; the range
    // is taken from the request now, while it is at hand.
    pending.then_on_files = [answer = std::move(*media), range = media::range_header(request), format] {
      // A placeholder error that every path below replaces, either with the media step's result or
      // in a catch.
      std::expected<Response, ApiError> sent = std::unexpected(ApiError{});
      try {
        sent = media::media_response(answer, range);
      } catch (const std::exception& e) {
        sent = std::unexpected(task_failed_error(e.what()));
      } catch (...) {
        sent = std::unexpected(task_failed_error("a media answer failed with an unknown exception"));
      }
      if (!sent) return render_response(std::unexpected(std::move(sent.error())), format);
      return std::move(*sent);
    };
    return pending;
  }
  return render_response(as_result(std::move(outcome)), format);
}

void mount_rest(Router& router, const ServerState& state) {
  // The extension list asks for nothing but its name, so it is answered on
  // the I/O threads and never queues behind a method holding the database.
  for (const std::string_view name : {"getOpenSubsonicExtensions", "getOpenSubsonicExtensions.view"}) {
    // Both spellings need a route of their own, since ".view" is otherwise cut only inside
    // rest_handler, after routing. The handlers capture a copy of the state, so the routes do not
    // depend on the caller's reference.
    router.add({.path = fmt::format("/rest/{}", name),
                .runs = Runs::Inline,
                .handler = [state](const Request& r) { return rest_handler(state, r, "getOpenSubsonicExtensions"); },
                .body_limit = kRestBodyLimit});
  }
  router.add({.path = "/rest/",
              .segment = true,
              .runs = Runs::Api,
              .handler = [state](const Request& r) { return rest_handler(state, r, r.param); },
              .body_limit = kRestBodyLimit});
}

}  // namespace tavro::server::subsonic
