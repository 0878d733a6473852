/*
 * Tests reading of tags, lyrics and gains, both from whole audio files and through the small value
 * parsers. The TagFiles fixture encodes one short tone into many formats with ffmpeg, then adds by
 * hand what ffmpeg does not write, and its tests share the resulting folder. For rules on which
 * tag wins, mp3_with wraps an untagged MP3 in chosen ID3v2, APE and ID3v1 bytes, and the result is
 * compared field by field with an expected TrackTags. Unreadable files must give an exact error
 * message, and the parser tests at the end need no files.
 */
#include "tags/tags.h"

#include "support/temp_dir.h"
#include "tag_bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace tavro_core::tags {
namespace {

using namespace tavro_test::tag_bytes;
using tavro_test::TempDir;

// Stops setup with the failing command in the message, instead of letting tests run on missing
// files.
void must_run(const std::string& command) {
  if (tavro_test::run(command) != 0) throw std::runtime_error("fixture command failed: " + command);
}

// Every field of TrackTags but the audio properties.
void expect_same_tags(const TrackTags& got, const TrackTags& want) {
  EXPECT_EQ(got.title, want.title);
  EXPECT_EQ(got.artist, want.artist);
  EXPECT_EQ(got.album, want.album);
  EXPECT_EQ(got.album_artist, want.album_artist);
  EXPECT_EQ(got.artist_sort, want.artist_sort);
  EXPECT_EQ(got.album_artist_sort, want.album_artist_sort);
  EXPECT_EQ(got.genre, want.genre);
  EXPECT_EQ(got.track_no, want.track_no);
  EXPECT_EQ(got.track_total, want.track_total);
  EXPECT_EQ(got.disc_no, want.disc_no);
  EXPECT_EQ(got.disc_total, want.disc_total);
  EXPECT_EQ(got.year, want.year);
  // Presence is compared before the values, since an empty optional must not be dereferenced. The
  // ASSERT leaves only this lambda, so the other gains are still checked after a mismatch. Values
  // are compared with a small float tolerance.
  auto gain = [](const char* what, std::optional<float> g, std::optional<float> w) {
    SCOPED_TRACE(what);
    ASSERT_EQ(g.has_value(), w.has_value());
    if (g) {
      EXPECT_FLOAT_EQ(*g, *w);
    }
  };
  gain("track gain", got.track_gain_db, want.track_gain_db);
  gain("track peak", got.track_peak, want.track_peak);
  gain("album gain", got.album_gain_db, want.album_gain_db);
  gain("album peak", got.album_peak, want.album_peak);
}

// Fixtures shared by the whole suite: a 0.2 s tone encoded to every format,
// tagged by ffmpeg and, where ffmpeg cannot, by hand.
class TagFiles : public ::testing::Test {
 protected:
  // The steps depend on each other: ffmpeg needs the tone, and the copy, the added RIFF chunk and
  // the added MP4 atoms need ffmpeg's files.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const std::string d = dir_->path().string() + "/";
    must_run("sox -n -b 16 -r 44100 -c 2 " + d + "tone.wav synth 0.2 sine 440");

