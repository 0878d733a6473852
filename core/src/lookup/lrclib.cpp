/*
 * Finds the lyrics of one song with at most two requests. When album and length are known it asks
 * for the exact record, and it searches when that brings neither text nor an instrumental mark.
 * Replies are read strictly into entries, search hits are also compared with the song, and the
 * best entry becomes the outcome. Each request must follow a wait for its turn, since both steps
 * work on the same throttle state.
 */
#include "lookup/lrclib.h"

#include "base/json.h"
#include "base/text.h"
#include "lookup/names.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tavro_core::lookup {

LyricsClient::LyricsClient(std::optional<std::string_view> contact, std::string host)
    : LyricsClient(http_agent(contact), std::move(host)) {}

LyricsClient::LyricsClient(std::unique_ptr<HttpFetch> fetcher, std::string host, const WebClock& clock)
    : fetcher_(std::move(fetcher)), api_root_(std::move(host) + "/api"), clock_(&clock) {}

namespace lrclib {

namespace {

using nlohmann::json;

bool blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

}  // namespace

// Timed lyrics go before plain ones, and either goes before the instrumental flag, so a record
// marked instrumental that still carries text gives its text. Blank text counts as absent, but
// text that is returned keeps its outer whitespace.
LrclibOutcome entry_text(const Entry& entry) {
  if (!blank(entry.synced_lyrics)) return LrclibText{*entry.synced_lyrics};
  if (!blank(entry.plain_lyrics)) return LrclibText{*entry.plain_lyrics};
  if (entry.instrumental) return LrclibInstrumental{};
  return LrclibNothing{};
}

// Both sides pass through the same key and normalising steps, so the song's raw names can be given
// here.
bool entry_matches(const Entry& entry, const LyricsAsk& song) {
  if (names::normalize(names::artist_key(entry.artist_name)) != names::normalize(names::artist_key(song.artist))) {
    return false;
  }
  if (names::normalize(names::title_key(entry.track_name)) != names::normalize(names::title_key(song.title))) {
    return false;
  }
  // A length missing on either side does not reject the entry. With both known, a gap of exactly 2
  // seconds still passes: 200 against 202 matches, 200 against 202.5 does not.
  return !entry.duration || !song.length_secs || std::fabs(*entry.duration - *song.length_secs) <= 2.0;
}

// One member of the wrong type rejects the whole record, while a missing member leaves the default
// in place.
std::expected<Entry, std::string> read_entry(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a record is not an object"));
  Entry e;
  // A null fails here, because the names have no absent state; opt_text below takes null as
  // absent.
  const auto text = [&](const char* key, std::string& out) -> bool {
    const auto it = value.find(key);
    if (it == value.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto opt_text = [&](const char* key, std::optional<std::string>& out) -> bool {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("trackName", e.track_name)) return std::unexpected(std::string("\"trackName\" is not a text"));
  if (!text("artistName", e.artist_name)) return std::unexpected(std::string("\"artistName\" is not a text"));
  if (const auto it = value.find("duration"); it != value.end() && !it->is_null()) {
    if (!it->is_number()) return std::unexpected(std::string("\"duration\" is not a number"));
    e.duration = it->get<double>();
  }
  if (const auto it = value.find("instrumental"); it != value.end()) {
    if (!it->is_boolean()) return std::unexpected(std::string("\"instrumental\" is not true or false"));
    e.instrumental = it->get<bool>();
  }
  if (!opt_text("plainLyrics", e.plain_lyrics)) return std::unexpected(std::string("\"plainLyrics\" is not a text"));
  if (!opt_text("syncedLyrics", e.synced_lyrics)) {
    return std::unexpected(std::string("\"syncedLyrics\" is not a text"));
  }
  return e;
}

}  // namespace lrclib

// Sleeps on the calling thread for as long as the throttle asks, with no upper limit, unlike
// get_json with its wait_limit.
void LyricsClient::wait_turn() {
  const Duration wait = time_to_turn(throttle.state, clock_->now());
  if (wait > Duration::zero()) clock_->sleep(wait);
}

std::expected<std::optional<std::string>, WebError> LyricsClient::request(std::string_view method,
                                                                          const QueryPairs& query) {
  auto outcome = fetcher_->fetch(api_root_ + "/" + std::string(method), query);
  // The clock is read again after the fetch, so the throttle state is settled with the time the
  // answer came, not the time of asking.
  return settle(throttle.state, clock_->now(), std::move(outcome));
}

std::expected<LrclibOutcome, WebError> LyricsClient::fetch(const LyricsAsk& song) {
  const std::string artist = names::artist_key(song.artist);
  const std::string title = names::title_key(song.title);
  // Names that reduce to nothing end the lookup before any request is sent.
  if (artist.empty() || title.empty()) return LrclibNothing{};

  if (song.album && !text::trim(*song.album).empty() && song.length_secs) {
    wait_turn();
    // The length goes out in whole seconds, rounded to the nearest: 215.6 is sent as 216.
    auto body = request("get", {{"artist_name", artist},
                                {"track_name", title},
                                {"album_name", std::string(*song.album)},
                                {"duration", std::to_string(std::llround(*song.length_secs))}});
    // An error ends the lookup here; the search follows only an absent body or a record with
    // nothing to give.
    if (!body) return std::unexpected(std::move(body.error()));
    if (*body) {
      auto value = base::parse_described(**body);
      if (!value) return std::unexpected(WebError::bad_reply(std::move(value.error())));
      auto entry = lrclib::read_entry(*value);
      if (!entry) return std::unexpected(WebError::bad_reply(std::move(entry.error())));
      LrclibOutcome outcome = lrclib::entry_text(*entry);
      // An instrumental record counts as an answer too and saves the second request.
      if (!std::holds_alternative<LrclibNothing>(outcome)) return outcome;
    }
  }

  wait_turn();
  auto body = request("search", {{"artist_name", artist}, {"track_name", title}});
  if (!body) return std::unexpected(std::move(body.error()));
  if (!*body) return LrclibNothing{};
  auto value = base::parse_described(**body);
  if (!value) return std::unexpected(WebError::bad_reply(std::move(value.error())));
  if (!value->is_array()) return std::unexpected(WebError::bad_reply("the search answer is not a list"));
  std::vector<lrclib::Entry> kept;
  for (const auto& item : *value) {
    auto entry = lrclib::read_entry(item);
    // One malformed item fails the whole search, even if earlier items already matched.
    if (!entry) return std::unexpected(WebError::bad_reply(std::move(entry.error())));
    if (lrclib::entry_matches(*entry, song)) kept.push_back(std::move(*entry));
  }
  // One pass for each kind ranks the kinds across all hits: if the first hit has only plain lyrics
  // and the second has timed ones, the second is returned. Within a kind the order of the reply
  // decides.
  for (const auto& e : kept) {
    if (e.synced_lyrics && !text::trim(*e.synced_lyrics).empty()) return lrclib::entry_text(e);
  }
  for (const auto& e : kept) {
    if (e.plain_lyrics && !text::trim(*e.plain_lyrics).empty()) return lrclib::entry_text(e);
  }
  for (const auto& e : kept) {
    // Reached only when no kept entry has text, so entry_text answers instrumental here.
    if (e.instrumental) return lrclib::entry_text(e);
  }
  return LrclibNothing{};
}

}  // namespace tavro_core::lookup
