#pragma once
// The command line: its grammar, help and about texts, and the parse into Cli.

#include "base/version.h"
#include "cli/args.h"

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavro::cli {

inline constexpr std::string_view kVersion = tavro_core::base::kVersion;

// A parse that ends the process instead of giving a Cli: help and version
// (status 0, standard output) or a usage error (status 2, standard error);
// status 1 only when the grammar itself is at fault.
struct ParseExit {
  int status = 2;
  bool to_stdout = false;
  std::string text;  // whole lines, each ended by a line feed
  friend bool operator==(const ParseExit&, const ParseExit&) = default;
};

using ParseResult = std::variant<Cli, ParseExit>;

// Parses the process's arguments (args[0] is the program). Prints nothing.
ParseResult parse(const std::vector<std::string>& args);

// The parse as the entry point runs it: the Cli, or the exit text written to
// its stream and the process ended with its status.
Cli from_matches(int argc, char** argv);

// The top-level help, as `tavro --help` prints it.
std::string top_level_help();

// Value parsers of --replaygain and --repeat: exactly one of the words,
// case-sensitive; else a text that shows the rejected value and lists the
// accepted words in order (the parser names the argument).
std::expected<ReplayGainMode, std::string> parse_replaygain_mode(std::string_view value);
std::expected<RepeatMode, std::string> parse_repeat_mode(std::string_view value);

}  // namespace tavro::cli
