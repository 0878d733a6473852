#pragma once
// The parsed command line. Plain values, moved into the one path that runs.

#include "settings/play_modes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavro::cli {

using tavro_core::RepeatMode;
using tavro_core::ReplayGainMode;

struct LibraryCommand {
  struct Scan {
    friend bool operator==(const Scan&, const Scan&) = default;
  };
  struct Stats {
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  struct Search {
    std::vector<std::string> words;  // valid UTF-8; empty when none were given
    friend bool operator==(const Search&, const Search&) = default;
  };
  std::variant<Scan, Stats, Search> value;
  friend bool operator==(const LibraryCommand&, const LibraryCommand&) = default;
};

struct KeyCommand {
  struct Add {
    std::string name;
    std::vector<std::string> device;  // at least one word: "Pixel", "8", "Symfonium"
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct List {
    std::string name;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Revoke {
    std::string name;
    std::int64_t id = 0;  // the number `key list` shows
    friend bool operator==(const Revoke&, const Revoke&) = default;
  };
  std::variant<Add, List, Revoke> value;
  friend bool operator==(const KeyCommand&, const KeyCommand&) = default;
};

struct UserCommand {
  struct List {
    friend bool operator==(const List&, const List&) = default;
  };
  struct Passwd {
    std::string name;
    friend bool operator==(const Passwd&, const Passwd&) = default;
  };
  struct Key {
    KeyCommand command;
    friend bool operator==(const Key&, const Key&) = default;
  };
  std::variant<List, Passwd, Key> value;
  friend bool operator==(const UserCommand&, const UserCommand&) = default;
};

struct CliCommand {
  struct Play {
    std::vector<std::filesystem::path> files{};  // at least one
    // Seconds as given; the play command clamps them and decides which wins.
    std::optional<float> crossfade{};
    std::optional<float> gap{};
    ReplayGainMode replaygain = ReplayGainMode::Off;
    bool shuffle = false;
    RepeatMode repeat = RepeatMode::Off;
    friend bool operator==(const Play&, const Play&) = default;
  };
  struct Library {
    LibraryCommand command;
    std::optional<std::filesystem::path> db;
    friend bool operator==(const Library&, const Library&) = default;
  };
  struct Serve {
    std::optional<std::filesystem::path> config;
    friend bool operator==(const Serve&, const Serve&) = default;
  };
  struct Backup {
    std::optional<std::filesystem::path> config;
    friend bool operator==(const Backup&, const Backup&) = default;
  };
  struct Health {
    std::optional<std::filesystem::path> config;
    friend bool operator==(const Health&, const Health&) = default;
  };
  struct User {
    UserCommand command;
    std::optional<std::filesystem::path> config;
    friend bool operator==(const User&, const User&) = default;
  };
  std::variant<Play, Library, Serve, Backup, Health, User> value;
  friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

struct Cli {
  // Absent when the command line names none: the window starts.
  std::optional<CliCommand> command;
  // The top-level FILES in the order given (paths exactly as passed).
  std::vector<std::filesystem::path> files;
  friend bool operator==(const Cli&, const Cli&) = default;
};

}  // namespace tavro::cli
