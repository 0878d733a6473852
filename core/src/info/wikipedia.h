#pragma once
// From a Wikidata link to the English Wikipedia summary of its article.

#include "info/info.h"
#include "lookup/client.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::lookup::wikipedia {

// Both requests go through the client's `wikipedia` throttle. Nothing when
// the link names no item ("Q" and digits), the item has no English article,
// or the article is a disambiguation page or has no text.
std::expected<std::optional<info::Wiki>, WebError> summary(LookupClient& client, std::string_view wikidata_link,
                                                           Duration wait_limit);

// The title as one path segment: a space as "_", then UTF-8 percent-encoded
// but for unreserved characters and sub-delimiters ("/" as "%2F").
std::string title_segment(std::string_view title);
// "{base}/wiki/{title with spaces as _}", for a summary without its own url.
std::string title_path(std::string_view base, std::string_view title);

}  // namespace tavro_core::lookup::wikipedia