    // The spaces around the title are deliberate input: the expected title is "Title" without
    // them. Track and disc are given as number/total, and the date is a full one of which only the
    // year is expected.
    const std::string common =
        " -metadata title='  Title  ' -metadata artist=Artist -metadata album=Album"
        " -metadata album_artist='Album Artist' -metadata genre=Rock -metadata track=3/12 -metadata disc=1/2"
        " -metadata date=2011-05-03";
    // Signs and the "dB" unit are part of the text, so these files also exercise the gain parser:
    // "+0.10 dB" must come back as 0.1.
    const std::string gains =
        " -metadata REPLAYGAIN_TRACK_GAIN='-7.32 dB' -metadata REPLAYGAIN_TRACK_PEAK=0.988547"
        " -metadata REPLAYGAIN_ALBUM_GAIN='+0.10 dB' -metadata REPLAYGAIN_ALBUM_PEAK=1.000000";
    const std::string vorbis_sorts = " -metadata ARTISTSORT='Artist, The' -metadata ALBUMARTISTSORT='Album Artist, The'";
    const std::string id3_sorts = " -metadata artist-sort='Artist, The'";
    // Each entry holds the ffmpeg options for one output and its file name. Options apply only to
    // the output after them, so entries do not affect each other, but each must repeat all it
    // needs.
    const std::pair<std::string, const char*> outputs[] = {
        {common + gains + vorbis_sorts, "tagged.flac"},
        {"-c:a libvorbis" + common + gains + vorbis_sorts, "tagged.ogg"},
        {"-c:a libopus" + common + gains + vorbis_sorts, "tagged.opus"},
        {"-id3v2_version 4" + common + gains + id3_sorts, "tagged4.mp3"},
        {"-id3v2_version 3" + common + gains + id3_sorts, "tagged3.mp3"},
        {"-write_id3v2 1" + common + gains + id3_sorts, "tagged.aiff"},
        {"-metadata title=Name -metadata author=Author", "text_chunks.aiff"},
        {common, "info.wav"},
        {"-metadata title='Info Title' -metadata genre=Jazz", "id3_info.wav"},
        {"-movie_timescale 44100" + common, "tagged.m4a"},
        {"-map_metadata -1", "plain.wav"},
        {"-map_metadata -1 -id3v2_version 0", "bare.mp3"},
        {"-c:a libopus -metadata R128_TRACK_GAIN=-1280 -metadata R128_ALBUM_GAIN=-512", "r128.opus"},
        {"-c:a libopus -metadata R128_TRACK_GAIN=-1280 -metadata REPLAYGAIN_TRACK_GAIN='-2.5 dB'", "r128_rg.opus"},
        {"-c:a libopus -metadata r128_track_gain=40000", "r128_wide.opus"},
        {"-c:a libopus -metadata R128_TRACK_GAIN=-32768 -metadata REPLAYGAIN_ALBUM_GAIN='+100 dB'"
         " -metadata R128_ALBUM_GAIN=-512",
         "r128_loud.opus"},
        {"-c:a libvorbis -metadata R128_TRACK_GAIN=-1280", "r128.ogg"},
        {"-c:a libvorbis -metadata 'LYRICS=\n\n' -metadata 'UNSYNCEDLYRICS=la la'", "blank_lyrics.ogg"},
        {"-c:a libvorbis -metadata 'LYRICS=\n\nfirst line\n'", "lyrics.ogg"},
        {"-movie_timescale 44100 -metadata lyrics='words in mp4'", "lyrics.m4a"},
    };
    // One ffmpeg run writes them all: starting ffmpeg costs more than encoding.
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + d + "tone.wav";
    for (const auto& [options, file] : outputs) command += " " + options + " " + d + file;
    must_run(command);
    // A FLAC stream under an MP3 name shows whether the reader goes by content or by extension.
    must_run("cp " + d + "tagged.flac " + d + "flac_named.mp3");

    // The file already has the INFO list that ffmpeg wrote. With this chunk added it carries two
    // tags that disagree on the title, and only the INFO list has a genre.
    riff_append_chunk(at("id3_info.wav"), "id3 ",
                      id3v2_tag(4, {id3_text(4, "TIT2", "ID3 Title"), id3_text(4, "TPE1", "Artist"),
                                    id3_text(4, "TRCK", "3/12")}));
    // ffmpeg writes no iTunes freeform atoms and no sort atoms; writers
    // spell the freeform names in either case.
    mp4_add_items(at("tagged.m4a"), {mp4_text_item("soar", "Artist, The"), mp4_text_item("soaa", "Album Artist, The"),
                                     mp4_freeform_item("replaygain_track_gain", "-7.32 dB"),
                                     mp4_freeform_item("REPLAYGAIN_TRACK_PEAK", "0.988547"),
                                     mp4_freeform_item("Replaygain_Album_Gain", "+0.10 dB"),
                                     mp4_freeform_item("replaygain_album_peak", "1.000000")});
  }

  static void TearDownTestSuite() { dir_.reset(); }

  static std::filesystem::path at(std::string_view name) { return dir_->path() / name; }

  // The bare MP3 with hand-made tags: ID3v2 in front, APE and ID3v1 behind.
  static std::filesystem::path mp3_with(const std::string& name, const std::string& id3v2, const std::string& ape,
                                        const std::string& id3v1) {
    // The tests share one folder and an existing file would be overwritten, so each caller needs a
    // name of its own.
    const auto path = at(name);
    tavro_test::write_file(path, id3v2 + tavro_test::read_file(at("bare.mp3")) + ape + id3v1);
    return path;
  }

