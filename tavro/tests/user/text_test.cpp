/*
 * Compares account rows, dates and the unknown-user message with whole expected strings, so
 * spaces, plurals and line ends count too. Two small builders make the users and device keys from
 * literal values, which go straight to the formatting functions; the tests themselves open no file
 * or database. The dates in the key rows also stand in the date table, so a wrong calendar shows
 * up in both places.
 */
#include "cli/user.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::cli {
namespace {

using tavro_core::config::UserConfig;
using tavro_core::library::users::AccountStatus;
using tavro_core::library::users::DeviceKey;

UserConfig user_named(std::string name, bool admin = false) {
  UserConfig user;
  user.name = std::move(name);
  user.admin = admin;
  return user;
}

// Without last_used_at the key stays nullopt, which the row prints as "never"; 0 and -1 are real
// times and print as dates.
DeviceKey device_key(std::int64_t id, std::string label, std::int64_t created_at,
                     std::optional<std::int64_t> last_used_at = std::nullopt) {
  DeviceKey key;
  key.id = id;
  key.label = std::move(label);
  key.created_at = created_at;
  key.last_used_at = last_used_at;
  return key;
}

TEST(UtcDate, CalendarDatesOfUnixSeconds) {
  struct Row {
    const char* name;
    std::int64_t secs;
    const char* date;
  };
  // Days have to round down, not towards zero: -1 / 86400 truncates to day 0, yet that second lies
  // in day -1, and -86401 lies in day -2. Year 0 exists and is a leap year: -62198755200 to
  // -62135596800 is 731 days, 365 for year -1 and 366 for year 0. At the two ends of int64 there
  // is no room to adjust the seconds before dividing.
  const std::vector<Row> rows = {
      {"epoch", 0, "1970-01-01"},
      {"last second of the first day", 86399, "1970-01-01"},
      {"one second before the epoch", -1, "1969-12-31"},
      {"a whole day before", -86400, "1969-12-31"},
      {"one second further back", -86401, "1969-12-30"},
      {"leap day", 951782400, "2000-02-29"},
      {"day after a century leap day", 951868800, "2000-03-01"},
      {"not a leap year", 4107542400, "2100-03-01"},
      {"end of 2038's 32 bits", 2147483647, "2038-01-19"},
      {"year 1", -62135596800, "0001-01-01"},
      {"year 0 (proleptic)", -62135596801, "0000-12-31"},
      {"a year before 0", -62198755200, "-0001-01-01"},
      {"five-digit year", 253402300800, "10000-01-01"},
      {"the last second there is", INT64_MAX, "292277026596-12-04"},
      {"the first second there is", INT64_MIN, "-292277022657-01-27"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utc_date(row.secs), row.date);
  }
}

TEST(AccountRows, PadByCharactersAndNeverCut) {
  EXPECT_EQ(user_row(user_named("kelda", true), AccountStatus{.keys = 1, .has_password = true}),
            "kelda            admin  password set    1 device key\n");
  // The blank admin column keeps its width, so the password column starts where it does for kelda.
  EXPECT_EQ(user_row(user_named("ben"), AccountStatus{}), "ben                     no password     0 device keys\n");
  // These 22 characters overrun the name column: the columns after it move right and the name
  // stays whole.
  EXPECT_EQ(user_row(user_named("a-name-of-twenty-chars"), AccountStatus{.keys = 2}),
            "a-name-of-twenty-chars        no password     2 device keys\n");

  EXPECT_EQ(key_row(device_key(7, "Pixel 8", 0)),
            "   7  Pixel 8                      created 1970-01-01  last used never\n");
  // Two-byte characters count once: the columns after them still line up.
  EXPECT_EQ(key_row(device_key(12345, "Bärbel's Gerät", 951782400, -1)),
            "12345  Bärbel's Gerät               created 2000-02-29  last used 1969-12-31\n");
  EXPECT_EQ(key_row(device_key(-3, std::string(30, 'x'), 0, 0)),
            "  -3  " + std::string(30, 'x') + " created 1970-01-01  last used 1970-01-01\n");
  // A label cannot drive the terminal.
  EXPECT_EQ(key_row(device_key(8, "evil\x1b[2J", 0)),
            "   8  evil\\u{1b}[2J                created 1970-01-01  last used never\n");
}

TEST(NoUserMessage, NamesTheFileAndTheEntryToAdd) {
  const std::vector<UserConfig> users = {user_named("kelda"), user_named("ben")};
  EXPECT_EQ(no_user_message(users, "/etc/tavro/server.toml", "ben"), std::nullopt);
  // Names match by exact case, so 'Ben' is unknown although 'ben' is listed.
  EXPECT_EQ(no_user_message(users, "/etc/tavro/server.toml", "Ben"),
            "no user 'Ben' in /etc/tavro/server.toml: add\n\n[[users]]\nname = \"Ben\"\n\nthere first");
  EXPECT_EQ(no_user_message({}, "server.toml", "kelda"),
            "no user 'kelda' in server.toml: add\n\n[[users]]\nname = \"kelda\"\n\nthere first");
  // A name cannot drive the terminal; the entry shows it as TOML holds it.
  EXPECT_EQ(no_user_message(users, "server.toml", "evil\x1b[2J"),
            "no user 'evil\\u{1b}[2J' in server.toml: add\n\n[[users]]\nname = \"evil\\u001B[2J\"\n\nthere first");
}

}  // namespace
}  // namespace tavro::cli
