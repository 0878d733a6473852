#pragma once
// A throttled GET whose answer is JSON, for the clients of MusicBrainz,
// Wikidata and Wikipedia, and the member look-up they read answers with.

#include "base/json.h"
#include "lookup/client.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string_view>

namespace tavro_core::lookup {

// The parsed body of a 200, nothing for a 404; a body that is not JSON is
// BadReply with the reader's description and position.
std::expected<std::optional<nlohmann::json>, WebError> get_json(LookupClient& client, ServiceThrottle& throttle,
                                                                std::string_view address, const QueryPairs& query,
                                                                Duration wait_limit);

using base::json_member;

}  // namespace tavro_core::lookup
