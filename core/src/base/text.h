#pragma once
// UTF-8 text helpers shared by every area.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::text {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subsequence (the
// rule of Python's errors="replace").
std::string lossy_utf8(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`; on an
// invalid sequence returns U+FFFD and advances past the maximal invalid
// subsequence.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_white_space(char32_t cp);

// A letter or digit in the Unicode sense (Alphabetic, or any numeric type).
bool is_alphanumeric(char32_t cp);

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view text);

// Splits at runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white(std::string_view text);

// C0 controls, DEL and C1 controls written as \n, \r, \t or \u{XX}, so
// logged names and paths cannot drive a terminal.
std::string escape_controls(std::string_view text);

std::string ascii_lower(std::string_view text);

// The full Unicode lower-case mapping of valid UTF-8 (root locale, so the
// result does not depend on the user's locale).
std::string unicode_lower(std::string_view text);

}  // namespace tavro_core::text
