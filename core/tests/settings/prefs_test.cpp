/*
 * Checks how preferences are rendered, saved and loaded, and how a load treats a file it cannot
 * take as it is. Numbers out of range are repaired in memory and the file stays; a wrong type, an
 * unknown word or a missing field gives defaults for every key and moves the file aside. Bad
 * addresses in [lookups] are the exception, as they cost that key alone and are logged. The tables
 * of rows go through loaded_in_place and reset_reason, which check the file on disk as well as the
 * result. The last tests cover the word matching and the engine's transition setting without a
 * file.
 */
#include "settings/prefs.h"

#include "load_check.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

namespace tavro_core::persist {

// Failures show the file the value would be written as.
void PrintTo(const Prefs& prefs, std::ostream* os) {
  // Rendering can fail, for instance on a folder name that is not UTF-8, so the error's message is
  // printed in place of the text.
  auto text = render_prefs(prefs);
  *os << "\n" << (text ? *text : "(cannot be written: " + text.error().message() + ")");
}

namespace {

using tavro_test::loaded_in_place;
using tavro_test::read_file;
using tavro_test::reset_reason;
using tavro_test::TempDir;
using tavro_test::write_file;

// Spelled out in full, header included, so a changed default, key or order has to be changed here
// too. The unset eq_preset and [lookups] do not appear. Plain keys stand before the first table
// because TOML would count a key after [eq] as part of it.
const std::string kDefaultFile =
    "# Tavro preferences. Edit while Tavro is closed. Changes made in the app rewrite this\n"
    "# file (comments are not kept).\n"
    "version = 1\n"
    "roots = []\n"
    "eq_presets = []\n"
    "rescan_minutes = 30\n"
    "server_cache_gb = 5\n"
    "auto_eq = false\n"
    "lyrics_online = true\n"
    "info_online = true\n"
    "ui_scale = 1.0\n"
    "\n"
    "[eq]\n"
    "enabled = false\n"
    "preamp_db = 0.0\n"
    "gains_db = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]\n"
    "\n"
    "[playback]\n"
    "replay_gain = \"off\"\n"
    "replay_gain_preamp_db = 0.0\n"
    "prevent_clipping = true\n"
    "transition = \"gapless\"\n"
    "transition_secs = 2.0\n"
    "count_plays = true\n";

// Whole numbers serve as floats here, and all of them lie inside the 12 dB limit, so loading
// leaves them as they are.
constexpr const char* kTenGains = "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]";

// "[a.a.a…]" of `levels` keys.
std::string deep_header(std::size_t levels) {
  // The first key is written ahead of the loop: 3 levels give "[a.a.a]", and 0 would still give
  // "[a]".
  std::string out = "[a";
  for (std::size_t i = 1; i < levels; ++i) out += ".a";
  return out + "]\n";
}

// Each test gets a new folder, but the rows inside one test share it, so copies set aside by
// earlier rows are still there for later ones.
class PrefsTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return temp_ / "config.toml"; }
  std::filesystem::path bad() const { return temp_ / "config.toml.bad"; }

  TempDir temp_;
};

TEST_F(PrefsTest, DefaultFileLineByLine) {
  auto text = render_prefs(Prefs{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultFile);

  // The saved bytes must equal the rendered text, and the temporary file the save goes through
  // must be gone.
  ASSERT_TRUE(save_prefs(path(), Prefs{}));
  EXPECT_EQ(read_file(path()), kDefaultFile);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "config.toml.tmp"));
}

