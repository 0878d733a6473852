/*
 * Checks what a single value's reader cannot see: ranges, duplicates and references between users,
 * libraries and quotas. server_config_problems runs through all checks without stopping, so an
 * administrator sees every problem at once, and validate_server_config joins them into one text.
 * The order matters beyond the report: the pass over the users fills known_users, which the
 * library and quota checks then consult.
 */
#include "config/validate.h"

#include "base/text.h"
#include "base/web_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tavro_core::config {
namespace {

// Compares ASCII ranges directly, so the locale has no say and each byte of a non-ASCII letter is
// refused.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Space to "~": line breaks, tabs and DEL fail, and so do bytes above 0x7E whether char is signed
// or not. Empty text passes, which leaves the contact optional.
bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool is_shared_library(const ServerConfig& config, std::string_view id) {
  return std::any_of(config.libraries.begin(), config.libraries.end(),
                     [&](const LibraryConfig& l) { return l.shared && l.id == id; });
}

// Looks only at id and owner. A library that is also marked shared still counts as owned here;
// that conflict is reported separately.
bool owns_library(const ServerConfig& config, std::string_view user, std::string_view id) {
  return std::any_of(config.libraries.begin(), config.libraries.end(),
                     [&](const LibraryConfig& l) { return l.id == id && l.owner && *l.owner == user; });
}

}  // namespace

// Walks the parts from left to right: "music/new", "music//new" and "music/./new" pass, "./music",
// "music/../new" and "C:music" do not.
bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  bool first = true;
  while (!path.empty()) {
    const auto cut = path.find_first_of("/\\");
    const std::string_view part = path.substr(0, cut);
    // The last part needs its own case: npos + 1 wraps to 0, so substr would return the same path
    // again and the loop would never end.
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
    if (part.empty()) continue;
    // Only the exact name is refused; "..." and "..a" are ordinary names.
    if (part == "..") return false;
    if (part == ".") {
      if (first) return false;
      continue;
    }
    // "C:up" names a drive where drive letters exist; refused everywhere so
    // a file stays portable.
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'))) {
      return false;
    }
    // Set only after an ordinary name, so the checks for a leading "." and a drive apply to the
    // first part alone.
    first = false;
  }
  return !first;
}

std::vector<std::string> server_config_problems(const ServerConfig& config) {
  std::vector<std::string> problems;

  // With the lock-out off (0 attempts) the window has no meaning and may be 0.
  if (config.server.sign_in_attempts != 0 && config.server.sign_in_window_minutes == 0) {
    problems.push_back("server.sign_in_window_minutes must be at least 1");
  }
  // The contact goes into an HTTP header: nothing that could break it.
  if (config.lookups.contact.size() > kMaxContactBytes || !plain_ascii(config.lookups.contact)) {
    problems.push_back("lookups.contact: a link or address in plain characters, at most 200");
  }
  for (auto& problem : base::web_services_problems(config.lookups.services, "lookups.")) {
    problems.push_back(std::move(problem));
  }

  if (config.users.size() > kMaxUsers) {
    problems.push_back(fmt::format("{} users: a self-hosted server allows at most {} (it is not a public service)",
                                   config.users.size(), kMaxUsers));
  }
  // Holds only names that passed every check below. A library owned by a user with a malformed
  // name is therefore also reported as having an unknown owner.
  std::set<std::string, std::less<>> known_users;
  for (const auto& user : config.users) {
    // Blank names come first because all_of is true for an empty name, which would otherwise enter
    // the set. The insert comes last and doubles as the duplicate test.
    if (text::trim(user.name).empty()) {
      problems.push_back("user with empty name");
    } else if (user.name.size() > kMaxUserNameBytes || !std::all_of(user.name.begin(), user.name.end(), name_char)) {
      problems.push_back(
          fmt::format("user '{}': names use letters, digits, '.', '_' or '-' (at most {})", user.name,
                      kMaxUserNameBytes));
    } else if (!known_users.insert(user.name).second) {
      problems.push_back(fmt::format("duplicate user '{}'", user.name));
    }
  }
  // A configuration without users is accepted, as an empty file must be. Otherwise every entry
  // flagged admin counts, even one with a refused name.
  if (!config.users.empty()) {
    const auto admins = std::count_if(config.users.begin(), config.users.end(),
                                      [](const UserConfig& u) { return u.admin; });
    if (admins != 1) problems.push_back(fmt::format("exactly one admin required, found {}", admins));
  }

  std::set<std::string, std::less<>> library_ids;
  for (const auto& library : config.libraries) {
    if (!library_ids.insert(library.id).second) {
      problems.push_back(fmt::format("duplicate library id '{}'", library.id));
    }
    if (!library.path.is_absolute()) {
      problems.push_back(fmt::format("library '{}': path must be absolute", library.id));
    }
    // This and the next check together demand exactly one of owner and shared.
    if (!library.owner && !library.shared) {
      problems.push_back(fmt::format("library '{}': needs an owner or shared = true", library.id));
    }
    if (library.owner && library.shared) {
      problems.push_back(fmt::format("library '{}': shared libraries have no owner", library.id));
    }
    // Skipped for shared libraries, so one with an unknown owner gets a single problem instead of
    // two.
    if (library.owner && !library.shared && !known_users.contains(*library.owner)) {
      problems.push_back(fmt::format("library '{}': unknown owner '{}'", library.id, *library.owner));
    }
  }

  // A library the user owns does not belong in shared_libraries and is reported there unless it is
  // shared.
  for (const auto& user : config.users) {
    for (const auto& id : user.shared_libraries) {
      if (!is_shared_library(config, id)) {
        problems.push_back(fmt::format("user '{}': '{}' is not a shared library", user.name, id));
      }
    }
    // An absent upload_library is fine: the first owned library is used. A named one is never
    // replaced by that fallback, hence the check.
    if (user.upload_library && !owns_library(config, user.name, *user.upload_library)) {
      problems.push_back(fmt::format("user '{}': upload_library '{}' must be a library they own", user.name,
                                     *user.upload_library));
    }
  }

  // The map keeps names in byte order, the order these are reported in.
  for (const auto& [name, bytes] : config.quota.overrides) {
    if (!known_users.contains(name)) problems.push_back(fmt::format("quota override for unknown user '{}'", name));
  }

  if (config.limits.streams_per_user < 1 || config.limits.streams_per_user > kMaxStreamsPerUser) {
    problems.push_back(fmt::format("limits.streams_per_user must be 1 to {}", kMaxStreamsPerUser));
  }
  if (config.limits.device_keys_per_user < 1 || config.limits.device_keys_per_user > kMaxDeviceKeysPerUser) {
    problems.push_back(fmt::format("limits.device_keys_per_user must be 1 to {}", kMaxDeviceKeysPerUser));
  }
  if (config.quota.max_single_upload_bytes == 0) problems.push_back("quota.max_single_upload_bytes must be > 0");
  // Applies even with every_hours = 0, so keep = 0 is refused while backups are off.
  if (config.backup.keep == 0) problems.push_back("backup.keep must be at least 1 (every_hours = 0 turns backups off)");
  if (!is_plain_relative_path(config.quota.upload_dir)) {
    problems.push_back("quota.upload_dir must be a plain relative path (no '..', no root)");
  }
  return problems;
}

// Two problems come out as "first; second" in one string.
std::optional<std::string> validate_server_config(const ServerConfig& config) {
  const auto problems = server_config_problems(config);
  if (problems.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(problems, "; "));
}

}  // namespace tavro_core::config
