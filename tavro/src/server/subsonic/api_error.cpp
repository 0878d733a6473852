/*
 * Pairs each common refusal with its fixed code and wording; the caller's text goes into the
 * message unchanged, and the error owns its own copy.
 */
#include "server/subsonic/api_error.h"

#include <fmt/core.h>

namespace tavro::server::subsonic {

ApiError missing_parameter(std::string_view name) {
  return ApiError(ErrorCode::MissingParameter, fmt::format("required parameter is missing: {}", name));
}

ApiError not_a_number(std::string_view name) { return ApiError(ErrorCode::Generic, fmt::format("{}: not a number", name)); }

ApiError not_found(std::string_view kind) { return ApiError(ErrorCode::NotFound, fmt::format("{} not found", kind)); }

}  // namespace tavro::server::subsonic
