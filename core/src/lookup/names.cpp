/*
 * Reduces artist names and song titles to comparison keys in two stages. title_key and artist_key
 * first cut bracketed extras and featured artists but keep case and punctuation; normalize then
 * lower-cases the rest, splits it into words and joins them with single spaces. The cutting has to
 * come first, because normalize drops the brackets, dashes and dots that the cutting looks for.
 */
#include "lookup/names.h"

#include "base/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tavro_core::lookup::names {

namespace {

bool is_letter_or_number(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Splits at every character that is not a word character; a word keeps
// apostrophes only when `apostrophe` says they belong to words.
std::vector<std::string> words_of(std::string_view text, bool apostrophe) {
  std::vector<std::string> words;
  std::string word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next_code_point moves `pos` past the character, so its start is kept to copy all of its
    // bytes.
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(text, pos);
    if (is_letter_or_number(cp) || (apostrophe && cp == U'\'')) {
      word.append(text.substr(at, pos - at));
    } else if (!word.empty()) {
      // The clear makes the moved-from string surely empty before the next word is gathered in it.
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

constexpr std::array<std::string_view, 15> kExtraWords = {
    "ft",   "demo",  "edit",  "feat",   "live",    "mono",     "bonus",     "clean",
    "deluxe", "stereo", "version", "acoustic", "explicit", "featuring", "anniversary"};

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so "é" counts as one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string normalize(std::string_view text) {
  const std::string lower = text::unicode_lower(text);
  std::string spaced;
  spaced.reserve(lower.size());
  for (const char c : lower) {
    if (c == '&') {
      // The spaces make "R&B" and "R & B" both come out as "r and b".
      spaced += " and ";
    } else {
      spaced += c;
    }
  }
  std::vector<std::string> words;
  // Apostrophes stay during the split so that "don't" becomes "dont" and not "don t"; a word made
  // only of apostrophes ends up empty and is dropped.
  for (std::string& w : words_of(spaced, true)) {
    std::erase(w, '\'');
    if (!w.empty()) words.push_back(std::move(w));
  }
  std::size_t first = 0;
  // "The Who" becomes "who", but a lone "The" stays, so the key is not emptied.
  if (words.size() > 1 && words[0] == "the") first = 1;
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

bool is_extra_word(std::string_view text) {
  for (const std::string& w : words_of(text::unicode_lower(text), false)) {
    // Whole words are compared, so "alive" does not count as "live".
    if (std::find(kExtraWords.begin(), kExtraWords.end(), w) != kExtraWords.end()) return true;
    if (w.starts_with("remaster") && code_points(w) >= 8) return true;
  }
  return false;
}

std::string strip_brackets(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  for (;;) {
    const auto open = rest.find_first_of("([");
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    const char close = rest[open] == '(' ? ')' : ']';
    // Nesting is not counted: a group ends at the first closing bracket of its own kind. The
    // spaces around a dropped group stay behind, which is why the key functions collapse spaces
    // afterwards.
    const auto end = rest.find(close, open + 1);
    if (end == std::string_view::npos) {
      out.append(rest.substr(open));
      return out;
    }
    const std::string_view group = rest.substr(open, end - open + 1);
    if (!is_extra_word(group)) out.append(group);
    rest = rest.substr(end + 1);
  }
}

std::string_view cut_featuring(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kMarkers = {" feat. ", " feat ", " ft. ", " ft ", " featuring "};
  const std::string lower = text::ascii_lower(text);
  std::size_t cut = std::string_view::npos;
  // Lower-casing ASCII keeps byte positions, so a hit in `lower` is valid in `text`; npos is the
  // largest value, so min keeps the earliest hit. The result is a view into the argument, which
  // must outlive it.
  for (const std::string_view marker : kMarkers) cut = std::min(cut, lower.find(marker));
  return cut == std::string_view::npos ? text : text.substr(0, cut);
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (const std::string_view piece : text::split_white(text)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

std::string title_key(std::string_view title) {
  std::string s = strip_brackets(title);
  // Suffixes go from the end, one per round: "Song - Live - Remastered 2011" becomes "Song -
  // Live", then "Song". The first suffix without an extra word stops the loop, so "Song - Part 2"
  // stays whole.
  for (;;) {
    const auto dash = s.rfind(" - ");
    if (dash == std::string::npos || !is_extra_word(std::string_view(s).substr(dash + 3))) break;
    s.resize(dash);
  }
  std::string k = collapse_spaces(cut_featuring(s));
  // A title such as "(Live)" is cut to nothing and falls back to its full text.
  return k.empty() ? collapse_spaces(title) : k;
}

std::string artist_key(std::string_view name) {
  const std::string stripped = strip_brackets(name);
  std::string k = collapse_spaces(cut_featuring(stripped));
  return k.empty() ? collapse_spaces(name) : k;
}

}  // namespace tavro_core::lookup::names
