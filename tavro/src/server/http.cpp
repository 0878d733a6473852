/*
 * Picks the route for a request and parses the pieces of HTTP text around it: target, path
 * segment, header names and coding lists. Router::match walks the routes in order, leaves the
 * method to allows, and fills the Match through decode_segment or allow_header. A Match points
 * into the router's own storage, so adding a route while one is in use can leave it dangling.
 */
#include "server/http.h"

#include "base/text.h"

#include <fmt/core.h>

#include <algorithm>

namespace tavro::server {
namespace {

namespace text = tavro_core::text;

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first, as std::equal reads as many bytes of b as a has. Only ASCII
  // letters are folded, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allows(const Router::Route& route, std::string_view method) {
  if (route.methods.empty()) return true;
  for (const auto& m : route.methods) {
    if (m == method || (m == "GET" && method == "HEAD")) return true;
  }
  return false;
}

std::string allow_header(const Router::Route& route) {
  std::vector<std::string> names = route.methods;
  // Lists what allows accepts: POST and GET give "GET, HEAD, POST".
  if (std::find(names.begin(), names.end(), "GET") != names.end() &&
      std::find(names.begin(), names.end(), "HEAD") == names.end()) {
    names.push_back("HEAD");
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    // The view points into this request's header and lasts only as long as that string is
    // unchanged.
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

void Router::add(Route route) { routes_.push_back(std::move(route)); }

Router::Match Router::match(std::string_view method, std::string_view path) const {
  for (const auto& route : routes_) {
    std::string param;
    if (route.segment) {
      if (!path.starts_with(route.path)) continue;
      const std::string_view rest = path.substr(route.path.size());
      // The slash test sees the raw bytes, so after "/rest/" the segment "a%2Fb" matches and
      // decodes to "a/b", while "a/b" does not match.
      if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
      param = decode_segment(rest);
    } else if (path != route.path) {
      continue;
    }
    // Ends the search even if a later route with the same path would take the method.
    if (!allows(route, method)) return Match{nullptr, {}, allow_header(route)};
    return Match{&route, std::move(param), std::nullopt};
  }
  return Match{&fallback_, {}, std::nullopt};
}

void split_target(std::string_view target, std::string& path, std::optional<std::string>& query) {
  // "/a?b?c" gives "/a" and "b?c"; "/a?" gives a query that is present but empty.
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) {
    path.assign(target);
    query.reset();
  } else {
    path.assign(target.substr(0, mark));
    query.emplace(target.substr(mark + 1));
  }
  if (path.empty()) path = "/";
}

std::string decode_segment(std::string_view segment) {
  std::string bytes;
  bytes.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Both digits must lie inside the segment, so a trailing "%4" is copied as it is. Decoded
    // bytes are not scanned again: "%2541" becomes "%41".
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const int hi = hex_value(segment[i + 1]);
      const int lo = hex_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(segment[i]);
  }
  // Repaired only once all bytes are decoded, so that a character spread over several escapes,
  // such as "%C3%A9", stays whole.
  return text::lossy_utf8(bytes);
}

// One forward pass in which the lambdas share the position i. An empty value, or one of only
// commas and blanks, counts as well formed.
bool coding_list_well_formed(std::string_view value) {
  const auto is_tchar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  std::size_t i = 0;
  const auto at = [&](char c) { return i < value.size() && value[i] == c; };
  const auto skip_space = [&] {
    while (at(' ') || at('\t')) ++i;
  };
  const auto token = [&] {
    const std::size_t from = i;
    while (i < value.size() && is_tchar(value[i])) ++i;
    // On failure i has not moved, which lets a parameter value be tried as a token and then as a
    // quoted string.
    return i > from;
  };
  const auto quoted = [&] {
    if (!at('"')) return false;
    for (++i; i < value.size(); ++i) {
      const auto c = static_cast<unsigned char>(value[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        // The byte after a backslash is skipped unchecked, so an escaped quote does not end the
        // string.
        if (++i == value.size()) return false;
        continue;
      }
      // Compared as unsigned, so bytes from 0x80 up pass instead of looking negative.
      if (c < 0x20 && c != '\t') return false;
      if (c == 0x7f) return false;
    }
    return false;
  };
  for (;;) {
    skip_space();
    if (i == value.size()) return true;
    if (at(',')) {  // an empty element
      ++i;
      continue;
    }
    if (!token()) return false;
    for (;;) {
      skip_space();
      if (!at(';')) break;
      ++i;
      skip_space();
      if (!token()) return false;
      skip_space();
      if (!at('=')) return false;
      ++i;
      skip_space();
      if (!token() && !quoted()) return false;
    }
    if (i == value.size()) return true;
    // Two codings need a comma between them: "gzip chunked" fails here.
    if (!at(',')) return false;
    ++i;
  }
}

std::string access_line(std::string_view method, std::string_view path, unsigned status,
                        std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Part milliseconds are cut off, so 1.9 ms prints as 1, and a negative duration prints as 0.
  return fmt::format("{} {} {} {} ms", method, path, status, ms < 0 ? 0 : ms);
}

}  // namespace tavro::server
