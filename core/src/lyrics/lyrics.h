#pragma once
// Lyrics as LRC text or plain text: synced lines with start times, or plain
// lines. Parsing never fails; any text gives lyrics, at worst without lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::lyrics {

struct LyricLine {
  std::optional<std::int64_t> time_ms;  // present on every line of synced lyrics only
  std::string text;
  friend bool operator==(const LyricLine&, const LyricLine&) = default;
};

struct Lyrics {
  std::vector<LyricLine> lines;  // by time when synced, in text order when plain
  bool synced = false;
  std::int64_t file_offset_ms = 0;  // the text's own offset tag; 0 for plain lyrics
  std::string source;               // "file", "tags", "lrclib" or a cached entry's source

  // Every line's text joined with "\n".
  std::string plain_text() const;
  // The index of the line current at `position_ms` + `shift_ms` + the offset
  // tag (sums saturate); none for plain lyrics or before the first line.
  std::optional<std::size_t> line_at(std::int64_t position_ms, std::int64_t shift_ms) const;
  // Milliseconds until line `index` starts (never negative); none without it.
  std::optional<std::int64_t> time_to_line(std::size_t index, std::int64_t position_ms) const;

  friend bool operator==(const Lyrics&, const Lyrics&) = default;
};

// Linear in the text's size. The timed lines' texts, counted once per time,
// stay within four times the text (at least 64 KiB): the time tags read
// after that budget is spent give no lines. Plain lines, each counted with
// the line it becomes, stay within a budget of the same size: the plain
// lyrics end where it is spent.
Lyrics parse_lrc(std::string_view text, std::string_view source);

// "mm:ss", "mm:ss.f", "mm:ss.ff", "mm:ss.fff" or "mm:ss:ff" in milliseconds;
// none when it is not a time or does not fit a signed 64-bit count.
std::optional<std::uint64_t> parse_time_tag(std::string_view tag);

}  // namespace tavro_core::lyrics
