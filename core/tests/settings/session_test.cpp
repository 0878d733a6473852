/*
 * Checks how a SessionState becomes TOML text and how it is read back, including what the loader
 * does with bad input. Tests compare render_session and save_session with exact file text, then
 * feed hand-written files to load_session. Two tables separate the loader's outcomes: an
 * out-of-range value is repaired and the rest of the file kept, while a wrong type, unknown word
 * or missing field rejects the whole file with a reason. Each test works on paths inside the
 * fixture's own temporary folder, so the order in which tests run does not matter.
 */
#include "settings/session.h"

#include "load_check.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace tavro_core::persist {

// Failures show the file the value would be written as.
void PrintTo(const SessionState& state, std::ostream* os) {
  // Rendering fails for a state whose paths are not valid UTF-8, so the error text is printed in
  // that case; dereferencing the empty result while reporting a failure would hide the original
  // mismatch.
  auto text = render_session(state);
  *os << "\n" << (text ? *text : "(cannot be written: " + text.error().message() + ")");
}

namespace {

using tavro_test::loaded_in_place;
using tavro_test::read_file;
using tavro_test::reset_reason;
using tavro_test::TempDir;
using tavro_test::write_file;

// The expected text of a default state, byte for byte, so key order and number format are both
// pinned. It has 26 keys: the optional ones (current, browser_dir, queue_name, queue_playlist,
// radio_seed and the two window tables) have no line while unset, whereas empty strings and an
// empty queue are still written. A new key or a changed default must be reflected here.
const std::string kDefaultFile =
    "# Tavro session state. Written by the app; edits are overwritten.\n"
    "version = 1\n"
    "queue = []\n"
    "position_secs = 0.0\n"
    "volume = 1.0\n"
    "show_remaining = false\n"
    "shuffle = false\n"
    "repeat = \"off\"\n"
    "side_tab = \"\"\n"
    "shuffle_order = []\n"
    "queue_play_order = false\n"
    "vis_height = 140.0\n"
    "vis_mode = \"\"\n"
    "vis_spectrum_look = \"\"\n"
    "vis_scope_look = \"\"\n"
    "mini = false\n"
    "always_on_top = false\n"
    "lib_scope = \"\"\n"
    "card = false\n"
    "card_layout = \"\"\n"
    "card_split = 0.4\n"
    "lyrics = false\n"
    "lyrics_height = 220.0\n"
    "card_vis_share = 0.35\n"
    "card_info = false\n"
    "info_pane = false\n"
    "lyrics_split = 0.6\n";

// Every key away from its default, within the ranges the loader repairs.
SessionState full_state() {
  SessionState s;
  // Three quoting cases: plain text goes in double quotes, a backslash switches to single quotes
  // so it needs no escape, and a path holding both kinds of quote falls back to double quotes with
  // the inner ones escaped.
  s.queue = {"/music/a.flac", "C:\\Music\\b.mp3", "/music/it's \"c\".ogg"};
  s.current = 2;
  s.position_secs = 83.123456789;
  // 0.8 has no exact binary form. The file must say 0.8 and not the longer digits that widening
  // the float to a double would show, and reading it back must give the same float.
  s.volume = 0.8f;
  s.show_remaining = true;
  s.shuffle = true;
  s.repeat = RepeatMode::All;
  s.browser_dir = "/music";
  s.side_tab = "eq";
  s.queue_name = "Radio · Song";
  s.queue_playlist = -9;
  // A permutation of the indices of the three queue entries, so it agrees with the queue above.
  s.shuffle_order = {2, 0, 1};
  s.queue_play_order = true;
  s.vis_height = 96.5f;
  s.vis_mode = "scope";
  s.vis_spectrum_look = "led";
  s.vis_scope_look = "phosphor";
  s.window = WindowState{1280.0f, 800.0f, 10.0f, -20.0f};
  s.mini = true;
  // Without coordinates, unlike the window above, so the pair covers both the written and the
  // left-out x and y.
  s.mini_window = WindowState{640.0f, 170.0f, std::nullopt, std::nullopt};
  s.always_on_top = true;
  s.lib_scope = "server:home";
  s.card = true;
  s.card_layout = "top";
  s.card_split = 0.5f;
  s.radio_seed = "/music/a.flac";
  s.lyrics = true;
  s.lyrics_height = 180.0f;
  s.card_vis_share = 0.25f;
  s.card_info = true;
  s.info_pane = true;
  s.lyrics_split = 0.7f;
  return s;
}

class SessionTest : public ::testing::Test {
 protected:
  // Nothing exists here until a test writes or saves it, which the missing-file test depends on.
  std::filesystem::path path() const { return temp_ / "state.toml"; }
  std::filesystem::path bad() const { return temp_ / "state.toml.bad"; }

