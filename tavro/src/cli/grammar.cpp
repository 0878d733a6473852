/*
 * Declares the command line to CLI11, parses the arguments with it and maps the matches to a Cli
 * or a ParseExit. Each parse builds a fresh Grammar, whose members are the storage the options
 * write into. Words after "--" are first swapped for placeholders; then the parser runs, and
 * build() follows the chain of chosen subcommands to turn the stored strings into typed commands.
 * A parse error goes to exit_for instead, which picks between version, help and a usage error.
 * Only from_matches writes to a stream and ends the process.
 */
#include "cli/grammar.h"
#include "cli/shown.h"

#include "base/numbers.h"
#include "base/text.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace tavro::cli {
namespace {

namespace base = tavro_core::base;
namespace text = tavro_core::text;

constexpr const char* kConfigHelp = "Server config file (default: ~/.config/tavro/server.toml)";
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The table of modes is also the list of accepted words: a match returns the mode itself, a miss
// walks the table again to name its words in table order. A mode added to the table is thus
// accepted and listed without a change here.
template <typename Mode, std::size_t N>
std::expected<Mode, std::string> parse_mode(const std::array<Mode, N>& modes, std::string_view value) {
  for (const Mode mode : modes) {
    if (tavro_core::word(mode) == value) return mode;
  }
  std::string words;
  for (const Mode mode : modes) {
    if (!words.empty()) words += ", ";
    words += tavro_core::word(mode);
  }
  return std::unexpected(fmt::format("invalid value '{}' (possible values: {})", shown(value), words));
}

// A validator over one raw value: empty text when it is accepted, else the
// reason (the parser puts the argument's name in front).
template <typename Check>
CLI::Validator check(Check c, std::string description = "") {
  return CLI::Validator([c](std::string& value) { return c(value); }, std::move(description));
}

// Uses the same parser that build() converts with, so a text accepted here converts there as well.
std::string seconds_error(const std::string& value) {
  if (base::parse_f32(value)) return {};
  return fmt::format("invalid value '{}' (expected a number of seconds)", shown(value));
}

std::string key_number_error(const std::string& value) {
  if (base::parse_i64(value)) return {};
  return fmt::format("invalid value '{}' (expected a whole number in base 10)", shown(value));
}

std::string text_error(const std::string& value) {
  if (text::is_valid_utf8(value)) return {};
  return fmt::format("invalid value '{}' (not valid UTF-8)", shown(value));
}

std::string replaygain_error(const std::string& value) {
  auto mode = parse_replaygain_mode(value);
  return mode ? std::string() : mode.error();
}

std::string repeat_error(const std::string& value) {
  auto mode = parse_repeat_mode(value);
  return mode ? std::string() : mode.error();
}

// Where the play options land before they become CliCommand::Play.
struct PlayMatches {
  std::vector<std::string> files;
  // Raw text until build() converts it, which happens only when the option was given; the empty
  // default is never parsed.
  std::string crossfade;
  std::string gap;
  // The default has to be a word the mode parser accepts, because build() parses this string even
  // when the option was not given; the same holds for `repeat`.
  std::string replaygain = "off";
  bool shuffle = false;
  std::string repeat = "off";
};

// The whole grammar (the top-level command with all its commands, in the
// order of help), bound to the storage its matches land in. One per parse.
class Grammar {
 public:
  Grammar();
  // The options hold references to the members below and the callbacks capture `this`, so a copy
  // would write into the storage of the original.
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  ParseResult parse(const std::vector<std::string>& args);
  std::string top_help() const { return help_of(&app_); }

 private:
  std::string help_of(const CLI::App* command) const;
  CLI::App* add_command(CLI::App* parent, const char* name, const char* about);
  void add_help_command(CLI::App* parent);
  void add_config_option(CLI::App* command, std::string& into);
  void require_subcommand(CLI::App* command);
  void set_commands_enabled(bool enabled);

  ParseExit exit_for(const CLI::ParseError& error);
  ParseExit usage_error(std::string_view message, const CLI::App* at) const;
  // The texts of the checks that building Cli repeats after the parse.
  ParseExit subcommand_required() const;
  ParseExit not_recognized(const CLI::App* command) const;
  ParseExit not_provided(std::string_view id) const;
  ParseResult build();
  ParseResult build_library(CLI::App* chosen);
  ParseResult build_user(CLI::App* chosen);
  std::variant<KeyCommand, ParseExit> build_key(CLI::App* chosen);
  ParseExit help_command(const CLI::App* help) const;
  std::vector<CLI::App*> chain() const;

