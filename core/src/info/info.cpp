/*
 * Writes song and artist information as JSON and reads it back, either as text for one record or
 * as a JSON value holding both. The value builders are templates so that both forms share one set
 * of member names. Reading goes through Fields, which checks the type of one member at a time and
 * words the error. The first error ends the read and is returned as a message, so a caller gets a
 * complete record or none.
 */
#include "info/info.h"

#include "base/json.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

namespace tavro_core::info {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// J is ordered_json for text, which keeps members in the order they are added, or plain json for
// info_to_json, which sorts them by name.
template <typename J>
J opt_text(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

template <typename J>
J wiki_value(const std::optional<Wiki>& wiki) {
  if (!wiki) return J(nullptr);
  J out = J::object();
  out["text"] = wiki->text;
  out["url"] = wiki->url;
  return out;
}

template <typename J>
J song_value(const SongInfo& s) {
  J out = J::object();
  out["year"] = s.year ? J(*s.year) : J(nullptr);
  out["version"] = opt_text<J>(s.version);
  // Unlike the other optional members, an unset copy is left out rather than written as null. The
  // reader takes both as unset.
  if (s.copy) out["copy"] = *s.copy;
  out["writers"] = J::array();
  for (const auto& w : s.writers) out["writers"].push_back(w);
  out["producers"] = J::array();
  for (const auto& p : s.producers) out["producers"].push_back(p);
  out["story"] = wiki_value<J>(s.story);
  out["musicbrainzUrl"] = s.musicbrainz_url;
  return out;
}

template <typename J>
J artist_value(const ArtistInfo& a) {
  J out = J::object();
  out["name"] = a.name;
  out["kind"] = opt_text<J>(a.kind);
  out["area"] = opt_text<J>(a.area);
  out["begin"] = opt_text<J>(a.begin);
  out["end"] = opt_text<J>(a.end);
  out["ended"] = a.ended;
  out["about"] = opt_text<J>(a.about);
  out["members"] = J::array();
  for (const Member& m : a.members) {
    J member = J::object();
    member["name"] = m.name;
    member["begin"] = opt_text<J>(m.begin);
    member["end"] = opt_text<J>(m.end);
    member["current"] = m.current;
    out["members"].push_back(std::move(member));
  }
  out["bio"] = wiki_value<J>(a.bio);
  out["musicbrainzUrl"] = a.musicbrainz_url;
  return out;
}

// One line without indentation, with non-ASCII text kept as UTF-8. Invalid UTF-8 is replaced while
// writing; the library's default would throw.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

// Readers of one object's members by the rules of every record.
class Fields {
 public:
  // Keeps a reference to the object and a view of the record name, so both must outlive the
  // reader. Messages are new strings and do not depend on either.
  Fields(const json& object, std::string_view record) : object_(object), record_(record) {}

  // A null pointer means the member is absent; a member that is JSON null comes back as a valid
  // pointer. The readers below treat the two cases differently.
  const json* find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  std::string fault(const char* key, std::string_view what) const {
    return fmt::format("{}: \"{}\" {}", record_, key, what);
  }

  std::expected<std::string, std::string> text(const char* key) const {
    const json* v = find(key);
    if (v == nullptr) return std::unexpected(fault(key, "is missing"));
    if (!v->is_string()) return std::unexpected(fault(key, "is not a text"));
    return v->get<std::string>();
  }
  // Absent and null both mean no value; any other type than a string is an error.
  std::expected<std::optional<std::string>, std::string> opt_text(const char* key) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(fault(key, "is not a text or null"));
    return std::optional<std::string>(v->get<std::string>());
  }
  std::expected<bool, std::string> flag(const char* key) const {
    const json* v = find(key);
    if (v == nullptr) return std::unexpected(fault(key, "is missing"));
    if (!v->is_boolean()) return std::unexpected(fault(key, "is not true or false"));
    return v->get<bool>();
  }
  // An absent list reads as empty, but null is an error. One item that is not a string rejects the
  // whole list.
  std::expected<std::vector<std::string>, std::string> texts(const char* key) const {
    std::vector<std::string> out;
    const json* v = find(key);
    if (v == nullptr) return out;
    if (!v->is_array()) return std::unexpected(fault(key, "is not a list of texts"));
    for (const json& item : *v) {
      if (!item.is_string()) return std::unexpected(fault(key, "is not a list of texts"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  std::expected<std::optional<std::uint16_t>, std::string> year(const char* key) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::uint16_t>();
    // Parsed non-negative integers are stored as unsigned and are handled here. 70000 fails this
    // test and the next one and ends in the fault, as does a fraction such as 1999.5.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 65535) {
      return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v->get<std::uint64_t>()));
    }
    // Catches signed integers: negative ones from parsed text, which are refused, and values that
    // code put into the JSON as signed.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      const auto n = v->get<std::int64_t>();
      if (n >= 0 && n <= 65535) return std::optional<std::uint16_t>(static_cast<std::uint16_t>(n));
    }
    return std::unexpected(fault(key, "is not a year from 0 to 65535"));
  }