  TempDir temp_;
};

TEST_F(SessionTest, DefaultFileLineByLine) {
  auto text = render_session(SessionState{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultFile);
  ASSERT_TRUE(save_session(path(), SessionState{}));
  EXPECT_EQ(read_file(path()), kDefaultFile);
}

// Pins the order of keys as well as their values. The two tables have to come last, because in
// TOML a plain key after a [window] header would belong to that table.
TEST_F(SessionTest, FullFileOrderAndRoundTrip) {
  const SessionState state = full_state();
  auto text = render_session(state);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "# Tavro session state. Written by the app; edits are overwritten.\n"
            "version = 1\n"
            "queue = [\"/music/a.flac\", 'C:\\Music\\b.mp3', \"/music/it's \\\"c\\\".ogg\"]\n"
            "current = 2\n"
            "position_secs = 83.123456789\n"
            "volume = 0.8\n"
            "show_remaining = true\n"
            "shuffle = true\n"
            "repeat = \"all\"\n"
            "browser_dir = \"/music\"\n"
            "side_tab = \"eq\"\n"
            "queue_name = \"Radio · Song\"\n"
            "queue_playlist = -9\n"
            "shuffle_order = [2, 0, 1]\n"
            "queue_play_order = true\n"
            "vis_height = 96.5\n"
            "vis_mode = \"scope\"\n"
            "vis_spectrum_look = \"led\"\n"
            "vis_scope_look = \"phosphor\"\n"
            "mini = true\n"
            "always_on_top = true\n"
            "lib_scope = \"server:home\"\n"
            "card = true\n"
            "card_layout = \"top\"\n"
            "card_split = 0.5\n"
            "radio_seed = \"/music/a.flac\"\n"
            "lyrics = true\n"
            "lyrics_height = 180.0\n"
            "card_vis_share = 0.25\n"
            "card_info = true\n"
            "info_pane = true\n"
            "lyrics_split = 0.7\n"
            "\n"
            "[window]\n"
            "width = 1280.0\n"
            "height = 800.0\n"
            "x = 10.0\n"
            "y = -20.0\n"
            "\n"
            "[mini_window]\n"
            "width = 640.0\n"
            "height = 170.0\n");

  // Goes through the real file: the state must survive saving and loading unchanged, and without a
  // notice, so none of its values may fall in a range that the loader repairs.
  ASSERT_TRUE(save_session(path(), state));
  auto [loaded, notice] = load_session(path());
  EXPECT_EQ(notice, std::nullopt);
  EXPECT_EQ(loaded, state);
}

TEST_F(SessionTest, MissingAndEmptyFilesGiveDefaultsSilently) {
  auto [missing, no_notice] = load_session(path());
  EXPECT_EQ(missing, SessionState{});
  EXPECT_EQ(no_notice, std::nullopt);
  // Loading a missing file must not create it, nor leave anything else in the folder. This has to
  // be checked before the next step writes a file.
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));

  write_file(path(), "");
  auto [empty, notice] = load_session(path());
  EXPECT_EQ(empty, SessionState{});
  EXPECT_EQ(notice, std::nullopt);
  // An empty file is valid TOML with no keys, so it is treated as a good file and is not moved to
  // the .bad name.
  EXPECT_TRUE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(bad()));
}