  // The words after "--" are always positional values; the parser forgets
  // that once a command's positionals have their least count. They reach it
  // as placeholders it takes for neither an option nor a command word, which
  // every positional turns back first.
  std::vector<const char*> hide_words_after_dashes(const std::vector<std::string>& args);
  std::string placeholder(std::size_t index) const;
  std::string from_placeholder(const std::string& value) const;
  std::string without_placeholders(std::string text) const;
  CLI::Validator positional_value() const;

  std::shared_ptr<CLI::Formatter> formatter_ = std::make_shared<CLI::Formatter>();
  CLI::App app_{"Tavro desktop audio player.", "tavro"};

  // app_ owns the commands; these pointers are set once in the constructor. The build functions
  // recognise the chosen command by comparing addresses with them, so a new command needs a
  // pointer here and a branch there, else it ends in not_recognized().
  CLI::App* play_ = nullptr;
  CLI::App* library_ = nullptr;
  CLI::App* scan_ = nullptr;
  CLI::App* stats_ = nullptr;
  CLI::App* search_ = nullptr;
  CLI::App* serve_ = nullptr;
  CLI::App* backup_ = nullptr;
  CLI::App* health_ = nullptr;
  CLI::App* user_ = nullptr;
  CLI::App* user_list_ = nullptr;
  CLI::App* passwd_ = nullptr;
  CLI::App* key_ = nullptr;
  CLI::App* key_add_ = nullptr;
  CLI::App* key_list_ = nullptr;
  CLI::App* key_revoke_ = nullptr;

