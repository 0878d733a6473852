#include "cli/user.h"

#include "base/calendar.h"
#include "base/text.h"
#include "base/toml_writer.h"
#include "cli/shown.h"

#include <fmt/format.h>

namespace tavro::cli {
namespace {

namespace users = tavro_core::library::users;

// Pads to `width` characters (code points, not bytes, so names with accents
// line up); longer texts stay whole. Labels come from devices, so control
// characters are escaped before they reach a terminal.
std::string padded(std::string_view raw, std::size_t width) {
  std::string out = tavro_core::text::escape_controls(raw);
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < out.size(); ++chars) tavro_core::text::next_code_point(out, pos);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

std::optional<std::string> no_user_message(std::span<const tavro_core::config::UserConfig> users,
                                           const std::filesystem::path& config_path, std::string_view name) {
  for (const auto& user : users) {
    if (user.name == name) return std::nullopt;
  }
  // The name was typed by whoever ran the command: it cannot drive the
  // terminal, and the entry to add shows it as TOML would hold it.
  const std::string entry = tavro_core::base::toml_string(name).value_or("\"" + shown(name) + "\"");
  return fmt::format("no user '{}' in {}: add\n\n[[users]]\nname = {}\n\nthere first", shown(name),
                     shown_path(config_path), entry);
}

std::string user_error_text(const users::AccountError& error) { return users::to_string(error); }

std::string utc_date(std::int64_t unix_secs) {
  const auto date = tavro_core::base::civil_from_unix(unix_secs).date;
  const std::string year = date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
  return fmt::format("{}-{:02}-{:02}", year, date.month, date.day);
}

std::string user_row(const tavro_core::config::UserConfig& user, const users::AccountStatus& status) {
  return fmt::format("{} {} {} {} device key{}\n", padded(user.name, 16), padded(user.admin ? "admin" : "", 6),
                     padded(status.has_password ? "password set" : "no password", 15), status.keys,
                     status.keys == 1 ? "" : "s");
}

std::string key_row(const users::DeviceKey& key) {
  return fmt::format("{:>4}  {} created {}  last used {}\n", key.id, padded(key.label, 28), utc_date(key.created_at),
                     key.last_used_at ? utc_date(*key.last_used_at) : std::string("never"));
}

}  // namespace tavro::cli