// Files that load without a notice and stay in place; the defaults with the
// changes `expect` makes.
TEST_F(SessionTest, LoadsAndRepairs) {
  struct Row {
    const char* name;
    std::string text;
    std::function<void(SessionState&)> expect;
  };
  const std::string three = "queue = [\"/a\", \"/b\", \"/c\"]\n";
  // The rows' lambdas capture this by reference, so it must outlive the loop that calls them.
  const std::vector<std::filesystem::path> abc = {"/a", "/b", "/c"};
  // A row whose lambda changes nothing expects the default. Numbers are repaired in two ways. Some
  // are clamped to the nearest limit: volume -0.5 becomes 0, card_split 0.9 becomes 0.85 and 0.1
  // becomes 0.15. Others fall back to the default: a volume of nan gives 1.0, a card_split of inf
  // gives 0.4, a vis_height of -1 gives 140. A window with an unusable size is dropped whole, but
  // an unusable coordinate loses only itself.
  const std::vector<Row> rows = {
      {"current past the queue", three + "current = 5\n", [&](SessionState& s) { s.queue = abc; }},
      {"current inside the queue", three + "current = 2\n",
       [&](SessionState& s) {
         s.queue = abc;
         // 2 is the last valid index of three entries; the row before uses 5 and expects current
         // to be unset.
         s.current = 2;
       }},
      {"current with an empty queue", "current = 0\n", [](SessionState&) {}},
      {"volume above", "volume = 2\n", [](SessionState&) {}},
      {"volume below", "volume = -0.5\n", [](SessionState& s) { s.volume = 0.0f; }},
      {"volume nan", "volume = nan\n", [](SessionState&) {}},
      {"volume -inf", "volume = -inf\n", [](SessionState&) {}},
      {"volume as an integer", "volume = 0\n", [](SessionState& s) { s.volume = 0.0f; }},
      {"vis_height negative", "vis_height = -1.0\n", [](SessionState&) {}},
      {"vis_height zero stays", "vis_height = 0.0\n", [](SessionState& s) { s.vis_height = 0.0f; }},
      {"card_split above", "card_split = 0.9\n", [](SessionState& s) { s.card_split = 0.85f; }},
      {"card_split below", "card_split = 0.1\n", [](SessionState& s) { s.card_split = 0.15f; }},
      {"card_split inf", "card_split = inf\n", [](SessionState&) {}},
      {"position negative", "position_secs = -3.0\n", [](SessionState&) {}},
      {"position nan", "position_secs = nan\n", [](SessionState&) {}},
      {"position absurd", "position_secs = 1e300\n", [](SessionState&) {}},
      {"position kept", "position_secs = 3600.25\n", [](SessionState& s) { s.position_secs = 3600.25; }},
      {"version stays", "version = 7\n", [](SessionState& s) { s.version = 7; }},
      {"unknown keys ignored", "theme = { dark = true }\n[window]\nwidth = 800\nheight = 600\nmaximised = true\n",
       [](SessionState& s) { s.window = WindowState{800.0f, 600.0f, std::nullopt, std::nullopt}; }},
      {"words are not checked", "side_tab = \"queue\"\nlib_scope = \"server:\"\nvis_mode = \"bars\"\n",
       [](SessionState& s) {
         // These strings are loaded as they stand, even "server:" with nothing after the colon.
         // Only repeat has a fixed set of words, and an unknown one there rejects the file.
         s.side_tab = "queue";
         s.lib_scope = "server:";
         s.vis_mode = "bars";
       }},
      {"repeat as a table", "repeat = { one = {} }\n", [](SessionState& s) { s.repeat = RepeatMode::One; }},
      {"keys in any order", "[mini_window]\nheight = 170\nwidth = 640\ny = 5\n",
       [](SessionState& s) { s.mini_window = WindowState{640.0f, 170.0f, std::nullopt, 5.0f}; }},
      {"lyrics sizes not finite", "lyrics_height = nan\ncard_vis_share = inf\nlyrics_split = -inf\n",
       [](SessionState&) {}},
      {"lyrics sizes otherwise as read", "lyrics_height = -5\ncard_vis_share = 7\nlyrics_split = 0\n",
       [](SessionState& s) {
         // Finite values of these three keys are kept without a range check, so a negative height
         // passes through here; only nan and the infinities are replaced by defaults. The integers
         // in the text also show that a float key accepts them.
         s.lyrics_height = -5.0f;
         s.card_vis_share = 7.0f;
         s.lyrics_split = 0.0f;
       }},
      {"window size not finite drops the window", "[window]\nwidth = nan\nheight = 600\nx = 1\ny = 2\n",
       [](SessionState&) {}},
      {"window size absurd drops the window", "[window]\nwidth = 800\nheight = 1e30\n", [](SessionState&) {}},
      {"window size not positive drops the window", "[window]\nwidth = 0\nheight = 600\n", [](SessionState&) {}},
      {"window coordinate not finite is dropped", "[window]\nwidth = 800\nheight = 600\nx = inf\ny = -40\n",
       [](SessionState& s) { s.window = WindowState{800.0f, 600.0f, std::nullopt, -40.0f}; }},
      {"window coordinate absurd is dropped", "[mini_window]\nwidth = 640\nheight = 170\nx = 10\ny = -1e9\n",
       [](SessionState& s) { s.mini_window = WindowState{640.0f, 170.0f, 10.0f, std::nullopt}; }},
  };
  for (const Row& row : rows) {
    // The rows share the assertion below, so without the trace a failure would not tell which one
    // it came from.
    SCOPED_TRACE(row.name);
    SessionState expected;
    // Starting from a default state and applying just the row's change means that an unexpected
    // change to some other key fails the row too.
    row.expect(expected);
    EXPECT_EQ(loaded_in_place<SessionState>(path(), row.text, load_session), expected);
  }
}

