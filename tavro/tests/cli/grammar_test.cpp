/*
 * Checks the command-line grammar by handing word lists to parse and comparing the outcome: a Cli
 * value for lines that parse, or an exit status, a stream and pieces of text for lines that end
 * there. Small builders put together the expected Cli values, and the describe functions turn a
 * Cli into one line of text so that a mismatch can be read. check_exits is the loop shared by the
 * tables of lines that end in a ParseExit. The last test calls the two mode parsers directly. The
 * tests share no state, so they can run in any order.
 */
#include "cli/grammar.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::cli {
namespace {

// --- readable forms of the parse result, so a failing row shows its diff ---

std::string list(const std::vector<std::string>& words) {
  // The text starts as a lone bracket, so a size above 1 means that a word is already in and a
  // comma is due: the words a and b give ['a', 'b'], no words give []. The quotes keep a word with
  // a space in it apart from two words.
  std::string out = "[";
  for (const auto& w : words) out += (out.size() > 1 ? ", " : "") + fmt::format("'{}'", w);
  return out + "]";
}

// Goes through the word form, so that files and search words look alike in a failure.
std::string list(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> words;
  for (const auto& p : paths) words.push_back(p.string());
  return list(words);
}

// A missing value prints as a bare none, while a path of that name prints in quotes, so the two
// cannot be mixed up in a diff.
template <typename T>
std::string opt(const std::optional<T>& value) {
  if (!value) return "none";
  // Settled at compile time: for a path the other branch is thrown away, so it need not know how
  // to format one. That branch prints the seconds of play, 1.5 as 1.5.
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return fmt::format("'{}'", value->string());
  } else {
    return fmt::format("{}", *value);
  }
}

// Scan and Stats carry nothing to show. Whatever is left is taken to be a Search; std::get throws
// if it is not, so a new kind of command makes its rows fail until it gets a line of its own here.
std::string describe(const LibraryCommand& command) {
  if (std::holds_alternative<LibraryCommand::Scan>(command.value)) return "scan";
  if (std::holds_alternative<LibraryCommand::Stats>(command.value)) return "stats";
  return "search words=" + list(std::get<LibraryCommand::Search>(command.value).words);
}

std::string describe(const UserCommand& command) {
  if (std::holds_alternative<UserCommand::List>(command.value)) return "list";
  if (const auto* p = std::get_if<UserCommand::Passwd>(&command.value)) return fmt::format("passwd name='{}'", p->name);
  // Neither list nor passwd, so it must hold a key command, one variant inside another. The inner
  // one is taken apart in the same way, with Revoke as the kind that is left at the end.
  const auto& key = std::get<UserCommand::Key>(command.value).command;
  if (const auto* a = std::get_if<KeyCommand::Add>(&key.value)) {
    // The device is kept as separate words and printed so: Pixel and 8 given as two words read
    // ['Pixel', '8'], which a single word 'Pixel 8' would not match.
    return fmt::format("key add name='{}' device={}", a->name, list(a->device));
  }
  if (const auto* l = std::get_if<KeyCommand::List>(&key.value)) return fmt::format("key list name='{}'", l->name);
  const auto& r = std::get<KeyCommand::Revoke>(key.value);
  return fmt::format("key revoke name='{}' id={}", r.name, r.id);
}

// The top-level files are printed even when there is a command, so a file that landed beside the
// command instead of inside it shows up. With no command the line ends in "window", as in
// files=['a.flac'] window.
std::string describe(const Cli& cli) {
  std::string out = "files=" + list(cli.files);
  if (!cli.command) return out + " window";
  const auto& value = cli.command->value;
  if (const auto* p = std::get_if<CliCommand::Play>(&value)) {
    // Fields left at their defaults are printed too, so a value that went to the wrong option is
    // seen at both places: for a gap of 1.5 the line reads crossfade=none gap=1.5.
    return out + fmt::format(" play files={} crossfade={} gap={} replaygain={} shuffle={} repeat={}", list(p->files),
                             opt(p->crossfade), opt(p->gap), tavro_core::word(p->replaygain), p->shuffle,
                             tavro_core::word(p->repeat));
  }
  if (const auto* l = std::get_if<CliCommand::Library>(&value)) {
    return out + " library " + describe(l->command) + " db=" + opt(l->db);
  }
  if (const auto* s = std::get_if<CliCommand::Serve>(&value)) return out + " serve config=" + opt(s->config);
  if (const auto* b = std::get_if<CliCommand::Backup>(&value)) return out + " backup config=" + opt(b->config);
  if (const auto* h = std::get_if<CliCommand::Health>(&value)) return out + " health config=" + opt(h->config);
  // The last kind left, so std::get throws if the command is something else. Its config is printed
  // here and not by the inner describe, since it belongs to the user command as a whole.
  const auto& u = std::get<CliCommand::User>(value);
  return out + " user " + describe(u.command) + " config=" + opt(u.config);
}

