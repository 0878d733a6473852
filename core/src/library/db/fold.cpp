#include "library/db/fold.h"

#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>

namespace tavro_core::library::query {
namespace {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The accent table as a direct lookup over the span it covers: fold_key runs
// over every name of a library when lists are sorted.
constexpr char32_t kAccentFirst = 0x00C0;
constexpr char32_t kAccentEnd = 0x021C;

constexpr auto kAccentBase = [] {
  std::array<char, kAccentEnd - kAccentFirst> bases{};
  for (const auto& row : ACCENTS) {
    for (const char32_t c : row.chars) {
      // Fails the build when a row holds a character outside the span.
      if (c < kAccentFirst || c >= kAccentEnd) throw "accent outside the lookup span";
      char& slot = bases[c - kAccentFirst];
      if (slot == 0) slot = ascii_lower(row.base);
    }
  }
  return bases;
}();

void append_lower(std::string& out, char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Most characters outside the cased scripts have no lower-case form; this
  // spares them ICU's string machinery.
  if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) {
    text::append_utf8(out, cp);
    return;
  }
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, c);
  // The full mapping of one character is at most three UTF-16 units. The root
  // locale keeps the result the same whatever the user's locale is.
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(lower, 8, source, source_length, "", &status);
  if (U_FAILURE(status) || length > 8) {
    text::append_utf8(out, cp);
    return;
  }
  for (int32_t i = 0; i < length;) {
    UChar32 mapped;
    U16_NEXT(lower, i, length, mapped);
    text::append_utf8(out, static_cast<char32_t>(mapped));
  }
}

// Folds one character at or above U+0080.
void fold_char(std::string& out, char32_t cp) {
  switch (cp) {
    case 0x0152:
    case 0x0153: out += "oe"; return;
    case 0x00C6:
    case 0x00E6: out += "ae"; return;
    case 0x00DF: out += "ss"; return;
    default: break;
  }
  if (cp >= kAccentFirst && cp < kAccentEnd) {
    if (const char base = kAccentBase[cp - kAccentFirst]) {
      out.push_back(base);
      return;
    }
  }
  if (cp <= 0x00BF) {
    text::append_utf8(out, cp);
    return;
  }
  append_lower(out, cp);
}

bool is_ascii_word_char(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

}  // namespace

std::string fold_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII are copied whole and lower-cased in place: most names are
    // ASCII throughout.
    std::size_t end = pos;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    if (end > pos) {
      const std::size_t from = out.size();
      out.append(text, pos, end - pos);
      std::transform(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), out.begin() + static_cast<std::ptrdiff_t>(from),
                     ascii_lower);
      pos = end;
      if (pos == text.size()) break;
    }
    fold_char(out, text::next_code_point(text, pos));
  }
  return out;
}

std::vector<std::string> tokenize(std::string_view text) {
  const std::string folded = fold_key(text);
  std::vector<std::string> words;
  constexpr std::size_t kNone = std::string::npos;
  std::size_t start = kNone;
  std::size_t pos = 0;
  while (pos < folded.size()) {
    const std::size_t at = pos;
    const auto b = static_cast<unsigned char>(folded[pos]);
    bool word_char;
    if (b < 0x80) {
      word_char = is_ascii_word_char(b);
      ++pos;
    } else {
      word_char = text::is_alphanumeric(text::next_code_point(folded, pos));
    }
    if (word_char) {
      if (start == kNone) start = at;
    } else if (start != kNone) {
      words.emplace_back(folded, start, at - start);
      start = kNone;
    }
  }
  if (start != kNone) words.emplace_back(folded, start);
  return words;
}

bool words_match(const std::vector<std::string>& query_words, std::string_view text) {
  if (query_words.empty()) return true;
  return words_match_joined(query_words, joined_words(text));
}

std::string joined_words(std::string_view text) {
  std::string out;
  for (const auto& word : tokenize(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool words_match_joined(const std::vector<std::string>& query_words, std::string_view joined) {
  if (query_words.empty()) return true;
  if (joined.empty()) return false;  // no words at all
  // Words hold no spaces (they are runs of letters and digits), so a word
  // begins with the query exactly where the query is found at the start or
  // after a space; most names hold it nowhere, which one find settles.
  return std::all_of(query_words.begin(), query_words.end(), [&](const std::string& query) {
    for (std::size_t pos = joined.find(query); pos != std::string_view::npos; pos = joined.find(query, pos + 1)) {
      if (pos == 0 || joined[pos - 1] == ' ') return true;
    }
    return false;
  });
}

}  // namespace tavro_core::library::query
