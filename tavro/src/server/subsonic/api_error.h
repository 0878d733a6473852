#pragma once
// The error of one API method: a Subsonic error code and the message sent as
// it is. Every refusal travels as one of these inside an HTTP 200 answer.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::server::subsonic {

// The codes the API uses (the protocol's numbers).
enum class ErrorCode : std::uint32_t {
  Generic = 0,            // server error, unknown method, a number that does not parse
  MissingParameter = 10,  // a required parameter is missing or not acceptable
  WrongCredentials = 40,  // wrong user name or password, or locked out
  TokenNotSupported = 41,
  KeyAndUser = 43,        // both an API key and a user name
  InvalidKey = 44,
  NotAllowed = 50,        // the user may not do this
  NotFound = 70,
};

struct ApiError {
  std::uint32_t code = 0;
  std::string message;

  ApiError() = default;
  ApiError(ErrorCode c, std::string text) : code(static_cast<std::uint32_t>(c)), message(std::move(text)) {}

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// "required parameter is missing: {name}", code 10.
ApiError missing_parameter(std::string_view name);

// "{name}: not a number", code 0.
ApiError not_a_number(std::string_view name);

// "{kind} not found", code 70; the kind is "song", "album", "playlist" …
ApiError not_found(std::string_view kind);

}  // namespace tavro::server::subsonic