TEST_F(PrefsTest, MissingFileGivesDefaultsSilently) {
  auto [prefs, notice] = load_prefs(path());
  EXPECT_EQ(prefs, Prefs{});
  EXPECT_EQ(notice, std::nullopt);
  // Loading must not create the file it did not find.
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

// Files that load without a notice, stay where they are, and give the
// defaults with the changes `expect` makes.
TEST_F(PrefsTest, LoadsAndRepairs) {
  // A row's function edits a default Prefs, so each row names only what its text should change.
  struct Row {
    const char* name;
    std::string text;
    std::function<void(Prefs&)> expect;
  };
  // Ranges these rows pin down: transition_secs is held to 0.5 to 3.0, so 10 becomes 3 and 0.1
  // becomes 0.5; the EQ values stop at 12 dB either way; the replay gain preamp stops at -15. A
  // value that is not finite is not clamped but replaced by its default, so -inf as a gain gives 0
  // and not -12. ui_scale is not clamped either: 3.0 stays, while a negative or absurd one falls
  // back to 1.0.
  const std::vector<Row> rows = {
      {"empty file", "", [](Prefs&) {}},
      {"only unknown keys, at every level",
       "colour = \"red\"\nnested = { a = [1, 2] }\n[eq]\nbands = 31\n[playback]\nspeed = 2.0\n"
       "[[eq_presets]]\nname = \"A\"\npreamp_db = 0\ngains_db = [0,0,0,0,0,0,0,0,0,0]\nauthor = \"me\"\n",
       [](Prefs& p) { p.eq_presets = {EqPreset{"A", 0.0f, {}}}; }},
      {"version stays as read", "version = 7\n", [](Prefs& p) { p.version = 7; }},
      {"whole file", std::string("roots = [\"/music\", 'C:\\Users\\kelda\\Music']\neq_preset = \"Rock\"\n") +
                         "rescan_minutes = 0\nserver_cache_gb = 4294967295\nauto_eq = true\nlyrics_online = false\n"
                         "info_online = false\nui_scale = 1.25\n[eq]\nenabled = true\npreamp_db = -3.5\n"
                         "gains_db = " + kTenGains + "\n[playback]\nreplay_gain = \"album\"\n"
                         "replay_gain_preamp_db = 6\nprevent_clipping = false\ntransition = \"gap\"\n"
                         "transition_secs = 1.5\ncount_plays = false\n",
       [](Prefs& p) {
         // The second folder stands in single quotes in the file, a TOML literal string, where
         // backslashes need no escaping.
         p.roots = {"/music", "C:\\Users\\kelda\\Music"};
         p.eq_preset = "Rock";
         p.rescan_minutes = 0;
         // The largest 32-bit unsigned value is still accepted; one more resets the file, as the
         // rescan_minutes row of the next test shows.
         p.server_cache_gb = 4294967295u;
         p.auto_eq = true;
         p.lyrics_online = false;
         p.info_online = false;
         p.ui_scale = 1.25f;
         p.eq = {true, -3.5f, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
         // The braces fill the fields by position: mode, its preamp, prevent_clipping, transition,
         // seconds, count_plays. Reordering the struct would change what these values mean.
         p.playback = {ReplayGainMode::Album, 6.0f, false, Transition::Gap, 1.5f, false};
       }},
      {"playback with only count_plays keeps the other five", "[playback]\ncount_plays = false\n",
       [](Prefs& p) { p.playback.count_plays = false; }},
      {"transition_secs above the range", "[playback]\ntransition_secs = 10\n",
       [](Prefs& p) { p.playback.transition_secs = 3.0f; }},
      {"transition_secs below the range", "[playback]\ntransition_secs = 0.1\n",
       [](Prefs& p) { p.playback.transition_secs = 0.5f; }},
      {"transition_secs nan", "[playback]\ntransition_secs = nan\n", [](Prefs&) {}},
      {"transition_secs inf", "[playback]\ntransition_secs = inf\n", [](Prefs&) {}},
      {"transition_secs -inf", "[playback]\ntransition_secs = -inf\n", [](Prefs&) {}},
      {"replay gain preamp below", "[playback]\nreplay_gain_preamp_db = -20\n",
       [](Prefs& p) { p.playback.replay_gain_preamp_db = -15.0f; }},
      {"replay gain preamp nan", "[playback]\nreplay_gain_preamp_db = nan\n", [](Prefs&) {}},
      {"eq values clamp to 12 dB, not 15", "[eq]\npreamp_db = 14\ngains_db = [20, -inf, nan, -13, 1, 2, 3, 4, 5, 6]\n",
       [](Prefs& p) { p.eq = {false, 12.0f, {12, 0, 0, -12, 1, 2, 3, 4, 5, 6}}; }},
      {"preset values clamp the same way",
       "[[eq_presets]]\nname = \"Loud\"\npreamp_db = -inf\ngains_db = [20, -20, 0, 0, 0, 0, 0, 0, 0, 0]\n",
       [](Prefs& p) { p.eq_presets = {EqPreset{"Loud", 0.0f, {12, -12}}}; }},
      {"eleven gains: the first ten count", "[eq]\ngains_db = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]\n",
       [](Prefs& p) { p.eq.gains_db = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }},
      {"eleventh of any kind is ignored", "[eq]\ngains_db = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, \"x\"]\n",
       [](Prefs& p) { p.eq.gains_db = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }},
      {"transition as a table with an empty table", "[playback]\ntransition = { crossfade = {} }\n",
       [](Prefs& p) { p.playback.transition = Transition::Crossfade; }},
      {"replay gain as a table with an empty array", "[playback]\nreplay_gain = { track = [] }\n",
       [](Prefs& p) { p.playback.replay_gain = ReplayGainMode::Track; }},
      {"ui_scale outside the window's range stays", "ui_scale = 3.0\n", [](Prefs& p) { p.ui_scale = 3.0f; }},
      {"ui_scale nan", "ui_scale = nan\n", [](Prefs&) {}},
      {"ui_scale negative", "ui_scale = -2.0\n", [](Prefs&) {}},
      {"ui_scale absurd", "ui_scale = 1e30\n", [](Prefs&) {}},
      // As a 32-bit float it is infinite: the rule for values not finite holds.
      {"float beyond 32 bits", "[playback]\ntransition_secs = 1e300\n", [](Prefs&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Prefs expected;
    row.expect(expected);
    // Also checks that the bytes on disk are unchanged: a repair happens in memory, and the file
    // keeps its odd value until the next save.
    EXPECT_EQ(loaded_in_place<Prefs>(path(), row.text, load_prefs), expected);
  }
}

// Files that cannot be used: defaults for every key, the file moved aside
// with its bytes, and the notice's reason.
TEST_F(PrefsTest, ResetsTheWholeFile) {
  struct Row {
    const char* name;
    std::string text;
    std::string reason;
  };
  // The reason ends with the key's path and the place of the offending value, counted from 1. In
  // `roots = ["/music", 3]` the 3 is the 20th character, hence column 20. A missing field has no
  // place of its own, so the header of its preset is named instead. Bytes that are not UTF-8 are
  // refused without any position.
  const std::vector<Row> rows = {
      {"transition word with a capital", "roots = [\"/music\"]\n[playback]\ntransition = \"Crossfade\"\n",
       "unknown variant `Crossfade`, expected one of `gapless`, `gap`, `crossfade` in `playback.transition` at "
       "line 3, column 14"},
      {"replay gain word", "[playback]\nreplay_gain = \"loud\"\n",
       "unknown variant `loud`, expected one of `off`, `track`, `album` in `playback.replay_gain` at line 2, "
       "column 15"},
      {"unknown word as the table's key", "[playback]\ntransition = { fade = {} }\n",
       "unknown variant `fade`, expected one of `gapless`, `gap`, `crossfade` in `playback.transition` at line 2, "
       "column 16"},
      {"transition as an empty table", "[playback]\ntransition = {}\n",
       "expected table with exactly 1 entry, found empty table in `playback.transition` at line 2, column 14"},
      {"transition as a table of two", "[playback]\ntransition = { gap = {}, crossfade = {} }\n",
       "expected table with exactly 1 entry, found table with 2 entries in `playback.transition` at line 2, "
       "column 14"},
      {"transition word holding a value", "[playback]\ntransition = { gap = 1 }\n",
       "invalid type: integer `1`, expected an empty table or an empty array in `playback.transition.gap` at "
       "line 2, column 22"},
      {"transition of another type", "[playback]\ntransition = 2\n",
       "invalid type: integer `2`, expected enum Transition in `playback.transition` at line 2, column 14"},
      {"preset without gains_db resets the music folders too",
       "roots = [\"/music\"]\n[[eq_presets]]\nname = \"Rock\"\npreamp_db = 1.0\n",
       "missing field `gains_db` in `eq_presets` at line 2, column 1"},
      {"preset without name", std::string("[[eq_presets]]\npreamp_db = 1.0\ngains_db = ") + kTenGains + "\n",
       "missing field `name` in `eq_presets` at line 1, column 1"},
      {"nine gains", "[eq]\ngains_db = [1, 2, 3, 4, 5, 6, 7, 8, 9]\n",
       "invalid length 9, expected an array of length 10 in `eq.gains_db` at line 2, column 12"},
      {"a gain that is not a number", "[eq]\ngains_db = [1, true, 3, 4, 5, 6, 7, 8, 9, 10]\n",
       "invalid type: boolean `true`, expected f32 in `eq.gains_db` at line 2, column 16"},
      {"negative version", "version = -1\n",
       "invalid value: integer `-1`, expected u32 in `version` at line 1, column 11"},
      {"version as a float", "version = 1.5\n",
       "invalid type: floating point `1.5`, expected u32 in `version` at line 1, column 11"},
      {"rescan_minutes beyond 32 bits", "rescan_minutes = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 in `rescan_minutes` at line 1, column 18"},
      {"rescan_minutes beyond 64 bits", "rescan_minutes = 18446744073709551616\n",
       "invalid type: integer `18446744073709551616` as i128, expected u32 in `rescan_minutes` at line 1, "
       "column 18"},
      {"roots not an array", "roots = \"/music\"\n",
       "invalid type: string \"/music\", expected a sequence in `roots` at line 1, column 9"},
      {"a root that is not a string", "roots = [\"/music\", 3]\n",
       "invalid type: integer `3`, expected path string in `roots` at line 1, column 20"},
      {"boolean as a string", "auto_eq = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean in `auto_eq` at line 1, column 11"},
      {"eq not a table", "eq = 5\n", "invalid type: integer `5`, expected struct EqSettings in `eq` at line 1, "
                                     "column 6"},
      {"not UTF-8", "roots = [\"/m\xfcsic\"]\n", "stream did not contain valid UTF-8"},
      {"a header of 20,000 levels", deep_header(20'000),
       "tables and arrays nested deeper than 100 levels at line 1, column 1"},
      {"a bare key outside ASCII", "auto_eq = true\né = 1\n",
       "a character outside ASCII outside a string or comment (quote a key that holds one) at line 2, column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows outnumber the copies that are kept, so the later ones also run the removal of the
    // oldest copy, which reset_reason allows for.
    EXPECT_EQ(reset_reason<Prefs>(path(), row.text, load_prefs), row.reason);
  }
}

TEST_F(PrefsTest, SyntaxErrorsCarryTheReadersText) {
  struct Row {
    const char* name;
    std::string text;
  };
  // TOML itself forbids defining a key or a table twice, so those files fail as syntax even though
  // each of their values would be fine alone.
  const Row rows[] = {
      {"broken line", "version = \n"},
      {"key defined twice", "version = 1\nversion = 2\n"},
      {"table defined twice", "[eq]\nenabled = true\n[eq]\npreamp_db = 1.0\n"},
      {"table header starting with a comma", "roots = [\"/music\"]\n[,x]\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reason = reset_reason<Prefs>(path(), row.text, load_prefs);
    // The wording is toml++'s; ours adds where it stood, on one line.
    EXPECT_NE(reason.find(" at line "), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  }
}

TEST_F(PrefsTest, UnreadableFileIsSetAsideWithTheSystemsReason) {
  // A folder in the file's place can be found but not read, and it can still be renamed, so it
  // goes aside like a damaged file.
  std::filesystem::create_directory(path());
  auto [prefs, notice] = load_prefs(path());
  EXPECT_EQ(prefs, Prefs{});
  ASSERT_TRUE(notice);
  // The expected text is taken from the system rather than spelled out, since its wording belongs
  // to the platform.
  EXPECT_EQ(notice->reason, std::error_code(EISDIR, std::generic_category()).message());
  EXPECT_EQ(notice->moved_to, bad());
  EXPECT_TRUE(std::filesystem::is_directory(bad()));
}

TEST_F(PrefsTest, EarlierSetAsideFilesAreKept) {
  write_file(bad(), "old damage\n");
  // A number where a boolean belongs makes both files unusable, and the different numbers tell the
  // two copies apart below.
  for (const char* text : {"auto_eq = 1\n", "auto_eq = 2\n"}) {
    SCOPED_TRACE(text);
    write_file(path(), text);
    auto [prefs, notice] = load_prefs(path());
    ASSERT_TRUE(notice);
  }
  // The name ".bad" was taken before the first load, so the new copies are numbered from 1 and the
  // old one keeps its bytes.
  EXPECT_EQ(read_file(bad()), "old damage\n");
  EXPECT_EQ(read_file(temp_ / "config.toml.bad.1"), "auto_eq = 1\n");
  EXPECT_EQ(read_file(temp_ / "config.toml.bad.2"), "auto_eq = 2\n");
}

TEST_F(PrefsTest, FailedMoveLeavesTheFileAndGivesNoPath) {
  // No set-aside name fits: the file's own name is as long as a name can be.
  const auto longest = temp_ / (std::string(250, 'c') + ".toml");
  // The name has 250 + 5 = 255 characters, the usual limit for one name, and ".bad" would make it
  // 259.
  write_file(longest, "auto_eq = 1\n");
  auto [prefs, notice] = load_prefs(longest);
  EXPECT_EQ(prefs, Prefs{});
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->reason, "invalid type: integer `1`, expected a boolean in `auto_eq` at line 1, column 11");
  // The reason is still given and the defaults still apply; the absent path tells the caller that
  // the file was not moved.
  EXPECT_EQ(notice->moved_to, std::nullopt);
  EXPECT_EQ(read_file(longest), "auto_eq = 1\n");
}

TEST_F(PrefsTest, SavedLayoutWithPresetsAndAChosenOne) {
  Prefs prefs;
  // The first folder has backslashes but no single quote, so it is written as a literal string.
  // The second holds both kinds of quote, which a literal string cannot, so it is written in
  // double quotes with escapes.
  prefs.roots = {"C:\\Users\\kelda\\Music", "/home/k/it's \"mine\""};
  prefs.eq_preset = "Late night";
  // Tenths have no exact float, yet they must appear as 0.1 and not as 0.10000000149. The -12 sits
  // right on the limit and has to survive the load unclamped.
  prefs.eq = {true, -1.5f, {0.1f, 0.2f, 0.3f, 0, 0, 0, 0, 0, 0, -12}};
  prefs.eq_presets = {EqPreset{"Rock", 2.0f, {3, 2, 1, 0, -1, -1, 0, 1, 2, 3}},
                      EqPreset{"Late night", -1.5f, {0.1f, 0.2f, 0.3f, 0, 0, 0, 0, 0, 0, -12}}};
  prefs.playback.replay_gain = ReplayGainMode::Track;
  prefs.playback.transition = Transition::Crossfade;
  prefs.playback.transition_secs = 2.5f;
  prefs.ui_scale = 1.1f;
  auto text = render_prefs(prefs);
  ASSERT_TRUE(text);
  // Compare the default file: an empty list of presets is the plain key `eq_presets = []` among
  // the first keys, while a filled one becomes [[eq_presets]] tables after [eq]. The chosen preset
  // takes its line between roots and rescan_minutes.
  EXPECT_EQ(*text,
            std::string(kPrefsHeader) +
                "version = 1\n"
                "roots = ['C:\\Users\\kelda\\Music', \"/home/k/it's \\\"mine\\\"\"]\n"
                "eq_preset = \"Late night\"\n"
                "rescan_minutes = 30\n"
                "server_cache_gb = 5\n"
                "auto_eq = false\n"
                "lyrics_online = true\n"
                "info_online = true\n"
                "ui_scale = 1.1\n"
                "\n"
                "[eq]\n"
                "enabled = true\n"
                "preamp_db = -1.5\n"
                "gains_db = [0.1, 0.2, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, -12.0]\n"
                "\n"
                "[[eq_presets]]\n"
                "name = \"Rock\"\n"
                "preamp_db = 2.0\n"
                "gains_db = [3.0, 2.0, 1.0, 0.0, -1.0, -1.0, 0.0, 1.0, 2.0, 3.0]\n"
                "\n"
                "[[eq_presets]]\n"
                "name = \"Late night\"\n"
                "preamp_db = -1.5\n"
                "gains_db = [0.1, 0.2, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, -12.0]\n"
                "\n"
                "[playback]\n"
                "replay_gain = \"track\"\n"
                "replay_gain_preamp_db = 0.0\n"
                "prevent_clipping = true\n"
                "transition = \"crossfade\"\n"
                "transition_secs = 2.5\n"
                "count_plays = true\n");

  ASSERT_TRUE(save_prefs(path(), prefs));
  auto [loaded, notice] = load_prefs(path());
  EXPECT_EQ(notice, std::nullopt);
  // Every value is inside its range, so nothing may be repaired and the two must be equal.
  EXPECT_EQ(loaded, prefs);
}

TEST_F(PrefsTest, SaveThenLoadGivesTheRepairedPrefs) {
  Prefs prefs;
  // An unfamiliar version is neither refused nor set back to 1, and it is written out again as it
  // was.
  prefs.version = 7;
  prefs.roots = {"/a", "/b c", "/d\\e"};
  // One gain above the limit and one that is no number: after the round trip they are 12 and 0.
  prefs.eq.gains_db = {20, 0, 0, 0, 0, 0, 0, 0, 0, std::numeric_limits<float>::quiet_NaN()};
  // Not finite, so it comes back as the default of 2 seconds and not as the upper limit of 3.
  prefs.playback.transition_secs = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(save_prefs(path(), prefs));
  auto [loaded, notice] = load_prefs(path());
  EXPECT_EQ(notice, std::nullopt);
  Prefs expected = prefs;
  expected.eq.gains_db = {12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.playback.transition_secs = 2.0f;
  EXPECT_EQ(loaded, expected);
  EXPECT_NE(read_file(path()).find("version = 7\n"), std::string::npos);
}

TEST_F(PrefsTest, LookupServicesAreWrittenOnlyWhenSetAndReadBack) {
  ASSERT_TRUE(save_prefs(path(), Prefs{}));
  // With nothing set, the table is left out altogether, header included.
  EXPECT_EQ(read_file(path()).find("[lookups]"), std::string::npos);
  Prefs prefs;
  prefs.lookups.lrclib_url = "http://127.0.0.1:8080";
  prefs.lookups.musicbrainz_url = "https://mb.example.org";
  ASSERT_TRUE(save_prefs(path(), prefs));
  // The address must follow its header directly although lrclib_url was set first: the order comes
  // from the writer, not from the caller.
  EXPECT_NE(read_file(path()).find("\n[lookups]\nmusicbrainz_url = \"https://mb.example.org\"\n"), std::string::npos);
  auto [loaded, notice] = load_prefs(path());
  EXPECT_EQ(notice, std::nullopt);
  EXPECT_EQ(loaded, prefs);
  // A trailing slash is dropped on reading.
  write_file(path(), "[lookups]\nwikidata_url = \"https://wd.example.org/\"\n");
  EXPECT_EQ(load_prefs(path()).first.lookups.wikidata_url, "https://wd.example.org");
}

// A bad address of [lookups] costs that key alone: the music folders and the
// rest of the file stay, and the log says what was wrong and what is used.
TEST_F(PrefsTest, ABadLookupAddressTakesItsDefaultAndKeepsTheRestOfTheFile) {
  struct Row {
    const char* name;
    std::string table;
    // The addresses in effect after the load, with the defaults standing in for the refused ones.
    base::WebServices want;
    // The complete warnings in order; a row with one bad key must log exactly one.
    std::vector<std::string> said;
  };
  // In the first row the musicbrainz address is bad and the lrclib one is good, so the result
  // differs from the defaults in lrclib_url alone.
  base::WebServices own_lrclib;
  own_lrclib.lrclib_url = "http://127.0.0.1:5000";
  const std::string kept_mb = "https://mb.example.org";
  base::WebServices own_mb;
  own_mb.musicbrainz_url = kept_mb;
  const Row rows[] = {
      {"a path", "[lookups]\nmusicbrainz_url = \"http://host:5000/ws/2\"\nlrclib_url = \"http://127.0.0.1:5000\"\n",
       own_lrclib,
       {"config.toml: the address has a path (/ws/2): give the service's address without it in "
        "`lookups.musicbrainz_url` at line 4, column 19; https://musicbrainz.org is used instead"}},
      {"user info", "[lookups]\nmusicbrainz_url = \"https://mb.example.org\"\nwikipedia_url = \"https://u:p@host\"\n",
       own_mb,
       {"config.toml: the address carries user info (a name or password before \"@\"): give it without in "
        "`lookups.wikipedia_url` at line 5, column 17; https://en.wikipedia.org is used instead"}},
      {"not a string", "[lookups]\nwikidata_url = 5\n", base::WebServices{},
       {"config.toml: invalid type: integer `5`, expected a string in `lookups.wikidata_url` at line 4, column 16; "
        "https://www.wikidata.org is used instead"}},
      {"not a table", "lookups = \"https://x.org\"\n", base::WebServices{},
       {"config.toml: invalid type: string \"https://x.org\", expected a table of addresses in `lookups` at line 3, "
        "column 11; the public services are used instead"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(path(), "roots = [\"/music\"]\nrescan_minutes = 15\n" + row.table);
    // Has to exist before the load, because the warnings are given while the file is read.
    tavro_test::TargetLog log("tavro_core::settings");
    auto [prefs, notice] = load_prefs(path());
    EXPECT_EQ(notice, std::nullopt);
    EXPECT_EQ(prefs.roots, std::vector<std::filesystem::path>{"/music"});
    // Together with roots this shows that the keys around the bad address were read and not
    // replaced by defaults; rescan_minutes would otherwise be 30.
    EXPECT_EQ(prefs.rescan_minutes, 15u);
    EXPECT_EQ(prefs.lookups, row.want);
    EXPECT_TRUE(std::filesystem::exists(path()));
    // No copy is set aside, as this damage does not make the file unusable.
    EXPECT_FALSE(std::filesystem::exists(bad()));
    std::vector<std::string> said;
    for (const auto& record : log.records()) {
      EXPECT_EQ(record.level, log::Level::Warn);
      said.push_back(record.message);
    }
    EXPECT_EQ(said, row.said);
  }
}

TEST_F(PrefsTest, MusicFolderThatIsNotUnicodeFailsTheSaveAndWritesNothing) {
  // A good file is put in place first, so the failed save has something it could have damaged.
  ASSERT_TRUE(save_prefs(path(), Prefs{}));
  Prefs prefs;
  // A lone 0xE9 is é in Latin-1 but not valid UTF-8. Linux allows such names, TOML does not, so
  // the save must fail rather than write an altered path.
  prefs.roots = {"/music/\xe9t\xe9"};
  auto saved = save_prefs(path(), prefs);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(path()), kDefaultFile);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "config.toml.tmp"));
}

TEST_F(PrefsTest, SaveFailureLeavesTheOldFile) {
  ASSERT_TRUE(save_prefs(path(), Prefs{}));
  // The folder in the way of the file's own folder cannot be created.
  write_file(temp_ / "blocker", "x");
  auto saved = save_prefs(temp_ / "blocker" / "config.toml", Prefs{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(read_file(path()), kDefaultFile);
}

// Matching is exact in case and spaces, and even the empty word is reported like other unknown
// ones.
TEST(PrefsWords, MatchExactWordsOnly) {
  EXPECT_EQ(match_transition("gapless"), Transition::Gapless);
  EXPECT_EQ(match_transition("gap"), Transition::Gap);
  EXPECT_EQ(match_transition("crossfade"), Transition::Crossfade);
  EXPECT_EQ(match_replay_gain("off"), ReplayGainMode::Off);
  EXPECT_EQ(match_replay_gain("track"), ReplayGainMode::Track);
  EXPECT_EQ(match_replay_gain("album"), ReplayGainMode::Album);
  EXPECT_EQ(match_repeat("off"), RepeatMode::Off);
  EXPECT_EQ(match_repeat("all"), RepeatMode::All);
  EXPECT_EQ(match_repeat("one"), RepeatMode::One);

  // The reasons in ResetsTheWholeFile open with these same words and go on with the key and
  // position, so a change of wording has to be made in both tests.
  EXPECT_EQ(match_transition("Crossfade").error(),
            "unknown variant `Crossfade`, expected one of `gapless`, `gap`, `crossfade`");
  EXPECT_EQ(match_replay_gain("").error(), "unknown variant ``, expected one of `off`, `track`, `album`");
  EXPECT_EQ(match_repeat("one ").error(), "unknown variant `one `, expected one of `off`, `all`, `one`");
}

// transition_setting turns the seconds of the preferences into whole nanoseconds and applies the
// same limits as a load, so preferences that never went through a file are covered too.
TEST(PrefsTransition, EngineSettingFromThePlaybackPrefs) {
  using std::chrono::nanoseconds;
  struct Row {
    const char* name;
    Transition kind;
    float secs;
    TransitionSetting expected;
  };
  // 2.5 seconds become 2,500,000,000 ns. 60 is cut to the limit of 3 seconds, and NaN gives the
  // default of 2. Gapless drops its 2.5 and always carries 0, so two gapless settings compare
  // equal whatever length is stored.
  const Row rows[] = {
      {"gapless carries no length", Transition::Gapless, 2.5f, {Transition::Gapless, nanoseconds{0}}},
      {"gap", Transition::Gap, 2.5f, {Transition::Gap, nanoseconds{2'500'000'000}}},
      // 0.7f is 0.699999988079…: rounded to the nearest nanosecond.
      {"crossfade rounds the 32-bit value", Transition::Crossfade, 0.7f,
       {Transition::Crossfade, nanoseconds{699'999'988}}},
      {"length outside the range is repaired", Transition::Crossfade, 60.0f,
       {Transition::Crossfade, nanoseconds{3'000'000'000}}},
      {"length that is not finite", Transition::Gap, std::numeric_limits<float>::quiet_NaN(),
       {Transition::Gap, nanoseconds{2'000'000'000}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fields not set here keep their defaults; only the kind and the length vary between rows.
    PlaybackPrefs playback;
    playback.transition = row.kind;
    playback.transition_secs = row.secs;
    EXPECT_EQ(transition_setting(playback), row.expected);
  }
}

}  // namespace
}  // namespace tavro_core::persist