 private:
  const json& object_;
  std::string_view record_;
};

// `where` names the place in every message: a story without its text gives `song information:
// "story": "text" is missing`. Absent and null both read as no wiki, but an object must hold both
// texts.
std::expected<std::optional<Wiki>, std::string> read_wiki(const json* v, std::string_view where) {
  if (v == nullptr || v->is_null()) return std::optional<Wiki>();
  if (!v->is_object()) return std::unexpected(fmt::format("{} is not an object", where));
  Fields f(*v, where);
  auto text = f.text("text");
  if (!text) return std::unexpected(text.error());
  auto url = f.text("url");
  if (!url) return std::unexpected(url.error());
  return std::optional<Wiki>(Wiki{std::move(*text), std::move(*url)});
}

// Declares `var` as the result of `expr` and leaves the calling function with the error if there
// is one; afterwards *var holds the value. It expands to two statements, so it cannot be the body
// of an unbraced if, and each name can be used once per scope.
#define TAVRO_TAKE(var, expr)                                 \
  auto var = (expr);                                          \
  if (!var) return std::unexpected(std::move(var.error()))

// Checks every member before filling the record. The order of the checks decides which error is
// reported when several members are bad. Only the MusicBrainz address has to be present.
std::expected<SongInfo, std::string> song_from(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("song information is not an object"));
  Fields f(v, "song information");
  SongInfo s;
  TAVRO_TAKE(year, f.year("year"));
  TAVRO_TAKE(version, f.opt_text("version"));
  TAVRO_TAKE(copy, f.opt_text("copy"));
  TAVRO_TAKE(writers, f.texts("writers"));
  TAVRO_TAKE(producers, f.texts("producers"));
  TAVRO_TAKE(story, read_wiki(f.find("story"), "song information: \"story\""));
  TAVRO_TAKE(url, f.text("musicbrainzUrl"));
  s.year = *year;
  s.version = std::move(*version);
  s.copy = std::move(*copy);
  s.writers = std::move(*writers);
  s.producers = std::move(*producers);
  s.story = std::move(*story);
  s.musicbrainz_url = std::move(*url);
  return s;
}

std::expected<Member, std::string> member_from(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("artist information: a member is not an object"));
  Fields f(v, "artist information: member");
  TAVRO_TAKE(name, f.text("name"));
  TAVRO_TAKE(begin, f.opt_text("begin"));
  TAVRO_TAKE(end, f.opt_text("end"));
  // Must be a real boolean: absent, null or a number is an error, unlike the optional dates before
  // it.
  TAVRO_TAKE(current, f.flag("current"));
  return Member{std::move(*name), std::move(*begin), std::move(*end), *current};
}

