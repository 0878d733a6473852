/*
 * Carries out the account commands on users, passwords and device keys. run_user() calls run(),
 * which opens the configuration and the database as one Accounts and hands it to the function of
 * the chosen subcommand. Who exists is read from the configuration, while passwords and keys are
 * kept in the database, so the functions given a name check it with known_user() first. Failures
 * travel up as text to run_user(), which prints them to standard error and turns them into exit
 * code 1.
 */
#include "cli/user.h"
#include "cli/shown.h"

#include "cli/commands.h"
#include "config/live.h"
#include "library/db/backup.h"
#include "library/db/db.h"
#include "library/db/error.h"
#include "library/db/users.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

namespace tavro::cli {
namespace {

namespace config = tavro_core::config;
namespace library = tavro_core::library;
namespace users = tavro_core::library::users;

using Done = std::expected<void, std::string>;

// What every subcommand works on: its own copy of the configuration and a
// connection to the server's database.
struct Accounts {
  std::filesystem::path config_path;
  config::ServerConfig config;
  library::LibraryDb db;
};

// The database path depends on the settings, so a configuration that does not load ends the
// command before a database is opened.
std::expected<Accounts, std::string> open_accounts(const std::filesystem::path& config_path) {
  auto live = config::LiveConfig::load(config_path);
  if (!live) return std::unexpected(live.error().message());
  // A copy, because the loaded configuration is let go when this function returns.
  config::ServerConfig copy = *(*live)->current();
  auto db_path = tavro_core::backup::server_db_path(copy, config_path);
  if (!db_path) return std::unexpected(std::move(db_path.error()));
  // A damaged file comes back moved aside and replaced by a fresh one; the
  // commands go on with that one and say nothing of it.
  auto opened = library::open_db(*db_path);
  if (!opened) return std::unexpected(fmt::format("{}: {}", db_path->string(), library::to_string(opened.error())));
  return Accounts{config_path, std::move(copy), std::move(opened->db)};
}

// A failed write is not reported here; it sets the stream's error flag, which flushed() looks at
// later.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Standard output written out in full; a reader that went away or a full
// disk must not pass for success.
Done flushed() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // fflush can succeed while the flag is still set by an earlier write; errno is then 0 and EIO
    // stands in.
    const int error = errno != 0 ? errno : EIO;
    return std::unexpected(fmt::format("cannot write to standard output: {}", std::strerror(error)));
  }
  return {};
}

// Without this check a password or key could be stored for a name that has no entry in the
// configuration. Names are compared exactly, so "Kelda" does not find "kelda".
Done known_user(const Accounts& accounts, std::string_view name) {
  if (auto message = no_user_message(accounts.config.users, accounts.config_path, name)) {
    return std::unexpected(std::move(*message));
  }
  return {};
}

// Rows come in the order of the configuration, so an account known only to the database is not
// listed. A database error ends the list after the rows already printed.
Done list_users(Accounts& accounts) {
  if (accounts.config.users.empty()) {
    print(fmt::format("No users yet. Add one to {}:\n\n[[users]]\nname = \"kelda\"\nadmin = true\n",
                      accounts.config_path.string()));
    return {};
  }
  for (const auto& user : accounts.config.users) {
    auto status = users::account_status(accounts.db, user.name);
    if (!status) return std::unexpected(library::to_string(status.error()));
    print(user_row(user, *status));
  }
  return {};
}

Done set_password(Accounts& accounts, const std::string& name) {
  // Checked before the prompts, so a mistyped name is refused before a password is typed.
  if (auto known = known_user(accounts, name); !known) return known;
  auto first = read_password(fmt::format("New password for {}: ", name));
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = read_password("Again: ");
  if (!second) {
    wipe_secret(*first);
    return std::unexpected(std::move(second.error()));
  }
  // Compared before the wipe, which empties the second entry.
  const bool same = *first == *second;
  wipe_secret(*second);
  if (!same) {
    wipe_secret(*first);
    return std::unexpected(std::string("the passwords did not match; nothing changed"));
  }
  auto stored = users::set_password(accounts.db, name, *first);
  // Wiped before the result is looked at, so success and failure both leave without it.
  wipe_secret(*first);
  if (!stored) return std::unexpected(user_error_text(stored.error()));
  print(fmt::format("Password set for {}.\n", shown(name)));
  return {};
}

