/*
 * Turns parsed TOML values into user, library and quota settings, or an error. Each table goes
 * through read_struct with a key list, a starting value and a callback that stores one field by
 * its index. The user and library readers run on lists through read_list, while quota overrides
 * are read as a map with free keys. Key lists, required lists and switch cases share the same
 * index numbers, so reordering one means changing the others.
 */
#include "config/entries.h"

namespace tavro_core::config {
namespace {

// Indexes as the callback's switch uses them: 0 is the case that stores the name.
constexpr std::array<std::size_t, 1> kUserRequired = {0};        // name
constexpr std::array<std::size_t, 2> kLibraryRequired = {0, 1};  // id, then path

Read<UserConfig> visit_one_user(const TomlValue& value) {
  return read_struct(
      value, "struct UserConfig", kUserKeys, UserConfig{},
      [](UserConfig& u, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
        switch (index) {
          case 0: return store(u.name, read_string(v));
          case 1: return store(u.admin, read_bool(v));
          case 2: return store(u.shared_libraries, read_string_list(v));
          case 3: return store(u.upload_library, read_string(v));
        }
        // No error to report; a failed read comes back through store instead.
        return std::nullopt;
      },
      kUserRequired);
}

Read<LibraryConfig> visit_one_library(const TomlValue& value) {
  return read_struct(
      value, "struct LibraryConfig", kLibraryKeys, LibraryConfig{},
      [](LibraryConfig& l, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
        switch (index) {
          case 0: return store(l.id, read_string(v));
          case 1: return store(l.path, read_path(v));
          case 2: return store(l.owner, read_string(v));
          case 3: return store(l.shared, read_bool(v));
        }
        return std::nullopt;
      },
      kLibraryRequired);
}

}  // namespace

Read<std::size_t> match_user_field(const TomlEntry& entry) { return match_field(entry, kUserKeys); }
Read<std::size_t> match_library_field(const TomlEntry& entry) { return match_field(entry, kLibraryKeys); }
Read<std::size_t> match_quota_field(const TomlEntry& entry) { return match_field(entry, kQuotaKeys); }

Read<std::vector<UserConfig>> visit_user(const TomlValue& value) {
  return read_list<UserConfig>(value, visit_one_user);
}

Read<std::vector<LibraryConfig>> visit_library(const TomlValue& value) {
  return read_list<LibraryConfig>(value, visit_one_library);
}

// Keys are free names here, so none is matched against a key list. The first value that is no u64
// ends the read, and its error gets the entry's key added.
Read<std::map<std::string, std::uint64_t>> visit_quota_overrides(const TomlValue& value) {
  if (value.kind != TomlValue::Kind::Table) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, std::uint64_t> out;
  for (const auto& entry : value.entries) {
    auto bytes = read_u64(entry.value);
    if (!bytes) return std::unexpected(under_key(std::move(bytes.error()), entry.key, entry.value));
    // The tree's keys are unique, so emplace drops no entry.
    out.emplace(entry.key, *bytes);
  }
  return out;
}

QuotaConfig default_quota() { return QuotaConfig{}; }

Read<QuotaConfig> visit_quota(const TomlValue& value) {
  // Starts from default_quota() and, unlike users and libraries, passes no required indexes.
  return read_struct(value, "struct QuotaConfig", kQuotaKeys, default_quota(),
                     [](QuotaConfig& q, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
                       switch (index) {
                         case 0: return store(q.default_user_bytes, read_u64(v));
                         case 1: return store(q.max_single_upload_bytes, read_u64(v));
                         case 2: return store(q.upload_dir, read_string(v));
                         case 3: return store(q.overrides, visit_quota_overrides(v));
                       }
                       return std::nullopt;
                     });
}

}  // namespace tavro_core::config
