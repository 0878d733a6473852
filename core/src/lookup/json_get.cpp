/*
 * Joins the throttled fetch to the JSON parser and keeps three results apart: a failed request, an
 * answer without a body, and a parsed value.
 */
#include "lookup/json_get.h"

#include "base/json.h"

#include <nlohmann/json.hpp>

namespace tavro_core::lookup {

std::expected<std::optional<nlohmann::json>, WebError> get_json(LookupClient& client, ServiceThrottle& throttle,
                                                                std::string_view address, const QueryPairs& query,
                                                                Duration wait_limit) {
  auto body = throttled_get(client.fetcher(), throttle, address, query, wait_limit, client.clock());
  if (!body) return std::unexpected(std::move(body.error()));
  // An absent body is not the same as a JSON null, which gives a filled optional holding null.
  if (!*body) return std::optional<nlohmann::json>();
  auto value = base::parse_described(**body, /*refuse_duplicates=*/false);
  if (!value) return std::unexpected(WebError::bad_reply(std::move(value.error())));
  return std::optional<nlohmann::json>(std::move(*value));
}

}  // namespace tavro_core::lookup
