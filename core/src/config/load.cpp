/*
 * Builds a ServerConfig in stages: read the bytes, check the encoding, parse the TOML, map it to
 * the structure, validate. The first stage that fails ends the load with its ConfigError. Reading
 * and interpreting are separate functions so that LiveConfig::check can compare the text of two
 * rounds before it loads that same text.
 */
#include "config/load.h"

#include "base/files.h"
#include "base/text.h"
#include "base/user_dirs.h"
#include "config/document.h"
#include "config/validate.h"
#include "config/visit.h"

#include <fmt/format.h>

namespace tavro_core::config {

// LiveConfig::check also compares this text between rounds while the file cannot be read, so the
// same failure must give the same message or the change never settles.
std::string ConfigError::message() const {
  switch (kind) {
    case ConfigErrorKind::Read: return fmt::format("cannot read config {}: {}", path.string(), detail);
    case ConfigErrorKind::Parse: return fmt::format("cannot parse config {}: {}", path.string(), detail);
    case ConfigErrorKind::Invalid: return fmt::format("invalid config {}: {}", path.string(), detail);
  }
  return detail;
}

std::expected<ServerConfig, ConfigError> server_config_from_text(std::string_view text,
                                                                 const std::filesystem::path& path) {
  auto document = parse_document(text);
  if (!document) {
    return std::unexpected(ConfigError{ConfigErrorKind::Parse, path, render_document_error(document.error(), text)});
  }
  // Errors of this step are also of kind Parse: they carry positions in the source, so they must
  // be rendered against the same `text` that was parsed.
  auto config = visit_server_config(*document);
  if (!config) {
    return std::unexpected(ConfigError{ConfigErrorKind::Parse, path, render_document_error(config.error(), text)});
  }
  if (auto problems = validate_server_config(*config)) {
    return std::unexpected(ConfigError{ConfigErrorKind::Invalid, path, std::move(*problems)});
  }
  return std::move(*config);
}

std::expected<std::string, ConfigError> read_server_config_text(const std::filesystem::path& path) {
  std::string text;
  if (auto failed = files::read_file(path, text)) {
    return std::unexpected(ConfigError{ConfigErrorKind::Read, path, failed.message()});
  }
  // Checked here so that bad bytes are reported as a Read error and do not reach the parser.
  if (!text::is_valid_utf8(text)) {
    return std::unexpected(ConfigError{ConfigErrorKind::Read, path, "stream did not contain valid UTF-8"});
  }
  return text;
}

std::expected<ServerConfig, ConfigError> load_server_config(const std::filesystem::path& path) {
  auto text = read_server_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return server_config_from_text(*text, path);
}

// Only builds the path; whether the file exists shows when it is loaded.
std::optional<std::filesystem::path> default_server_config_path() {
  auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  return dirs->config / "server.toml";
}

}  // namespace tavro_core::config
