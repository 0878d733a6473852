/*
 * Turns a Wikidata link into an article's text and address with two requests in a row. The first
 * asks Wikidata for the title of the item's enwiki article, and that title then forms the path of
 * the Wikipedia summary request and, if needed, the fallback address. A failed request is returned
 * as its error, while an answer lacking what is needed gives an empty optional, so callers can
 * tell failure from absence.
 */
#include "info/wikipedia.h"

#include "base/text.h"
#include "lookup/json_get.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace tavro_core::lookup::wikipedia {

namespace {

using nlohmann::json;

const json& at(const json& object, const std::string& key) { return json_member(object, key); }

std::expected<std::optional<json>, WebError> get_json(LookupClient& client, const std::string& address,
                                                      const QueryPairs& query, Duration wait_limit) {
  return lookup::get_json(client, client.wikipedia, address, query, wait_limit);
}

std::string spaces_as_underscores(std::string_view title) {
  std::string out(title);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

}  // namespace

// Works byte by byte, so "AC/DC" becomes "AC%2FDC" and a two-byte "é" becomes "%C3%A9". A "%" is
// encoded too, so a title must not arrive already encoded.
std::string title_segment(std::string_view title) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=";
  std::string out;
  for (const char c : spaces_as_underscores(title)) {
    // A plain char may be negative, which std::isalnum does not accept and which would index kHex
    // out of range.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x80 && std::isalnum(b) != 0) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string title_path(std::string_view base, std::string_view title) {
  return std::string(base) + "/wiki/" + spaces_as_underscores(title);
}

std::expected<std::optional<info::Wiki>, WebError> summary(LookupClient& client, std::string_view wikidata_link,
                                                           Duration wait_limit) {
  const auto slash = wikidata_link.rfind('/');
  const std::string item(slash == std::string_view::npos ? wikidata_link : wikidata_link.substr(slash + 1));
  // The length test rejects a lone "Q", which std::all_of would pass because its range is empty.
  if (item.size() < 2 || item[0] != 'Q' ||
      !std::all_of(item.begin() + 1, item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::optional<info::Wiki>();
  }
  auto entity = get_json(client, client.services().wikidata + "/w/api.php",
                         {{"action", "wbgetentities"},
                          {"ids", item},
                          {"props", "sitelinks"},
                          {"sitefilter", "enwiki"},
                          {"format", "json"}},
                         wait_limit);
  if (!entity) return std::unexpected(std::move(entity.error()));
  if (!*entity) return std::optional<info::Wiki>();
  const json& title = at(at(at(at(at(**entity, "entities"), item), "sitelinks"), "enwiki"), "title");
  if (!title.is_string()) return std::optional<info::Wiki>();
  // A reference into `entity`, which must therefore outlive the last use of `name` in the return
  // below.
  const std::string& name = title.get_ref<const std::string&>();

  const std::string& base = client.services().wikipedia;
  auto page = get_json(client, base + "/api/rest_v1/page/summary/" + title_segment(name), {}, wait_limit);
  if (!page) return std::unexpected(std::move(page.error()));
  if (!*page) return std::optional<info::Wiki>();
  const json& p = **page;
  const json& type = at(p, "type");
  // Only an explicit "disambiguation" is refused; a missing or non-string type goes on to the
  // extract.
  if (type.is_string() && type.get_ref<const std::string&>() == "disambiguation") return std::optional<info::Wiki>();
  const json& extract = at(p, "extract");
  const std::string_view text = extract.is_string() ? text::trim(extract.get_ref<const std::string&>()) : "";
  if (text.empty()) return std::optional<info::Wiki>();
  const json& url = at(at(at(p, "content_urls"), "desktop"), "page");
  return std::optional<info::Wiki>(
      info::Wiki{std::string(text), url.is_string() ? url.get<std::string>() : title_path(base, name)});
}

}  // namespace tavro_core::lookup::wikipedia
