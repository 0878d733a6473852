#pragma once
// Loading "server.toml": read the file, read the document, validate. Every
// user of the server's configuration comes through here.

#include "config/server_config.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::config {

enum class ConfigErrorKind {
  Read,     // the file cannot be opened or read, or is not UTF-8
  Parse,    // the TOML reader or the document rules refused the text
  Invalid,  // it read cleanly but validation found problems
};

// The error of loading a server configuration; `path` is kept as it was
// given (a relative one stays relative).
struct ConfigError {
  ConfigErrorKind kind = ConfigErrorKind::Read;
  std::filesystem::path path;
  // Read: the file system's error text; Parse: the positioned text (source
  // line and carets); Invalid: every problem, joined with "; ".
  std::string detail;

  // "cannot read config {path}: {detail}", "cannot parse config ...",
  // "invalid config ...".
  std::string message() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// The file's text: a Read error when it cannot be read or is not UTF-8.
[[nodiscard]] std::expected<std::string, ConfigError> read_server_config_text(const std::filesystem::path& path);

// Loads and validates the file. Blocking; touches nothing but the file and
// never writes; safe from any thread. At most one error: a file that does not
// parse is not validated.
[[nodiscard]] std::expected<ServerConfig, ConfigError> load_server_config(const std::filesystem::path& path);

// The document and validation steps on text already read; `path` only names
// the file in the error.
[[nodiscard]] std::expected<ServerConfig, ConfigError> server_config_from_text(std::string_view text,
                                                                               const std::filesystem::path& path);

// "server.toml" in the per-user configuration folder ("~/.config/tavro");
// none without per-user folders. A command's --config replaces it unchanged.
std::optional<std::filesystem::path> default_server_config_path();

}  // namespace tavro_core::config
