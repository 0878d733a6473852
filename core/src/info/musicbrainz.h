#pragma once
// The MusicBrainz web service: artist and recording searches matched by name
// keys, and the lookups of an artist and a recording with their relations.

#include "info/info.h"
#include "lookup/client.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::lookup::musicbrainz {

struct RecordingHit {
  std::string id;  // never empty
  std::optional<std::string> artist_id;
  std::optional<std::uint16_t> year;  // earliest among matches without a disambiguation
  friend bool operator==(const RecordingHit&, const RecordingHit&) = default;
};

struct ArtistDetails {
  std::string id;
  std::string name;
  std::vector<info::Member> members;
  std::optional<std::string> kind;
  std::optional<std::string> area;
  std::optional<std::string> begin;
  std::optional<std::string> end;
  std::optional<std::string> disambiguation;
  std::optional<std::string> wikidata;
  bool ended = false;
};

struct RecordingDetails {
  std::string id;
  std::vector<std::string> writers;
  std::vector<std::string> producers;
  std::optional<std::string> artist_id;
  std::optional<std::string> wikidata;
  std::optional<std::string> disambiguation;
  std::optional<std::uint16_t> year;
};

template <typename T>
using WebResult = std::expected<std::optional<T>, WebError>;

WebResult<std::string> search_artist(LookupClient& client, std::string_view name, Duration wait_limit);
WebResult<RecordingHit> search_recording(LookupClient& client, std::string_view artist, std::string_view title,
                                         std::optional<double> length_secs, Duration wait_limit);
// An id that is not a UUID (8-4-4-4-12 hex digits) is not asked for.
WebResult<ArtistDetails> artist_details(LookupClient& client, std::string_view id, Duration wait_limit);
WebResult<RecordingDetails> recording_details(LookupClient& client, std::string_view id,
                                              std::optional<std::string> artist_id, Duration wait_limit);

// Building blocks, exposed for their tests.
std::string quote_term(std::string_view term);
std::string_view strip_article(std::string_view text);
bool is_uuid(std::string_view id);
std::optional<std::uint16_t> year_of(std::string_view date);
// A trimmed, non-empty JSON string at `key`; anything else is absent.
std::optional<std::string> json_string(const nlohmann::json& object, const char* key);

}  // namespace tavro_core::lookup::musicbrainz
