/*
 * Reads the root table by handing each top-level value to the reader of its section and storing
 * the result in a ServerConfig that starts with all defaults. A refusal from a section passes up
 * through store and ends the reading.
 */
#include "config/visit.h"

#include "config/entries.h"
#include "config/sections.h"

namespace tavro_core::config {

Read<std::size_t> match_server_config_field(const TomlEntry& entry) { return match_field(entry, kServerConfigKeys); }

Read<ServerConfig> visit_server_config(const TomlValue& root) {
  return read_struct(root, "struct ServerConfig", kServerConfigKeys, ServerConfig{},
                     [](ServerConfig& c, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
                       // The numbers are positions in kServerConfigKeys, so index 6 is "lookups";
                       // a new key needs a case at its own position.
                       switch (index) {
                         case 0: return store(c.server, visit_server_section(v));
                         case 1: return store(c.quota, visit_quota(v));
                         case 2: return store(c.transcode, visit_transcode(v));
                         case 3: return store(c.backup, visit_backup(v));
                         case 4: return store(c.radio, visit_radio(v));
                         case 5: return store(c.limits, visit_limits(v));
                         case 6: return store(c.lookups, visit_lookups(v));
                         // Despite the singular names, visit_user and visit_library receive the
                         // key's whole value and their results fill vectors.
                         case 7: return store(c.users, visit_user(v));
                         case 8: return store(c.libraries, visit_library(v));
                       }
                       return std::nullopt;
                     });
}

}  // namespace tavro_core::config
