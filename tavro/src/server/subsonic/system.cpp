#include "server/subsonic/system.h"

#include "server/subsonic/upload.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace tavro::server::subsonic {

MethodResult ping(MethodContext&) { return nlohmann::json::object(); }

nlohmann::json open_subsonic_extensions() {
  // In this order; each at version 1 but the upload protocol, which speaks
  // its own. Only what this build answers: a client that trusts the list
  // calls the methods it promises.
  static constexpr std::array<std::string_view, 3> kNames = {"apiKeyAuthentication", "formPost", "songLyrics"};
  nlohmann::json list = nlohmann::json::array();
  for (const auto name : kNames) list.push_back({{"name", name}, {"versions", {1}}});
  list.push_back({{"name", "tavroUpload"}, {"versions", upload::kVersions}});
  return {{"openSubsonicExtensions", std::move(list)}};
}

}  // namespace tavro::server::subsonic
