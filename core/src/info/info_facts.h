#pragma once
// The labelled lines of facts the info card shows about an artist and a song.

#include "info/info.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::info {

struct FactRow {
  std::string label;
  std::string value;
  friend bool operator==(const FactRow&, const FactRow&) = default;
};

// Type, From, Years/Active, Members, Earlier members; rows without data left out.
std::vector<FactRow> artist_facts(const ArtistInfo& artist);
// Released, Your copy, Version, Writers, Producers.
std::vector<FactRow> song_credits(const SongInfo& song);

// No names: no row; one: the label and the name; more: "{label}s" and the
// names joined by ", ".
std::optional<FactRow> push_fact_row(std::string_view label, std::span<const std::string> names);
// The first character by its full upper-case mapping ("ß" becomes "SS").
std::string capitalize_first(std::string_view text);
std::vector<FactRow> collect_present(std::span<std::optional<FactRow>> rows);

}  // namespace tavro_core::info
