/*
 * Checks that text is cut at runs of Unicode white space into slices of the original, with no
 * empty pieces at the ends or between neighbouring blanks.
 */
#include "base/pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro_core::lookup {
namespace {

TEST(CollectPieces, SplitsAtRunsOfUnicodeWhiteSpace) {
  // Some literals are broken before a letter because a \x escape takes in every hex digit that
  // follows: "\xA0b" would be read as one escape.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"empty", "", {}},
      {"only blanks", " \t\n\v\f\r \xC2\xA0\xE3\x80\x80", {}},
      {"iTunSMPB value",
       " 00000000 00000840 000001CA 00000000003F31F6",
       {"00000000", "00000840", "000001CA", "00000000003F31F6"}},
      {"runs of mixed blanks", "a \t\r\n b\v\fc", {"a", "b", "c"}},
      {"no-break and ideographic space",
       "a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {"a", "b", "c"}},
      {"next line and line separator",
       "a\xC2\x85"
       "b\xE2\x80\xA8"
       "c",
       {"a", "b", "c"}},
      {"zero-width space is not white space",
       "a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},
      {"invalid bytes stay inside their piece", "x\xFFy z", {"x\xFFy", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pieces point into c.text, which must outlive them.
    const auto pieces = collect_pieces(c.text);
    // Stops on a mismatch, as the loop indexes both lists by one count.
    ASSERT_EQ(pieces.size(), c.pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i], c.pieces[i]);
      // Slices of the text, not copies.
      EXPECT_GE(pieces[i].data(), c.text.data());
      EXPECT_LE(pieces[i].data() + pieces[i].size(), c.text.data() + c.text.size());
    }
  }
}

}  // namespace
}  // namespace tavro_core::lookup
