#pragma once
// The MusicBrainz and Wikipedia client shared by every thread that looks
// song information up: one fetcher, one throttle per service, the song
// lookups under way and their recent failure notes.
//
// Threads: any number call in at once. Each throttle, `in_progress` and
// `recent_outcomes` has its own mutex, held only for one update.

#include "base/web_address.h"
#include "lookup/throttle.h"
#include "lookup/web.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tavro_core::lookup {

// Where the services are; tests point them at stand-ins on 127.0.0.1.
struct LookupServices {
  std::string musicbrainz{base::kMusicBrainzAddress};       // the web service (path "/ws/2")
  std::string musicbrainz_site{base::kMusicBrainzAddress};  // pages linked from the records
  std::string wikidata{base::kWikidataAddress};
  std::string wikipedia{base::kWikipediaAddress};
};

// The services a setting names; the records still link to the public
// MusicBrainz site.
LookupServices services_of(const base::WebServices& settings);

class LookupClient {
 public:
  // The real agent, with the server's contact (or none) in its user agent.
  explicit LookupClient(std::optional<std::string_view> contact, LookupServices services = {});
  // Around any fetcher; `clock` must outlive the client.
  LookupClient(std::unique_ptr<HttpFetch> fetcher, LookupServices services, const WebClock& clock = real_clock());
  LookupClient(const LookupClient&) = delete;
  LookupClient& operator=(const LookupClient&) = delete;

  const HttpFetch& fetcher() const { return *fetcher_; }
  const LookupServices& services() const { return services_; }
  const WebClock& clock() const { return *clock_; }

  ServiceThrottle musicbrainz{kMusicBrainzInterval};
  ServiceThrottle wikipedia{kWikipediaInterval};  // Wikidata and Wikipedia alike

  std::mutex in_progress_mutex;  // protects in_progress
  std::unordered_set<std::string> in_progress;  // song keys whose web step runs now
  std::mutex outcomes_mutex;  // protects recent_outcomes
  std::unordered_map<std::string, std::pair<std::string, Instant>> recent_outcomes;  // key → note, when

 private:
  std::unique_ptr<HttpFetch> fetcher_;
  LookupServices services_;
  const WebClock* clock_;
};

// The host of an address ("musicbrainz.org" of "https://musicbrainz.org/ws"),
// for the notes that name a service.
std::string host_of(std::string_view address);

}  // namespace tavro_core::lookup