  std::vector<std::string> files_;
  PlayMatches play_matches_;
  std::string db_;
  std::vector<std::string> words_;
  std::string serve_config_;
  std::string backup_config_;
  std::string health_config_;
  std::string user_config_;
  std::string passwd_name_;
  std::string add_name_;
  std::vector<std::string> device_;
  std::string list_name_;
  std::string revoke_name_;
  std::string revoke_id_;
  // The words after each `help` command (map nodes keep their addresses,
  // which the options write through).
  std::map<const CLI::App*, std::vector<std::string>> help_words_;
  // Commands that need a subcommand and were the last word given.
  std::vector<const CLI::App*> bare_;
  std::string marker_;                      // starts every placeholder, and no argument
  std::vector<std::string> after_dashes_;   // the words after "--", by placeholder number
  std::vector<std::string> placeholders_;   // what the parser is given for them
};

Grammar::Grammar() {
  app_.formatter(formatter_);
  app_.set_version_flag("-V,--version", fmt::format("tavro {}", kVersion), "Print version");
  // One command per line; and once a command is chosen no other command word
  // is recognised below it (`play a.flac library` plays a file "library").
  app_.require_subcommand(0, 1);
  app_.add_option("FILES", files_, "Files or folders to queue and play in the GUI")
      ->type_name("")
      ->transform(positional_value());

  play_ = add_command(&app_, "play",
                      "Play files, folders or playlists in order without the GUI. Keys: space, arrows, n/p, +/-, q");
  play_->add_option("FILES", play_matches_.files, "Audio files to play, in order")
      ->required()
      ->type_name("")
      ->transform(positional_value());
  play_->add_option("--crossfade", play_matches_.crossfade, "Crossfade between tracks, in seconds (max 3)")
      ->type_name("SECS")
      ->check(check(seconds_error));
  play_->add_option("--gap", play_matches_.gap, "Silence between tracks, in seconds (max 3)")
      ->type_name("SECS")
      ->check(check(seconds_error));
  play_->add_option("--replaygain", play_matches_.replaygain, "ReplayGain mode")
      ->type_name("REPLAYGAIN")
      ->default_str("off")
      ->check(check(replaygain_error, "{off,track,album}"));
  // Without the override a value other than the flag's own, as in "--shuffle=false", is an error,
  // and the Throw policy makes a second --shuffle one too. "--shuffle=true" still passes the
  // parser; parse() turns it down afterwards.
  play_->add_flag("--shuffle", play_matches_.shuffle, "Play in random order")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  play_->add_option("--repeat", play_matches_.repeat, "Repeat mode")
      ->type_name("REPEAT")
      ->default_str("off")
      ->check(check(repeat_error, "{off,all,one}"));

  library_ = add_command(&app_, "library",
                         "Build and search the library index (artists, albums, tracks) of your music folders");
  library_->add_option("--db", db_, "Index file to use instead of the default (`~/.local/share/tavro/library.db`)")
      ->type_name("FILE");
  require_subcommand(library_);
  scan_ = add_command(library_, "scan", "Index the music folders (only new and changed files are read)");
  stats_ = add_command(library_, "stats", "Counts: tracks, albums, artists, total length");
  search_ = add_command(library_, "search", "Find artists, albums and tracks (words match the start of words)");
  // transform() puts its validator ahead of those added with check(), although it is written last.
  // The check therefore sees the word the user typed and not its placeholder. The same order holds
  // for the other checked positionals.
  search_->add_option("WORDS", words_)->type_name("")->check(check(text_error))->transform(positional_value());
  add_help_command(library_);

  serve_ = add_command(&app_, "serve", "Run the headless server");
  add_config_option(serve_, serve_config_);
  backup_ = add_command(&app_, "backup",
                        "Back up the server's database now (it also does so on its own, see `[backup]`)");
  add_config_option(backup_, backup_config_);
  health_ = add_command(&app_, "health",
                        "Check that the server is running and answers (exit 0), e.g. for Docker's health check");
  add_config_option(health_, health_config_);

  user_ = add_command(&app_, "user", "Accounts on this machine's server: passwords and device keys");
  add_config_option(user_, user_config_);
  require_subcommand(user_);
  user_list_ = add_command(user_, "list", "The users in server.toml, and whether each has a password and device keys");
  passwd_ = add_command(user_, "passwd", "Set or change a user's password (asked for twice, not shown)");
  passwd_->add_option("NAME", passwd_name_)
      ->required()
      ->type_name("")
      ->check(check(text_error))
      ->transform(positional_value());
  key_ = add_command(user_, "key", "Device keys: one per phone, car app or PC; each can be revoked on its own");
  require_subcommand(key_);
  key_add_ = add_command(key_, "add", "Create a key for a device. It is shown once; copy it into the app");
  key_add_->add_option("NAME", add_name_)
      ->required()
      ->type_name("")
      ->check(check(text_error))
      ->transform(positional_value());
  key_add_->add_option("DEVICE", device_, "Which device it is for, e.g. \"Pixel 8 Symfonium\"")
      ->required()
      ->type_name("")
      ->check(check(text_error))
      ->transform(positional_value());
  key_list_ = add_command(key_, "list", "A user's keys: number, device, created, last used");
  key_list_->add_option("NAME", list_name_)
      ->required()
      ->type_name("")
      ->check(check(text_error))
      ->transform(positional_value());
  key_revoke_ = add_command(key_, "revoke", "Stop a key from working (the number comes from `key list`)");
  key_revoke_->add_option("NAME", revoke_name_)
      ->required()
      ->type_name("")
      ->check(check(text_error))
      ->transform(positional_value());
  key_revoke_->add_option("ID", revoke_id_)
      ->required()
      ->type_name("")
      ->check(check(key_number_error))
      ->transform(positional_value());
  add_help_command(key_);
  add_help_command(user_);

  add_help_command(&app_);
}

CLI::App* Grammar::add_command(CLI::App* parent, const char* name, const char* about) {
  CLI::App* command = parent->add_subcommand(name, about);
  // Below the top level, options the command does not know go to its
  // parent: that is how `--db` and the `--config` of `user` are global.
  command->fallthrough(parent != &app_);
  return command;
}

void Grammar::add_help_command(CLI::App* parent) {
  CLI::App* help = add_command(parent, "help", kHelpAbout);
  // The map entry made here is more than storage: build() takes a command for a `help` command
  // exactly when it has an entry. The constructor calls this after a parent's other commands, so
  // help lists it last.
  help->add_option("COMMAND", help_words_[help], "The subcommand whose help to print")
      ->type_name("")
      ->transform(positional_value());
}

void Grammar::add_config_option(CLI::App* command, std::string& into) {
  command->add_option("--config", into, kConfigHelp)->type_name("FILE");
}

void Grammar::require_subcommand(CLI::App* command) {
  command->require_subcommand(1, 1);
  // The parser calls this as it enters the command, with the number of words still to come. `tavro
  // user` gives 0 and is noted as bare, for which exit_for prints the whole help; `tavro user
  // --config x` gives 2 and gets a usage error instead.
  command->preparse_callback([this, command](std::size_t remaining) {
    if (remaining == 0) bare_.push_back(command);
  });
}

void Grammar::set_commands_enabled(bool enabled) {
  // An empty filter yields every declared subcommand, while get_subcommands() without an argument
  // yields just the parsed ones. The parser does not match disabled commands, so their names fall
  // through to FILES.
  for (CLI::App* command : app_.get_subcommands(std::function<bool(CLI::App*)>{})) command->disabled(!enabled);
}

// The direct subcommand of `parent` with that word, else none.
const CLI::App* find_command(const CLI::App* parent, const std::string& word) {
  for (const CLI::App* command : parent->get_subcommands(std::function<bool(const CLI::App*)>{})) {
    if (command->get_name() == word) return command;
  }
  return nullptr;
}

// Whether the parser takes the word for an option ("-5" is a value to it).
bool looks_like_option(const std::string& word) {
  std::string name;
  std::string rest;
  if (CLI::detail::split_long(word, name, rest)) return true;
  return CLI::detail::split_short(word, name, rest) && !(name[0] >= '0' && name[0] <= '9');
}

// Whether the first word that is no option is a top-level FILES value rather
// than a command word. Then no command word counts any more. The top level has
// no option that takes a value, so every other word stands for itself.
bool files_come_first(const std::vector<std::string>& args, const CLI::App& app) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Words behind the dashes reach the parser as placeholders, which match no command word, so
    // there is nothing to disable for them.
    if (word == "--") return false;
    if (looks_like_option(word)) continue;
    // This first plain word decides: `a.flac library` gives true, and "library" becomes a file;
    // `play a.flac` gives false.
    return find_command(&app, word) == nullptr;
  }
  return false;
}

