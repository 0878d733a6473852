/*
 * Parses LRC or plain lyrics into a Lyrics and answers questions about playback positions.
 * parse_lrc peels the leading tags off each line and puts the line in a timed or a plain list; a
 * single timed line is enough for the plain list to be left out of the result. Timed lines are
 * sorted, which the binary search in line_at depends on. The file's offset is stored beside the
 * times, not added to them, so line_at and time_to_line each add it to the position.
 */
#include "lyrics.h"

#include "base/numbers.h"
#include "base/text.h"

#include <algorithm>
#include <limits>

namespace tavro_core::lyrics {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding moves `next`, not `pos`, so the first character that is not white space stays in
    // the result.
    std::size_t next = pos;
    if (!text::is_white_space(text::next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string remove_word_tags(std::string_view text) {
  std::string out;
  for (;;) {
    const auto open = text.find('<');
    if (open == std::string_view::npos) {
      out.append(text);
      return out;
    }
    const auto close = text.find('>', open + 1);
    if (close != std::string_view::npos && parse_time_tag(text.substr(open + 1, close - open - 1))) {
      out.append(text.substr(0, open));
      text.remove_prefix(close + 1);
    } else {
      // Only the "<" is passed on, and the scan resumes right after it. So "<a <00:12.00>" still
      // loses its inner time tag and gives "<a ", while "<b>" is kept as text.
      out.append(text.substr(0, open + 1));
      text.remove_prefix(open + 1);
    }
  }
}

std::string collapse(std::string_view text) {
  std::string out;
  for (const std::string_view piece : text::split_white(text)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

// Lines end at "\n", "\r\n" or a lone "\r" (files from old Macs would
// otherwise read as one line); no empty line follows a final line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Skips the "\n" of a "\r\n" pair, which would otherwise add an empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

// Reads "minutes:seconds" with an optional fraction after "." or ":". "01:02.5" gives 60000 + 2000
// + 500 = 62500 ms. Minutes may go past 59, seconds may not.
std::optional<std::uint64_t> parse_time_tag(std::string_view tag) {
  const auto colon = tag.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto minutes = base::parse_u64(text::trim(tag.substr(0, colon)));
  if (!minutes) return std::nullopt;
  const std::string_view rest = tag.substr(colon + 1);
  const auto mark = rest.find_first_of(".:");
  const auto seconds = base::parse_u64(text::trim(rest.substr(0, mark)));
  if (!seconds || *seconds >= 60) return std::nullopt;
  const std::string_view fraction = mark == std::string_view::npos ? std::string_view() : rest.substr(mark + 1);
  // At most three digits, so `frac_ms` stays below 1000 and cannot overflow.
  if (fraction.size() > 3) return std::nullopt;
  std::uint64_t frac_ms = 0;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    frac_ms = frac_ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Pads to milliseconds: "5" becomes 500, "05" becomes 50, and an empty fraction stays 0.
  for (std::size_t i = fraction.size(); i < 3; ++i) frac_ms *= 10;
  std::uint64_t total = 0;
  // The limit is that of a signed 64-bit number because parse_lrc casts the result to one.
  if (__builtin_mul_overflow(*minutes, std::uint64_t{60'000}, &total) ||
      __builtin_add_overflow(total, *seconds * 1000 + frac_ms, &total) ||
      total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return total;
}

Lyrics parse_lrc(std::string_view text, std::string_view source) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::vector<LyricLine> timed;
  std::vector<std::string> plain;
  std::int64_t offset = 0;
  for (const std::string_view raw : split_lines(text)) {
    std::string_view rest = text::trim(raw);
    std::vector<std::int64_t> times;
    bool metadata = false;
    // A line may carry several times: "[00:10.00][00:50.00]Chorus" yields two timed lines with the
    // same words. A bracket without a colon, such as "[Chorus]", ends the loop and stays in the
    // text.
    while (rest.starts_with('[')) {
      const auto close = rest.find(']');
      if (close == std::string_view::npos) break;
      const std::string_view tag = rest.substr(1, close - 1);
      // Times are tried first, since they contain a colon too and would otherwise pass for
      // metadata.
      if (const auto t = parse_time_tag(tag)) {
        times.push_back(static_cast<std::int64_t>(*t));
      } else if (const auto colon = tag.find(':'); colon != std::string_view::npos) {
        if (text::ascii_lower(text::trim(tag.substr(0, colon))) == "offset") {
          // The last offset tag wins, and one that cannot be parsed resets the offset to 0. Its
          // place in the file does not matter, as it is stored only at the end.
          offset = base::parse_i64(text::trim(tag.substr(colon + 1))).value_or(0);
        }
        metadata = true;
      } else {
        break;
      }
      rest = trim_start(rest.substr(close + 1));
    }
    if (!times.empty()) {
      const std::string words = collapse(remove_word_tags(rest));
      // A time without words is kept as an empty line, so line_at moves off the previous words at
      // that point.
      for (const std::int64_t t : times) timed.push_back(LyricLine{t, words});
    } else if (!(rest.empty() && metadata)) {
      // Lines holding nothing but metadata tags never get here; truly blank lines do, and keep the
      // verses apart.
      plain.emplace_back(text::trim(rest));
    }
  }

  Lyrics out;
  out.source = std::string(source);
  if (!timed.empty()) {
    // Stable, so lines with equal times keep their order in the file.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const LyricLine& a, const LyricLine& b) { return *a.time_ms < *b.time_ms; });
    out.lines = std::move(timed);
    out.synced = true;
    out.file_offset_ms = offset;
    return out;
  }
  // Blank lines are cut from both ends but kept in between: "", "a", "", "b", "" becomes "a", "",
  // "b". If all are blank, the result has no lines.
  const auto first = std::find_if(plain.begin(), plain.end(), [](const std::string& l) { return !l.empty(); });
  const auto last = std::find_if(plain.rbegin(), plain.rend(), [](const std::string& l) { return !l.empty(); });
  if (first == plain.end()) return out;
  for (auto it = first; it != last.base(); ++it) out.lines.push_back(LyricLine{std::nullopt, std::move(*it)});
  return out;
}

std::string Lyrics::plain_text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i].text;
  }
  return out;
}

std::optional<std::size_t> Lyrics::line_at(std::int64_t position_ms, std::int64_t shift_ms) const {
  if (!synced || lines.empty()) return std::nullopt;
  // A positive offset brings lines forward: with 500, a line at 10000 ms is current from position
  // 9500.
  const std::int64_t target = base::sat_add(base::sat_add(position_ms, shift_ms), file_offset_ms);
  // Lines are sorted by time: the last one at or before the target.
  const auto after = std::upper_bound(lines.begin(), lines.end(), target, [](std::int64_t t, const LyricLine& l) {
    return t < l.time_ms.value_or(std::numeric_limits<std::int64_t>::min());
  });
  if (after == lines.begin()) return std::nullopt;
  // upper_bound stops at the first line after the target, so the one before it is current; among
  // equal times that is the last.
  return static_cast<std::size_t>(after - lines.begin() - 1);
}

std::optional<std::int64_t> Lyrics::time_to_line(std::size_t index, std::int64_t position_ms) const {
  if (index >= lines.size() || !lines[index].time_ms) return std::nullopt;
  // For a line at 10000 ms, position 9000 and offset 500 leave 500 ms; a line already passed gives
  // 0. No shift is taken here, so a caller that passes one to line_at has to add it to the
  // position.
  const std::int64_t until = base::sat_sub(*lines[index].time_ms, base::sat_add(position_ms, file_offset_ms));
  return std::max<std::int64_t>(until, 0);
}

}  // namespace tavro_core::lyrics