// --- builders of expected values ---

std::vector<std::filesystem::path> paths(std::vector<std::string> words) {
  // The two iterators select the vector's range constructor, which makes one path from each word.
  // No words give an empty vector, as the row without arguments needs.
  return {words.begin(), words.end()};
}

// A window start has files and no command. The builders below do the reverse, a command with an
// empty file list, so no expected value has both.
Cli window(std::vector<std::string> files) { return Cli{std::nullopt, paths(std::move(files))}; }
// One overload for each command type, so a row can write the command with just the fields it sets
// and the type picks the right alternative. User commands have their own builder below, which also
// takes the config.
Cli run(CliCommand::Play play) { return Cli{CliCommand{std::move(play)}, {}}; }
Cli run(CliCommand::Library library) { return Cli{CliCommand{std::move(library)}, {}}; }
Cli run(CliCommand::Serve serve) { return Cli{CliCommand{std::move(serve)}, {}}; }
Cli run(CliCommand::Backup backup) { return Cli{CliCommand{std::move(backup)}, {}}; }
Cli run(CliCommand::Health health) { return Cli{CliCommand{std::move(health)}, {}}; }

// The db comes last and is none when left out, so only the rows that pass --db have to name it.
Cli library(LibraryCommand command, std::optional<std::filesystem::path> db = std::nullopt) {
  return run(CliCommand::Library{std::move(command), std::move(db)});
}
Cli user(UserCommand command, std::optional<std::filesystem::path> config = std::nullopt) {
  return Cli{CliCommand{CliCommand::User{std::move(command), std::move(config)}}, {}};
}
Cli key(KeyCommand command, std::optional<std::filesystem::path> config = std::nullopt) {
  return user(UserCommand{UserCommand::Key{std::move(command)}}, std::move(config));
}
// Sets the files alone; the other fields keep the defaults of the type. A row built with it
// therefore also checks that no option was switched on by a word meant as a file, such as
// --shuffle after "--".
Cli play(std::vector<std::string> files) { return run(CliCommand::Play{.files = paths(std::move(files))}); }

std::vector<std::string> argv(std::vector<std::string> words) {
  // The rows leave out the program's name, which parse gets as its first word: {"play", "a"}
  // becomes {"tavro", "play", "a"}.
  words.insert(words.begin(), "tavro");
  return words;
}

// --- command lines that parse ---