// The number is padded to six digits: with a marker of one control character, index 2 gives that
// character followed by "000002". The equal width keeps one placeholder from being the start of
// another, as 1 would be of 10, which matters for the search in without_placeholders().
std::string Grammar::placeholder(std::size_t index) const { return fmt::format("{}{:06}", marker_, index); }

std::string Grammar::from_placeholder(const std::string& value) const {
  // An empty marker means that no "--" was given. A word that was already turned back passes
  // through unchanged, since the marker is chosen so that no argument starts with it.
  if (marker_.empty() || !value.starts_with(marker_)) return value;
  for (std::size_t i = 0; i < placeholders_.size(); ++i) {
    if (value == placeholders_[i]) return after_dashes_[i];
  }
  return value;
}

std::string Grammar::without_placeholders(std::string text) const {
  for (std::size_t i = 0; i < placeholders_.size(); ++i) {
    // The search goes on behind the inserted word, so text that came from the user is not searched
    // again for the same placeholder, and the loop ends even if the word contains it.
    for (auto at = text.find(placeholders_[i]); at != std::string::npos;
         at = text.find(placeholders_[i], at + after_dashes_[i].size())) {
      text.replace(at, placeholders_[i].size(), after_dashes_[i]);
    }
  }
  return text;
}

CLI::Validator Grammar::positional_value() const {
  // Returns an empty text, so it turns no value down; its work is the change made to `value` in
  // place, which later checks and the storage then see.
  return CLI::Validator(
      [this](std::string& value) {
        value = from_placeholder(value);
        return std::string();
      },
      "");
}

// For `tavro play -- -x.flac` the result is "tavro", "play" and placeholder 0, with "-x.flac" kept
// in after_dashes_[0]. The first "--" itself is dropped; a second one is a value like the rest.
// The returned pointers point into `args` and placeholders_, so both must stay unchanged until the
// parser is done.
std::vector<const char*> Grammar::hide_words_after_dashes(const std::vector<std::string>& args) {
  const auto dashes = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--");
  if (dashes != args.end()) {
    // A control character no argument starts with.
    marker_ = "\x01";
    // Grows the marker until it is longer than any run of this character at the start of an
    // argument: if one starts with a single "\x01", the marker becomes two.
    while (std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.starts_with(marker_); })) {
      marker_ += '\x01';
    }
    for (auto it = dashes + 1; it != args.end(); ++it) {
      after_dashes_.push_back(*it);
      placeholders_.push_back(placeholder(after_dashes_.size() - 1));
    }
  }
  std::vector<const char*> argv;
  // The parser skips the first entry as the program's name, so there has to be one even when
  // `args` is empty.
  argv.push_back(args.empty() ? "tavro" : args.front().c_str());
  for (auto it = args.begin() + (args.empty() ? 0 : 1); it != dashes; ++it) argv.push_back(it->c_str());
  for (const auto& p : placeholders_) argv.push_back(p.c_str());
  return argv;
}

