/*
 * Decodes, checks and rewrites UTF-8 on top of one strict decoder, sequence_length, whose signed
 * result gives both validity and how far to move. next_code_point turns that result into a code
 * point and a new position, and trimming, splitting and escaping step through text with it. Since
 * a broken sequence comes out as U+FFFD and still advances by at least one byte, those loops end
 * on any input. Lower-casing beyond ASCII and the property look-ups are left to ICU.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

#include <fmt/core.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tavro_core::text {
namespace {

// Length of the valid sequence starting at `pos`, or the length of the
// maximal invalid subsequence negated (at least 1).
int sequence_length(std::string_view s, std::size_t pos, char32_t& cp) {
  // Reads s[pos] unchecked, so callers keep pos below the size.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need;
  // The range allowed for the next byte; only the first continuation byte can be narrower than 80
  // to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
    // surrogate; F0 and F4 below likewise bar overlong forms and values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF start no sequence and count as one bad byte.
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // The offending byte is not counted, as it may start a character: E2 82 41 gives -2, and the
    // next call decodes 41 as "A".
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
    // E2 82 AC builds 0x2, 0x82, then 0x20AC, and 3 is returned.
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  char32_t cp;
  while (pos < bytes.size()) {
    // Most text is mostly ASCII, which is told eight bytes at a time.
    for (std::uint64_t word; pos + 8 <= bytes.size(); pos += 8) {
      std::memcpy(&word, bytes.data() + pos, 8);
      // A set top bit marks a non-ASCII byte somewhere in the word; pos stays at the word's start
      // and the decoder takes over for one code point.
      if (word & 0x8080808080808080ull) break;
    }
    // The word loop can end exactly at the end of the text, where decoding would read past it.
    if (pos == bytes.size()) break;
    const int n = sequence_length(bytes, pos, cp);
    if (n < 0) return false;
    pos += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  char32_t cp;
  while (pos < bytes.size()) {
    const int n = sequence_length(bytes, pos, cp);
    if (n > 0) {
      out.append(bytes.substr(pos, n));
      pos += n;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += -n;
    }
  }
  return out;
}

// Needs pos < text.size(). On failure cp may hold a half-built value, hence the fixed U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  char32_t cp = 0;
  const int n = sequence_length(text, pos, cp);
  if (n > 0) {
    pos += n;
    return cp;
  }
  pos += -n;
  return 0xFFFD;
}

// Picks the shortest form for cp, up to U+10FFFF: 0x20AC takes the three-byte branch and gives E2
// 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  // ASCII answers without the property look-up: tab to carriage return and space.
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto byte = static_cast<unsigned char>(text[start]);
    if (byte < 0x80) {
      if (!is_white_space(byte)) break;
      ++start;
      continue;
    }
    // Decodes on a copy, so start moves only once the character proves to be white space.
    std::size_t next = start;
    if (!is_white_space(next_code_point(text, next))) break;
    start = next;
  }
  // From the end, one code point at a time: back over continuation bytes to
  // its first byte. Bytes that do not decode to exactly the tail are U+FFFD,
  // which is not white space.
  std::size_t end = text.size();
  while (end > start) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_white_space(last)) break;
      --end;
      continue;
    }
    // For a text ending in C2 A0 (no-break space), lead steps back from A0 to C2, the decode ends
    // at `end`, and both bytes go. The walk covers at most four bytes and never passes start.
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    std::size_t pos = lead;
    const char32_t cp = next_code_point(text, pos);
    if (pos != end || !is_white_space(cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // npos means no piece is open, which is how runs of white space yield no empty pieces.
  std::size_t piece_start = std::string_view::npos;
  while (pos < text.size()) {
    // Where this character begins; a piece ends here, before the white space that pos has already
    // passed.
    const std::size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    if (is_white_space(cp)) {
      if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start, at - piece_start));
      piece_start = std::string_view::npos;
    } else if (piece_start == std::string_view::npos) {
      piece_start = at;
    }
  }
  // A piece that reaches the end of the text has no white space to close it.
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned>(cp));
    } else {
      // Re-encoding also turns invalid bytes into U+FFFD.
      append_utf8(out, cp);
    }
  }
  return out;
}

// Bytes from 0x80 up fall outside A to Z, so multi-byte characters pass unchanged and the length
// stays the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  // Goes through UTF-16 and back; the full mapping can change the length, as "İ" becomes "i" plus
  // a combining dot.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace tavro_core::text
