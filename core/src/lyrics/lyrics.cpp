#include "lyrics/lyrics.h"

#include "base/numbers.h"
#include "base/text.h"

#include <algorithm>
#include <limits>

namespace tavro_core::lyrics {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Timed lines may hold kBudgetFactor times the text (at least kMinBudget
// bytes), each line counting its text and kLineCost for its time and place.
constexpr std::size_t kBudgetFactor = 4;
constexpr std::size_t kMinBudget = 64 * 1024;
constexpr std::size_t kLineCost = 24;
// Plain lines have a budget of the same size of their own; each costs its
// text and the line it becomes in the lyrics. A text of line ends alone
// would otherwise give lyrics fifty times its size.
constexpr std::size_t kPlainLineCost = sizeof(LyricLine);

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!text::is_white_space(text::next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

// The text without word time tags ("<00:12.10>"), into `out`. One pass: a
// tag holding another "<" is never a time (times are digits, signs, ':' and
// '.'), so only the last "<" before each ">" is read as a tag, and every
// search starts where the one before ended.
void remove_word_tags(std::string_view text, std::string& out) {
  constexpr auto npos = std::string_view::npos;
  out.clear();
  std::size_t from = 0;  // start of the text not yet given to the output
  std::size_t open = text.find('<');
  std::size_t close = npos;  // the first ">" after `open`, once looked for
  bool close_known = false;
  while (open != npos) {
    if (!close_known || close < open) {
      close = text.find('>', open + 1);
      close_known = true;
    }
    // Without a ">" after it no later "<" opens a tag either.
    if (close == npos) break;
    const std::size_t next = text.find('<', open + 1);
    if (next > close && parse_time_tag(text.substr(open + 1, close - open - 1))) {
      out.append(text.substr(from, open - from));
      from = close + 1;
    }
    open = next;
  }
  out.append(text.substr(from));
}

// The white-space separated pieces of `text` joined by single spaces.
std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  constexpr auto npos = std::string_view::npos;
  std::size_t piece = npos;  // start of the piece being read
  const auto flush = [&](std::size_t end) {
    if (piece == npos) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(piece, end - piece));
    piece = npos;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto byte = static_cast<unsigned char>(text[pos]);
    bool blank = false;
    // ASCII is most of every lyrics text: no decoding for it.
    if (byte < 0x80) {
      ++pos;
      blank = byte == ' ' || (byte >= '\t' && byte <= '\r');
    } else {
      std::size_t next = pos;
      blank = text::is_white_space(text::next_code_point(text, next));
      pos = next;
    }
    if (blank) {
      flush(at);
    } else if (piece == npos) {
      piece = at;
    }
  }
  flush(text.size());
  return out;
}

// Lines end at "\n", "\r\n" or a lone "\r" (files from old Macs would
// otherwise read as one line); no empty line follows a final line end.
class LineReader {
 public:
  explicit LineReader(std::string_view text)
      : text_(text), next_lf_(text.find('\n')), next_cr_(text.find('\r')) {}