ParseResult Grammar::parse(const std::vector<std::string>& args) {
  // Has to run before the parse, because it fills the marker and the tables that the positional
  // validators read.
  const std::vector<const char*> argv = hide_words_after_dashes(args);

  const bool files_first = files_come_first(args, app_);
  if (files_first) set_commands_enabled(false);
  try {
    app_.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& error) {
    // Help lists every command even when files made them words.
    set_commands_enabled(true);
    return exit_for(error);
  }
  set_commands_enabled(true);
  // The parser takes "--shuffle=true" as the flag itself; a flag takes no value.
  if (play_->parsed() && play_matches_.shuffle) {
    // Looks through argv and not `args`: there the words after "--" are placeholders, so a file
    // named "--shuffle=true" given behind the dashes is not mistaken for the flag.
    for (const char* word : argv) {
      if (std::string_view(word).starts_with("--shuffle=")) {
        return usage_error(fmt::format("{}: a flag takes no value", word), play_);
      }
    }
  }
  return build();
}

// The chosen commands from the top down: `tavro user key add` gives user_, key_ and key_add_, and
// a line without a command gives an empty list. Taking the front at each level is enough, because
// every level that has subcommands allows at most one.
std::vector<CLI::App*> Grammar::chain() const {
  std::vector<CLI::App*> out;
  const CLI::App* at = &app_;
  while (!at->get_subcommands().empty()) {
    out.push_back(at->get_subcommands().front());
    at = out.back();
  }
  return out;
}

// "tavro user key add": the command words from the top down.
std::string path_of(const CLI::App* command) {
  std::vector<std::string> names;
  for (const CLI::App* at = command; at != nullptr; at = at->get_parent()) names.push_back(at->get_name());
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : " ") + *it;
  return path;
}

std::string Grammar::help_of(const CLI::App* command) const {
  return formatter_->make_help(command, path_of(command), CLI::AppFormatMode::Normal);
}

ParseExit Grammar::usage_error(std::string_view message, const CLI::App* at) const {
  const std::string path = path_of(at);
  // Placeholders are turned back before shown() gets the message, so finding them does not depend
  // on what shown() does to the text.
  std::string out = fmt::format("tavro: {}\n", shown(without_placeholders(std::string(message))));
  out += formatter_->make_usage(at, path);
  out += fmt::format("For more information, try '{} --help'.\n", path);
  return {2, false, std::move(out)};
}

ParseExit Grammar::subcommand_required() const {
  return usage_error("a subcommand is required but one was not provided", &app_);
}

ParseExit Grammar::not_recognized(const CLI::App* command) const {
  return usage_error(fmt::format("the subcommand '{}' wasn't recognized", command->get_name()), &app_);
}

ParseExit Grammar::not_provided(std::string_view id) const {
  return usage_error(fmt::format("the following required argument was not provided: {}", id), &app_);
}

// Tells an option on the command line from one that merely holds its default. The name must be one
// the command declares: get_option throws for an unknown one, and the free function parse()
// answers that as a fault of the grammar with status 1.
bool given(const CLI::App* command, const char* option) { return command->get_option(option)->count() > 0; }