std::expected<ArtistInfo, std::string> artist_from(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("artist information is not an object"));
  Fields f(v, "artist information");
  ArtistInfo a;
  TAVRO_TAKE(name, f.text("name"));
  TAVRO_TAKE(kind, f.opt_text("kind"));
  TAVRO_TAKE(area, f.opt_text("area"));
  TAVRO_TAKE(begin, f.opt_text("begin"));
  TAVRO_TAKE(end, f.opt_text("end"));
  TAVRO_TAKE(ended, f.flag("ended"));
  TAVRO_TAKE(about, f.opt_text("about"));
  // No list at all leaves the members empty, but null counts as a wrong type here. One bad member
  // fails the whole artist.
  if (const json* members = f.find("members")) {
    if (!members->is_array()) return std::unexpected(f.fault("members", "is not a list of members"));
    for (const json& m : *members) {
      TAVRO_TAKE(member, member_from(m));
      a.members.push_back(std::move(*member));
    }
  }
  TAVRO_TAKE(bio, read_wiki(f.find("bio"), "artist information: \"bio\""));
  TAVRO_TAKE(url, f.text("musicbrainzUrl"));
  a.name = std::move(*name);
  a.kind = std::move(*kind);
  a.area = std::move(*area);
  a.begin = std::move(*begin);
  a.end = std::move(*end);
  a.ended = *ended;
  a.about = std::move(*about);
  a.bio = std::move(*bio);
  a.musicbrainz_url = std::move(*url);
  return a;
}

#undef TAVRO_TAKE

}  // namespace

std::string write_song_info(const SongInfo& song) { return compact(song_value<ordered_json>(song)); }
std::string write_artist_info(const ArtistInfo& artist) { return compact(artist_value<ordered_json>(artist)); }

// Text that does not parse and text with a wrong member both come back as the error string, so
// callers have one failure path.
std::expected<SongInfo, std::string> read_song_info(std::string_view text) {
  auto value = base::parse_described(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return song_from(*value);
}

std::expected<ArtistInfo, std::string> read_artist_info(std::string_view text) {
  auto value = base::parse_described(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return artist_from(*value);
}

// Both members are present in the result, null where that half is unset; info_from_json reads null
// and absent alike as unset.
nlohmann::json info_to_json(const Info& info) {
  json out = json::object();
  out["artist"] = info.artist ? artist_value<json>(*info.artist) : json(nullptr);
  out["song"] = info.song ? song_value<json>(*info.song) : json(nullptr);
  return out;
}

std::expected<Info, std::string> info_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("song information is not an object"));
  Info info;
  // Each half is optional, but one that is present and invalid fails the whole read, even if the
  // other half is good.
  if (const auto it = value.find("artist"); it != value.end() && !it->is_null()) {
    auto artist = artist_from(*it);
    if (!artist) return std::unexpected(std::move(artist.error()));
    info.artist = std::move(*artist);
  }
  if (const auto it = value.find("song"); it != value.end() && !it->is_null()) {
    auto song = song_from(*it);
    if (!song) return std::unexpected(std::move(song.error()));
    info.song = std::move(*song);
  }
  return info;
}

std::optional<std::string> copy_note(const SongInfo& song, std::optional<std::uint16_t> copy_year,
                                     const std::optional<std::string>& copy_album) {
  // A note is made only when both years are known and the copy is later than the song; the same
  // year or an earlier one gives none.
  if (!song.year || !copy_year || *copy_year <= *song.year) return std::nullopt;
  if (copy_album) {
    const std::string_view album = text::trim(*copy_album);
    // The escaped bytes are a middle dot in UTF-8. A 1975 song on a 1994 copy from the album
    // "Gold" gives "1994 · Gold"; if trimming leaves no album name, the year stands alone.
    if (!album.empty()) return fmt::format("{} \xC2\xB7 {}", *copy_year, album);
  }
  return std::to_string(*copy_year);
}

}  // namespace tavro_core::info
