#pragma once
// The account commands' parts: the password prompt, the "no user" advice and
// the row layouts of `user list` and `user key list`. run_user (commands.h)
// puts them together.

#include "config/server_config.h"
#include "library/db/users.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::cli {

// Writes the prompt to standard error and reads one password. From a
// terminal: raw mode, nothing echoed; Enter ends it, Backspace removes a
// character, Esc or Ctrl+C give "cancelled"; the terminal's mode is put back
// and a line feed written however it ends. Otherwise one line of standard
// input without the carriage returns and line feeds that end it. The failure
// is the text to print; a password is never part of it.
std::expected<std::string, std::string> read_password(std::string_view prompt);

// Overwrites a password's bytes before it is let go.
void wipe_secret(std::string& secret);

// None when an entry has exactly that name; else the advice to add one to the
// file, ending with the entry to copy.
std::optional<std::string> no_user_message(std::span<const tavro_core::config::UserConfig> users,
                                           const std::filesystem::path& config_path, std::string_view name);

std::string user_error_text(const tavro_core::library::users::AccountError& error);

// The UTC calendar date of Unix seconds, "YYYY-MM-DD" (a year before 0 with a
// leading "-"; a year past 9999 with more digits).
std::string utc_date(std::int64_t unix_secs);

// One line of `user list` and of `user key list`, each with its line feed.
std::string user_row(const tavro_core::config::UserConfig& user,
                     const tavro_core::library::users::AccountStatus& status);
std::string key_row(const tavro_core::library::users::DeviceKey& key);

}  // namespace tavro::cli
