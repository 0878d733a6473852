#pragma once
// The subsonic-response envelope around every answer that is not a file, and
// its two renderings. Handlers build one JSON value; compact JSON and XML are
// both derived from it, so a handler is written once for both formats. Every
// object is a map sorted by key in byte order, and the XML keeps that order.

#include "base/json.h"
#include "base/version.h"
#include "server/http.h"
#include "server/subsonic/api_error.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::server::subsonic {

inline constexpr std::string_view kApiVersion = "1.16.1";
inline constexpr std::string_view kServerType = "tavro";
inline constexpr std::string_view kServerVersion = tavro_core::base::kVersion;
inline constexpr std::string_view kXmlNamespace = "http://subsonic.org/restapi";

enum class ResponseFormat {
  Json,  // f=json or f=jsonp
  Xml,   // anything else, and no f
};

// What a method answers: its members (as a rule an object) or its error.
using MethodResult = std::expected<nlohmann::json, ApiError>;

// The envelope: version, type, serverVersion, openSubsonic, status, then the
// error or the answer's members (which may replace the fixed ones). An
// answer that is not an object adds nothing and is logged as a fault. The
// answer is taken by value so a caller's temporary is moved, never copied.
nlohmann::json envelope(MethodResult result);

// HTTP 200 with {"subsonic-response": envelope} as compact JSON
// ("application/json"), or as XML in the API's namespace after the prolog
// ("text/xml; charset=utf-8"). Cannot fail.
Response render_response(MethodResult result, ResponseFormat format);

// Appends `value` as the element `name`: scalar members become attributes
// in key order (a member "value" the text content), arrays and objects
// children; null members give nothing. `ns` is given for the root only.
void write_xml(std::string& out, std::string_view name, const nlohmann::json& value,
               std::optional<std::string_view> ns = std::nullopt);

// "true"/"false", a number as the JSON writer writes it, a string itself;
// none for null, arrays and objects.
std::optional<std::string> scalar_text(const nlohmann::json& value);

// Appends the text with the five entities; drops the characters XML 1.0
// forbids (controls other than tab, line feed and carriage return, U+FFFE,
// U+FFFF), so no answer is ill-formed.
void xml_escape(std::string& out, std::string_view text);

// A 32-bit float in its shortest round-trip form (0.1f gives 0.1, not
// 0.10000000149011612); NaN and infinities give null.
using tavro_core::base::json_float;

// Logs "subsonic: {cause}" at level error and gives code 0 "server error";
// the client never sees the cause.
ApiError server_error(std::string_view cause);
// The same for a method's task that failed (threw).
ApiError task_failed_error(std::string_view cause);

}  // namespace tavro::server::subsonic
