/*
 * Brings a typed server address into one stored form and judges whether plain http to it stays
 * within the local network. normalize_address trims the text, splits off the scheme and refuses a
 * host with path, query, user or space characters. plain_text_warning expects that result, takes
 * the bare host with host_of and asks local_host, which looks at the text only and resolves no
 * name.
 */
#include "remote/address.h"

#include "base/percent.h"
#include "base/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/core.h>

namespace tavro_core::remote {
namespace {

constexpr std::string_view example_address = "http://music.local:4747";

bool bad_host_part(std::string_view host) {
  if (host.empty()) return true;
  std::size_t pos = 0;
  while (pos < host.size()) {
    const char32_t cp = text::next_code_point(host, pos);
    if (cp == '/' || cp == '?' || cp == '#' || cp == '@' || text::is_white_space(cp)) return true;
  }
  return false;
}

// The host of a normalised address, lower-cased, without brackets and port.
std::string host_of(std::string_view address) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (address.starts_with(scheme)) {
      address.remove_prefix(scheme.size());
      break;
    }
  }
  std::string_view host = address;
  // Brackets come first because an IPv6 address has colons of its own: "[fe80::1]:4747" gives
  // "fe80::1", while "music.local:4747" is cut at its colon.
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    host = host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return text::ascii_lower(host);
}

bool local_ipv4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 127 || a[0] == 10 || a[0] == 0 ||        // loopback, private, this host
         (a[0] == 172 && (a[1] & 0xf0) == 16) ||          // private
         (a[0] == 192 && a[1] == 168) ||                  // private
         (a[0] == 169 && a[1] == 254) ||                  // link-local
         (a[0] == 100 && (a[1] & 0xc0) == 64);            // shared space of carrier and overlay networks
}

// Address literals are settled before names: an IPv6 address written without dots would otherwise
// pass the bare-name test below and count as local.
bool local_host(const std::string& host) {
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return local_ipv4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (v6 == loopback) return true;
    if ((v6[0] & 0xfe) == 0xfc) return true;                     // unique local
    if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;   // link-local
    const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                        v6[10] == 0xff && v6[11] == 0xff;
    return mapped && local_ipv4({v6[12], v6[13], v6[14], v6[15]});
  }
  std::string_view name = host;
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.find('.') == std::string_view::npos) return true;  // a bare name of the local network
  // The leading dot makes a suffix match whole labels, so "box.milan" is not taken for ".lan".
  for (std::string_view suffix : {".localhost", ".local", ".lan", ".home.arpa", ".internal"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, RemoteError> normalize_address(std::string_view typed) {
  std::string_view text = text::trim(typed);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return std::unexpected(RemoteError::bad_address("enter the server's address"));

  std::string_view scheme = "http://";
  std::string_view host = text;
  if (text.starts_with("https://")) {
    scheme = "https://";
    host = text.substr(8);
  } else if (text == "https:") {
    scheme = "https://";
    host = {};
  } else if (text.starts_with("http://")) {
    host = text.substr(7);
  } else if (text == "http:") {
    host = {};
  }
  if (bad_host_part(host)) {
    return std::unexpected(
        RemoteError::bad_address(fmt::format("'{}' is not an address like {}", text, example_address)));
  }
  return fmt::format("{}{}", scheme, host);
}

std::optional<std::string> plain_text_warning(std::string_view address) {
  if (!address.starts_with("http://")) return std::nullopt;
  if (local_host(host_of(address))) return std::nullopt;
  return std::string(
      "The device key travels unencrypted to this address: use https:// unless the server is on your own "
      "network.");
}

std::string percent_encode(std::string_view text) { return base::percent_encode(text, "!*()"); }

}  // namespace tavro_core::remote
