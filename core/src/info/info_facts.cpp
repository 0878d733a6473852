/*
 * Turns an artist's or a song's data into label and value rows. artist_facts and song_credits each
 * fill a fixed array with one optional slot per possible fact, and collect_present moves the
 * filled slots out in array order. The order of the initialisers is therefore the order shown, and
 * an absent fact leaves no gap.
 */
#include "info/info_facts.h"

#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/core.h>

#include <array>

namespace tavro_core::info {

namespace {

// The first four bytes of a date, unless that would cut a character.
std::string_view year_part(std::string_view date) {
  // A UTF-8 continuation byte has 10 as its top bits, so one at index 4 means the cut would split
  // a character and the whole text is returned. "1969-07-20" gives "1969".
  if (date.size() <= 4 || (static_cast<unsigned char>(date[4]) & 0xC0) == 0x80) return date;
  return date.substr(0, 4);
}

// Needs a.begin to be set, which artist_facts checks first. An end date outranks the ended flag:
// "1960–1970" with one, "from 1960" when only the flag is set, "1960–present" otherwise.
std::string years_text(const ArtistInfo& a) {
  const std::string_view begin = year_part(*a.begin);
  if (a.end) return fmt::format("{}\xE2\x80\x93{}", begin, year_part(*a.end));
  if (a.ended) return fmt::format("from {}", begin);
  return fmt::format("{}\xE2\x80\x93present", begin);
}

std::optional<FactRow> row_if(std::string_view label, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return FactRow{std::string(label), *value};
}

}  // namespace

std::optional<FactRow> push_fact_row(std::string_view label, std::span<const std::string> names) {
  if (names.empty()) return std::nullopt;
  if (names.size() == 1) return FactRow{std::string(label), names.front()};
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return FactRow{fmt::format("{}s", label), std::move(joined)};
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t pos = 0;
  text::next_code_point(text, pos);
  std::string out;
  // The root locale keeps the result independent of the machine's language settings.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(pos)))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  out.append(text.substr(pos));
  return out;
}

// Moves the strings out, so the caller's rows should not be read afterwards.
std::vector<FactRow> collect_present(std::span<std::optional<FactRow>> rows) {
  std::vector<FactRow> out;
  for (auto& row : rows) {
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

std::vector<FactRow> artist_facts(const ArtistInfo& a) {
  std::vector<std::string> current, earlier;
  for (const Member& m : a.members) (m.current ? current : earlier).push_back(m.name);
  std::array<std::optional<FactRow>, 5> rows = {
      row_if("Type", a.kind),
      row_if("From", a.area),
      a.begin ? std::optional<FactRow>(FactRow{a.kind == "Person" ? "Years" : "Active", years_text(a)})
              : std::nullopt,
      push_fact_row("Member", current),
      push_fact_row("Earlier member", earlier),
  };
  return collect_present(rows);
}

std::vector<FactRow> song_credits(const SongInfo& s) {
  std::array<std::optional<FactRow>, 5> rows = {
      s.year ? std::optional<FactRow>(FactRow{"Released", std::to_string(*s.year)}) : std::nullopt,
      row_if("Your copy", s.copy),
      s.version ? std::optional<FactRow>(FactRow{"Version", capitalize_first(*s.version)}) : std::nullopt,
      push_fact_row("Writer", s.writers),
      push_fact_row("Producer", s.producers),
  };
  return collect_present(rows);
}

}  // namespace tavro_core::info
