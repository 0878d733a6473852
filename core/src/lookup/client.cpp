/*
 * Sets up the lookup client, turns settings into service addresses and cuts the host out of an
 * address. The constructor taking a contact delegates to the one taking a fetcher, so the members
 * are filled in one place.
 */
#include "lookup/client.h"

namespace tavro_core::lookup {

LookupClient::LookupClient(std::optional<std::string_view> contact, LookupServices services)
    : LookupClient(http_agent(contact), std::move(services)) {}

LookupClient::LookupClient(std::unique_ptr<HttpFetch> fetcher, LookupServices services, const WebClock& clock)
    : fetcher_(std::move(fetcher)), services_(std::move(services)), clock_(&clock) {}

LookupServices services_of(const base::WebServices& settings) {
  LookupServices out;
  out.musicbrainz = settings.musicbrainz_url;
  out.wikidata = settings.wikidata_url;
  out.wikipedia = settings.wikipedia_url;
  return out;
}

std::string host_of(std::string_view address) {
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  // The path goes first, so an @ inside it is not taken for the end of the user details.
  address = address.substr(0, address.find_first_of("/?#"));
  if (const auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  // A port is not part of the name shown.
  if (!address.empty() && address.front() == '[') {
    // Brackets stay, and their inner colons are not read as a port: [::1]:8080 gives [::1].
    return std::string(address.substr(0, address.find(']') + 1));
  }
  return std::string(address.substr(0, address.find(':')));
}

}  // namespace tavro_core::lookup