Done add_key(Accounts& accounts, const KeyCommand::Add& add) {
  if (auto known = known_user(accounts, add.name); !known) return known;
  // The device words are joined into one label: living and room give "living room".
  const std::string label = fmt::format("{}", fmt::join(add.device, " "));
  auto key = users::add_key_limited(accounts.db, add.name, label, accounts.config.limits.device_keys_per_user);
  if (!key) return std::unexpected(user_error_text(key.error()));
  // The label as stored: trimmed.
  print(fmt::format("Key {} for {} ({}):\n\n  {}\n\n", key->id, shown(add.name), shown(tavro_core::text::trim(label)),
                    key->key));
  print("Copy it into the app now: it is stored only as a hash and cannot be shown again.\n");
  // Flushed here and not left to run_user(), because the key's id is still at hand to take it
  // back.
  if (auto printed = flushed(); !printed) {
    // Nobody can have copied a key that never reached the screen; one that
    // stayed would only count against the limit.
    auto revoked = users::revoke_key(accounts.db, add.name, key->id);
    // The revocation is mentioned only when a key was really removed; otherwise the write error
    // goes up alone.
    if (revoked && *revoked) return std::unexpected(fmt::format("{}; key {} was revoked", printed.error(), key->id));
    return printed;
  }
  return {};
}

Done list_keys(Accounts& accounts, const KeyCommand::List& list) {
  if (auto known = known_user(accounts, list.name); !known) return known;
  auto keys = users::list_keys(accounts.db, list.name);
  if (!keys) return std::unexpected(library::to_string(keys.error()));
  // Having no keys is not a failure: the hint is printed and the command succeeds.
  if (keys->empty()) {
    const std::string name = shown(list.name);
    print(fmt::format("{} has no device keys (tavro user key add {} <device>).\n", name, name));
    return {};
  }
  for (const auto& key : *keys) print(key_row(key));
  return {};
}

Done revoke_key(Accounts& accounts, const KeyCommand::Revoke& revoke) {
  if (auto known = known_user(accounts, revoke.name); !known) return known;
  auto removed = users::revoke_key(accounts.db, revoke.name, revoke.id);
  if (!removed) return std::unexpected(library::to_string(removed.error()));
  // False means that nothing was removed, so revoking the same key a second time ends here as an
  // error.
  if (!*removed) {
    return std::unexpected(
        fmt::format("{0} has no key {1} (see tavro user key list {0})", shown(revoke.name), revoke.id));
  }
  print(fmt::format("Key {} revoked: that device can no longer connect.\n", revoke.id));
  return {};
}

Done run_key(Accounts& accounts, const KeyCommand& command) {
  return std::visit(
      [&accounts](const auto& key) -> Done {
        using T = std::decay_t<decltype(key)>;
        if constexpr (std::is_same_v<T, KeyCommand::Add>) {
          return add_key(accounts, key);
        } else if constexpr (std::is_same_v<T, KeyCommand::List>) {
          return list_keys(accounts, key);
        } else {
          // A new kind of key command fails to compile here until it gets its own branch.
          static_assert(std::is_same_v<T, KeyCommand::Revoke>);
          return revoke_key(accounts, key);
        }
      },
      command.value);
}

Done run(const UserCommand& command, const std::filesystem::path& config_path) {
  auto accounts = open_accounts(config_path);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  return std::visit(
      [&accounts](const auto& sub) -> Done {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, UserCommand::List>) {
          return list_users(*accounts);
        } else if constexpr (std::is_same_v<T, UserCommand::Passwd>) {
          return set_password(*accounts, sub.name);
        } else {
          static_assert(std::is_same_v<T, UserCommand::Key>);
          return run_key(*accounts, sub.command);
        }
      },
      command.value);
}

}  // namespace

int run_user(const UserCommand& command, const std::filesystem::path& config_path) {
  auto done = run(command, config_path);
  // Rows printed before a failure go out before its line.
  if (done) done = flushed();
  if (!done) {
    // The first error is the one reported, so the result of this flush is ignored.
    std::fflush(stdout);
    fmt::print(stderr, "tavro: {}\n", done.error());
    return 1;
  }
  return 0;
}

}  // namespace tavro::cli
