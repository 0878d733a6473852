/*
 * Reads and writes the server list as TOML and makes names for new entries. Loading takes the
 * file's bytes through a UTF-8 check, a TOML parse and a strict table read; a failure at any stage
 * returns an error and no partial list. Saving builds the whole text first and touches the disk
 * only when that worked. No list is kept between calls, so changing one entry means loading,
 * editing and saving all of them.
 */
#include "remote/servers.h"

#include "base/files.h"
#include "base/text.h"
#include "base/toml_writer.h"
#include "base/user_dirs.h"
#include "config/document.h"
#include "config/fields.h"
#include "settings/toml_read.h"

#include <array>

namespace tavro_core::remote {
namespace {

constexpr std::array<std::string_view, 1> file_keys{"servers"};
// The order matters: a key's position here is the index read_entry switches on and entry_required
// refers to, so the three change together.
constexpr std::array<std::string_view, 4> entry_keys{"name", "url", "key", "label"};
// Name, url and key; label, at index 3, may be absent.
constexpr std::array<std::size_t, 3> entry_required{0, 1, 2};

config::Read<ServerEntry> read_entry(const config::TomlValue& value) {
  return config::read_struct(value, "struct ServerEntry", entry_keys, ServerEntry{},
                             [](ServerEntry& entry, std::size_t index, const config::TomlValue& v) {
                               switch (index) {
                                 case 0: return config::store(entry.name, config::read_string(v));
                                 case 1: return config::store(entry.url, config::read_string(v));
                                 case 2: return config::store(entry.key, config::read_string(v));
                                 default: return config::store(entry.label, config::read_string(v));
                               }
                             },
                             entry_required);
}

}  // namespace

std::string ServerEntry::display_label() const {
  // Trimming is for display only; the stored label keeps its white space. "  Attic " shows as
  // "Attic".
  if (label) {
    const auto trimmed = text::trim(*label);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "Server";
}

std::optional<std::filesystem::path> servers_path() {
  const auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  return dirs->config / "servers.toml";
}

std::expected<std::vector<ServerEntry>, RemoteError> load_servers(const std::filesystem::path& path) {
  std::string text;
  if (auto failed = files::read_file(path, text)) {
    // Only this error counts as an empty list. Were a permission failure treated the same way, a
    // later save could replace a list that is still there.
    if (failed == std::errc::no_such_file_or_directory) return std::vector<ServerEntry>{};
    return std::unexpected(RemoteError::file(path, failed));
  }
  if (!text::is_valid_utf8(text)) {
    return std::unexpected(RemoteError::file(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  auto document = config::parse_document(text);
  if (!document) return std::unexpected(RemoteError::file_content(path, persist::reason_text(document.error())));

  std::vector<ServerEntry> servers;
  auto seen = config::read_table(*document, "struct ServersFile", file_keys,
                                 [&](std::size_t, const config::TomlValue& v) {
                                   // The index is ignored because file_keys has a single key.
                                   return config::store(servers, config::read_list<ServerEntry>(v, read_entry));
                                 });
  if (!seen) return std::unexpected(RemoteError::file_content(path, persist::reason_text(seen.error())));
  return servers;
}

std::expected<std::string, RemoteError> servers_text(const std::filesystem::path& path,
                                                     std::span<const ServerEntry> servers) {
  base::TomlWriter writer(servers_header);
  // Without entries the loop below writes nothing, so the key has to be written here.
  if (servers.empty()) writer.empty_array("servers");
  for (const auto& entry : servers) {
    writer.array_table("servers");
    writer.string("name", entry.name);
    writer.string("url", entry.url);
    writer.string("key", entry.key);
    // An absent label leaves its key out, so it reads back as absent and not as an empty string.
    if (entry.label) writer.string("label", *entry.label);
  }
  auto text = std::move(writer).finish();
  if (!text) return std::unexpected(RemoteError::file_content(path, text.error().message()));
  return std::move(*text);
}

std::expected<void, RemoteError> save_servers(const std::filesystem::path& path, std::span<const ServerEntry> servers) {
  auto text = servers_text(path, servers);
  // A value the writer refuses ends the save here, with the old file untouched.
  if (!text) return std::unexpected(text.error());
  files::WriteOptions options;
  options.mode = 0600;
  options.folder_mode = 0700;
  options.exact_mode = true;
  if (auto failed = files::write_atomically(path, *text, options)) return std::unexpected(RemoteError::file(path, failed));
  return {};
}

std::string name_from_address(std::string_view address) {
  std::string_view rest = text::trim(address);
  for (bool again = true; again;) {
    again = false;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (rest.starts_with(scheme)) {
        rest.remove_prefix(scheme.size());
        again = true;
      }
    }
  }
  // "nas.local:4533/music" becomes "nas.local"; with neither character present the whole text
  // stays.
  rest = rest.substr(0, rest.find_first_of(":/"));
  std::string name;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    // Works by code point, not byte, so "büro" gives "b_ro" with one underscore. Kept characters
    // are all ASCII, so the cast to char loses nothing.
    const char32_t cp = text::next_code_point(rest, pos);
    const bool kept = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                      cp == '.' || cp == '_';
    name.push_back(kept ? static_cast<char>(cp) : '_');
  }
  const auto first = name.find_first_not_of('.');
  // Reached for an empty name and for one made only of dots, which would be a poor folder name.
  // Otherwise "..nas." has first = 2 and its last other character at 4, giving "nas".
  if (first == std::string::npos) return "server";
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  return name;
}

}  // namespace tavro_core::remote
