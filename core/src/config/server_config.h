#pragma once
// The model of "server.toml". Reading and validation live beside it; the
// rest of the program receives a ServerConfig that has passed validation and
// never changes it (a reload replaces the whole value).
//
// Every member has the default that a missing key takes, so a value built
// with no arguments is the configuration of an empty file.

#include "base/web_address.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::config {

// An IP address and port, as `listen` takes it; host names are never looked up.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};  // network order; only the first 4 for IPv4
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct ServerSection {
  SocketAddress listen{false, {127, 0, 0, 1}, 4747};
  // Relative: from the configuration file's folder; absent: the per-user data folder's "server".
  std::optional<std::filesystem::path> data_dir;
  std::uint32_t rescan_minutes = 60;         // 0: no regular rescan
  std::uint32_t sign_in_attempts = 10;       // failures per window before lock-out; 0: no lock-out
  std::uint32_t sign_in_window_minutes = 15;  // at least 1 while the lock-out is on

  friend bool operator==(const ServerSection&, const ServerSection&) = default;
};

struct QuotaConfig {
  std::uint64_t default_user_bytes = 10737418240;     // 10 GiB
  std::uint64_t max_single_upload_bytes = 1073741824;  // 1 GiB; at least 1
  std::string upload_dir = "uploads";                  // plain relative, under the upload library's path
  std::map<std::string, std::uint64_t> overrides;      // user name -> bytes, in byte order of the names

  friend bool operator==(const QuotaConfig&, const QuotaConfig&) = default;
};

struct TranscodeConfig {
  // Kept with the configuration; nothing acts on it yet.
  std::uint32_t max_concurrent_jobs = 2;

  friend bool operator==(const TranscodeConfig&, const TranscodeConfig&) = default;
};

struct BackupConfig {
  std::optional<std::filesystem::path> dir;  // relative: from the configuration file's folder
  std::uint32_t every_hours = 24;            // 0: no periodic backups
  std::uint32_t keep = 7;                    // at least 1

  friend bool operator==(const BackupConfig&, const BackupConfig&) = default;
};

struct RadioConfig {
  std::vector<std::string> skip_genres = {"comedy",  "humor",   "humour",    "spoken", "parody",
                                          "pranks",  "novelty", "christmas", "holiday"};
  std::vector<std::string> skip_folders;

  friend bool operator==(const RadioConfig&, const RadioConfig&) = default;
};

struct LimitsConfig {
  std::uint32_t streams_per_user = 2;       // 1 to 3
  std::uint32_t device_keys_per_user = 10;  // 1 to 20

  friend bool operator==(const LimitsConfig&, const LimitsConfig&) = default;
};

struct LookupsConfig {
  bool lyrics = false;  // ask the online lyrics service
  bool info = false;    // look up artist and song information online
  std::string contact;  // sent in the lookups' user agent; printable ASCII, at most 200 bytes
  // Where the services are (a mirror, a self-hosted LRCLIB); read once at start.
  base::WebServices services;

  friend bool operator==(const LookupsConfig&, const LookupsConfig&) = default;
};

struct UserConfig {
  std::string name;
  bool admin = false;
  std::vector<std::string> shared_libraries;  // library ids, in order
  std::optional<std::string> upload_library{};  // a library id the user owns; absent: the first they own

  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

struct LibraryConfig {
  std::string id;  // the library's name
  std::filesystem::path path;
  std::optional<std::string> owner;
  bool shared = false;

  friend bool operator==(const LibraryConfig&, const LibraryConfig&) = default;
};

// Members in the order of the file's nine top-level keys; the lists keep the
// order of the file, which decides visibility and the default upload library.
struct ServerConfig {
  ServerSection server;
  QuotaConfig quota;
  TranscodeConfig transcode;
  BackupConfig backup;
  RadioConfig radio;
  LimitsConfig limits;
  LookupsConfig lookups;
  std::vector<UserConfig> users;
  std::vector<LibraryConfig> libraries;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

}  // namespace tavro_core::config
