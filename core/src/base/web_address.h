#pragma once
// The base address of a web service as a setting names it.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::base {

// The public services the lookups ask unless a setting names others.
inline constexpr std::string_view kMusicBrainzAddress = "https://musicbrainz.org";
inline constexpr std::string_view kWikidataAddress = "https://www.wikidata.org";
inline constexpr std::string_view kWikipediaAddress = "https://en.wikipedia.org";
inline constexpr std::string_view kLrclibAddress = "https://lrclib.net";

// Where the lookups go: settings of server.toml ([lookups]) and config.toml.
struct WebServices {
  std::string musicbrainz_url{kMusicBrainzAddress};
  std::string wikidata_url{kWikidataAddress};
  std::string wikipedia_url{kWikipediaAddress};
  std::string lrclib_url{kLrclibAddress};

  friend bool operator==(const WebServices&, const WebServices&) = default;
};

// The problems of `services`, each as "{prefix}{key}: {reason}"; empty when
// every address passes check_web_address.
std::vector<std::string> web_services_problems(const WebServices& services, std::string_view prefix);

// "http://" or "https://", a host (a name of dot-separated labels, an IPv4
// address, or an IPv6 one in brackets) and an optional port from 1 to 65535;
// trailing "/" are dropped. Anything else is refused with a reason that says
// what is wrong (no scheme, a path, a query, user info, a host that is no
// name or address, the port) and names no key; user info is never repeated.
std::expected<std::string, std::string> check_web_address(std::string_view text);

}  // namespace tavro_core::base