  bool next(std::string_view& line) {
    if (start_ >= text_.size()) return false;
    // Each search starts past the last one: one pass over the text in all.
    if (next_lf_ != npos && next_lf_ < start_) next_lf_ = text_.find('\n', start_);
    if (next_cr_ != npos && next_cr_ < start_) next_cr_ = text_.find('\r', start_);
    const std::size_t end = std::min(next_lf_, next_cr_);
    if (end == npos) {
      line = text_.substr(start_);
      start_ = text_.size();
      return true;
    }
    line = text_.substr(start_, end - start_);
    start_ = end + (text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n' ? 2 : 1);
    return true;
  }

 private:
  static constexpr auto npos = std::string_view::npos;
  std::string_view text_;
  std::size_t start_ = 0;
  std::size_t next_lf_;  // the first "\n" at or after start_, or npos
  std::size_t next_cr_;  // the first "\r" at or after start_, or npos
};

}  // namespace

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
  if (fraction.size() > 3) return std::nullopt;
  std::uint64_t frac_ms = 0;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    frac_ms = frac_ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  for (std::size_t i = fraction.size(); i < 3; ++i) frac_ms *= 10;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(*minutes, std::uint64_t{60'000}, &total) ||
      __builtin_add_overflow(total, *seconds * 1000 + frac_ms, &total) ||
      total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return total;
}

Lyrics parse_lrc(std::string_view text, std::string_view source) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // Timed lines as (time, text) pairs sorted apart from their texts, so the
  // sort moves 16 bytes a line; equal times keep their reading order.
  struct Timed {
    std::int64_t time;
    std::size_t text;  // index into texts
  };
  std::vector<Timed> timed;
  std::vector<std::string> texts;
  // Plain lines as pieces of `text`, trimmed; their strings are made only
  // for the lyrics, when no line was timed.
  std::vector<std::string_view> plain;
  std::int64_t offset = 0;
  std::string untagged;  // reused by every line
  std::vector<std::int64_t> times;
  // Lines of LRC files are some 40 bytes long.
  timed.reserve(text.size() / 40);
  texts.reserve(text.size() / 40);
  // What the timed lines may hold, their texts counted once per time:
  // a few times the text itself, so no text costs more than that.
  std::size_t budget = std::max(text.size(), kMinBudget / kBudgetFactor) * kBudgetFactor;
  std::size_t plain_budget = budget;
  LineReader reader(text);
  for (std::string_view raw; reader.next(raw);) {
    std::string_view rest = text::trim(raw);
    times.clear();
    bool metadata = false;
    while (rest.starts_with('[')) {
      const auto close = rest.find(']');
      if (close == std::string_view::npos) break;
      const std::string_view tag = rest.substr(1, close - 1);
      if (const auto t = parse_time_tag(tag)) {
        times.push_back(static_cast<std::int64_t>(*t));
      } else if (const auto colon = tag.find(':'); colon != std::string_view::npos) {
        if (text::ascii_lower(text::trim(tag.substr(0, colon))) == "offset") {
          offset = base::parse_i64(text::trim(tag.substr(colon + 1))).value_or(0);
        }
        metadata = true;
      } else {
        break;
      }
      rest = trim_start(rest.substr(close + 1));
    }
    if (!times.empty()) {
      remove_word_tags(rest, untagged);
      texts.push_back(collapse(untagged));
      const std::size_t cost = texts.back().size() + kLineCost;
      for (const std::int64_t t : times) {
        // Every time of a line repeats its text in the lyrics and in each
        // answer made of them: past the budget the lyrics end.
        if (cost > budget) {
          budget = 0;
          break;
        }
        budget -= cost;
        timed.push_back(Timed{t, texts.size() - 1});
      }
    } else if (!(rest.empty() && metadata)) {
      const std::string_view line = text::trim(rest);
      // Past the budget the plain lyrics end.
      const std::size_t cost = line.size() + kPlainLineCost;
      if (cost > plain_budget) {
        plain_budget = 0;
      } else {
        plain_budget -= cost;
        plain.push_back(line);
      }
    }
  }

  Lyrics out;
  out.source = std::string(source);
  if (!timed.empty()) {
    std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.time < b.time; });
    out.lines.reserve(timed.size());
    // A text shared by several time tags is copied for all but its last line.
    std::vector<std::uint32_t> uses(texts.size(), 0);
    for (const Timed& t : timed) ++uses[t.text];
    for (const Timed& t : timed) {
      std::string& words = texts[t.text];
      out.lines.push_back(LyricLine{t.time, --uses[t.text] == 0 ? std::move(words) : words});
    }
    out.synced = true;
    out.file_offset_ms = offset;
    return out;
  }
  const auto first = std::find_if(plain.begin(), plain.end(), [](std::string_view l) { return !l.empty(); });
  const auto last = std::find_if(plain.rbegin(), plain.rend(), [](std::string_view l) { return !l.empty(); });
  if (first == plain.end()) return out;
  out.lines.reserve(static_cast<std::size_t>(last.base() - first));
  for (auto it = first; it != last.base(); ++it) out.lines.push_back(LyricLine{std::nullopt, std::string(*it)});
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
  const std::int64_t target = base::sat_add(base::sat_add(position_ms, shift_ms), file_offset_ms);
  // A server's lyrics may come unsorted: the last line in list order that
  // has started, not a search that assumes order.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].time_ms && *lines[i].time_ms <= target) return i;
  }
  return std::nullopt;
}

std::optional<std::int64_t> Lyrics::time_to_line(std::size_t index, std::int64_t position_ms) const {
  if (index >= lines.size() || !lines[index].time_ms) return std::nullopt;
  const std::int64_t until = base::sat_sub(*lines[index].time_ms, base::sat_add(position_ms, file_offset_ms));
  return std::max<std::int64_t>(until, 0);
}

}  // namespace tavro_core::lyrics
