/*
 * Checks that a text is a bare web address and gives it back without trailing slashes, or says why
 * it is refused. check_web_address cuts off the scheme, then refuses white space, paths, queries,
 * fragments and user info, so that only a host and a port are left to split. Names and IPv4
 * addresses go through host_problem, bracketed IPv6 ones straight to inet_pton.
 * web_services_problems runs the check on each configured service and gathers the reasons instead
 * of stopping at the first.
 */
#include "base/web_address.h"

#include "base/numbers.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace tavro_core::base {
namespace {

constexpr std::string_view kShape = "an address like https://example.org (http or https, a host and an optional port)";

bool digit(char c) { return c >= '0' && c <= '9'; }

// Plain ASCII ranges, so the result depends neither on the locale nor on the sign of char.
bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '_';
}

// Dot-separated labels of letters, digits, "-" and "_", each 1 to 63 long and
// neither starting nor ending with "-"; a name whose last label is a number
// must be a whole IPv4 address, as resolvers would read it as one.
std::optional<std::string> host_problem(std::string_view host) {
  if (host.empty()) return std::string("the address names no host");
  const auto bad_name = [&] { return fmt::format("`{}` is not a host name", host); };
  // 253 characters is the longest a DNS name can be when written out.
  if (host.size() > 253) return bad_name();
  std::string_view last;
  // Takes one label per round. "a..b" and "a." both yield an empty label and are refused, so a
  // trailing dot does not pass.
  for (std::string_view rest = host;;) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), label_char)) {
      return bad_name();
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (std::all_of(last.begin(), last.end(), digit)) {
    in_addr v4{};
    const std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return fmt::format("`{}` is not an IPv4 address", host);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> check_web_address(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text.starts_with(scheme)) rest = text.substr(scheme.size());
  }
  if (rest.empty()) return std::unexpected(std::string(kShape));
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters. The test also stops a NUL byte, which would cut short the C strings given
  // to inet_pton.
  if (std::any_of(rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
    return std::unexpected(std::string("the address holds white space or a control character"));
  }
  // What follows the host and port. A query or a fragment may carry a key, so
  // only a path is shown.
  const auto after = rest.find_first_of("/?#");
  if (after != std::string_view::npos) {
    const std::string_view tail = rest.substr(after);
    if (tail.front() == '/') {
      const std::string_view path = tail.substr(0, tail.find_first_of("?#"));
      return std::unexpected(fmt::format("the address has a path ({}): give the service's address without it", path));
    }
    return std::unexpected(std::string(tail.front() == '?' ? "the address has a query: give the service's address only"
                                                           : "the address has a fragment: give the service's address only"));
  }
  // Never shown: what stands before "@" may be a password.
  if (rest.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("the address carries user info (a name or password before \"@\"): give it without"));
  }
  std::string_view host = rest;
  std::string_view port;
  bool has_port = false;
  // Brackets come first because an IPv6 address has colons of its own. "[::1]:8080" gives the host
  // "[::1]" and the port "8080".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("an IPv6 address lacks its closing \"]\""));
    const std::string inside(rest.substr(1, close - 1));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inside.c_str(), &v6) != 1) {
      return std::unexpected(fmt::format("`{}` is not an IPv6 address", rest.substr(0, close + 1)));
    }
    host = rest.substr(0, close + 1);
    const std::string_view tail = rest.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::unexpected(fmt::format("`{}` follows the IPv6 address", tail));
      port = tail.substr(1);
      has_port = true;
    }
  } else {
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      // Tells "example.org:" from "example.org": the first has an empty port and is refused below,
      // the second has none.
      has_port = true;
      if (port.find(':') != std::string_view::npos) {
        return std::unexpected(std::string("an IPv6 address goes in brackets, as in http://[::1]:8080"));
      }
    }
    if (auto problem = host_problem(host)) return std::unexpected(std::move(*problem));
  }
  if (has_port) {
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), digit);
    const auto number = digits ? parse_u64(port) : std::nullopt;
    // An empty or non-digit port leaves `number` unset; 0 and 70000 are out of range.
    if (!number || *number == 0 || *number > 65535) return std::unexpected("the port must be a number from 1 to 65535");
  }
  return std::string(text);
}

std::vector<std::string> web_services_problems(const WebServices& services, std::string_view prefix) {
  std::vector<std::string> problems;
  for (const auto& [key, address] : {std::pair{"musicbrainz_url", &services.musicbrainz_url},
                                     std::pair{"wikidata_url", &services.wikidata_url},
                                     std::pair{"wikipedia_url", &services.wikipedia_url},
                                     std::pair{"lrclib_url", &services.lrclib_url}}) {
    if (auto checked = check_web_address(*address); !checked) {
      problems.push_back(std::string(prefix) + key + ": " + checked.error());
    }
  }
  return problems;
}

}  // namespace tavro_core::base
