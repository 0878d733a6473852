#pragma once
// Keys that compare equal when two spellings of an artist or a song title
// mean the same thing. The keys are stored and compared across runs, so the
// rules are exact and depend on no locale.

#include <string>
#include <string_view>

namespace tavro_core::lookup::names {

// Lower-case words (letters, numbers and the ASCII apostrophe, which is then
// dropped) joined by single spaces; "&" reads as "and" and a leading "the"
// goes when more words follow.
std::string normalize(std::string_view text);

// The title without bracketed additions holding an extra word, trailing
// " - Radio Edit"-like suffixes and featured artists; the collapsed title
// itself when that leaves nothing.
std::string title_key(std::string_view title);

// The primary artist: brackets with extra words and featured artists cut.
std::string artist_key(std::string_view name);

std::string strip_brackets(std::string_view text);
// The text before the first " feat. ", " feat ", " ft. ", " ft " or
// " featuring " (ASCII case ignored).
std::string_view cut_featuring(std::string_view text);
std::string collapse_spaces(std::string_view text);
// True when a word of the text is "live", "remastered", "feat" and the like.
bool is_extra_word(std::string_view text);

}  // namespace tavro_core::lookup::names
