/*
 * Runs the built program's `library` command as a child process and checks its exit status and the
 * exact text it prints; one test calls the duration formatter directly. Short tagged audio files
 * are made once for the suite and copied into a fresh temporary folder for each test. A test
 * writes the settings with the music folders, then runs scan, stats or search through one helper
 * that supplies the database name. Nothing is kept in memory between runs: the index, settings and
 * favorites backup on disk carry the state, so the order of scans and file changes matters.
 */
#include "cli/library.h"

#include "library/query/query.h"
#include "library/users/favorites.h"
#include "library/users/stars.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
namespace library = tavro_core::library;
using tavro_test::drain;
using tavro_test::read_file;
using tavro_test::ScopedEnv;
using tavro_test::TempDir;
using tavro_test::write_file;

// Durations are cut to whole minutes, not rounded: 299900 ms is just short of five minutes and
// gives 4. Once a larger unit appears the smaller ones stay, even at zero. 196260000 ms is 2 days
// (172800000), 6 hours (21600000) and 31 minutes (1860000).
TEST(IndexSummary, Durations) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "0 min"},         {59999, "0 min"},           {299900, "4 min"},
      {3600000, "1 h 0 min"}, {86399999, "23 h 59 min"}, {86400000, "1 d 0 h 0 min"},
      {196260000, "2 d 6 h 31 min"},
  };
  for (const auto& [ms, text] : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(index_duration(ms), text);
  }
}

struct Outcome {
  // Stays at -1 until the child has been waited for, which no exit status can equal.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program in `cwd`. With `terminal` its standard error is a
// pseudo-terminal, as when a user runs it by hand.
Outcome run_program(const std::vector<std::string>& args, const fs::path& cwd, bool terminal = false) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe(out), 0);
  if (terminal) {
    // Index 0 is the side to read and index 1 the side the child writes, as with a pipe, so the
    // code below serves both. Standard output remains a pipe in either case.
    EXPECT_EQ(::openpty(&err[0], &err[1], nullptr, nullptr, nullptr), 0);
  } else {
    EXPECT_EQ(::pipe(err), 0);
  }
  std::string program = TAVRO_PROGRAM;
  // `execv` wants writable `char*` entries, so the arguments are copied. The copies must live,
  // unchanged in size, until the child has called it.
  std::vector<std::string> copies = args;
  std::vector<char*> argv{program.data()};
  for (auto& a : copies) argv.push_back(a.data());
  // The argument list has no length, so `execv` finds its end by this null pointer.
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The child leaves with `_exit`, which skips the exit handlers and stream buffers it inherited
    // from the test process. Status 126 means the folder could not be entered, 127 that the
    // program could not be started.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome outcome;
  // The parent closed its own write ends first, otherwise the read would not see the end of the
  // output. Reading comes before `waitpid` because a child with a full pipe would block and not
  // exit.
  outcome.out = drain(out[0]);
  outcome.err = drain(err[0]);  // a pty answers EIO once the child is gone
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal gives 128 plus its number, as shells do: SIGABRT, 6, shows as 134.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// A final line feed adds no empty line, so "a\nb\n" gives two entries and an empty text gives
// none. Empty lines in between are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    // Without another line feed `lf` is npos, and the huge length that results makes `substr` take
    // everything up to the end.
    out.push_back(text.substr(at, lf - at));
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return out;
}

