/*
 * Checks how text is folded into comparison keys, cut into words and matched against query words.
 * fold_key lower-cases and removes listed accents, tokenize works on the folded text, and
 * words_match takes words that are already folded together with raw text. Tables pin single
 * spellings, while two sweeps run through the whole accent table and all code points to hold the
 * fast paths to the plain rules. Text outside ASCII is written as UTF-8 byte escapes.
 */
#include "library/db/fold.h"

#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>
#include <vector>

namespace tavro_core::library::query {
namespace {

std::string utf8(char32_t cp) {
  std::string out;
  text::append_utf8(out, cp);
  return out;
}

// A key can have more letters than its input, as with ß to ss. Accents are removed only from
// letters in the table: others are just lower-cased, and a separate combining accent stays.
// Capital sigma gives the same small sigma at the end of a word as elsewhere, so a key does not
// depend on position.
TEST(FoldKey, FoldsCaseAndAccents) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Some literals are split in two because a hex escape takes in all hex digits that follow it:
  // without the break, the d of "delberg" would become part of the escape.
  const Case cases[] = {
      {"plain ascii", "Rodelberg", "rodelberg"},
      {"ascii keeps punctuation and digits", "AC/DC 2: The Best!", "ac/dc 2: the best!"},
      {"control characters stay", "a\tB\x01", "a\tb\x01"},
      {"accent table", "R\xC3\xB6" "delberg", "rodelberg"},
      {"small o with stroke", "Fj\xC3\xB8rd", "fjord"},
      {"capital with stroke", "\xC5\x81" "\xC3\xB3" "d\xC5\xBA", "lodz"},
      {"oe ligature", "\xC5\x92uvre", "oeuvre"},
      {"small oe ligature", "c\xC5\x93ur", "coeur"},
      {"ae ligature", "\xC3\x86on \xC3\xA6on", "aeon aeon"},
      {"sharp s", "Stra\xC3\x9F" "e", "strasse"},
      {"sharp s capitals", "STRASSE", "strasse"},
      {"dotted capital I gives plain i", "\xC4\xB0stanbul", "istanbul"},
      {"dotless i", "\xC4\xB1", "i"},
      {"n preceded by apostrophe", "\xC5\x89", "n"},
      {"s and t with comma below", "\xC8\x98\xC8\x9A", "st"},
      {"Greek lower-cased, accents kept", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",
       "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1"},
      {"capital sigma always small sigma", "\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x83"},
      {"Cyrillic", "\xD0\x9A\xD0\x98\xD0\x9D\xD0\x9E", "\xD0\xBA\xD0\xB8\xD0\xBD\xD0\xBE"},
      {"Cyrillic yo is not in the table", "\xD0\x81", "\xD1\x91"},
      {"CJK unchanged", "\xE5\x9D\x82\xE6\x9C\xAC", "\xE5\x9D\x82\xE6\x9C\xAC"},
      {"fullwidth capital", "\xEF\xBC\xA1", "\xEF\xBD\x81"},
      {"latin-1 signs kept", "\xC2\xAA\xC2\xBA\xC2\xB5\xC2\xA0", "\xC2\xAA\xC2\xBA\xC2\xB5\xC2\xA0"},
      {"accented letter outside the table", "\xC7\x8D", "\xC7\x8E"},
      {"decomposed accent kept", "E\xCC\x81", "e\xCC\x81"},
      {"supplementary plane capital", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"emoji unchanged", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
      {"invalid bytes become U+FFFD", "A\xFF" "B\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold_key(c.input), c.expected);
  }
}

TEST(FoldKey, SpellingsOfOneNameShareAKey) {
  const std::vector<std::vector<std::string>> groups = {
      {"Fj\xC3\xB6rd", "fjord", "FJ\xC3\x96RD", "Fj\xC3\x98rd"},
      {"\xC3\x89", "\xC3\xA9", "E", "e"},
      {"STRASSE", "Stra\xC3\x9F" "e", "strasse"},
      {"\xC5\x92UVRE", "\xC5\x93uvre", "OEuvre"},
      {"\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1", "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1"},
  };
  // Each spelling is compared with the first of its group, so this checks that keys agree and not
  // what they are.
  for (const auto& group : groups) {
    SCOPED_TRACE(group.front());
    for (const auto& spelling : group) EXPECT_EQ(fold_key(spelling), fold_key(group.front())) << spelling;
  }
}

// Every character of every row, capital or small, folds to the row's small
// base letter, and text around it is untouched.
TEST(FoldKey, EveryAccentFoldsToItsSmallBase) {
  for (const auto& row : ACCENTS) {
    // A row's base may be a capital or a small letter, while the key is always small: a base of
    // 'E' gives 'e'.
    const char small = static_cast<char>(row.base >= 'A' && row.base <= 'Z' ? row.base - 'A' + 'a' : row.base);
    for (const char32_t c : row.chars) {
      SCOPED_TRACE(static_cast<unsigned>(c));
      // The capital Y after the accent shows that plain ASCII is still folded once a longer
      // character has been handled.
      EXPECT_EQ(fold_key("x" + utf8(c) + "Y"), std::string("x") + small + "y");
    }
  }
}

// The shortcuts (ASCII runs, the accent lookup, skipping characters that do
// not change) must give exactly what the rules say for every code point.
TEST(FoldKey, AgreesWithTheFullLowerCaseMappingEverywhere) {
  // The reference mapping. Each code point is passed alone, so a capital sigma has no word before
  // it and becomes the ordinary small sigma, as fold_key gives it.
  auto icu_lower = [](char32_t cp) {
    // One code point takes one or two UTF-16 units, and the append macro moves n on by as many as
    // it wrote.
    UChar source[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(source, n, static_cast<UChar32>(cp));
    // Larger than the source because lower-casing can lengthen a character.
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lower, 8, source, n, "", &status);
    EXPECT_TRUE(U_SUCCESS(status));
    std::string out;
    // The loop has no increment of its own: U16_NEXT moves i past one unit or a surrogate pair.
    for (int32_t i = 0; i < length;) {
      UChar32 c;
      U16_NEXT(lower, i, length, c);
      text::append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
  };
  auto in_table = [](char32_t cp) {
    for (const auto& row : ACCENTS) {
      if (row.chars.find(cp) != std::u32string_view::npos) return true;
    }
    return false;
  };
  int failures = 0;
  for (char32_t cp = 0xC0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // These differ from plain lower-casing by design: the two ligatures and the sharp s expand to
    // two letters, and letters in the table lose their accent. The tests above cover them.
    if (cp == 0x152 || cp == 0x153 || cp == 0xC6 || cp == 0xE6 || cp == 0xDF || in_table(cp)) continue;
    const std::string folded = fold_key(utf8(cp));
    if (folded != icu_lower(cp)) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp);
      // Stops the sweep at the 21st mismatch, so that one broken rule does not flood the output
      // with a line for each code point.
      if (++failures > 20) break;
    }
  }
  // Below U+00C0 only A to Z may change, so 'K' becomes 'k' while signs such as the micro sign
  // stay as they are.
  for (char32_t cp = 0; cp < 0xC0; ++cp) {
    const char32_t expected = cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
    EXPECT_EQ(fold_key(utf8(cp)), utf8(expected)) << static_cast<unsigned>(cp);
  }
}

TEST(Tokenize, CutsFoldedTextIntoWords) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  };
  // Letters and numeric characters of any script form words, which keeps the ordinal indicator and
  // superscript two inside them. Everything else separates, including the replacement character
  // that an invalid byte turns into. Runs of separators give no empty words, so "!!!" yields an
  // empty list.
  const Case cases[] = {
      {"punctuation and dash", "UV/IR \xE2\x80\x93 Out in Front (Live)", {"uv", "ir", "out", "in", "front", "live"}},
      {"accents folded first", "Vetur R\xC3\xB3s \xE2\x80\x93 \xC3\x81g\xC3\xA6tis dagur",
       {"vetur", "ros", "agaetis", "dagur"}},
      {"repeats kept in order", "la la LA land", {"la", "la", "la", "land"}},
      {"digits are word characters", "Track 01-02", {"track", "01", "02"}},
      {"apostrophe separates", "Don't", {"don", "t"}},
      {"only punctuation", "!!!", {}},
      {"only blanks", "   ", {}},
      {"no-break and ideographic spaces separate", "a\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},
      {"empty", "", {}},
      {"Greek", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1!", {"\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1"}},
      {"CJK run is one word", "\xE5\x9D\x82\xE6\x9C\xAC \xE9\xBE\x8D", {"\xE5\x9D\x82\xE6\x9C\xAC", "\xE9\xBE\x8D"}},
      {"ordinal indicator is a letter", "N\xC2\xBA" "5", {"n\xC2\xBA" "5"}},
      {"superscript two is numeric", "x\xC2\xB2", {"x\xC2\xB2"}},
      {"roman numeral is a word", "\xE2\x85\xA0", {"\xE2\x85\xB0"}},
      {"middle dot separates", "a\xC2\xB7" "b", {"a", "b"}},
      {"emoji separates", "a\xF0\x9F\x8E\xB5" "b", {"a", "b"}},
      {"invalid bytes separate", "ab\xFF" "cd", {"ab", "cd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenize(c.input), c.expected);
  }
}

TEST(WordsMatch, EveryQueryWordPrefixesSomeWord) {
  struct Case {
    const char* name;
    // Expected in folded form already; a capital here matches nothing, as the "R" case shows.
    std::vector<std::string> query;
    std::string text;
    bool expected;
  };
  // In "Bandana Anthem" the letters "an" first occur twice inside a word, so the search must go on
  // past those hits to the start of the second word. Each query word is tested by itself, so two
  // may match the same text word, and an empty query matches any text.
  const Case cases[] = {
      {"both words present", {"uv", "ir"}, "UV/IR", true},
      {"no word starts with ir", {"uv", "ir"}, "UVIR", false},
      {"prefix of a word", {"fro"}, "Out in Front", true},
      {"prefix inside a word does not count", {"ront"}, "Out in Front", false},
      {"inside a word first, then at a word's start", {"an"}, "Bandana Anthem", true},
      {"only inside words, several times", {"an"}, "Bandana Cannon", false},
      {"folded text matches folded query", {"rode"}, "R\xC3\xB6" "delberg", true},
      {"query words are not folded", {"R"}, "Rodelberg", false},
      {"two query words may share a text word", {"fr", "front"}, "Front", true},
      {"order does not matter", {"front", "out"}, "Out in Front", true},
      {"one query word missing", {"out", "back"}, "Out in Front", false},
      {"query longer than the word", {"fronts"}, "Front", false},
      {"text without words", {"a"}, "!!!", false},
      {"empty text", {"a"}, "", false},
      {"no query words", {}, "anything", true},
      {"no query words, no text words", {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words_match(c.query, c.text), c.expected);
  }
}

}  // namespace
}  // namespace tavro_core::library::query
