/*
 * Tables of exact strings pin down how artist and title text becomes a lookup key. Normalizing
 * gives lower-case words parted by single spaces, the title and artist keys cut additions such as
 * live marks and featured artists but keep the case, and the song key joins both with the length.
 * Lyrics are cached under the song key, so a changed output here would leave earlier rows unfound.
 */
#include "lookup/names.h"

#include "lookup/song_query.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro_core::lookup::names {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Names, NormalizeIsByteExact) {
  const Case cases[] = {
      {"leading the", "The Beatles", "beatles"},
      {"the alone stays", "The", "the"},
      {"the the", "The The", "the"},
      {"slash separates", "AC/DC", "ac dc"},
      {"ascii apostrophe dropped", "Guns N' Roses", "guns n roses"},
      {"typographic apostrophe separates", "Don\xE2\x80\x99t Stop", "don t stop"},
      {"ampersand", "Earth, Wind & Fire", "earth wind and fire"},
      {"accents kept", "Sigur R\xC3\xB3s", "sigur r\xC3\xB3s"},
      {"two spaces", "  ", ""},
      {"punctuation only", "!!!", ""},
      {"decomposed accent splits", "Ro\xCC\x81s", "ro s"},
      {"dotted capital I lowers to i and a mark, which splits", "\xC4\xB0stanbul", "i stanbul"},
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"other numbers are word characters", "Area \xC2\xB2", "area \xC2\xB2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize(c.in), c.out);
  }
}

// Dash suffixes are cut from the end, one at a time: " - 2011 Remaster" goes first, then " - Radio
// Edit", leaving "Song". In "Live - Song" the last part holds no extra word, so the cutting stops
// there.
TEST(Names, TitleKeys) {
  const Case cases[] = {
      {"live bracket", "Song (Live at Wembley)", "Song"},
      {"remastered bracket", "Song [Remastered 2009]", "Song"},
      {"plain bracket stays", "Song (Love Me)", "Song (Love Me)"},
      {"dash suffixes", "Song - Radio Edit - 2011 Remaster", "Song"},
      {"dash without extra word", "Song - Part 2", "Song - Part 2"},
      {"only the last dash is tested", "Live - Song", "Live - Song"},
      {"featuring", "Song feat. Someone", "Song"},
      {"featuring in brackets", "Song (feat. Someone)", "Song"},
      {"empty key falls back", "(Live)", "(Live)"},
      {"unclosed bracket", "Song (Live", "Song (Live"},
      {"brackets do not nest", "a (b (c) d)", "a (b (c) d)"},
      {"spaces collapse", "  Song   [Live]  ", "Song"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(title_key(c.in), c.out);
  }
}

// When the cut would leave nothing, the trimmed input is the key: " feat. X" gives "feat. X".
TEST(Names, ArtistKeys) {
  const Case cases[] = {
      {"feat.", "Artist feat. Other", "Artist"},
      {"upper-case FT", "Artist FT Other", "Artist"},
      {"featuring", "Artist featuring Other", "Artist"},
      {"plain bracket", "Artist (Band)", "Artist (Band)"},
      {"live bracket", "Artist [Live]", "Artist"},
      {"cut leaves nothing", " feat. X", "feat. X"},
      {"no dash cut", "Artist - Live", "Artist - Live"},
      {"duo stays one", "Simon & Garfunkel", "Simon & Garfunkel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(artist_key(c.in), c.out);
  }
}

// A longer ending is accepted after "remaster", but the word must begin with it, and "live" inside
// "alive" does not count.
TEST(Names, ExtraWords) {
  EXPECT_TRUE(is_extra_word("(Remastered)"));
  EXPECT_TRUE(is_extra_word("2011 remastering"));
  EXPECT_TRUE(is_extra_word("(Live!)"));
  EXPECT_TRUE(is_extra_word("[Deluxe Version]"));
  EXPECT_FALSE(is_extra_word("(Remix)"));
  EXPECT_FALSE(is_extra_word("(Remast)"));
  EXPECT_FALSE(is_extra_word("(alive)"));
}

TEST(Names, SongKeys) {
  SongQuery q{215'499, "The Quiet Owls", "Night Train (Live)", std::nullopt, std::nullopt};
  EXPECT_EQ(song_key(q), "quiet owls|night train|215");
  // Lengths round to the nearest second: 215'499 ms gives 215 and 215'500 ms gives 216.
  q.length_ms = 215'500;
  EXPECT_EQ(song_key(q), "quiet owls|night train|216");
  q.length_ms.reset();
  EXPECT_EQ(song_key(q), "quiet owls|night train|0");
  // Adding half a second for the rounding must not wrap here, or the length would come out as 0.
  q.length_ms = UINT64_MAX;
  EXPECT_EQ(song_key(q), "quiet owls|night train|18446744073709551");
}

}  // namespace
}  // namespace tavro_core::lookup::names