// The parser reports --help and --version as exceptions too, so the answers with status 0 also
// come from here. For a version request, what() is the version text itself.
ParseExit Grammar::exit_for(const CLI::ParseError& error) {
  if (dynamic_cast<const CLI::CallForVersion*>(&error) != nullptr) return {0, true, std::string(error.what()) + "\n"};
  const auto commands = chain();
  // -h or --help anywhere wins over any other complaint about the line, for
  // the deepest command that was given it.
  const CLI::App* helped = app_.get_help_ptr()->count() > 0 ? &app_ : nullptr;
  for (const CLI::App* command : commands) {
    if (command->get_help_ptr()->count() > 0) helped = command;
  }
  if (helped != nullptr) return {0, true, help_of(helped)};

  const CLI::App* at = commands.empty() ? &app_ : commands.back();
  // A command that needs a subcommand and got nothing after it, such as `tavro user`, is answered
  // with its full help, but still as an error: status 2 and standard error.
  for (const CLI::App* command : bare_) {
    if (command == at) return {2, false, help_of(at)};
  }
  // The parser only says a subcommand is missing; name the word it did not take.
  if (at->get_require_subcommand_min() > 0 && at->get_subcommands().empty() && !at->remaining().empty()) {
    const std::string word = at->remaining().front();
    // The word left over can also be an unknown option, which would read wrongly as an
    // unrecognized subcommand.
    if (looks_like_option(word)) return usage_error("The following argument was not expected: " + word, at);
    return usage_error(fmt::format("unrecognized subcommand '{}'", word), at);
  }
  return usage_error(error.what(), at);
}

// Starts at the command that `help` belongs to and goes down one level per word: `tavro user help
// key add` prints the help of `tavro user key add`, and `tavro user help` that of `tavro user`.
// The first unknown word ends the walk with a usage error.
ParseExit Grammar::help_command(const CLI::App* help) const {
  const CLI::App* target = help->get_parent();
  for (const std::string& word : help_words_.at(help)) {
    const CLI::App* next = find_command(target, word);
    if (next == nullptr) return usage_error(fmt::format("unrecognized subcommand '{}'", word), help);
    target = next;
  }
  return {0, true, help_of(target)};
}

std::optional<std::filesystem::path> given_path(const CLI::App* command, const char* option,
                                                const std::string& value) {
  // An absent option stays apart from one given with a value, so that the code that runs the
  // command can choose its own default path.
  if (!given(command, option)) return std::nullopt;
  return std::filesystem::path(value);
}

// Moves the strings out, so `values` must not be read afterwards.
std::vector<std::filesystem::path> paths_of(std::vector<std::string>& values) {
  std::vector<std::filesystem::path> out;
  out.reserve(values.size());
  for (auto& value : values) out.emplace_back(std::move(value));
  return out;
}

// The Cli value from the matches. The parse has already checked all of this;
// these checks only guard the mapping itself and answer as usage errors.
ParseResult Grammar::build() {
  const auto commands = chain();
  // Comes before any other mapping, because a `help` command can end the chain below several
  // parents and gives a text instead of a Cli.
  if (!commands.empty() && help_words_.contains(commands.back())) return help_command(commands.back());

  Cli cli;
  cli.files = paths_of(files_);
  if (commands.empty()) return cli;
  CLI::App* chosen = commands.front();

  if (chosen == play_) {
    CliCommand::Play play;
    play.files = paths_of(play_matches_.files);
    if (given(play_, "--crossfade")) {
      const auto secs = base::parse_f32(play_matches_.crossfade);
      if (!secs) return usage_error(seconds_error(play_matches_.crossfade), play_);
      play.crossfade = *secs;
    }
    if (given(play_, "--gap")) {
      const auto secs = base::parse_f32(play_matches_.gap);
      if (!secs) return usage_error(seconds_error(play_matches_.gap), play_);
      play.gap = *secs;
    }
    const auto replaygain = parse_replaygain_mode(play_matches_.replaygain);
    if (!replaygain) return not_provided("replaygain");
    play.replaygain = *replaygain;
    play.shuffle = play_matches_.shuffle;
    const auto repeat = parse_repeat_mode(play_matches_.repeat);
    if (!repeat) return not_provided("repeat");
    play.repeat = *repeat;
    cli.command = CliCommand{std::move(play)};
    return cli;
  }
  // A missing second command is passed on as null, which the callee answers with
  // subcommand_required().
  if (chosen == library_) return build_library(commands.size() > 1 ? commands[1] : nullptr);
  if (chosen == serve_) {
    cli.command = CliCommand{CliCommand::Serve{given_path(serve_, "--config", serve_config_)}};
    return cli;
  }
  if (chosen == backup_) {
    cli.command = CliCommand{CliCommand::Backup{given_path(backup_, "--config", backup_config_)}};
    return cli;
  }
  if (chosen == health_) {
    cli.command = CliCommand{CliCommand::Health{given_path(health_, "--config", health_config_)}};
    return cli;
  }
  if (chosen == user_) return build_user(commands.size() > 1 ? commands[1] : nullptr);
  return not_recognized(chosen);
}

