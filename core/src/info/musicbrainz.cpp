/*
 * Finds artists and recordings by name on MusicBrainz, fetches their details by id, and turns the
 * JSON replies into typed results. A search sends a broad query and then compares normalised names
 * itself, so a high rank in the reply is not enough to be chosen. The ids found by
 * search_recording and search_artist are what recording_details and artist_details take. Each of
 * these four calls has three outcomes: an error when the request failed, an empty optional when
 * there is nothing usable, or a value. Fields of an unexpected type are treated as absent.
 */
#include "info/musicbrainz.h"

#include "base/text.h"
#include "lookup/json_get.h"
#include "lookup/names.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tavro_core::lookup::musicbrainz {

namespace {

using nlohmann::json;

const json& member(const json& object, const char* key) { return json_member(object, key); }

// A missing or non-string value reads as "", so names can be compared without a type check at each
// call.
std::string plain_string(const json& object, const char* key) {
  const json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Lets callers loop without checking the type first. The empty array is static because a reference
// is returned, and a local one would be gone by the time the loop starts.
const json& array_at(const json& object, const char* key) {
  static const json kEmpty = json::array();
  const json& v = member(object, key);
  return v.is_array() ? v : kEmpty;
}

// The query is taken by value, so adding the format does not touch the caller's list. Without that
// pair the service would answer in XML.
std::expected<std::optional<json>, WebError> get_json(LookupClient& client, std::string_view path,
                                                      QueryPairs query, Duration wait_limit) {
  query.emplace_back("fmt", "json");
  const std::string address = client.services().musicbrainz + "/ws/2/" + std::string(path);
  return lookup::get_json(client, client.musicbrainz, address, query, wait_limit);
}

std::size_t release_count(const json& recording) { return array_at(recording, "releases").size(); }

// Expects artist and title already normalised. One matching credit is enough, so joint recordings
// count, and either the name as credited or the artist's own name may match. The service's title
// goes through title_key as the wanted one did, so both sides are reduced alike.
bool recording_matches(const json& recording, const std::string& artist, const std::string& title) {
  bool credited = false;
  for (const json& credit : array_at(recording, "artist-credit")) {
    if (names::normalize(plain_string(credit, "name")) == artist ||
        names::normalize(plain_string(member(credit, "artist"), "name")) == artist) {
      credited = true;
      break;
    }
  }
  return credited && names::normalize(names::title_key(plain_string(recording, "title"))) == title;
}

// Keeps the order of first appearance and ignores an absent name. Someone credited as both
// composer and lyricist is listed once.
void add_unique(std::vector<std::string>& list, std::optional<std::string> name) {
  if (name && std::find(list.begin(), list.end(), *name) == list.end()) list.push_back(std::move(*name));
}

// Writes to target and type only when both are strings; on false they are unchanged and the caller
// skips the relation.
bool both_strings(const json& relation, std::string& target, std::string& type) {
  const json& t = member(relation, "target-type");
  const json& y = member(relation, "type");
  if (!t.is_string() || !y.is_string()) return false;
  target = t.get<std::string>();
  type = y.get<std::string>();
  return true;
}

}  // namespace

// Builds a quoted search phrase. A quote or backslash inside gets a backslash before it, as a bare
// quote would end the phrase early: say "hi" becomes "say \"hi\"".
std::string quote_term(std::string_view term) {
  std::string out = "\"";
  for (const char c : term) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Drops a leading "the " in any case: "The Band" gives "Band", while "Them" stays whole for want
// of the space. The size test leaves a bare "the " alone, so the result is not empty unless the
// input was.
std::string_view strip_article(std::string_view text) {
  if (text.size() > 4 && text[3] == ' ' && std::tolower(static_cast<unsigned char>(text[0])) == 't' &&
      std::tolower(static_cast<unsigned char>(text[1])) == 'h' &&
      std::tolower(static_cast<unsigned char>(text[2])) == 'e') {
    return text.substr(4);
  }
  return text;
}

// Accepts hex digits in groups of 8-4-4-4-12, in either case. The detail calls put the id straight
// into the request path, so they test it here first.
bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : std::isxdigit(static_cast<unsigned char>(id[i])) == 0) return false;
  }
  return true;
}

