#include "config/document.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace tavro_core::config {
namespace {

std::string_view source_line(std::string_view source, std::uint32_t line) {
  for (std::uint32_t n = 1; n < line; ++n) {
    const auto next = source.find('\n');
    if (next == std::string_view::npos) return {};
    source.remove_prefix(next + 1);
  }
  source = source.substr(0, source.find('\n'));
  if (source.ends_with('\r')) source.remove_suffix(1);
  return source;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) (void)text::next_code_point(text, at);
  return count;
}

}  // namespace

// A quoted key may hold any character: none of them reaches a terminal raw.
std::string dotted(const std::vector<std::string>& key_path) {
  std::string out;
  for (const auto& key : key_path) out += (out.empty() ? "" : ".") + text::escape_controls(key);
  return out;
}

std::string render_document_error(const DocumentError& error, std::string_view source) {
  if (!error.span) {
    if (error.key_path.empty()) return error.message;
    return fmt::format("{}\nin `{}`", error.message, dotted(error.key_path));
  }
  const SourceSpan& span = *error.span;
  const std::string_view line = source_line(source, span.begin.line);
  const std::string number = fmt::to_string(span.begin.line);
  const std::string gutter(number.size() + 1, ' ');

  // From the column to the span's end, or to the end of the line when the
  // span goes on; never past the line, never less than one caret.
  const std::size_t column = std::max<std::uint32_t>(span.begin.column, 1);
  const std::size_t room = code_points(line) >= column ? code_points(line) - column + 1 : 0;
  std::size_t width = span.end.line == span.begin.line
                          ? (span.end.column > span.begin.column ? span.end.column - span.begin.column : 1)
                          : room;
  width = std::max<std::size_t>(std::min(width, room), 1);

  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", span.begin.line, column,
                     gutter, number, line, gutter, std::string(column, ' '), std::string(width, '^'), error.message);
}

}  // namespace tavro_core::config
