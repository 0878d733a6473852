#include "base/web_address.h"

#include "base/numbers.h"

#include <algorithm>
#include <utility>

namespace tavro_core::base {
namespace {

constexpr std::string_view kShape = "an address like https://example.org (http or https, a host and an optional port)";

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::expected<std::string, std::string> check_web_address(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text.starts_with(scheme)) rest = text.substr(scheme.size());
  }
  if (rest.empty()) return std::unexpected(std::string(kShape));
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::unexpected(std::string(kShape));
    const std::string_view inside = rest.substr(1, close - 1);
    const bool v6 = std::all_of(inside.begin(), inside.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
    if (!v6) return std::unexpected(std::string(kShape));
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string(kShape));
      port = after.substr(1);
      if (port.empty()) return std::unexpected(std::string(kShape));
    }
  } else {
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return std::unexpected(std::string(kShape));
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::unexpected(std::string(kShape));
  }
  if (!port.empty()) {
    const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto number = digits ? parse_u64(port) : std::nullopt;
    if (!number || *number == 0 || *number > 65535) return std::unexpected("the port must be a number from 1 to 65535");
  }
  return std::string(text);
}

std::vector<std::string> web_services_problems(const WebServices& services, std::string_view prefix) {
  std::vector<std::string> problems;
  for (const auto& [key, address] : {std::pair{"musicbrainz_url", &services.musicbrainz_url},
                                     std::pair{"wikidata_url", &services.wikidata_url},
                                     std::pair{"wikipedia_url", &services.wikipedia_url},
                                     std::pair{"lrclib_url", &services.lrclib_url}}) {
    if (auto checked = check_web_address(*address); !checked) {
      problems.push_back(std::string(prefix) + key + ": " + checked.error());
    }
  }
  return problems;
}

}  // namespace tavro_core::base
