#pragma once
// The LRCLIB lyrics service: an exact "get" when album and length are known,
// then a "search" matched by name keys and length, reduced to lyrics text, an
// instrumental song, or nothing.
//
// Threads: shared by every thread that looks lyrics up. The caller holds
// `throttle.mutex` for a whole fetch, so LRCLIB lookups of one process run
// one after another; `in_progress` has its own mutex, held briefly.

#include "base/web_address.h"
#include "lookup/throttle.h"
#include "lookup/web.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

namespace tavro_core::lookup {

struct LrclibText {
  std::string text;
  friend bool operator==(const LrclibText&, const LrclibText&) = default;
};
struct LrclibInstrumental {
  friend bool operator==(const LrclibInstrumental&, const LrclibInstrumental&) = default;
};
struct LrclibNothing {
  friend bool operator==(const LrclibNothing&, const LrclibNothing&) = default;
};
using LrclibOutcome = std::variant<LrclibText, LrclibInstrumental, LrclibNothing>;

// The song asked for.
struct LyricsAsk {
  std::string_view artist;
  std::string_view title;
  std::optional<std::string_view> album;
  std::optional<double> length_secs;
};

class LyricsClient {
 public:
  static constexpr std::string_view kDefaultHost = base::kLrclibAddress;

  explicit LyricsClient(std::optional<std::string_view> contact, std::string host = std::string(kDefaultHost));
  LyricsClient(std::unique_ptr<HttpFetch> fetcher, std::string host, const WebClock& clock = real_clock());
  LyricsClient(const LyricsClient&) = delete;
  LyricsClient& operator=(const LyricsClient&) = delete;

  // Asks about one song; `throttle.mutex` must be held by the caller. Every
  // wait for the service's turn goes through `clock.sleep`. Never TooFar.
  std::expected<LrclibOutcome, WebError> fetch(const LyricsAsk& song);
  // One request with the throttle's bookkeeping: the body for 200, nothing
  // for 404. `throttle.mutex` must be held.
  std::expected<std::optional<std::string>, WebError> request(std::string_view method, const QueryPairs& query);

  const WebClock& clock() const { return *clock_; }

  ServiceThrottle throttle{kLrclibInterval};
  std::mutex in_progress_mutex;                 // protects in_progress
  std::unordered_set<std::string> in_progress;  // song keys whose online lookup runs now

 private:
  void wait_turn();

  std::unique_ptr<HttpFetch> fetcher_;
  std::string api_root_;  // the host followed by "/api"
  const WebClock* clock_;
};

namespace lrclib {

// One record as the service sends it.
struct Entry {
  std::string track_name;
  std::string artist_name;
  std::optional<double> duration;
  bool instrumental = false;
  std::optional<std::string> plain_lyrics;
  std::optional<std::string> synced_lyrics;
};

// Synced lyrics when not blank, else plain lyrics when not blank, else
// Instrumental or Nothing.
LrclibOutcome entry_text(const Entry& entry);
bool entry_matches(const Entry& entry, const LyricsAsk& song);
// A record from its JSON object; a wrong type or a null name is refused.
std::expected<Entry, std::string> read_entry(const nlohmann::json& value);

}  // namespace lrclib

}  // namespace tavro_core::lookup