TEST_F(SessionTest, ResetsTheWholeFile) {
  struct Row {
    const char* name;
    std::string text;
    std::string reason;
  };
  // Reasons are compared in full, position included. Columns count from 1 and point at the
  // offending value: in the second line of the first row, repeat = "sometimes", the opening quote
  // is the 10th character. For a missing field the position is that of the table: its header for
  // [window], its opening brace for an inline one. Inside an array it is the element, so -2 is at
  // column 21. The line break in a word is shown escaped, and text that is not UTF-8 has no
  // position.
  const std::vector<Row> rows = {
      {"unknown repeat word", "queue = [\"/a\"]\nrepeat = \"sometimes\"\n",
       "unknown variant `sometimes`, expected one of `off`, `all`, `one` in `repeat` at line 2, column 10"},
      {"shuffle as a string", "shuffle = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean in `shuffle` at line 1, column 11"},
      {"negative current", "current = -1\n",
       "invalid value: integer `-1`, expected u64 in `current` at line 1, column 11"},
      {"current as a float", "current = 1.0\n",
       "invalid type: floating point `1.0`, expected u64 in `current` at line 1, column 11"},
      {"window with only x and y", "volume = 0.5\n[window]\nx = 1\ny = 2\n",
       "missing field `width` in `window` at line 2, column 1"},
      {"mini window without height", "mini_window = { width = 640 }\n",
       "missing field `height` in `mini_window` at line 1, column 15"},
      {"queue of numbers", "queue = [1]\n",
       "invalid type: integer `1`, expected path string in `queue` at line 1, column 10"},
      {"shuffle order with a negative", "shuffle_order = [0, -2]\n",
       "invalid value: integer `-2`, expected u64 in `shuffle_order` at line 1, column 21"},
      {"queue playlist as a float", "queue_playlist = 1.5\n",
       "invalid type: floating point `1.5`, expected i64 in `queue_playlist` at line 1, column 18"},
      {"repeat word with a line break", "repeat = \"a\\nb\"\n",
       "unknown variant `a\\nb`, expected one of `off`, `all`, `one` in `repeat` at line 1, column 10"},
      {"not UTF-8", "queue = [\"/m\xfc.flac\"]\n", "stream did not contain valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(reset_reason<SessionState>(path(), row.text, load_session), row.reason);
  }
}

TEST_F(SessionTest, SyntaxErrorIsSetAsideBesideAnOlderOne) {
  // Takes the .bad name beforehand, so the load has to cope with an older file already there.
  write_file(bad(), "older\n");
  // The second equals sign stands where a value should be, so parsing itself fails before any key
  // is looked at. Only the line is pinned; the parser's wording and the exact column are left
  // open.
  const std::string reason = reset_reason<SessionState>(path(), "volume = = 1\n", load_session);
  EXPECT_NE(reason.find(" at line 1, column "), std::string::npos) << reason;
}

TEST_F(SessionTest, AbsentOptionalsHaveNoLine) {
  // Starts from the full state so that the neighbouring lines are present and only the reset keys
  // can be missing.
  SessionState state = full_state();
  state.current.reset();
  state.browser_dir.reset();
  state.queue_name.reset();
  state.queue_playlist.reset();
  state.radio_seed.reset();
  state.window.reset();
  auto text = render_session(state);
  ASSERT_TRUE(text);
  for (const char* key : {"current", "browser_dir", "queue_name", "queue_playlist", "radio_seed"}) {
    SCOPED_TRACE(key);
    // The line break in front and the equals sign behind make this match a whole key at the start
    // of a line, not the same letters inside a longer key or a value. The file opens with a
    // comment line, so even the first key has a line break before it.
    EXPECT_EQ(text->find(std::string("\n") + key + " = "), std::string::npos);
  }
  // The opening bracket matters: [mini_window] is still in the text and does not contain this.
  EXPECT_EQ(text->find("[window]"), std::string::npos);
  // The mini window alone still comes last.
  EXPECT_TRUE(text->ends_with("lyrics_split = 0.7\n\n[mini_window]\nwidth = 640.0\nheight = 170.0\n")) << *text;
}

TEST_F(SessionTest, PathThatIsNotUnicodeFailsTheSaveAndKeepsTheOldFile) {
  // Puts a known good file in place first; each row below then checks that its failed save left
  // those bytes untouched.
  ASSERT_TRUE(save_session(path(), SessionState{}));
  struct Row {
    const char* name;
    std::function<void(SessionState&)> change;
  };
  // One row for each kind of path the state holds. The first literal is split after \xe4 because
  // the d that follows is itself a hex digit and would be taken into the escape.
  const Row rows[] = {
      {"queue", [](SessionState& s) { s.queue = {"/ok.flac", "/b\xe4" "d.flac"}; }},
      {"browser_dir", [](SessionState& s) { s.browser_dir = "/m\xfcsic"; }},
      {"radio_seed", [](SessionState& s) { s.radio_seed = "/\xff.mp3"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionState state;
    row.change(state);
    auto saved = save_session(path(), state);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read_file(path()), kDefaultFile);
    // A failed save must not leave its temporary file beside the real one either.
    EXPECT_FALSE(std::filesystem::exists(temp_ / "state.toml.tmp"));
  }
}

// Reading with our own loader could hide a mistake shared by writer and reader, so Python's
// tomllib parses the file independently. The test needs python3 with that module on the machine.
TEST_F(SessionTest, WrittenFilesAreTomlForOtherReadersToo) {
  ASSERT_TRUE(save_session(path(), full_state()));
  const auto check = temp_ / "check.py";
  // The 33 top-level entries are 31 plain keys and the two window tables, so adding a key means
  // raising this number. The middle dot is spelled as an escape to keep the script plain ASCII.
  write_file(check,
             "import sys, tomllib\n"
             "with open(sys.argv[1], 'rb') as f:\n"
             "    d = tomllib.load(f)\n"
             "assert len(d) == 33, len(d)\n"
             "assert d['queue'][2] == '/music/it\\'s \"c\".ogg', d['queue']\n"
             "assert d['queue'][1] == 'C:\\\\Music\\\\b.mp3', d['queue']\n"
             "assert d['position_secs'] == 83.123456789\n"
             "assert d['window'] == {'width': 1280.0, 'height': 800.0, 'x': 10.0, 'y': -20.0}, d['window']\n"
             "assert d['queue_name'] == 'Radio \\u00b7 Song'\n");
  // A failed assert or a parse error ends Python with a non-zero status, so zero means that the
  // whole script passed.
  EXPECT_EQ(tavro_test::run("python3 '" + check.string() + "' '" + path().string() + "'"), 0);
}

}  // namespace
}  // namespace tavro_core::persist
