#pragma once
// The parameters of one API call: the pairs of the query string followed by
// those of a form body, in order, decoded once per request. Names match
// byte for byte; a look-up of one value takes the first pair of that name,
// so a query parameter wins over a body parameter of the same name.

#include "server/subsonic/api_error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::server::subsonic {

class Params {
 public:
  using Pair = std::pair<std::string, std::string>;

  Params() = default;
  explicit Params(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

  // The value of the first pair with the name; an empty value is present.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  // The first value, or code 10 "required parameter is missing: {name}".
  std::expected<std::string_view, ApiError> required(std::string_view name) const;
  // The first value as a decimal number ("+" allowed, nothing else); the
  // default when absent or empty; code 0 "{name}: not a number" otherwise.
  std::expected<std::uint64_t, ApiError> number(std::string_view name, std::uint64_t fallback) const;

  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Pair>& pairs() const { return pairs_; }
  // Appends the pairs of another text after these (a form body after the query).
  void append(Params more);

 private:
  std::vector<Pair> pairs_;
};

// One name or value of an application/x-www-form-urlencoded text: "+" is a
// space, "%" with two hexadecimal digits is that byte, any other "%" stays;
// the bytes are then made valid UTF-8 (U+FFFD for each invalid sequence).
std::string percent_decode(std::string_view bytes);

// The pairs of a query string or form body: split at "&" (empty pieces give
// nothing), name before the first "=", value after it (none: empty), each
// decoded after the split so "%26" and "%3D" stay inside.
Params collect_params(std::string_view text);

}  // namespace tavro::server::subsonic