class LibraryCommand : public ::testing::Test {
 protected:
  // Encoding is slow next to a copy, so the files are made once here and tests work on copies they
  // may rename or delete.
  static void SetUpTestSuite() {
    fixtures_ = new TempDir;
    const std::string d = fixtures_->path().string() + "/";
    // One tone of one second feeds three output files. ffmpeg applies metadata options to the
    // output named after them, so each group of tags must stand before its own file name.
    const std::string make = "sox -n -b 16 -r 44100 -c 1 " + d + "tone.wav synth 1 sine 440 && "
                             "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + d + "tone.wav" +
                             " -metadata 'title=Love Song' -metadata 'artist=The Band' -metadata album=Hearts " + d +
                             "love.flac -metadata title=Other -metadata artist=Else -metadata album=Far " + d +
                             "other.flac -metadata 'title=Große Straße' -metadata 'artist=Ærø Kor' "
                             "-metadata album=Smørrebrød " + d + "folded.flac";
    if (tavro_test::run(make) != 0) throw std::runtime_error("cannot make the audio fixtures");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  void SetUp() override {
    env_.set("HOME", tmp_.path().string());
    env_.set("XDG_CONFIG_HOME", (tmp_ / "config").string());
    env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
    music_ = tmp_ / "music";
    // One song lies a level down and one at the top, so a count of two tracks also shows that the
    // scan enters subfolders. `folded.flac` is left out to keep that count at two.
    fs::create_directories(music_ / "a");
    fs::copy_file(fixtures_->path() / "love.flac", music_ / "a" / "love.flac");
    fs::copy_file(fixtures_->path() / "other.flac", music_ / "other.flac");
    work_ = tmp_ / "work";
    fs::create_directories(work_);
  }

  // Replaces the whole settings file with one `roots` list, such as roots = ['A', 'B']. TOML takes
  // text in single quotes literally, so a path must not contain one. A test that does not call
  // this has no settings file.
  void set_roots(const std::vector<fs::path>& roots) {
    std::string text = "roots = [";
    for (std::size_t i = 0; i < roots.size(); ++i) text += (i ? ", '" : "'") + roots[i].string() + "'";
    write_file(tmp_ / "config/tavro/config.toml", text + "]\n");
  }

  // The database name is relative and the program runs in `work_`, so the index lands there and
  // the output shows plain `t.db`.
  Outcome library(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), {"library", "--db", "t.db"});
    return run_program(args, work_, terminal);
  }

  static TempDir* fixtures_;
  TempDir tmp_;
  ScopedEnv env_;
  fs::path music_;
  fs::path work_;
};

TempDir* LibraryCommand::fixtures_ = nullptr;

// Either form of a letter finds the track, as it finds its artist and album.
TEST_F(LibraryCommand, SearchFindsTracksByEitherFormOfALetter) {
  // A folder of its own, holding just this song, so that the search results below contain nothing
  // else.
  const fs::path folded = tmp_ / "folded";
  fs::create_directories(folded);
  fs::copy_file(fixtures_->path() / "folded.flac", folded / "folded.flac");
  set_roots({folded});
  ASSERT_EQ(library({"scan"}).status, 0);
  const std::string track = "Tracks\n  Ærø Kor - Große Straße  [Smørrebrød]  0:01\n";
  // The folding has to work both ways: the artist is stored as "Kor" with a plain o, and the query
  // "kør" must still find it.
  const std::pair<const char*, const char*> pairs[] = {
      {"straße", "strasse"}, {"große", "grosse"}, {"ærø", "aero"}, {"smørre", "smorre"}, {"kør", "kor"}};
  for (const auto& [own, plain] : pairs) {
    SCOPED_TRACE(own);
    const auto by_own = library({"search", own});
    EXPECT_EQ(by_own.status, 0);
    // Compares just the end, as a word that also matches the artist or album puts those sections
    // before the tracks. The plain spelling must then give the same output in full.
    EXPECT_TRUE(by_own.out.ends_with(track)) << by_own.out;
    EXPECT_EQ(library({"search", plain}).out, by_own.out);
  }
}