TEST(Grammar, CommandLinesThatParse) {
  // The name is used just for the trace of a failing row; it has no part in the comparison.
  struct Row {
    const char* name;
    std::vector<std::string> words;
    Cli expected;
  };
  // A command word counts as a file once a file stands before it, so "a.flac play" opens two
  // files, and after "--" even --help is one. --db and --config may stand on either side of the
  // subcommand and end up in the same field. Numbers are read in base 10 with an optional sign:
  // 010 is 10, and a gap of +2e1 is 20 seconds. The parse checks the form of the seconds and not
  // their range, so a crossfade of -1 comes through as -1.
  const std::vector<Row> rows = {
      // The window start and its files.
      {"no arguments", {}, window({})},
      {"files and folders", {"a.flac", "music/"}, window({"a.flac", "music/"})},
      {"a command word after a file is a file", {"a.flac", "play"}, window({"a.flac", "play"})},
      {"every command word after a file", {"a.flac", "library", "scan", "user"},
       window({"a.flac", "library", "scan", "user"})},
      {"a word after -- is a file", {"--", "play"}, window({"play"})},
      {"an option-like word after --", {"a.flac", "--", "--help", "-V"}, window({"a.flac", "--help", "-V"})},
      {"a negative number is a file", {"-5", "play"}, window({"-5", "play"})},
      {"a path that is not UTF-8", {"\xff\xfe.flac"}, window({"\xff\xfe.flac"})},

      // play.
      {"play with the defaults", {"play", "a.flac"}, play({"a.flac"})},
      {"play keeps the order of files", {"play", "b.mp3", "a.flac", "dir/", "list.m3u8"},
       play({"b.mp3", "a.flac", "dir/", "list.m3u8"})},
      {"both transitions parse", {"play", "a.flac", "--crossfade", "5", "--gap", "1"},
       run(CliCommand::Play{.files = paths({"a.flac"}), .crossfade = 5.0f, .gap = 1.0f})},
      {"options between and around files, values after =",
       {"play", "--gap=1.5", "a.flac", "--shuffle", "b.flac", "--repeat", "all", "--replaygain=album"},
       run(CliCommand::Play{.files = paths({"a.flac", "b.flac"}),
                            .gap = 1.5f,
                            .replaygain = ReplayGainMode::Album,
                            .shuffle = true,
                            .repeat = RepeatMode::All})},
      {"every mode word", {"play", "a", "--replaygain", "track", "--repeat", "one"},
       run(CliCommand::Play{.files = paths({"a"}), .replaygain = ReplayGainMode::Track, .repeat = RepeatMode::One})},
      {"seconds are not range-checked here", {"play", "a", "--crossfade", "-1", "--gap", "+2e1"},
       run(CliCommand::Play{.files = paths({"a"}), .crossfade = -1.0f, .gap = 20.0f})},
      {"seconds with a fraction only", {"play", "a", "--gap", ".25"},
       run(CliCommand::Play{.files = paths({"a"}), .gap = 0.25f})},
      {"a command word after play's files is a file", {"play", "a.flac", "library", "serve"},
       play({"a.flac", "library", "serve"})},
      {"-- in play", {"play", "--", "--odd.flac"}, play({"--odd.flac"})},

      // library.
      {"library scan", {"library", "scan"}, library(LibraryCommand{LibraryCommand::Scan{}})},
      {"--db before the subcommand", {"library", "--db", "x.db", "stats"},
       library(LibraryCommand{LibraryCommand::Stats{}}, "x.db")},
      {"--db after the subcommand", {"library", "scan", "--db=x.db"},
       library(LibraryCommand{LibraryCommand::Scan{}}, "x.db")},
      {"search without words", {"library", "search"}, library(LibraryCommand{LibraryCommand::Search{}})},
      {"search with the global option among the words", {"library", "search", "--db", "x.db", "love", "song"},
       library(LibraryCommand{LibraryCommand::Search{{"love", "song"}}}, "x.db")},
      {"command words are search words", {"library", "search", "play", "user", "scan"},
       library(LibraryCommand{LibraryCommand::Search{{"play", "user", "scan"}}})},

      // The server commands.
      {"serve alone", {"serve"}, run(CliCommand::Serve{})},
      {"serve --config", {"serve", "--config", "a.toml"}, run(CliCommand::Serve{"a.toml"})},
      {"backup --config=", {"backup", "--config=/etc/tavro/server.toml"},
       run(CliCommand::Backup{"/etc/tavro/server.toml"})},
      {"health alone", {"health"}, run(CliCommand::Health{})},

      // user.
      {"user list", {"user", "list"}, user(UserCommand{UserCommand::List{}})},
      {"--config before the subcommand", {"user", "--config", "c.toml", "list"},
       user(UserCommand{UserCommand::List{}}, "c.toml")},
      {"--config after the subcommand", {"user", "passwd", "kelda", "--config", "c.toml"},
       user(UserCommand{UserCommand::Passwd{"kelda"}}, "c.toml")},
      {"a device of several words", {"user", "key", "add", "kelda", "Pixel", "8", "Symfonium"},
       key(KeyCommand{KeyCommand::Add{"kelda", {"Pixel", "8", "Symfonium"}}})},
      {"--config two levels down, among the device words",
       {"user", "key", "add", "kelda", "Pixel", "--config", "c.toml", "8"},
       key(KeyCommand{KeyCommand::Add{"kelda", {"Pixel", "8"}}}, "c.toml")},
      {"command words as device words", {"user", "key", "add", "kelda", "list", "revoke"},
       key(KeyCommand{KeyCommand::Add{"kelda", {"list", "revoke"}}})},
      {"key list", {"user", "key", "list", "kelda"}, key(KeyCommand{KeyCommand::List{"kelda"}})},
      {"key revoke", {"user", "key", "revoke", "kelda", "3"}, key(KeyCommand{KeyCommand::Revoke{"kelda", 3}})},
      {"a leading zero is still base 10", {"user", "key", "revoke", "kelda", "010"},
       key(KeyCommand{KeyCommand::Revoke{"kelda", 10}})},
      {"a plus sign", {"user", "key", "revoke", "kelda", "+7"}, key(KeyCommand{KeyCommand::Revoke{"kelda", 7}})},
      {"a negative number", {"user", "key", "revoke", "kelda", "-3"},
       key(KeyCommand{KeyCommand::Revoke{"kelda", -3}})},
      {"the largest number", {"user", "key", "revoke", "kelda", "9223372036854775807"},
       key(KeyCommand{KeyCommand::Revoke{"kelda", INT64_MAX}})},
      {"the smallest number after --", {"user", "key", "revoke", "kelda", "--", "-9223372036854775808"},
       key(KeyCommand{KeyCommand::Revoke{"kelda", INT64_MIN}})},
      {"a name that is a command word", {"user", "passwd", "key"}, user(UserCommand{UserCommand::Passwd{"key"}})},

      // After "--" every word is a value of the list it stands in, also after
      // the list's first value and whatever it looks like.
      {"files after --, after a first file", {"a.flac", "--", "-b.flac", "play"},
       window({"a.flac", "-b.flac", "play"})},
      {"play files after --, after a first file", {"play", "a.flac", "--", "-b.flac", "--shuffle", "--"},
       play({"a.flac", "-b.flac", "--shuffle", "--"})},
      {"play options before --", {"play", "--shuffle", "a.flac", "--", "-b.flac"},
       run(CliCommand::Play{.files = paths({"a.flac", "-b.flac"}), .shuffle = true})},
      {"search words after --, after a first word", {"library", "search", "love", "--", "-x", "--db", "y"},
       library(LibraryCommand{LibraryCommand::Search{{"love", "-x", "--db", "y"}}})},
      {"search words after -- alone", {"library", "--db", "x.db", "search", "--", "-x"},
       library(LibraryCommand{LibraryCommand::Search{{"-x"}}}, "x.db")},
      {"device words after --, after a first word", {"user", "key", "add", "kelda", "Pixel", "--", "-8", "--config"},
       key(KeyCommand{KeyCommand::Add{"kelda", {"Pixel", "-8", "--config"}}})},
      {"a name and the device after --", {"user", "key", "add", "--", "-kelda", "-pixel"},
       key(KeyCommand{KeyCommand::Add{"-kelda", {"-pixel"}}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Kept in a variable because get_if returns a pointer into it, which is used until the end of
    // the row.
    const auto result = parse(argv(row.words));
    const auto* cli = std::get_if<Cli>(&result);
    // Reports the exit and goes on, so one broken row does not hide the rest. An ASSERT here would
    // leave the whole test, and going on without the check would read through a null pointer.
    if (cli == nullptr) {
      ADD_FAILURE() << "exit " << std::get<ParseExit>(result).status << ": " << std::get<ParseExit>(result).text;
      continue;
    }
    // The texts are compared first, for a diff that can be read. The plain comparison after it
    // also catches a difference that describe does not print. It compares the seconds exactly,
    // which works because the values in the rows, such as 1.5, 0.25 and 20, have exact binary
    // forms; a value like 0.1 would have to be written as a float on the expected side.
    EXPECT_EQ(describe(*cli), describe(row.expected));
    EXPECT_TRUE(*cli == row.expected);
  }
}

// --- command lines that end the process inside the parse ---

struct ExitRow {
  const char* name;
  std::vector<std::string> words;
  // In the tables below this is 2 for a usage error or a bare command, and 0 for help or the
  // version that was asked for.
  int status;
  // True for help and version that were asked for. The help printed for a bare command goes to
  // standard error like the errors, so that a script reading the output does not take it for a
  // result.
  bool to_stdout;
  std::vector<std::string> contains;  // texts the output must hold
};

// parse hands back an exit as a value instead of ending the process, which is what lets a whole
// table of failing command lines run inside one test.
void check_exits(const std::vector<ExitRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = parse(argv(row.words));
    const auto* exit = std::get_if<ParseExit>(&result);
    // The line parsed although it should have ended. What it was understood as goes into the
    // message, since that tells which rule let it through.
    if (exit == nullptr) {
      ADD_FAILURE() << "parsed: " << describe(std::get<Cli>(result));
      continue;
    }
    EXPECT_EQ(exit->status, row.status);
    EXPECT_EQ(exit->to_stdout, row.to_stdout);
    // Must stop here on an empty text, since back() below is undefined for one. ASSERT returns
    // from this function alone: the rows after it are skipped, but the calling test carries on.
    ASSERT_FALSE(exit->text.empty());
    // The text brings its own last line break, so that whoever prints it need not add one.
    EXPECT_EQ(exit->text.back(), '\n');
    // Each piece is looked for on its own from the start of the text, so neither their order nor
    // the words between them matter.
    for (const auto& text : row.contains) EXPECT_NE(exit->text.find(text), std::string::npos) << text << " in:\n"
                                                                                                << exit->text;
  }
}

// An option may be given once in the whole line, even where it is accepted at several depths: --db
// before and after "scan" is an error, and so is --config after both "user" and "kelda". An option
// is known just to its own command, so play refuses --version and serve refuses --db. A missing
// argument is reported by the name the help uses for it, such as FILES or DEVICE.
TEST(Grammar, UsageErrorsExitWithStatusTwoOnStandardError) {
  const std::vector<ExitRow> rows = {
      {"unknown top-level option", {"--bogus"}, 2, false, {"--bogus", "Usage: tavro "}},
      {"unknown option after a file", {"a.flac", "--bogus"}, 2, false, {"--bogus"}},
      {"play without files", {"play"}, 2, false, {"FILES", "Usage: tavro play"}},
      {"play with options only", {"play", "--shuffle", "--gap", "1"}, 2, false, {"FILES"}},
      {"play with -- and no file", {"play", "--shuffle", "--"}, 2, false, {"FILES"}},
      {"a word after -- where no argument takes it", {"serve", "--", "-x"}, 2, false,
       {"not expected: -x\n", "Usage: tavro serve"}},
      {"a mode word in the wrong case", {"play", "a", "--replaygain", "Track"}, 2, false,
       {"--replaygain", "'Track'", "off, track, album"}},
      {"an unknown repeat word", {"play", "a", "--repeat", "ONE"}, 2, false, {"--repeat", "'ONE'", "off, all, one"}},
      {"a mode value that is not UTF-8", {"play", "a", "--replaygain", "\xff"}, 2, false,
       {"'\xEF\xBF\xBD'", "off, track, album"}},
      {"an option without its value", {"play", "a", "--gap"}, 2, false, {"--gap"}},
      {"an option given twice", {"play", "a", "--gap", "1", "--gap=2"}, 2, false, {"--gap"}},
      {"a flag given twice", {"play", "a", "--shuffle", "--shuffle"}, 2, false, {"--shuffle"}},
      {"a value given to --shuffle", {"play", "a", "--shuffle=yes"}, 2, false, {"shuffle"}},
      {"its own value given to --shuffle", {"play", "a", "--shuffle=true"}, 2, false,
       {"--shuffle=true: a flag takes no value", "Usage: tavro play"}},
      {"seconds that are no number", {"play", "a", "--crossfade", "abc"}, 2, false, {"--crossfade", "'abc'"}},
      {"seconds in hexadecimal", {"play", "a", "--gap", "0x10"}, 2, false, {"--gap", "'0x10'"}},
      {"infinite seconds", {"play", "a", "--gap", "inf"}, 2, false, {"--gap"}},
      {"version is not an option of play", {"play", "a", "--version"}, 2, false, {"--version"}},
      {"-V is not an option of play", {"play", "a", "-V"}, 2, false, {"-V"}},
      {"another command's option", {"play", "a", "--config", "c.toml"}, 2, false, {"--config"}},
      {"library with an option but no subcommand", {"library", "--db", "x.db"}, 2, false,
       {"tavro: ", "subcommand", "Usage: tavro library"}},
      {"library with an unknown subcommand", {"library", "rescan"}, 2, false, {"rescan"}},
      {"scan takes no words", {"library", "scan", "extra"}, 2, false, {"extra"}},
      {"a search word that is not UTF-8", {"library", "search", "ok", "\xc3("}, 2, false, {"UTF-8"}},
      {"serve takes no words", {"serve", "extra"}, 2, false, {"extra"}},
      {"--db belongs to library", {"serve", "--db", "x.db"}, 2, false, {"--db"}},
      {"the --config of serve is not global", {"serve", "--config", "a", "--config", "b"}, 2, false, {"--config"}},
      {"a global option given before and after the subcommand", {"library", "--db", "a", "scan", "--db", "b"}, 2,
       false, {"--db"}},
      {"user's --config given at two depths", {"user", "--config", "a", "key", "list", "kelda", "--config", "b"}, 2,
       false, {"--config"}},
      {"user with an option but no subcommand", {"user", "--config", "c.toml"}, 2, false,
       {"tavro: ", "subcommand", "Usage: tavro user"}},
      {"user key with an option but no subcommand", {"user", "key", "--config", "c.toml"}, 2, false,
       {"tavro: ", "subcommand"}},
      {"passwd without a name", {"user", "passwd"}, 2, false, {"NAME"}},
      {"a name that is not UTF-8", {"user", "passwd", "\xff"}, 2, false, {"UTF-8"}},
      {"key add without a device", {"user", "key", "add", "kelda"}, 2, false, {"DEVICE"}},
      {"key list without a name", {"user", "key", "list"}, 2, false, {"NAME"}},
      {"revoke without a number", {"user", "key", "revoke", "kelda"}, 2, false, {"ID"}},
      {"a number that is no number", {"user", "key", "revoke", "kelda", "three"}, 2, false, {"ID", "'three'"}},
      {"a hexadecimal number", {"user", "key", "revoke", "kelda", "0x10"}, 2, false, {"ID", "'0x10'"}},
      {"a fraction", {"user", "key", "revoke", "kelda", "1.5"}, 2, false, {"'1.5'"}},
      {"a number past the 64-bit range", {"user", "key", "revoke", "kelda", "9223372036854775808"}, 2, false,
       {"'9223372036854775808'"}},
      {"a word after the number", {"user", "key", "revoke", "kelda", "3", "4"}, 2, false, {"4"}},
      {"a word after the name", {"user", "key", "list", "kelda", "list"}, 2, false, {"list"}},
      {"help of an unknown command", {"help", "nope"}, 2, false, {"'nope'"}},
      {"help of a path too deep", {"help", "play", "extra"}, 2, false, {"'extra'"}},
      {"control characters are not echoed raw", {"--\x1b[2J"}, 2, false, {"\\u{1b}[2J"}},
  };
  check_exits(rows);
}

// The status is that of a usage error, but the text is the help of the command. "Bare" means that
// nothing follows the last command word: in "user --config c.toml key" the option stands before
// "key", so the help of "user key" is shown, while "user key --config c.toml" is in the table of
// usage errors above.
TEST(Grammar, BareCommandsThatNeedASubcommandPrintTheirHelpOnStandardError) {
  const std::vector<ExitRow> rows = {
      {"library", {"library"}, 2, false, {"Usage: tavro library", "Index the music folders"}},
      {"user", {"user"}, 2, false, {"Usage: tavro user", "Set or change a user's password"}},
      {"user key", {"user", "key"}, 2, false, {"Usage: tavro user key", "Stop a key from working"}},
      {"options before the bare word count as nothing after it", {"user", "--config", "c.toml", "key"}, 2, false,
       {"Usage: tavro user key"}},
  };
  check_exits(rows);
  // Not an error message: the help itself.
  const auto result = parse(argv({"library"}));
  // The error for a missing subcommand holds "tavro: ", so this tells the two cases apart. The
  // usage line does not match by accident, since there the name is followed by a space and not by
  // a colon.
  EXPECT_EQ(std::get<ParseExit>(result).text.find("tavro: "), std::string::npos);
}

// Help wins over a fault in the same line: "play a --gap abc -h" has a bad number and still gives
// the help of play with status 0. The word "help" works at each level that has subcommands and
// takes the rest of the path from there, so "user help key revoke" leads to the help of "user key
// revoke".
TEST(Grammar, HelpAndVersionExitWithStatusZeroOnStandardOutput) {
  const std::vector<ExitRow> rows = {
      {"--help", {"--help"}, 0, true, {"Tavro desktop audio player.", "Usage: tavro", "-V,--version"}},
      {"-h", {"-h"}, 0, true, {"Tavro desktop audio player."}},
      {"--help after a file", {"a.flac", "--help"}, 0, true, {"Tavro desktop audio player.", "play"}},
      {"help of play", {"play", "--help"}, 0, true, {"Usage: tavro play"}},
      {"help wins over an error in the line", {"play", "a", "--gap", "abc", "-h"}, 0, true, {"Usage: tavro play"}},
      {"help of a subcommand", {"library", "scan", "-h"}, 0, true, {"Usage: tavro library scan"}},
      {"help two levels down", {"user", "key", "add", "--help"}, 0, true, {"Usage: tavro user key add"}},
      {"the help command", {"help"}, 0, true, {"Tavro desktop audio player."}},
      {"the help command with a path", {"help", "library", "search"}, 0, true, {"Usage: tavro library search"}},
      {"help inside library", {"library", "help"}, 0, true, {"Usage: tavro library [OPTIONS] SUBCOMMAND"}},
      {"help inside library with a path", {"library", "help", "stats"}, 0, true, {"Usage: tavro library stats"}},
      {"help inside user", {"user", "help", "key", "revoke"}, 0, true, {"Usage: tavro user key revoke"}},
      {"help inside user key", {"user", "key", "help", "list"}, 0, true, {"Usage: tavro user key list"}},
      {"help words after --, after a first one", {"help", "user", "--", "key"}, 0, true,
       {"Usage: tavro user key"}},
  };
  check_exits(rows);

  // Both spellings must give the same whole result, not just contain the text.
  for (const char* flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    // The extra parentheses are needed: the macro would split its arguments at the commas inside
    // the braces. The version text is compared in full, so a new version number has to be entered
    // here as well.
    EXPECT_EQ(parse(argv({flag})), (ParseResult{ParseExit{0, true, "tavro 1.0.0-beta.1\n"}}));
  }
}

// Every about and help text of the grammar, each in the help where it shows.
TEST(Grammar, HelpTextsAreTheProgramsOwn) {
  // The commands that read the server's config show the same text for --config, so it is written
  // once and looked for in the help of each.
  const std::string config = "Server config file (default: ~/.config/tavro/server.toml)";
  // Each piece has to appear unbroken, so a long text that gets wrapped onto a second line fails
  // its row. What stands in separate pieces, such as --replaygain, its words and its default, may
  // be laid out freely.
  const std::vector<ExitRow> rows = {
      {"top level",
       {"--help"},
       0,
       true,
       {"Tavro desktop audio player.", "FILES", "Files or folders to queue and play in the GUI",
        "Play files, folders or playlists in order without the GUI. Keys: space, arrows, n/p, +/-, q",
        "Build and search the library index (artists, albums, tracks) of your music folders",
        "Run the headless server",
        "Back up the server's database now (it also does so on its own, see `[backup]`)",
        "Check that the server is running and answers (exit 0), e.g. for Docker's health check",
        "Accounts on this machine's server: passwords and device keys"}},
      {"play",
       {"play", "--help"},
       0,
       true,
       {"Audio files to play, in order", "--crossfade SECS", "Crossfade between tracks, in seconds (max 3)",
        "--gap SECS", "Silence between tracks, in seconds (max 3)", "--replaygain REPLAYGAIN", "{off,track,album}",
        "=off", "ReplayGain mode", "--shuffle", "Play in random order", "--repeat REPEAT", "{off,all,one}",
        "Repeat mode"}},
      {"library",
       {"library", "--help"},
       0,
       true,
       {"--db FILE", "Index file to use instead of the default (`~/.local/share/tavro/library.db`)",
        "Index the music folders (only new and changed files are read)",
        "Counts: tracks, albums, artists, total length",
        "Find artists, albums and tracks (words match the start of words)"}},
      {"library search", {"library", "search", "--help"}, 0, true, {"WORDS"}},
      {"serve", {"serve", "--help"}, 0, true, {"Run the headless server", "--config FILE", config}},
      {"backup", {"backup", "--help"}, 0, true, {"--config FILE", config}},
      {"health", {"health", "--help"}, 0, true, {"--config FILE", config}},
      {"user",
       {"user", "--help"},
       0,
       true,
       {"--config FILE", config, "The users in server.toml, and whether each has a password and device keys",
        "Set or change a user's password (asked for twice, not shown)",
        "Device keys: one per phone, car app or PC; each can be revoked on its own"}},
      {"user passwd", {"user", "passwd", "--help"}, 0, true, {"NAME"}},
      {"user key",
       {"user", "key", "--help"},
       0,
       true,
       {"Create a key for a device. It is shown once; copy it into the app",
        "A user's keys: number, device, created, last used",
        "Stop a key from working (the number comes from `key list`)"}},
      {"user key add", {"user", "key", "add", "--help"}, 0, true,
       {"NAME", "DEVICE", "Which device it is for, e.g. \"Pixel 8 Symfonium\""}},
      {"user key revoke", {"user", "key", "revoke", "--help"}, 0, true, {"NAME ID"}},
  };
  check_exits(rows);
  // Two ways to the same text, which have to agree to the last byte.
  EXPECT_EQ(top_level_help(), std::get<ParseExit>(parse(argv({"--help"}))).text);
}

TEST(Grammar, ModeParsersTakeExactWordsOnly) {
  // An empty optional means that this parser must refuse the word.
  struct Row {
    const char* value;
    std::optional<ReplayGainMode> replaygain;
    std::optional<RepeatMode> repeat;
  };
  // "off" is the one word that both parsers take. A capital letter or a leading space is enough to
  // be refused, so nothing is folded or trimmed before the comparison.
  const std::vector<Row> rows = {
      {"off", ReplayGainMode::Off, RepeatMode::Off},
      {"track", ReplayGainMode::Track, std::nullopt},
      {"album", ReplayGainMode::Album, std::nullopt},
      {"all", std::nullopt, RepeatMode::All},
      {"one", std::nullopt, RepeatMode::One},
      {"Off", std::nullopt, std::nullopt},
      {" off", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const auto replaygain = parse_replaygain_mode(row.value);
    const auto repeat = parse_repeat_mode(row.value);
    // Both must stop the test on a mismatch: below, the value is read where one is expected and
    // error() where none is, and each is valid only in its own state.
    ASSERT_EQ(replaygain.has_value(), row.replaygain.has_value());
    ASSERT_EQ(repeat.has_value(), row.repeat.has_value());
    if (row.replaygain) {
      EXPECT_EQ(*replaygain, *row.replaygain);
    } else {
      // The refused word is quoted as it was given: "Off" has to come back as 'Off', with the
      // capital.
      EXPECT_EQ(replaygain.error(), fmt::format("invalid value '{}' (possible values: off, track, album)", row.value));
    }
    if (row.repeat) {
      EXPECT_EQ(*repeat, *row.repeat);
    } else {
      // The list names the words of this parser alone, so "track" is refused here with off, all
      // and one.
      EXPECT_EQ(repeat.error(), fmt::format("invalid value '{}' (possible values: off, all, one)", row.value));
    }
  }
}

}  // namespace
}  // namespace tavro::cli
