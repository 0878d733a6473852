#pragma once
// Name keys: the one fold that compares and sorts names without regard to
// case and accents, the words of a name, and when typed words match a name.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::library::query {

// A base letter and the characters that fold to it. Capital rows give a
// capital base, which the fold then lower-cases, so É and é both become e.
struct AccentRow {
  char base;
  std::u32string_view chars;
};

// Searched in this order; the first row holding a character wins.
inline constexpr std::array<AccentRow, 28> ACCENTS{{
    {'a', U"\u00E0\u00E1\u00E2\u00E3\u00E4\u00E5\u0101\u0103\u0105"},
    {'A', U"\u00C0\u00C1\u00C2\u00C3\u00C4\u00C5\u0100\u0102\u0104"},
    {'c', U"\u00E7\u0107\u0109\u010B\u010D"},
    {'C', U"\u00C7\u0106\u0108\u010A\u010C"},
    {'d', U"\u010F\u0111"},
    {'D', U"\u010E\u0110"},
    {'e', U"\u00E8\u00E9\u00EA\u00EB\u0113\u0115\u0117\u0119\u011B"},
    {'E', U"\u00C8\u00C9\u00CA\u00CB\u0112\u0114\u0116\u0118\u011A"},
    {'g', U"\u011D\u011F\u0121\u0123"},
    {'G', U"\u011C\u011E\u0120\u0122"},
    {'i', U"\u00EC\u00ED\u00EE\u00EF\u0129\u012B\u012D\u012F\u0131"},
    {'I', U"\u00CC\u00CD\u00CE\u00CF\u0128\u012A\u012C\u012E\u0130"},
    {'n', U"\u00F1\u0144\u0146\u0148\u0149"},
    {'N', U"\u00D1\u0143\u0145\u0147"},
    {'o', U"\u00F2\u00F3\u00F4\u00F5\u00F6\u00F8\u014D\u014F\u0151"},
    {'O', U"\u00D2\u00D3\u00D4\u00D5\u00D6\u00D8\u014C\u014E\u0150"},
    {'s', U"\u015B\u015D\u015F\u0161\u0219"},
    {'S', U"\u015A\u015C\u015E\u0160\u0218"},
    {'t', U"\u0163\u0165\u021B\u0167"},
    {'T', U"\u0162\u0164\u021A\u0166"},
    {'u', U"\u00F9\u00FA\u00FB\u00FC\u0169\u016B\u016D\u016F\u0171\u0173"},
    {'U', U"\u00D9\u00DA\u00DB\u00DC\u0168\u016A\u016C\u016E\u0170\u0172"},
    {'y', U"\u00FD\u00FF\u0177"},
    {'Y', U"\u00DD\u0178\u0176"},
    {'z', U"\u017A\u017C\u017E"},
    {'Z', U"\u0179\u017B\u017D"},
    {'l', U"\u0142"},
    {'L', U"\u0141"},
}};

// Folds a name character by character: Œ/œ to "oe", Æ/æ to "ae", ß to "ss",
// ASCII lower-cased, the accented letters of ACCENTS to their small base
// letter, U+0080..U+00BF kept, anything else to its full Unicode lower-case
// mapping. Invalid UTF-8 becomes U+FFFD. Never fails.
std::string fold_key(std::string_view text);

// The folded text cut into maximal runs of letters and digits (Unicode
// alphabetic or numeric), in order, repeats kept; possibly empty.
std::vector<std::string> tokenize(std::string_view text);

// True when every query word is a byte prefix of some word of tokenize(text).
// Query words are compared as given, so they come from tokenize too. A text
// without words matches no query words; no query words match anything.
bool words_match(const std::vector<std::string>& query_words, std::string_view text);

// tokenize(text) joined by single spaces: the words of a name made once, for
// names matched again and again.
std::string joined_words(std::string_view text);

// words_match over words that joined_words made.
bool words_match_joined(const std::vector<std::string>& query_words, std::string_view joined);

}  // namespace tavro_core::library::query
