#include "server/subsonic/system.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace tavro::server::subsonic {

MethodResult ping(MethodContext&) { return nlohmann::json::object(); }

nlohmann::json open_subsonic_extensions() {
  // In this order; each at version 1.
  static constexpr std::array<std::string_view, 4> kNames = {"apiKeyAuthentication", "formPost", "songLyrics",
                                                             "tavroUpload"};
  nlohmann::json list = nlohmann::json::array();
  for (const auto name : kNames) list.push_back({{"name", name}, {"versions", {1}}});
  return {{"openSubsonicExtensions", std::move(list)}};
}

}  // namespace tavro::server::subsonic
