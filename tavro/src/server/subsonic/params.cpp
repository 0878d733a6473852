/*
 * Splits form-encoded text into name and value pairs and looks values up in them by a scan from
 * the front. collect_params cuts at the raw separators first and only then passes each part to
 * percent_decode. The look-ups hand out views into the stored strings, so a view must not be used
 * after append, which may move them, or after the Params is gone.
 */
#include "server/subsonic/params.h"

#include "base/numbers.h"
#include "server/http.h"


#include <algorithm>

namespace tavro::server::subsonic {

std::optional<std::string_view> Params::get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Params::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : pairs_) {
    if (n == name) values.emplace_back(v);
  }
  return values;
}

std::expected<std::string_view, ApiError> Params::required(std::string_view name) const {
  if (auto value = get(name)) return *value;
  return std::unexpected(missing_parameter(name));
}

// An empty value counts as absent here, while required accepts it: "size=" gives the fallback.
std::expected<std::uint64_t, ApiError> Params::number(std::string_view name, std::uint64_t fallback) const {
  const auto value = get(name);
  if (!value || value->empty()) return fallback;
  if (auto n = tavro_core::base::parse_u64(*value)) return *n;
  return std::unexpected(not_a_number(name));
}

void Params::append(Params more) {
  pairs_.insert(pairs_.end(), std::make_move_iterator(more.pairs_.begin()), std::make_move_iterator(more.pairs_.end()));
}

std::string percent_decode(std::string_view bytes) {
  // "+" turns into a space before the escapes are read, so "%2B" stays a plus.
  std::string spaced(bytes);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return decode_segment(spaced);
}

Params collect_params(std::string_view text) {
  std::vector<Params::Pair> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" splits: "a=b=c" is name "a" with value "b=c", and "=x" has an empty name.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(percent_decode(piece), std::string());
    } else {
      pairs.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
  }
  return Params(std::move(pairs));
}

}  // namespace tavro::server::subsonic
