#include "library/db/playlist.h"

#include "base/files.h"
#include "base/numbers.h"
#include "base/percent.h"
#include "base/text.h"
#include "settings/persist.h"

#include <fmt/format.h>

#include <algorithm>

namespace tavro_core::playlist {
namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string lossy(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

// The whole file as text: UTF-8 when it is valid, else every byte as the
// character of the same code (ISO 8859-1). Decided once for the whole file.
std::string decode(std::string_view bytes) {
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// Lines split at LF, a CR right before it going with it.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string percent_encode(std::string_view text) { return base::percent_encode(text, "/"); }

// Whether a file URL's path, as written, begins "/C:" with the colon as it
// is: a drive, whose slash goes. A colon written "%3A" there is no drive:
// that is how a path of this system that begins "/C:" is written. Escapes
// are read as in percent_decode, so an escaped first character is one.
bool starts_with_drive(std::string_view raw) {
  char decoded[3] = {};
  bool escaped[3] = {};
  std::size_t at = 0;
  for (int n = 0; n < 3; ++n) {
    if (at >= raw.size()) return false;
    const int hi = at + 2 < raw.size() && raw[at] == '%' ? hex_digit(raw[at + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(raw[at + 2]) : -1;
    if (lo >= 0) {
      decoded[n] = static_cast<char>(hi * 16 + lo);
      escaped[n] = true;
      at += 3;
    } else {
      decoded[n] = raw[at];
      ++at;
    }
  }
  // Only a one-byte drive is taken, so no character is cut in two.
  return decoded[0] == '/' && static_cast<unsigned char>(decoded[1]) < 0x80 && decoded[2] == ':' && !escaped[2];
}

// A URL of some scheme: at least two letters, digits or '+' before "://".
bool is_other_url(std::string_view entry) {
  const std::size_t at = entry.find("://");
  if (at == std::string_view::npos || at < 2) return false;
  return std::all_of(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(at), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+';
  });
}

// The components of a path, empty ones (repeated or trailing separators)
// left out.
std::vector<std::filesystem::path> parts(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The rest of `path` below `folder` joined by "/", when the folder's
// components lead it and something is left.
std::optional<std::string> below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto p = parts(path);
  const auto f = parts(folder);
  if (p.size() <= f.size() || !std::equal(f.begin(), f.end(), p.begin())) return std::nullopt;
  std::string rest;
  for (std::size_t i = f.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i].native();
  }
  return rest;
}

// Lossy like the paths: one byte that is not UTF-8 would make the reader
// take the whole file for ISO 8859-1.
std::string extinf_label(const PlaylistItem& item) {
  std::string label = item.label ? text::lossy_utf8(*item.label) : lossy(item.path.stem());
  std::replace(label.begin(), label.end(), '\r', ' ');
  std::replace(label.begin(), label.end(), '\n', ' ');
  return label;
}

// The line for one path: plain when the reader gives back exactly `wanted`
// from it, else a percent-encoded file URL (which the reader takes as it is).
std::string path_line(std::string plain, const std::string& wanted, const std::filesystem::path& folder) {
  if (plain.find_first_of("\r\n") == std::string::npos) {
    const auto entries = content_lines(plain);
    if (entries.size() == 1 && entries.front() == plain) {
      const auto read = entry_path(plain, folder);
      if (read && read->native() == wanted) return plain;
    }
  }
  return std::string(kFileScheme) + percent_encode(wanted);
}

}  // namespace

std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
  // The native name as bytes: an extension that is not UTF-8 has none.
  const std::string name = path.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return text::ascii_lower(ext);
}

bool is_playlist_file(const std::filesystem::path& path) {
  const auto ext = lowercase_extension(path);
  return ext && (*ext == "m3u" || *ext == "m3u8" || *ext == "pls");
}

std::string to_string(const PlaylistError& error) {
  switch (error.kind) {
    case PlaylistErrorKind::NotAPlaylist:
      return fmt::format("{} is not a playlist (expected .m3u, .m3u8 or .pls)", lossy(error.path));
    case PlaylistErrorKind::Read:
      return fmt::format("cannot read playlist {}: {}", lossy(error.path), error.error.message());
  }
  return {};
}

std::vector<std::string> content_lines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto line : lines(text)) {
    const auto trimmed = text::trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::string>> pls_file_entries(std::string_view text) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto line : lines(text)) {
    const auto trimmed = text::trim(line);
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = text::trim(trimmed.substr(0, eq));
    const auto value = text::trim(trimmed.substr(eq + 1));
    if (!key.starts_with("File") || value.empty()) continue;
    const auto number = base::parse_u32(key.substr(4));
    if (!number) continue;
    out.emplace_back(*number, std::string(value));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::filesystem::path normalize_lexically(const std::filesystem::path& path) {
  std::string root;
  std::vector<std::string> kept;
  std::size_t stayed_up = 0;  // leading ".." that had nothing to remove
  for (const auto& part : path) {
    const std::string& piece = part.native();
    if (piece.empty() || piece == ".") continue;
    if (piece == "/") {
      root = "/";
      continue;
    }
    if (piece == "..") {
      if (kept.size() > stayed_up) {
        kept.pop_back();
      } else {
        kept.push_back(piece);
        ++stayed_up;
      }
      continue;
    }
    kept.push_back(piece);
  }
  std::string out = root;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

std::optional<std::filesystem::path> entry_path(std::string_view entry, const std::filesystem::path& folder) {
  if (entry.starts_with(kFileScheme)) {
    const std::string_view raw = entry.substr(kFileScheme.size());
    std::string path = text::lossy_utf8(percent_decode(raw));
    // "/C:/Music/a.flac": the slash before a drive goes.
    if (starts_with_drive(raw)) path.erase(0, 1);
    return std::filesystem::path(std::move(path));
  }
  if (is_other_url(entry)) return std::nullopt;
  const std::filesystem::path given{std::string(entry)};
  return normalize_lexically(given.is_absolute() ? given : folder / given);
}

std::expected<PlaylistRead, PlaylistError> read_playlist(const std::filesystem::path& path) {
  const auto ext = lowercase_extension(path);
  const bool pls = ext && *ext == "pls";
  if (!pls && !(ext && (*ext == "m3u" || *ext == "m3u8"))) {
    return std::unexpected(PlaylistError{PlaylistErrorKind::NotAPlaylist, path, {}});
  }
  std::string bytes;
  if (auto failed = files::read_file(path, bytes)) {
    return std::unexpected(PlaylistError{PlaylistErrorKind::Read, path, failed});
  }
  const std::string text = decode(bytes);
  const std::filesystem::path folder = path.parent_path();

  std::vector<std::string> entries;
  if (pls) {
    for (auto& [number, value] : pls_file_entries(text)) entries.push_back(std::move(value));
  } else {
    entries = content_lines(text);
  }
  PlaylistRead out;
  for (const auto& entry : entries) {
    if (auto p = entry_path(entry, folder)) {
      out.paths.push_back(std::move(*p));
    } else {
      ++out.skipped;
    }
  }
  return out;
}

std::expected<void, WriteError> write_m3u(const std::filesystem::path& destination,
                                          std::span<const PlaylistItem> items) {
  const auto ext = lowercase_extension(destination);
  if (!ext || (*ext != "m3u" && *ext != "m3u8")) {
    return std::unexpected(WriteError{std::make_error_code(std::errc::invalid_argument),
                                      fmt::format("refusing to write a playlist to {}: not .m3u8",
                                                  lossy(destination))});
  }
  const std::filesystem::path folder = destination.parent_path();
  std::string out = "#EXTM3U\n";
  for (const auto& item : items) {
    if (item.label || item.duration) {
      const std::int64_t secs =
          item.duration ? std::chrono::duration_cast<std::chrono::seconds>(*item.duration).count() : -1;
      out += fmt::format("#EXTINF:{},{}\n", secs, extinf_label(item));
    }
    const std::string wanted = lossy(item.path);
    std::optional<std::string> rest;
    if (!folder.empty()) rest = below(item.path, folder);
    out += path_line(rest ? text::lossy_utf8(*rest) : wanted, wanted, folder);
    out += '\n';
  }
  if (auto written = persist::write_atomically(destination, out); !written) {
    return std::unexpected(WriteError{written.error(), written.error().message()});
  }
  return {};
}

}  // namespace tavro_core::playlist