 private:
  // One folder serves the suite; it is created in the suite's setup, and dropping the pointer
  // deletes it.
  static inline std::unique_ptr<TempDir> dir_;
};

// The values expected from a file that carries all of the common, gain and sort metadata. The
// FormatTable test removes fields from a copy where a format cannot deliver them, so a change here
// must match the metadata strings in the setup.
TrackTags full_tags() {
  TrackTags t;
  t.title = "Title";
  t.artist = "Artist";
  t.album = "Album";
  t.album_artist = "Album Artist";
  t.artist_sort = "Artist, The";
  t.album_artist_sort = "Album Artist, The";
  t.genre = "Rock";
  t.track_no = 3;
  t.track_total = 12;
  t.disc_no = 1;
  t.disc_total = 2;
  t.year = 2011;
  t.track_gain_db = -7.32f;
  t.track_peak = 0.988547f;
  t.album_gain_db = 0.1f;
  t.album_peak = 1.0f;
  return t;
}

TEST_F(TagFiles, FormatTable) {
  TrackTags id3 = full_tags();
  id3.album_artist_sort.reset();  // ffmpeg writes it as a user text frame
  TrackTags id3v23 = id3;
  id3v23.artist_sort.reset();  // so it does the artist's in version 2.3

  TrackTags info;  // RIFF INFO holds no album artist, disc or gains
  info.title = "Title";
  info.artist = "Artist";
  info.album = "Album";
  info.genre = "Rock";
  info.track_no = 3;
  info.track_total = 12;
  info.year = 2011;

  // Title, artist and track come from the ID3 chunk, and the genre from INFO. The INFO title "Info
  // Title" must not show up, and fields that neither tag has stay absent.
  TrackTags id3_info;  // the ID3 chunk first, the INFO list fills the gaps
  id3_info.title = "ID3 Title";
  id3_info.artist = "Artist";
  id3_info.genre = "Jazz";
  id3_info.track_no = 3;
  id3_info.track_total = 12;

  TrackTags chunks;
  chunks.title = "Name";
  chunks.artist = "Author";

  // The tone lasts 0.2 s, which is 200,000,000 ns, or 8,820 samples at 44,100 Hz, a whole number,
  // so formats that count samples can state it exactly.
  constexpr TagDuration kExact{0, 200'000'000};
  struct Case {
    const char* name;
    const char* file;
    TrackTags want;
    std::optional<std::uint8_t> bits;
    bool exact_length;
  };
  // In this table the FLAC, WAV and AIFF files have 16 bits and an exact length. The lossy formats
  // have no bit depth, and their length is checked only loosely.
  const Case cases[] = {
      {"FLAC", "tagged.flac", full_tags(), 16, true},
      {"Ogg Vorbis", "tagged.ogg", full_tags(), std::nullopt, false},
      {"Opus", "tagged.opus", full_tags(), std::nullopt, false},
      {"MP3 ID3v2.4", "tagged4.mp3", id3, std::nullopt, false},
      {"MP3 ID3v2.3", "tagged3.mp3", id3v23, std::nullopt, false},
      {"M4A with freeform atoms", "tagged.m4a", full_tags(), std::nullopt, false},
      {"WAV with INFO", "info.wav", info, 16, true},
      {"WAV with ID3 and INFO", "id3_info.wav", id3_info, 16, true},
      {"AIFF with ID3 over its NAME chunk", "tagged.aiff", id3, 16, true},
      {"AIFF text chunks", "text_chunks.aiff", chunks, 16, true},
      {"content decides over the name", "flac_named.mp3", full_tags(), 16, true},
      {"WAV without tags", "plain.wav", TrackTags{}, 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tags = read_tags(at(c.file));
    // Ends the test on an error, with its text in the log, because the lines below dereference the
    // result.
    ASSERT_TRUE(tags.has_value()) << to_string(tags.error());
    expect_same_tags(*tags, c.want);
    EXPECT_EQ(tags->bit_depth, c.bits);
    if (c.exact_length) {
      EXPECT_EQ(tags->duration, kExact);
    } else {
      // Lossy encoders may add padding, so the length only has to be above zero and below one
      // second.
      EXPECT_FALSE(tags->duration.is_zero());
      EXPECT_LT(tags->duration.secs, 1u);
    }
  }
}

TEST_F(TagFiles, TagOrderAndValueRules) {
  // MP3: ID3v2 is the primary tag, then APE, then ID3v1.
  struct Case {
    const char* name;
    std::string id3v2;  // each a whole tag, or empty
    std::string ape;
    std::string id3v1;
    TrackTags want;
  };
  // Starts from empty tags and sets only the named fields. As expect_same_tags compares the others
  // too, a case also fails when a value appears that it did not expect.
  auto with = [](auto set) {
    TrackTags t;
    set(t);
    return t;
  };
  auto v24 = [](std::vector<std::string> frames) { return id3v2_tag(4, frames); };
  auto t4 = [](std::string_view id, std::string_view text) { return id3_text(4, id, text); };
  auto txxx = [](std::string_view name, std::string_view value) { return id3_txxx(4, name, value); };
  auto ape = [](std::vector<ApeItem> items) { return ape_tag(items); };
  const std::string none;
  // Two kinds of failure must be kept apart. A blank title or an unusable gain in the primary tag
  // ends the search, and later tags are not asked; a track number or date that does not parse lets
  // the next tag supply one. In the ID3v1 tags, track 0 and genre 255 mean that no value is set,
  // so neither may show up in the result.
  const Case cases[] = {
      {"primary tag's title is trimmed and wins", v24({t4("TIT2", "  Song  ")}), ape({{"Title", "Other"}}),
       id3v1_tag("V1", "", "", "", 0, 255), with([](TrackTags& t) { t.title = "Song"; })},
      {"a blank title in the primary tag leaves the title absent", v24({t4("TIT2", "   ")}),
       ape({{"Title", "Other"}}), none, TrackTags{}},
      {"primary tag's track number wins", v24({t4("TRCK", "3")}), ape({{"Track", "4"}}), none,
       with([](TrackTags& t) { t.track_no = 3; })},
      {"a track number that is not a number gives way", v24({t4("TRCK", "three")}), ape({{"Track", "4"}}), none,
       with([](TrackTags& t) { t.track_no = 4; })},
      {"numbers take no spaces", v24({t4("TRCK", " 5")}), ape({{"Track", "6"}}), none,
       with([](TrackTags& t) { t.track_no = 6; })},
      {"number and total in one frame", v24({t4("TRCK", "5/9"), t4("TPOS", "+2/3")}), none, none,
       with([](TrackTags& t) {
         // "5/9" splits into number and total, and the leading plus sign of "+2/3" is accepted.
         t.track_no = 5;
         t.track_total = 9;
         t.disc_no = 2;
         t.disc_total = 3;
       })},
      {"missing fields come from the later tags in order", v24({t4("TIT2", "Song")}), ape({{"Album", "Ape Album"}}),
       id3v1_tag("V1 Title", "V1 Artist", "V1 Album", "", 0, 17), with([](TrackTags& t) {
         // Each field is looked up by itself: the title comes from ID3v2, the album from APE
         // although ID3v1 has one too, and artist and genre from ID3v1, whose genre 17 is Rock.
         t.title = "Song";
         t.album = "Ape Album";
         t.artist = "V1 Artist";
         t.genre = "Rock";
       })},
      {"a binary item is not text", none, ape({{"Artist", "xyz", true}}), id3v1_tag("", "V1 Artist", "", "", 0, 255),
       with([](TrackTags& t) { t.artist = "V1 Artist"; })},
      {"ID3v1 alone", none, none, id3v1_tag("Only V1", "", "", "1987", 7, 255), with([](TrackTags& t) {
         // Track number 7 comes from the version 1.1 layout that id3v1_tag writes.
         t.title = "Only V1";
         t.year = 1987;
         t.track_no = 7;
       })},
      {"genre numbers name ID3v1 genres", v24({t4("TCON", "17")}), none, none,
       with([](TrackTags& t) { t.genre = "Rock"; })},
      {"sort names and album artist", v24({t4("TSOP", "Sort A"), t4("TSO2", "Sort AA"), t4("TPE2", "AA")}), none, none,
       with([](TrackTags& t) {
         t.artist_sort = "Sort A";
         t.album_artist_sort = "Sort AA";
         t.album_artist = "AA";
       })},
      {"ReplayGain from user text frames of any case",
       v24({txxx("replaygain_track_gain", "-7.32 dB"), txxx("REPLAYGAIN_TRACK_PEAK", "0.988547")}), none, none,
       with([](TrackTags& t) {
         // One frame name is in lower case and the other in upper case; both must be found.
         t.track_gain_db = -7.32f;
         t.track_peak = 0.988547f;
       })},
      {"a gain text without a number ends the search", v24({txxx("REPLAYGAIN_ALBUM_GAIN", "dB")}),
       ape({{"REPLAYGAIN_ALBUM_GAIN", "-1 dB"}}), none, TrackTags{}},
      {"a blank gain ends the search", v24({txxx("REPLAYGAIN_TRACK_GAIN", "  ")}),
       ape({{"REPLAYGAIN_TRACK_GAIN", "-3 dB"}}), none, TrackTags{}},
      {"gains beyond 30 dB and peaks not above 0 are no values",
       v24({txxx("REPLAYGAIN_TRACK_GAIN", "+100 dB"), txxx("REPLAYGAIN_TRACK_PEAK", "0"),
            txxx("REPLAYGAIN_ALBUM_GAIN", "+30.01 dB"), txxx("REPLAYGAIN_ALBUM_PEAK", "-0.5")}),
       none, none, TrackTags{}},
      {"30 dB either way still counts",
       v24({txxx("REPLAYGAIN_TRACK_GAIN", "+30 dB"), txxx("REPLAYGAIN_TRACK_PEAK", "0.5"),
            txxx("REPLAYGAIN_ALBUM_GAIN", "-30 dB"), txxx("REPLAYGAIN_ALBUM_PEAK", "1.5")}),
       none, none, with([](TrackTags& t) {
         // The limit includes both ends: +30 and -30 are kept here, while the case before drops
         // +30.01. A peak may exceed 1 but must be above 0.
         t.track_gain_db = 30.0f;
         t.track_peak = 0.5f;
         t.album_gain_db = -30.0f;
         t.album_peak = 1.5f;
       })},
      {"APE gains when the primary tag has none", v24({t4("TIT2", "Song")}), ape({{"REPLAYGAIN_TRACK_GAIN", "+1.5 dB"}}),
       none, with([](TrackTags& t) {
         // A primary tag without any gain frame does not end the search, unlike one whose gain
         // frame is blank.
         t.title = "Song";
         t.track_gain_db = 1.5f;
       })},
      {"recording date", v24({t4("TDRC", "2011-05-03")}), none, none, with([](TrackTags& t) { t.year = 2011; })},
      {"date with a time", v24({t4("TDRC", "2004-02-29T12:30:00")}), none, none,
       with([](TrackTags& t) { t.year = 2004; })},
      {"year field", v24({t4("TYER", "1999")}), none, none, with([](TrackTags& t) { t.year = 1999; })},
      {"year field with words after it", v24({t4("TYER", "1999 (remaster)")}), none, none,
       with([](TrackTags& t) { t.year = 1999; })},
      {"two-digit year", v24({t4("TYER", "99")}), none, none, TrackTags{}},
      {"version 2.3 year frame", id3v2_tag(3, {id3_text(3, "TYER", "1999 (remaster)")}), none, none,
       with([](TrackTags& t) { t.year = 1999; })},
      {"a date that does not parse lets the next tag give one", v24({t4("TDRC", "2011-13-01")}),
       ape({{"Year", "1998"}}), none, with([](TrackTags& t) { t.year = 1998; })},
      {"a later tag's date comes before any year field's digits", v24({t4("TDRC", "someday")}),
       ape({{"Year", "2001 remaster"}}), id3v1_tag("", "", "", "1980", 0, 255),
       with([](TrackTags& t) { t.year = 1980; })},
      {"without any date the first year field's digits count", v24({t4("TDRC", "someday")}),
       ape({{"Year", "2001 remaster"}}), none, with([](TrackTags& t) { t.year = 2001; })},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own file, "rules0.mp3", "rules1.mp3" and so on.
    const auto path = mp3_with("rules" + std::to_string(n++) + ".mp3", c.id3v2, c.ape, c.id3v1);
    const auto tags = read_tags(path);
    ASSERT_TRUE(tags.has_value()) << to_string(tags.error());
    expect_same_tags(*tags, c.want);
    // Whatever tags surround it, the audio must still be found, so the length cannot be zero.
    EXPECT_FALSE(tags->duration.is_zero());
  }
}

TEST_F(TagFiles, OpusR128FillsOnlyAbsentGains) {
  struct Case {
    const char* file;
    std::optional<float> track_gain;
    std::optional<float> album_gain;
  };
  // An R128 value counts 1/256 dB, and 5 dB are added to reach the ReplayGain level: -1280 / 256 +
  // 5 = 0 and -512 / 256 + 5 = 3. In r128_rg.opus the ReplayGain text of -2.5 dB is already there
  // and is kept.
  const Case cases[] = {
      {"r128.opus", 0.0f, 3.0f},
      {"r128_rg.opus", -2.5f, std::nullopt},
      {"r128_wide.opus", std::nullopt, std::nullopt},  // outside 16 bits
      {"r128_loud.opus", std::nullopt, 3.0f},          // -123 dB is no gain; nor is +100, which R128 fills
      {"r128.ogg", std::nullopt, std::nullopt},        // Vorbis states no R128 gains
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto tags = read_tags(at(c.file));
    ASSERT_TRUE(tags.has_value()) << to_string(tags.error());
    // Exact comparison works here because 0, 3 and -2.5 have exact float forms.
    EXPECT_EQ(tags->track_gain_db, c.track_gain);
    EXPECT_EQ(tags->album_gain_db, c.album_gain);
    // R128 tags state no peak, so none may be made up.
    EXPECT_FALSE(tags->track_peak.has_value());
  }
}

TEST_F(TagFiles, Lyrics) {
  const auto uslt = mp3_with("uslt.mp3", id3v2_tag(4, {id3_uslt(4, "sung words")}), "", "");
  // The APE tag offers usable lyrics behind the blank frame, so an empty result shows that the
  // search really ended at the frame.
  const auto blank_uslt = mp3_with("blank_uslt.mp3", id3v2_tag(4, {id3_uslt(4, " \n ")}), ape_tag({{"Lyrics", "ape words"}}), "");
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::optional<std::string> want;
  };
  // The two blank cases differ on purpose. In the Ogg file a blank LYRICS field gives way to
  // UNSYNCEDLYRICS, while in the MP3 a blank frame is not replaced by the APE tag behind it.
  // Unlike titles, lyrics that are found keep their surrounding line breaks.
  const Case cases[] = {
      {"blank lyrics give way to the unsynchronised ones", at("blank_lyrics.ogg"), "la la"},
      {"returned as stored, leading blank lines included", at("lyrics.ogg"), "\n\nfirst line\n"},
      {"MP4 lyrics atom", at("lyrics.m4a"), "words in mp4"},
      {"ID3v2 unsynchronised lyrics frame", uslt, "sung words"},
      {"a blank lyrics field ends the search for lyrics", blank_uslt, std::nullopt},
      {"no lyrics", at("tagged.flac"), std::nullopt},
      {"missing file", at("missing.flac"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing file and a file without lyrics give the same empty result, as read_lyrics reports
    // no error.
    EXPECT_EQ(read_lyrics(c.file), c.want);
  }
}

TEST_F(TagFiles, UnreadableFilesAreErrors) {
  // The bytes are the same in each file, so the different messages expected below can only come
  // from the extension.
  for (const char* name : {"junk.flac", "junk.mp3", "junk.m4a", "junk.ogg", "junk.wav", "junk.aiff", "junk.xyz"}) {
    tavro_test::write_file(at(name), "this is not audio at all");
  }
  // Files cut off inside their signature.
  tavro_test::write_file(at("short.wav"), "RIFF");
  tavro_test::write_file(at("short.ogg"), "OggS\0");
  tavro_test::write_file(at("empty.mp3"), "");
  std::filesystem::create_directories(at("folder.mp3"));
  // Nobody opens this FIFO for writing, so a reader that opened it in blocking mode would wait
  // forever. The type must be checked before any read.
  ASSERT_EQ(::mkfifo(at("fifo.mp3").c_str(), 0644), 0);
  struct Case {
    const char* file;
    const char* message;
  };
  // The messages are compared word for word, so changing one in the reader means changing it here.
  // junk.ogg and short.ogg differ because only the second begins with the "OggS" signature.
  const Case cases[] = {
      {"missing.flac", "No such file or directory"},
      {"junk.flac", "damaged or unsupported FLAC file"},
      {"junk.mp3", "damaged or unsupported MPEG audio file"},
      {"junk.m4a", "damaged or unsupported MP4 file"},
      {"junk.ogg", "damaged or unsupported Ogg Vorbis file"},
      {"junk.wav", "damaged or unsupported WAV file"},
      {"junk.aiff", "damaged or unsupported AIFF file"},
      {"junk.xyz", "unknown file format"},
      {"short.wav", "damaged or unsupported WAV file"},
      {"short.ogg", "unsupported Ogg stream"},
      {"empty.mp3", "damaged or unsupported MPEG audio file"},
      {"folder.mp3", "is a folder"},
      {"fifo.mp3", "not a regular file"},  // must not wait for a writer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto tags = read_tags(at(c.file));
    ASSERT_FALSE(tags.has_value());
    // The error keeps path and message apart, and to_string joins them into the full sentence
    // checked below.
    EXPECT_EQ(tags.error().path, at(c.file));
    EXPECT_EQ(tags.error().message, c.message);
    EXPECT_EQ(to_string(tags.error()), "cannot read tags from " + at(c.file).string() + ": " + c.message);
    // For lyrics, the same unreadable files count as having none.
    EXPECT_FALSE(read_lyrics(at(c.file)).has_value());
  }
}

TEST(TagValues, ParseGain) {
  struct Case {
    std::string text;
    std::optional<float> want;
  };
  // Spaces in front are skipped and the number ends at the first character that cannot belong to
  // it, so "1-2" and "1e5" both give 1. A second dot, as in "1.2.3", makes the whole text invalid,
  // and so does text before the number. Sixty nines exceed the float range of about 3.4e38 and
  // give no value.
  const Case cases[] = {
      {"-6.54 dB", -6.54f}, {"+0.10 dB", 0.1f},   {"0.988547", 0.988547f}, {"  -7.32dB  ", -7.32f},
      {"5", 5.0f},          {".5", 0.5f},         {"dB -3", std::nullopt}, {"", std::nullopt},
      {"1.2.3", std::nullopt}, {"+", std::nullopt}, {"--1", std::nullopt}, {"1-2", 1.0f},
      {"1e5", 1.0f},        {"nan", std::nullopt}, {std::string(60, '9'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_gain(c.text), c.want);
  }
}

TEST(TagValues, R128Gain) {
  const std::vector<VorbisComment> comments = {
      {"ENCODER", "x"},
      {"r128_track_gain", " -512 "},
      {"R128_TRACK_GAIN", "0"},  // only the first match counts
      {"R128_ALBUM_GAIN", "1.5"},
  };
  // The first match is the lower-case entry with spaces around its value: -512 / 256 + 5 = 3. Had
  // the later "0" been used, the result would be 5.
  EXPECT_EQ(r128_gain(comments, "R128_TRACK_GAIN"), 3.0f);
  // The value must be a whole number, so "1.5" gives nothing.
  EXPECT_EQ(r128_gain(comments, "R128_ALBUM_GAIN"), std::nullopt);
  EXPECT_EQ(r128_gain(comments, "MISSING"), std::nullopt);

  struct Case {
    const char* value;
    std::optional<float> want;
  };
  // The range is that of a signed 16-bit integer: -32768 gives -128 + 5 = -123, while -32769 and
  // 40000 give nothing. No 30 dB limit applies at this level; read_tags is what drops the -123 dB
  // of r128_loud.opus.
  const Case cases[] = {
      {"0", 5.0f},         {"-1280", 0.0f},          {"+256", 6.0f},          {"32767", 32767.0f / 256 + 5},
      {"-32768", -123.0f}, {"-32769", std::nullopt}, {"40000", std::nullopt}, {"", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<VorbisComment> one = {{"R128_TRACK_GAIN", c.value}};
    EXPECT_EQ(r128_gain(one, "R128_TRACK_GAIN"), c.want);
  }
}

}  // namespace
}  // namespace tavro_core::tags