// Reads only the first four characters, so "1969", "1969-07" and "1969-07-20" all give 1969. Years
// below 1801 count as unknown, and four digits reach 9999 at most, which fits the 16-bit result.
std::optional<std::uint16_t> year_of(std::string_view date) {
  if (date.size() < 4) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = date[i];
    if (i == 0 && c == '+') continue;
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1801) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Blank text counts as absent, so a value that is present has something to show. The trimmed view
// points into the JSON, hence the copy on return.
std::optional<std::string> json_string(const nlohmann::json& object, const char* key) {
  const json& v = member(object, key);
  if (!v.is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(v.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

WebResult<std::string> search_artist(LookupClient& client, std::string_view name, Duration wait_limit) {
  const std::string key = names::artist_key(name);
  // A name that reduces to nothing cannot be searched for, so no request is spent on it.
  if (key.empty()) return std::optional<std::string>();
  auto answer = get_json(client, "artist",
                         {{"query", "artist:" + quote_term(strip_article(key))}, {"limit", "10"}}, wait_limit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::optional<std::string>();
  // The article is dropped only from the query, to widen it; the comparison uses the full key.
  const std::string wanted = names::normalize(key);
  for (const json& entry : array_at(**answer, "artists")) {
    // The first equal name in the service's order wins among namesakes. If that entry has no
    // string id the search ends empty and does not try the next.
    if (names::normalize(plain_string(entry, "name")) != wanted) continue;
    const json& id = member(entry, "id");
    if (!id.is_string()) return std::optional<std::string>();
    return std::optional<std::string>(id.get<std::string>());
  }
  return std::optional<std::string>();
}

WebResult<RecordingHit> search_recording(LookupClient& client, std::string_view artist, std::string_view title,
                                         std::optional<double> length_secs, Duration wait_limit) {
  const std::string artist_key = names::artist_key(artist);
  const std::string title_key = names::title_key(title);
  if (artist_key.empty() || title_key.empty()) return std::optional<RecordingHit>();
  const std::string query =
      "recording:" + quote_term(title_key) + " AND artist:" + quote_term(strip_article(artist_key));
  auto answer = get_json(client, "recording", {{"query", query}, {"limit", "25"}}, wait_limit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::optional<RecordingHit>();
  const std::string wanted_artist = names::normalize(artist_key);
  const std::string wanted_title = names::normalize(title_key);
  // These pointers reach into the reply held by answer, which must stay alive and unchanged until
  // the hit is built.
  std::vector<const json*> matching;
  for (const json& r : array_at(**answer, "recordings")) {
    if (recording_matches(r, wanted_artist, wanted_title)) matching.push_back(&r);
  }
  if (matching.empty()) return std::optional<RecordingHit>();

  // The most releases wins; ties go to the earliest in the service's order.
  const auto most_releases = [](const std::vector<const json*>& list) {
    // Needs a non-empty list, which both calls ensure. The strict comparison below keeps the
    // earlier of equals: counts of 3, 7 and 7 pick the second entry.
    const json* best = list.front();
    for (const json* r : list) {
      if (release_count(*r) > release_count(*best)) best = r;
    }
    return best;
  };
  const json* chosen = nullptr;
  if (length_secs) {
    std::vector<const json*> near;
    for (const json* r : matching) {
      const json& length = member(*r, "length");
      // The service gives milliseconds. For a wanted 215.0 s, 216900 is 1.9 s off and counts as
      // near, while 218000 is 3 s off and does not. A recording without a length cannot be near.
      if (length.is_number() && std::fabs(length.get<double>() / 1000.0 - *length_secs) <= 2.0) near.push_back(r);
    }
    if (!near.empty()) chosen = most_releases(near);
  }
  // Length is a preference, not a condition: when no length was given or none is near, all
  // matching recordings compete.
  if (chosen == nullptr) chosen = most_releases(matching);

  std::optional<std::uint16_t> year;
  // The year comes from all matching recordings, not just the chosen one, since a popular reissue
  // may carry a later date. If the chosen one says 1975 and another 1971, the year is 1971.
  // Recordings with a disambiguation text, such as "live", are passed over as they may be other
  // versions.
  for (const json* r : matching) {
    const json& d = member(*r, "disambiguation");
    if (d.is_string() && !text::trim(d.get_ref<const std::string&>()).empty()) continue;
    const json& date = member(*r, "first-release-date");
    if (!date.is_string()) continue;
    if (const auto y = year_of(date.get_ref<const std::string&>()); y && (!year || *y < *year)) year = y;
  }
  const json& id = member(*chosen, "id");
  // Without an id the details cannot be fetched, so this counts as no hit even though names
  // matched.
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) return std::optional<RecordingHit>();
  RecordingHit hit{id.get<std::string>(), std::nullopt, year};
  const json& credits = member(*chosen, "artist-credit");
  // Only the first credit's artist is taken. Without a string id there, artist_id stays unset and
  // the caller can search by name.
  if (credits.is_array() && !credits.empty()) {
    const json& artist_id = member(member(credits.front(), "artist"), "id");
    if (artist_id.is_string()) hit.artist_id = artist_id.get<std::string>();
  }
  return std::optional<RecordingHit>(std::move(hit));
}

WebResult<ArtistDetails> artist_details(LookupClient& client, std::string_view id, Duration wait_limit) {
  if (!is_uuid(id)) return std::optional<ArtistDetails>();
  auto answer = get_json(client, "artist/" + std::string(id), {{"inc", "url-rels+artist-rels"}}, wait_limit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::optional<ArtistDetails>();
  const json& a = **answer;
  ArtistDetails d;
  d.id = std::string(id);
  d.name = std::string(text::trim(plain_string(a, "name")));
  d.kind = json_string(a, "type");
  d.area = json_string(member(a, "area"), "name");
  // The country field stands in when the area has no usable name.
  if (!d.area) d.area = json_string(a, "country");
  const json& life = member(a, "life-span");
  d.begin = json_string(life, "begin");
  d.end = json_string(life, "end");
  const json& ended = member(life, "ended");
  // A missing or non-boolean flag counts as not ended.
  d.ended = ended.is_boolean() && ended.get<bool>();
  d.disambiguation = json_string(a, "disambiguation");
  for (const json& rel : array_at(a, "relations")) {
    std::string target, type;
    if (!both_strings(rel, target, type)) continue;
    if (target == "url" && type == "wikidata") {
      // The first link with usable text is kept; later ones do not replace it.
      if (!d.wikidata) d.wikidata = json_string(member(rel, "url"), "resource");
    } else if (target == "artist" && type == "member of band") {
      // In a band membership, "backward" means the related artist belongs to this one. The other
      // direction lists the bands a person plays in, which are not members.
      const json& direction = member(rel, "direction");
      if (!direction.is_string() || direction.get_ref<const std::string&>() != "backward") continue;
      auto name = json_string(member(rel, "artist"), "name");
      if (!name) continue;
      // Members are told apart by name alone. For a repeated name the first relation's dates and
      // state stand, and later ones are not merged in.
      const bool known = std::any_of(d.members.begin(), d.members.end(),
                                     [&](const info::Member& m) { return m.name == *name; });
      if (known) continue;
      const json& rel_ended = member(rel, "ended");
      // A member counts as current unless the relation is explicitly marked as ended, so a missing
      // flag means current.
      d.members.push_back(info::Member{std::move(*name), json_string(rel, "begin"), json_string(rel, "end"),
                                       !(rel_ended.is_boolean() && rel_ended.get<bool>())});
    }
  }
  return std::optional<ArtistDetails>(std::move(d));
}

WebResult<RecordingDetails> recording_details(LookupClient& client, std::string_view id,
                                              std::optional<std::string> artist_id, Duration wait_limit) {
  if (!is_uuid(id)) return std::optional<RecordingDetails>();
  auto answer = get_json(client, "recording/" + std::string(id),
                         {{"inc", "artist-rels+work-rels+work-level-rels+url-rels+releases"}}, wait_limit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::optional<RecordingDetails>();
  const json& r = **answer;
  RecordingDetails d;
  d.id = std::string(id);
  // Passed through from the search as given, not read from this reply.
  d.artist_id = std::move(artist_id);
  d.disambiguation = json_string(r, "disambiguation");
  const json& first = member(r, "first-release-date");
  if (first.is_string()) d.year = year_of(first.get_ref<const std::string&>());
  // Fallback for when the recording's own first date gives no year: the earliest dated release is
  // used, so releases of 1984 and 1979 give 1979.
  if (!d.year) {
    for (const json& release : array_at(r, "releases")) {
      const json& date = member(release, "date");
      if (!date.is_string()) continue;
      if (const auto y = year_of(date.get_ref<const std::string&>()); y && (!d.year || *y < *d.year)) d.year = y;
    }
  }
  for (const json& rel : array_at(r, "relations")) {
    const json& target = member(rel, "target-type");
    if (!target.is_string()) continue;
    const std::string& t = target.get_ref<const std::string&>();
    // Producers are tied to the recording itself, whereas writers are tied to the work it performs
    // and sit one level deeper, in the work's own relations. The work-level-rels part of the
    // request asks for that inner list.
    if (t == "artist") {
      const json& type = member(rel, "type");
      if (type.is_string() && type.get_ref<const std::string&>() == "producer") {
        add_unique(d.producers, json_string(member(rel, "artist"), "name"));
      }
    } else if (t == "work") {
      for (const json& wrel : array_at(member(rel, "work"), "relations")) {
        std::string wt, type;
        if (!both_strings(wrel, wt, type)) continue;
        // Three kinds of credit feed one list, in the order the service gives them.
        if (wt == "artist" && (type == "writer" || type == "composer" || type == "lyricist")) {
          add_unique(d.writers, json_string(member(wrel, "artist"), "name"));
        } else if (wt == "url" && type == "wikidata" && !d.wikidata) {
          d.wikidata = json_string(member(wrel, "url"), "resource");
        }
      }
    }
  }
  return std::optional<RecordingDetails>(std::move(d));
}

}  // namespace tavro_core::lookup::musicbrainz