TEST_F(LibraryCommand, ScanStatsSearchAndStarsThatSurviveARebuild) {
  set_roots({music_});
  // The time taken differs between runs, so the pattern checks its form, with one decimal, and not
  // its value.
  const std::regex summary_time(R"( in \d+\.\d s$)");

  auto first = library({"scan"}, /*terminal=*/true);
  ASSERT_EQ(first.status, 0) << first.err;
  // A terminal turns each line feed into CR LF. More progress lines may come
  // between the first and the last when reading takes longer than 200 ms.
  EXPECT_TRUE(first.err.starts_with("scanning " + music_.string() + "\r\n" +
                                    "\r  folder 1/1: reading 0/2 new or changed files   \r  folder 1/1:"))
      << first.err;
  EXPECT_TRUE(first.err.ends_with("\r  folder 1/1: reading 2/2 new or changed files   \r\n")) << first.err;
  auto out = lines_of(first.out);
  ASSERT_EQ(out.size(), 3u) << first.out;
  EXPECT_TRUE(out[0].starts_with("2 added, 0 updated, 0 removed from the index, 0 unchanged in ")) << out[0];
  EXPECT_TRUE(std::regex_search(out[0], summary_time)) << out[0];
  // Two songs of one second make 2000 ms, which is cut to 0 minutes.
  EXPECT_EQ(out[1], "2 tracks, 2 albums, 2 artists, 0 min total");
  EXPECT_EQ(out[2], "index:   t.db");

  // Redirected: the same summary, no progress line.
  auto second = library({"scan"});
  ASSERT_EQ(second.status, 0) << second.err;
  // Standard error is a pipe this time, so the progress is gone and the line feed arrives without
  // a carriage return.
  EXPECT_EQ(second.err, "scanning " + music_.string() + "\n");
  EXPECT_TRUE(second.out.starts_with("0 added, 0 updated, 0 removed from the index, 2 unchanged in ")) << second.out;

  auto stats = library({"stats"});
  EXPECT_EQ(stats.status, 0);
  EXPECT_EQ(stats.err, "");
  EXPECT_EQ(stats.out, "2 tracks, 2 albums, 2 artists, 0 min total\nindex:   t.db\nfolder:  " + music_.string() + "\n");

  // Two arguments form one query. The artist and album sections are missing because neither name
  // holds these words, while "band" below matches the artist and brings its album and track along.
  auto search = library({"search", "love", "song"});
  EXPECT_EQ(search.status, 0);
  EXPECT_EQ(search.out, "Tracks\n  The Band - Love Song  [Hearts]  0:01\n");
  EXPECT_EQ(library({"search", "band"}).out, "Artists\n  The Band  (1 albums, 1 tracks)\n"
                                              "Albums\n  The Band - Hearts\n"
                                              "Tracks\n  The Band - Love Song  [Hearts]  0:01\n");
  EXPECT_EQ(library({"search", "+++"}).out, "nothing found\n");

  // Star the song as the window does, with its backup.
  {
    // The inner block closes this connection before the database files are removed below.
    auto opened = library::open_db(work_ / "t.db");
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->db.set_starred(library::UserId::LOCAL, library::StarredItem::track(music_ / "a/love.flac"), true),
              true);
    ASSERT_TRUE(tavro_core::favorites::write_backup(work_, opened->db, library::UserId::LOCAL).has_value());
  }
  // The two side files have to go with the database, or leftovers of the old index would lie
  // beside the new one. `fs::remove` does not fail on a name that is absent.
  for (const char* name : {"t.db", "t.db-wal", "t.db-shm"}) fs::remove(work_ / name);

  auto rebuilt = library({"stats"});
  EXPECT_EQ(rebuilt.status, 0);
  EXPECT_EQ(rebuilt.err, "tavro: restored 1 favorite from the backup\n");
  // The star is back although no track is: the backup is read when the new index is made, before
  // any scan. The folder line is missing because nothing has been scanned into it yet.
  EXPECT_EQ(rebuilt.out, "0 tracks, 0 albums, 0 artists, 0 min total\nindex:   t.db\n");

  // Renamed while the index is empty, so the restored star names a path that is gone and the next
  // scan has to find where the song went.
  fs::rename(music_ / "a/love.flac", music_ / "a/loved.flac");
  auto followed = library({"scan"});
  ASSERT_EQ(followed.status, 0) << followed.err;
  out = lines_of(followed.out);
  ASSERT_GE(out.size(), 2u) << followed.out;
  EXPECT_TRUE(out[0].starts_with("2 added, 0 updated, 0 removed")) << out[0];
  EXPECT_EQ(out[1], "1 starred track followed to their new location");
  // The two backup files name the song differently: the TOML file relative to its music folder,
  // the playlist by its full path.
  EXPECT_NE(read_file(work_ / "favorites.toml").find("path = \"a/loved.flac\""), std::string::npos);
  EXPECT_NE(read_file(work_ / "favorites.m3u8").find(music_.string() + "/a/loved.flac\n"), std::string::npos);

  // Nothing more to follow: the backup is left alone.
  fs::remove(work_ / "favorites.m3u8");
  auto again = library({"scan"});
  EXPECT_EQ(again.out.find("followed"), std::string::npos);
  EXPECT_FALSE(fs::exists(work_ / "favorites.m3u8"));
}

