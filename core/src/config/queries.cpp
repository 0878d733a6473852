/*
 * Answers questions about accounts, libraries and quotas by searching a ServerConfig, without
 * changing it. The returned pointers lead into that configuration, so a caller must keep it alive
 * and unchanged while using them, for instance by holding the pointer from LiveConfig::current().
 */
#include "config/queries.h"

#include <algorithm>

namespace tavro_core::config {
namespace {

// A library without an owner belongs to nobody, not even to an empty name.
bool owned_by(const LibraryConfig& library, std::string_view name) { return library.owner && *library.owner == name; }

}  // namespace

const UserConfig* find_user(const ServerConfig& config, std::string_view name) {
  const auto it = std::find_if(config.users.begin(), config.users.end(),
                               [&](const UserConfig& u) { return u.name == name; });
  return it == config.users.end() ? nullptr : &*it;
}

// A share needs both sides: the library is marked shared and the user lists its id. Owned
// libraries need neither, and come out even when no account has this name.
std::vector<const LibraryConfig*> libraries_visible_to(const ServerConfig& config, std::string_view name) {
  const UserConfig* user = find_user(config, name);
  auto given = [&](const LibraryConfig& library) {
    return user && library.shared &&
           std::find(user->shared_libraries.begin(), user->shared_libraries.end(), library.id) !=
               user->shared_libraries.end();
  };
  std::vector<const LibraryConfig*> out;
  for (const auto& library : config.libraries) {
    if (owned_by(library, name) || given(library)) out.push_back(&library);
  }
  return out;
}

// An unknown name gets the default, and an override of 0 is returned as 0.
std::uint64_t quota_of(const ServerConfig& config, std::string_view name) {
  const auto it = config.quota.overrides.find(std::string(name));
  return it == config.quota.overrides.end() ? config.quota.default_user_bytes : it->second;
}

// Without a chosen `upload_library` the first owned library in configuration order is taken. A
// chosen one must also be owned by the user, or the result is null.
const LibraryConfig* upload_library_of(const ServerConfig& config, std::string_view name) {
  const UserConfig* user = find_user(config, name);
  if (!user) return nullptr;
  const auto it = std::find_if(config.libraries.begin(), config.libraries.end(), [&](const LibraryConfig& l) {
    return owned_by(l, name) && (!user->upload_library || l.id == *user->upload_library);
  });
  return it == config.libraries.end() ? nullptr : &*it;
}

}  // namespace tavro_core::config