ParseResult Grammar::build_library(CLI::App* chosen) {
  if (chosen == nullptr) return subcommand_required();
  LibraryCommand command;
  if (chosen == scan_) {
    command.value = LibraryCommand::Scan{};
  } else if (chosen == stats_) {
    command.value = LibraryCommand::Stats{};
  } else if (chosen == search_) {
    command.value = LibraryCommand::Search{std::move(words_)};
  } else {
    return not_recognized(chosen);
  }
  Cli cli;
  // --db is read from library_ even when it was written after the subcommand: in `tavro library
  // scan --db x`, scan does not know the option and hands it to its parent. build_user reads
  // --config from user_ for the same reason.
  cli.command = CliCommand{CliCommand::Library{std::move(command), given_path(library_, "--db", db_)}};
  return cli;
}

ParseResult Grammar::build_user(CLI::App* chosen) {
  if (chosen == nullptr) return subcommand_required();
  UserCommand command;
  if (chosen == user_list_) {
    command.value = UserCommand::List{};
  } else if (chosen == passwd_) {
    if (!given(passwd_, "NAME")) return not_provided("name");
    command.value = UserCommand::Passwd{std::move(passwd_name_)};
  } else if (chosen == key_) {
    const auto subcommands = key_->get_subcommands();
    auto key = build_key(subcommands.empty() ? nullptr : subcommands.front());
    // A usage error from the third level is returned as it is; only a real KeyCommand is wrapped
    // further.
    if (auto* exit = std::get_if<ParseExit>(&key)) return std::move(*exit);
    command.value = UserCommand::Key{std::move(std::get<KeyCommand>(key))};
  } else {
    return not_recognized(chosen);
  }
  Cli cli;
  cli.command = CliCommand{CliCommand::User{std::move(command), given_path(user_, "--config", user_config_)}};
  return cli;
}

std::variant<KeyCommand, ParseExit> Grammar::build_key(CLI::App* chosen) {
  if (chosen == nullptr) return subcommand_required();
  if (chosen == key_add_) {
    if (!given(key_add_, "NAME")) return not_provided("name");
    return KeyCommand{KeyCommand::Add{std::move(add_name_), std::move(device_)}};
  }
  if (chosen == key_list_) {
    if (!given(key_list_, "NAME")) return not_provided("name");
    return KeyCommand{KeyCommand::List{std::move(list_name_)}};
  }
  if (chosen == key_revoke_) {
    if (!given(key_revoke_, "NAME")) return not_provided("name");
    const auto id = base::parse_i64(revoke_id_);
    if (!given(key_revoke_, "ID") || !id) return not_provided("id");
    return KeyCommand{KeyCommand::Revoke{std::move(revoke_name_), *id}};
  }
  return not_recognized(chosen);
}

}  // namespace

ParseResult parse(const std::vector<std::string>& args) {
  // Parse errors are answered inside; anything else the parser throws is a
  // fault of the grammar itself and must not leave this module.
  try {
    Grammar grammar;
    return grammar.parse(args);
  } catch (const CLI::Error& error) {
    return ParseExit{1, false, fmt::format("tavro: command line: {}\n", shown(error.what()))};
  }
}

Cli from_matches(int argc, char** argv) {
  // An argc of 0 gives an empty list, which parse() can take.
  std::vector<std::string> args(argv, argv + argc);
  auto result = parse(args);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(result);
  std::FILE* stream = exit.to_stdout ? stdout : stderr;
  // A closed stream (`tavro --help | true`) changes nothing: the status stands.
  (void)std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  (void)std::fflush(stream);
  std::exit(exit.status);
}

std::string top_level_help() {
  try {
    Grammar grammar;
    return grammar.top_help();
  } catch (const CLI::Error& error) {
    return fmt::format("tavro: command line: {}\n", shown(error.what()));
  }
}

std::expected<ReplayGainMode, std::string> parse_replaygain_mode(std::string_view value) {
  return parse_mode(tavro_core::kReplayGainModes, value);
}

std::expected<RepeatMode, std::string> parse_repeat_mode(std::string_view value) {
  return parse_mode(tavro_core::kRepeatModes, value);
}

}  // namespace tavro::cli