TEST_F(LibraryCommand, FoldersThatCannotBeScanned) {
  auto none = library({"scan"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  // Where the terminal user adds one, with a line to copy (naming the Music
  // folder when there is one).
  const std::string no_folders = "tavro: no music folders yet: add one under `roots` in " +
                                 (tmp_ / "config/tavro/config.toml").string() +
                                 ", for example: roots = [\"/path/to/Music\"]";
  EXPECT_EQ(none.err, no_folders + "\n");

  // The example line is meant to be copied, so it names the Music folder under HOME once that
  // exists. The folder is removed again below because the later check expects the general example.
  fs::create_directories(tmp_ / "Music");
  EXPECT_NE(library({"scan"}).err.find("for example: roots = [\"" + (tmp_ / "Music").string() + "\"]\n"),
            std::string::npos);
  fs::remove(tmp_ / "Music");

  // This is valid TOML with a value of the wrong type. The file is moved aside and the run goes on
  // with no folders, hence the two lines of error.
  write_file(tmp_ / "config/tavro/config.toml", "roots = 5\n");
  auto unreadable = library({"scan"});
  EXPECT_EQ(unreadable.status, 1);
  const auto err = lines_of(unreadable.err);
  ASSERT_EQ(err.size(), 2u) << unreadable.err;
  EXPECT_TRUE(err[0].starts_with("tavro: config.toml unreadable (")) << err[0];
  EXPECT_TRUE(err[0].ends_with("); moved to " + (tmp_ / "config/tavro/config.toml.bad").string())) << err[0];
  EXPECT_EQ(err[1], no_folders);

  // One folder that can be read is enough for status 0. The missing one is still announced and
  // then noted in the summary.
  set_roots({music_, tmp_ / "missing"});
  auto partly = library({"scan"});
  EXPECT_EQ(partly.status, 0) << partly.err;
  EXPECT_EQ(partly.err, "scanning " + music_.string() + "\nscanning " + (tmp_ / "missing").string() + "\n");
  EXPECT_NE(partly.out.find("\ncould not read " + (tmp_ / "missing").string() + " (its tracks were kept)\n"),
            std::string::npos)
      << partly.out;
}

// What a scan says and keeps when a music folder is emptied, loses its
// audio, goes missing, is re-spelled or leaves the roots.
TEST_F(LibraryCommand, FoldersThatChangeUnderTheIndex) {
  const fs::path second = tmp_ / "second";
  // Starts by removing the folder, so whatever an earlier case did to it, the next begins with the
  // same two songs.
  const auto fill_second = [&] {
    fs::remove_all(second);
    fs::create_directories(second / "x");
    fs::copy_file(fixtures_->path() / "love.flac", second / "x" / "one.flac");
    fs::copy_file(fixtures_->path() / "other.flac", second / "two.flac");
  };
  const auto tracks_line = [&] {
    const auto stats = library({"stats"});
    // The line starts at the beginning of the output, so the comma's position in the whole text
    // also fits the line: "4 tracks, ..." becomes "4 tracks".
    return lines_of(stats.out).at(0).substr(0, stats.out.find(','));
  };
  fill_second();
  set_roots({music_, second});
  ASSERT_EQ(library({"scan"}).status, 0);
  // The second folder holds copies of the same two songs, and they count as tracks of their own.
  ASSERT_EQ(tracks_line(), "4 tracks");

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string summary;  // the start of the summary line
    std::string note;     // a line the summary must hold, or ""
    std::string tracks;   // what stats counts afterwards
  };
  const std::string shown = second.string();
  // An empty or missing folder may just be a drive that is not mounted, so its tracks are kept and
  // a note says so. A folder that still holds some other file has really been read, so its two
  // songs are removed: 4 - 2 = 2.
  const Case cases[] = {
      {"emptied, as an unplugged drive's mount point",
       [&] {
         fs::remove_all(second);
         fs::create_directory(second);
       },
       "0 added, 0 updated, 0 removed from the index, 2 unchanged", shown + " is empty; its 2 tracks were kept",
       "4 tracks"},
      {"missing", [&] { fs::remove_all(second); }, "0 added, 0 updated, 0 removed from the index, 2 unchanged",
       "could not read " + shown + " (its tracks were kept)", "4 tracks"},
      {"only other files left",
       [&] {
         fs::remove_all(second);
         write_file(second / "cover.jpg", "jpeg");
       },
       "0 added, 0 updated, 2 removed from the index, 2 unchanged", "", "2 tracks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_second();
    // Brings the index back to four tracks before the change, so the counts checked below come
    // from the change alone.
    ASSERT_EQ(library({"scan"}).status, 0);
    c.change();
    const auto scanned = library({"scan"});
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    EXPECT_TRUE(scanned.out.starts_with(c.summary)) << scanned.out;
    if (!c.note.empty()) {
      EXPECT_NE(scanned.out.find("\n" + c.note + "\n"), std::string::npos) << scanned.out;
    }
    for (const char* other : {" is empty;", "could not read"}) {
      // A note that does not belong to the case must be absent. The emptied folder may not be
      // called unreadable, and the last case, whose note is empty, may show neither.
      if (c.note.find(other) == std::string::npos) {
        EXPECT_EQ(scanned.out.find(other), std::string::npos) << other;
      }
    }
    EXPECT_EQ(tracks_line(), c.tracks);
  }

  // The same folders spelled another way are the same libraries.
  fill_second();
  ASSERT_EQ(library({"scan"}).status, 0);
  // One path gains a trailing slash and the other a doubled one. If paths were compared as plain
  // text, the four tracks would be removed and added again instead of counting as unchanged.
  set_roots({fs::path(music_.string() + "/"), fs::path(tmp_.path().string() + "//second")});
  const auto respelled = library({"scan"});
  EXPECT_TRUE(respelled.out.starts_with("0 added, 0 updated, 0 removed from the index, 4 unchanged"))
      << respelled.out;

  // A folder taken out of the roots takes its tracks, and says so.
  set_roots({music_});
  // The folder and its songs are still on disk; leaving the list of roots is what removes its two
  // tracks.
  const auto dropped = library({"scan"});
  EXPECT_TRUE(dropped.out.starts_with("0 added, 0 updated, 2 removed from the index, 2 unchanged")) << dropped.out;
  EXPECT_EQ(tracks_line(), "2 tracks");
}

TEST_F(LibraryCommand, EveryDamagedSettingsFileIsKept) {
  const fs::path config = tmp_ / "config/tavro/config.toml";
  // The first text parses but has the wrong type, the second is not TOML at all. Both are moved
  // aside, and the second takes a numbered name because `.bad` is already in use.
  for (const char* text : {"roots = 5\n", "roots = = 6\n"}) {
    write_file(config, text);
    EXPECT_EQ(library({"scan"}).status, 1);
  }
  EXPECT_EQ(read_file(tmp_ / "config/tavro/config.toml.bad"), "roots = 5\n");
  EXPECT_EQ(read_file(tmp_ / "config/tavro/config.toml.bad.1"), "roots = = 6\n");
}

TEST_F(LibraryCommand, ADamagedIndexStartsFresh) {
  set_roots({music_});
  // Filler bytes that are no database. The program must move the file away and carry on with
  // status 0, not stop.
  write_file(work_ / "t.db", std::string(4096, 'x'));
  auto outcome = library({"stats"});
  EXPECT_EQ(outcome.status, 0);
  const auto err = lines_of(outcome.err);
  ASSERT_EQ(err.size(), 1u) << outcome.err;
  EXPECT_TRUE(err[0].starts_with("tavro: the index was damaged (library database: ")) << err[0];
  EXPECT_TRUE(err[0].ends_with("); moved to t.db.bad and starting fresh")) << err[0];
  // The roots are set, but stats does not scan, so the fresh index has no tracks and no folder to
  // list.
  EXPECT_EQ(outcome.out, "0 tracks, 0 albums, 0 artists, 0 min total\nindex:   t.db\n");
}

}  // namespace
}  // namespace tavro::cli
