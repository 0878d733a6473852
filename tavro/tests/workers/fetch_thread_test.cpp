// "tavro-fetch" against stand-ins for a server on 127.0.0.1: downloads into
// the song cache, the cache's limits, covers, the order of work, sound, the
// automatic equaliser's exchange and radio requests.

#include "fetch_fixture.h"
#include "stand_in.h"

#include "autoeq/suggestion.h"
#include "gui/workers/fetch_answers.h"
#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/db/remote_rows.h"
#include "library/scan/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace fetch = tavro::gui::fetch;
namespace msg = tavro::gui::msg;
using namespace std::chrono_literals;
using tavro::server::Request;
using tavro::server::Response;

// A body of `pieces` pieces of 1 KiB, one every `every`; `seen_part` is set
// when the ".part" file exists while the body is still being sent, and
// `served` counts the pieces handed to the connection.
class Trickle final : public tavro::server::BodySource {
 public:
  Trickle(int pieces, std::chrono::milliseconds every, fs::path part, std::shared_ptr<std::atomic<bool>> seen_part,
          std::shared_ptr<std::atomic<int>> served)
      : left_(pieces), every_(every), part_(std::move(part)), seen_part_(std::move(seen_part)),
        served_(std::move(served)) {}
  // Hands out one piece a call, and 0 once none are left, which ends the body.
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    if (left_ == 0) return 0;
    // The wait comes before the piece, so the first one is late too and a body of n pieces takes n
    // waits.
    std::this_thread::sleep_for(every_);
    if (fs::exists(part_)) *seen_part_ = true;
    --left_;
    if (served_) ++*served_;
    // A piece is a full 1024 bytes when the buffer has room for it, which the length announced by
    // trickled() counts on.
    const std::size_t n = std::min<std::size_t>(1024, buffer.size());
    std::memset(buffer.data(), 't', n);
    return n;
  }

 private:
  int left_;
  std::chrono::milliseconds every_;
  fs::path part_;
  std::shared_ptr<std::atomic<bool>> seen_part_;
  std::shared_ptr<std::atomic<int>> served_;
};

// Takes the song's final path and adds ".part" itself. The counter may be left out; Trickle then
// counts nothing.
Response trickled(int pieces, std::chrono::milliseconds every, const fs::path& part,
                  std::shared_ptr<std::atomic<bool>> seen_part, std::shared_ptr<std::atomic<int>> served = nullptr) {
  Response r;
  r.content_type = "audio/flac";
  r.stream = std::make_shared<Trickle>(pieces, every, part.string() + ".part", std::move(seen_part), std::move(served));
  // Has to agree with the size in the mirror: 4 pieces announce 4096 bytes, the size listed for
  // such a song.
  r.stream_length = static_cast<std::uint64_t>(pieces) * 1024;
  return r;
}

// `inner` holds further members without a leading comma; an empty one gives a bare "ok" answer.
Response api(const std::string& inner) {
  Response r;
  r.content_type = "application/json";
  r.body = R"({"subsonic-response":{"status":"ok","version":"1.16.1")" + (inner.empty() ? "" : "," + inner) + "}}";
  return r;
}

// The refusal is in the body and the HTTP status is left alone; a test that needs another status
// sets it afterwards. The message goes into the JSON as it is, so it must already be escaped.
Response refusal(int code, const std::string& message) {
  Response r;
  r.content_type = "application/json";
  r.body = R"({"subsonic-response":{"status":"failed","version":"1.16.1","error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + message + R"("}}})";
  return r;
}

std::string query_of(const Request& r) { return r.query.value_or(""); }
// The id must be followed by "&" or end the query, so asking for "s1" does not match a request for
// "s10".
bool asks_id(const Request& r, const std::string& id) {
  return query_of(r).find("id=" + id + "&") != std::string::npos || query_of(r).ends_with("id=" + id);
}

std::vector<std::string> methods(const StandIn& stand_in) {
  std::vector<std::string> out;
  for (const auto& r : stand_in.requests()) out.push_back(r.param);
  return out;
}

class FetchThread : public FetchTest {
 protected:
  // Runs after each test of this fixture. A loop held in the test's body has been joined by then,
  // so its lines are complete when they are searched for the key.
  void TearDown() override {
    for (const auto& line : lines_.all()) EXPECT_EQ(line.find("secret-key"), std::string::npos) << line;
  }
  tavro_core::remote::ServerEntry entry(const std::string& name = "stand-in") const {
    return {name, stand_in_.address(), "secret-key", std::nullopt};
  }
  StandIn stand_in_;
};

TEST_F(FetchThread, AWantedSongIsFetchedThroughItsPartFileAndAPresentOneIsLeftAlone) {
  mirror("stand-in", {listed("s1", "Artist/Album/01.flac", 4096), listed("p1", "Artist/Album/02.flac", 10)});
  const fs::path song = song_path("stand-in", "Artist/Album/01.flac");
  const fs::path present = song_path("stand-in", "Artist/Album/02.flac");
  // Ten bytes, as the mirror lists for this song, so the file on disk is complete.
  write_file(present, "0123456789");
  auto seen_part = std::make_shared<std::atomic<bool>>(false);
  stand_in_.answer([&](const Request& r) {
    if (r.param == "download") return trickled(4, 30ms, song, seen_part);
    return api("");
  });
  // The present song is put first, so the loop has to pass over it to reach the one that is
  // missing.
  want({present, song});
  RunningLoop loop(state({entry()}));

  const auto done = await<msg::SongDownloaded>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->path, song);
  EXPECT_FALSE(done->error.has_value()) << *done->error;
  // Asked for after the download's answer, because await() drops messages of other types: the
  // other way round could throw that answer away.
  const auto size = await<msg::CacheSize>();
  ASSERT_TRUE(size);
  // The total covers the whole cache folder: the 4096 new bytes and the 10 that were there before.
  EXPECT_EQ(size->bytes, 4096u + 10u);
  EXPECT_EQ(fs::file_size(song), 4096u);
  EXPECT_TRUE(*seen_part);
  EXPECT_FALSE(fs::exists(song.string() + ".part"));
  std::size_t downloads = 0;
  for (const auto& r : stand_in_.requests()) {
    if (r.param != "download") continue;
    ++downloads;
    EXPECT_TRUE(asks_id(r, "s1")) << query_of(r);
  }
  EXPECT_EQ(downloads, 1u);
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(FetchThread, AThreeMinuteThrottledDownloadCompletes) {
  // 19 pieces, one every 10 s: over three minutes whole, each gap well inside
  // the stall limit. A limit on the whole call would cut it short.
  mirror("stand-in", {listed("long", "A/B/long.flac", 19 * 1024)});
  const fs::path song = song_path("stand-in", "A/B/long.flac");
  auto seen_part = std::make_shared<std::atomic<bool>>(false);
  stand_in_.answer([&](const Request& r) {
    if (r.param == "download") return trickled(19, 10s, song, seen_part);
    return api("");
  });
  want({song});
  RunningLoop loop(state({entry()}));

  // 19 pieces at 10 s make 190 s, so the limit of 240 s leaves 50 s to spare; the default of 20 s
  // would give up after the first piece or two.
  const auto done = await<msg::SongDownloaded>(240s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->path, song);
  EXPECT_FALSE(done->error.has_value()) << *done->error;
  EXPECT_EQ(fs::file_size(song), 19u * 1024u);
  EXPECT_FALSE(fs::exists(song.string() + ".part"));
  EXPECT_TRUE(lines_.all().empty()) << lines_.all().front();
}

TEST_F(FetchThread, SkippingDuringASlowDownloadStopsItQuietlyAndTheNextSongFollows) {
  // 60 pieces, one every 100 ms: six seconds whole, skipped after the first.
  mirror("stand-in", {listed("slow", "A/B/slow.flac", 60 * 1024), listed("next", "A/B/next.flac", 1024)});
  const fs::path slow = song_path("stand-in", "A/B/slow.flac");
  const fs::path next = song_path("stand-in", "A/B/next.flac");
  auto seen_part = std::make_shared<std::atomic<bool>>(false);
  auto served = std::make_shared<std::atomic<int>>(0);
  stand_in_.answer([&](const Request& r) {
    if (r.param == "download" && asks_id(r, "slow")) return trickled(60, 100ms, slow, seen_part, served);
    if (r.param == "download") return trickled(1, 1ms, next, std::make_shared<std::atomic<bool>>(false));
    return api("");
  });
  want({slow});
  RunningLoop loop(state({entry()}));
  // Waits at most 2.5 s for the first piece, so the skip happens while the transfer is under way
  // and not before it.
  for (int i = 0; i < 500 && *served == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(slow.string() + ".part"));

  want({next});  // the user skipped: the slow song is no longer wanted
  // Read after the needs have changed, so pieces served before the skip do not count against the
  // loop.
  const int at_skip = *served;
  // Gives up after 2 s, well before the six seconds of the whole song, so a file that goes only at
  // the song's end fails the next check.
  for (int i = 0; i < 400 && fs::exists(slow.string() + ".part"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(slow.string() + ".part"));
  // The transfer ends on the next piece that arrives, not at the song's end.
  EXPECT_LE(*served - at_skip, 2) << "pieces sent after the skip";
  // Sent after the part file is gone: the running download stopped because of the shared needs
  // alone, and no command was needed for that.
  loop.send(fetch::NeedsChanged{});

  // Nothing is said about the skipped song: the next one's answer comes first.
  std::optional<msg::SongDownloaded> done;
  // Reads the messages by hand, because await() would silently drop a SongUnavailable, and that
  // message must not come here.
  while (!done) {
    auto m = gui_.next(20s);
    ASSERT_TRUE(m.has_value()) << "no download answer";
    if (const auto* d = gui::message_as<msg::SongDownloaded>(*m)) done = *d;
    if (const auto* u = gui::message_as<msg::SongUnavailable>(*m)) ADD_FAILURE() << u->path << ": " << u->reason;
  }
  EXPECT_EQ(done->path, next);
  EXPECT_FALSE(done->error.has_value());
  EXPECT_FALSE(fs::exists(slow));
  EXPECT_FALSE(fs::exists(slow.string() + ".part"));
  EXPECT_TRUE(lines_.all().empty()) << lines_.all().front();
  std::size_t downloads = 0;
  for (const auto& r : stand_in_.requests()) downloads += r.param == "download" && asks_id(r, "slow") ? 1 : 0;
  EXPECT_EQ(downloads, 1u);  // not asked for again
  // The stand-in notices the closed connection a write or two later and
  // sends no more.
  std::this_thread::sleep_for(500ms);
  // Two readings 300 ms apart: a stream still running at one piece every 100 ms would have added
  // about three.
  const int settled = *served;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*served, settled);
  // Far below the 60 pieces of the whole song.
  EXPECT_LT(settled, 20);
}

TEST_F(FetchThread, ABusyServerIsAskedAgainAfterItsRetryAfter) {
  mirror("stand-in", {listed("s1", "A/B/one.flac", 2048)});
  const fs::path song = song_path("stand-in", "A/B/one.flac");
  std::atomic<int> asked{0};
  std::vector<std::chrono::steady_clock::time_point> at;
  std::mutex at_mutex;
  stand_in_.answer([&](const Request& r) {
    if (r.param != "download") return api("");
    {
      std::lock_guard lock(at_mutex);
      at.push_back(std::chrono::steady_clock::now());
    }
    // Only the first request is told to wait; the second gets the song.
    if (asked++ == 0) {
      Response busy = refusal(0, "Too many streams");
      busy.status = 429;
      busy.headers = {{"Retry-After", "1"}};
      return busy;
    }
    return trickled(2, 1ms, song, std::make_shared<std::atomic<bool>>(false));
  });
  want({song});
  RunningLoop loop(state({entry()}));

  // The wait is told first as SongUnavailable with the server's own words; SongDownloaded follows
  // once the second try has worked.
  const auto waiting = await<msg::SongUnavailable>();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->path, song);
  EXPECT_EQ(waiting->reason, "Too many streams");
  const auto done = await<msg::SongDownloaded>();
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->error.has_value());
  // The wait gives one line and the later success gives none.
  ASSERT_EQ(lines_.all().size(), 1u);
  EXPECT_EQ(lines_.all()[0], "tavro: " + song.string() + " not sent: Too many streams");
  std::lock_guard lock(at_mutex);
  ASSERT_EQ(at.size(), 2u);
  // The times are taken as the requests arrive. 900 ms leaves a little slack below the one second
  // asked for.
  EXPECT_GE(at[1] - at[0], 900ms);  // not before the server's wait
}

TEST_F(FetchThread, AFailedDownloadIsToldOnceAndNotTriedAgainWhileWanted) {
  mirror("stand-in", {listed("s1", "A/B/kept.flac", 10), listed("s2", "A/B/refused.flac", 10)});
  stand_in_.answer([&](const Request& r) {
    if (r.param == "download") return refusal(70, "song not found");
    return api("");
  });
  struct Row {
    const char* name;
    fs::path path;
    std::vector<tavro_core::remote::ServerEntry> servers;
    std::string text;
  };
  // The three rows fail for different reasons: the mirror lacks the song, its server is missing
  // from the list, or the server says no. Each must give its own text, the same in the message and
  // in the line.
  const std::vector<Row> rows = {
      {"gone from the mirror", song_path("stand-in", "A/B/gone.flac"), {entry()}, "no longer in the server's library"},
      {"server not set up", song_path("stand-in", "A/B/kept.flac"), {}, "server stand-in is not set up"},
      {"the server refuses", song_path("stand-in", "A/B/refused.flac"), {entry()},
       "the server refused: song not found (code 70)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A collector for each row, so the count of lines starts from zero. It is declared before the
    // loop and so outlives it.
    Lines lines;
    auto s = state(row.servers);
    s.report = lines.report();
    // This works although the state is already made, because the state holds the same needs object
    // as the desk.
    want({row.path});
    RunningLoop loop(std::move(s));
    const auto done = await<msg::SongDownloaded>();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error, row.text);
    // More passes while it stays wanted try nothing again.
    loop.send(fetch::NeedsChanged{});
    loop.send(fetch::FlushOutbox{});
    // Silence for 400 ms after two more commands shows that the failure is remembered while the
    // song stays wanted.
    EXPECT_FALSE(await<msg::SongDownloaded>(400ms));
    loop.finish();
    ASSERT_EQ(lines.all().size(), 1u);
    EXPECT_EQ(lines.all()[0], "tavro: cannot download " + row.path.string() + ": " + row.text);
  }
}

TEST_F(FetchThread, AServersTextsReachTheWindowAndTheLinesWithoutControlCharacters) {
  mirror("stand-in", {listed("s1", "A/B/one.flac", 10)});
  {
    auto opened = tavro_core::library::open_db(tmp_ / "library.db");
    ASSERT_TRUE(opened);
    // Gives the outbox pass something to send, so the refusal is met on a second path besides the
    // download.
    ASSERT_TRUE(opened->db.enqueue_remote_action("stand-in", tavro_core::library::OutboxAction::Star, "s1", 1));
  }
  // The doubled backslashes send JSON escapes, which the reader of the answer turns into a real
  // escape character and a real line break. All calls get this refusal.
  stand_in_.answer([](const Request&) { return refusal(50, "no\\u001b[2J\\nway"); });
  const fs::path song = song_path("stand-in", "A/B/one.flac");
  want({song});
  RunningLoop loop(state({entry()}));
  const auto done = await<msg::SongDownloaded>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, "the server refused: no\\u{1b}[2J\\nway (code 50)");
  loop.finish();  // after the outbox pass
  const auto lines = lines_.all();
  // Two lines in this order, because a wanted download comes before the outbox.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tavro: cannot download " + song.string() + ": the server refused: no\\u{1b}[2J\\nway (code 50)");
  EXPECT_EQ(lines[1], "tavro: cannot send to stand-in: the server refused: no\\u{1b}[2J\\nway (code 50)");
}

TEST_F(FetchThread, ACoverAskedTwiceIsFetchedOnce) {
  mirror("stand-in", {listed("s1", "A/B/one.flac", 10)});
  const fs::path song = song_path("stand-in", "A/B/one.flac");
  write_file(song, "0123456789");
  stand_in_.answer([&](const Request& r) {
    if (r.param != "getCoverArt") return api("");
    Response png;
    png.content_type = "image/png";
    // This is no real picture; the test is about fetching and storing the cover, not about drawing
    // it.
    png.body = "\x89PNG not really";
    return png;
  });
  auto s = state({entry()});
  // Switches off the pass at the start, so the list of requests below is about covers alone.
  s.outbox_due = false;
  RunningLoop loop(std::move(s));
  loop.send(fetch::Cover{song});
  loop.send(fetch::Cover{song});
  const auto fetched = await<msg::CoverDownloaded>();
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->path, song);
  // The second request for the same song brings no second message, and the list of requests shows
  // that it did not reach the server either.
  EXPECT_FALSE(await<msg::CoverDownloaded>(400ms));
  EXPECT_EQ(methods(stand_in_), std::vector<std::string>{"getCoverArt"});
  EXPECT_TRUE(fs::exists(song.parent_path() / "cover.png"));
}

// A file of `size` bytes that takes no room (a hole), modified `age` ago.
void sparse(const fs::path& path, std::uint64_t size, std::chrono::hours age) {
  fs::create_directories(path.parent_path());
  // A failed ASSERT in this helper ends the helper and not the calling test.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Stretches the empty file to its full length without writing data, so 600 MiB can be reported
  // without filling the disk.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // The first entry is the access time and the second the modification time. Both are set, so the
  // file looks equally old by either.
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(FetchThread, ALimitOfNothingIsOneGibibyteAndClearingKeepsTheCurrentAndNextSongs) {
  const fs::path folder = cache_of("stand-in");
  constexpr std::uint64_t mib = 1024 * 1024;
  // Together the two files make 1200 MiB, over the 1024 MiB that the limit below becomes. Removing
  // the older one leaves 600 MiB, which fits, so the newer one stays.
  sparse(folder / "A/old.flac", 600 * mib, std::chrono::hours(3));
  sparse(folder / "A/new.flac", 600 * mib, std::chrono::hours(1));
  auto s = state({entry()});
  // Called directly and not through a loop, so the files can be checked as soon as it returns. A
  // limit of 0 is raised to 1024 * 1024 * 1024 = 1073741824 bytes and does not empty the cache.
  gui::workers::handle_fetch_command(s, fetch::SetCacheLimit{0});
  EXPECT_EQ(s.cache_limit, 1073741824u);
  EXPECT_FALSE(fs::exists(folder / "A/old.flac"));
  EXPECT_TRUE(fs::exists(folder / "A/new.flac"));
  auto size = await<msg::CacheSize>();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->bytes, 600 * mib);

  write_file(folder / "A/current.flac", "c");
  write_file(folder / "A/next.flac", "n");
  // The double slash spells the same file in another way; it must still be known as the playing
  // song, or clearing would delete it. new.flac is in neither list and goes.
  want({folder / "A/next.flac"}, {folder / "A//current.flac", folder / "A/next.flac"});
  gui::workers::handle_fetch_command(s, fetch::ClearCache{"stand-in"});
  EXPECT_TRUE(fs::exists(folder / "A/current.flac"));
  EXPECT_TRUE(fs::exists(folder / "A/next.flac"));
  EXPECT_FALSE(fs::exists(folder / "A/new.flac"));
  size = await<msg::CacheSize>();
  ASSERT_TRUE(size);
  // What is left is the two kept files of one byte each.
  EXPECT_EQ(size->bytes, 2u);

  // A name that is no plain folder name never reaches outside the cache.
  write_file(tmp_ / "cache/tavro/keep.flac", "k");
  // Joined to the cache folder, ".." would mean its parent cache/tavro, where keep.flac lies. The
  // name is refused and gives a line.
  gui::workers::handle_fetch_command(s, fetch::ClearCache{".."});
  EXPECT_TRUE(fs::exists(tmp_ / "cache/tavro/keep.flac"));
  EXPECT_EQ(lines_.count("tavro: cache: refused ..: not a plain folder name"), 1u) << lines_.all().size();
  // A refused clearing still answers with the size, so a window waiting for it is not left without
  // one.
  EXPECT_TRUE(await<msg::CacheSize>());
  EXPECT_TRUE(stand_in_.requests().empty());
}

// Adds up how often the thread gave up the processor or lost it. A thread that stays blocked keeps
// its total, while one that wakes up on a timer raises it. Without a status file for the id the
// result is 0.
long context_switches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(status, line)) {
    // The match is at the start of the line, so the first key does not also count the
    // "nonvoluntary" line, which contains it.
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.starts_with(key)) total += std::stol(line.substr(std::strlen(key)));
    }
  }
  return total;
}

TEST_F(FetchThread, CommandsComeFirstThenOneDownloadThenTheOutboxThenACoverThenItSleeps) {
  mirror("stand-in", {listed("s1", "A/B/one.flac", 1024), listed("s2", "A/B/two.flac", 1024)});
  const fs::path one = song_path("stand-in", "A/B/one.flac");
  const fs::path two = song_path("stand-in", "A/B/two.flac");
  {
    auto opened = tavro_core::library::open_db(tmp_ / "library.db");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->db.enqueue_remote_action("stand-in", tavro_core::library::OutboxAction::Star, "s2", 1));
  }
  stand_in_.answer([&](const Request& r) {
    if (r.param == "download") return trickled(1, 1ms, one, std::make_shared<std::atomic<bool>>(false));
    if (r.param == "getCoverArt") {
      Response png;
      png.content_type = "image/png";
      png.body = "png";
      return png;
    }
    return api("");
  });
  want({one});
  // The channel is made by hand because RunningLoop starts its thread at once, and here the
  // commands have to be waiting before the loop runs.
  auto [tx, rx] = tavro_core::base::channel<gui::FetchCommand>();
  // Queued before the loop starts: every one is handled before idle work.
  ASSERT_FALSE(tx.send(fetch::Cover{two}));
  ASSERT_FALSE(tx.send(fetch::SongSound{one}));
  ASSERT_FALSE(tx.send(fetch::ForgetEq{}));
  auto s = state({entry()});
  std::atomic<long> tid{0};
  std::thread loop([&, s = std::move(s), rx = std::move(rx)]() mutable {
    tid = static_cast<long>(::syscall(SYS_gettid));
    gui::workers::fetch_loop(s, rx);
  });
  // The cover is the last piece of work, so its arrival means that the list of requests is
  // complete.
  ASSERT_TRUE(await<msg::CoverDownloaded>());
  // The cover was queued first but is fetched last: its command only notes the wish, while the
  // sound and the forgetting are asked for at once. Then come the wanted song, the star from the
  // outbox and the cover.
  EXPECT_EQ(methods(stand_in_),
            (std::vector<std::string>{"getSongSound", "clearSongEqs", "download", "star", "getCoverArt"}));

  // Nothing due: it sleeps without waking up.
  std::this_thread::sleep_for(200ms);
  // Taken 200 ms after the last work, so the switches of that work are already counted.
  const long before = context_switches(tid);
  std::this_thread::sleep_for(10s);
  // Equal totals over 10 s mean that the thread did not wake up once; a loop that polled would
  // show here.
  EXPECT_EQ(context_switches(tid), before);
  EXPECT_EQ(stand_in_.requests().size(), 5u);
  tx = tavro_core::base::Sender<gui::FetchCommand>();  // closes the channel: the loop ends
  loop.join();
}

TEST_F(FetchThread, TheSoundCardGetsEachOfItsFourOutcomes) {
  mirror("stand-in", {listed("s1", "A/B/one.flac", 10)});
  const fs::path song = song_path("stand-in", "A/B/one.flac");
  struct Row {
    const char* name;
    fs::path path;
    bool configured;
    std::string answer;  // the getSongSound reply's members; empty: HTTP 500
    std::size_t index;   // of the outcome in SoundState
    std::string error;
  };
  const std::string profile =
      R"("profile":{"bpm":120,"key":2,"major":false,"beat":0.5,"brightness":0.4,"energy":0.6,"dynamics":0.3})";
  const std::vector<Row> rows = {
      {"a profile", song, true, R"("songSound":{"analysed":true,)" + profile + R"(,"like":[]})", 0, ""},
      {"not analysed", song, true, R"("songSound":{"analysed":false})", 1, ""},
      {"not a server song", tmp_ / "music/local.flac", true, "", 2, ""},
      {"a failed request", song, true, "", 3, "the server answered HTTP 500"},
      {"a server no longer set up", song, false, "", 3, "server stand-in is not set up"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t asked = stand_in_.requests().size();
    if (row.answer.empty()) {
      // An empty answer sets up HTTP 500. For the local song and the missing server it does not
      // matter, since they are answered without a request.
      stand_in_.answer(500, "text/plain", "no");
    } else {
      stand_in_.answer_ok(row.answer);
    }
    auto s = state(row.configured ? std::vector{entry()} : std::vector<tavro_core::remote::ServerEntry>{});
    gui::workers::handle_fetch_command(s, fetch::SongSound{row.path});
    const auto got = await<msg::SoundProfileArrived>(5s);
    ASSERT_TRUE(got && got->profile);
    EXPECT_EQ(got->path, row.path);
    // The index tells which of the four outcomes the state holds: 0 is Ready and 3 is Failed, as
    // the checks below read them.
    ASSERT_EQ(got->profile->state.index(), row.index);
    if (row.index == 0) {
      EXPECT_FLOAT_EQ(std::get<gui::sound::Ready>(got->profile->state).profile.bpm, 120.0f);
    }
    if (row.index == 3) {
      EXPECT_EQ(std::get<gui::sound::Failed>(got->profile->state).error, row.error);
    }
    // A request is expected only when the server is set up and has the song; the other two rows
    // must be settled from what the desktop knows.
    const bool asks = row.configured && row.index != 2;
    EXPECT_EQ(stand_in_.requests().size(), asked + (asks ? 1 : 0));
    if (!row.configured) {
      // Once the server is set up again, the next request reaches it.
      stand_in_.answer_ok(R"("songSound":{"analysed":false})");
      // Replaces the server list in the same state, so this also shows that the earlier failure is
      // not held against the server.
      gui::workers::handle_fetch_command(s, fetch::Servers{{entry()}, {}});
      gui::workers::handle_fetch_command(s, fetch::SongSound{row.path});
      const auto again = await<msg::SoundProfileArrived>(5s);
      ASSERT_TRUE(again && again->profile);
      EXPECT_TRUE(std::holds_alternative<gui::sound::NotAnalysed>(again->profile->state));
    }
  }
  // Failed sound requests are told to the window alone; unlike those of the equaliser, they print
  // no line.
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(FetchThread, AskingForTheEqualiserAlwaysAnswersAndOnlyServerFailuresArePrinted) {
  mirror("stand-in", {listed("s1", "A/B/one.flac", 10)});
  const fs::path song = song_path("stand-in", "A/B/one.flac");
  auto s = state({entry()});

  // No mirror has this file, so the answer comes without a suggestion and without a request. The
  // window still gets one, or it would wait for good.
  gui::workers::handle_fetch_command(s, fetch::AskEq{tmp_ / "music/nobody.flac"});
  auto got = await<msg::AutoEqAnswer>(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, tmp_ / "music/nobody.flac");
  EXPECT_EQ(got->suggestion, nullptr);
  EXPECT_TRUE(stand_in_.requests().empty());

  stand_in_.answer_ok(
      R"("songEq":{"source":"yours","preampDb":-2.5,"gainsDb":[1,2,3,4,5,6,7,8,9,10],"preset":null})");
  gui::workers::handle_fetch_command(s, fetch::AskEq{song});
  got = await<msg::AutoEqAnswer>(5s);
  ASSERT_TRUE(got && got->suggestion);
  EXPECT_EQ(got->suggestion->source, tavro_core::autoeq::Source::Yours);
  EXPECT_FLOAT_EQ(got->suggestion->choice.preamp_db, -2.5f);
  // Checks the last of the ten gains, so a list cut short or shifted would be noticed.
  EXPECT_FLOAT_EQ(got->suggestion->choice.gains_db[9], 10.0f);
  EXPECT_TRUE(asks_id(stand_in_.requests().back(), "s1"));

  stand_in_.answer(500, "text/plain", "no");
  gui::workers::handle_fetch_command(s, fetch::AskEq{song});
  got = await<msg::AutoEqAnswer>(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->suggestion, nullptr);
  // Reporting a choice has no answer to wait for; its failure can be seen only in the printed
  // line.
  gui::workers::handle_fetch_command(s, fetch::ReportEqChoice{song, std::nullopt, {}, 1.0f});
  // The same text twice: one line from asking and one from reporting the choice.
  EXPECT_EQ(lines_.all(), (std::vector<std::string>{"tavro: auto EQ: the server answered HTTP 500",
                                                    "tavro: auto EQ: the server answered HTTP 500"}));

  // A song of a server no longer configured: nothing sent, nothing printed.
  const std::size_t asked = stand_in_.requests().size();
  // An empty list takes the server away, while its mirror and the song's path stay in the
  // database.
  gui::workers::handle_fetch_command(s, fetch::Servers{{}, {}});
  gui::workers::handle_fetch_command(s, fetch::ReportEqChoice{song, std::nullopt, {}, 1.0f});
  EXPECT_EQ(stand_in_.requests().size(), asked);
  EXPECT_EQ(lines_.all().size(), 2u);
}

TEST_F(FetchThread, ForgettingCountsOnlyTheServersThatAnswer) {
  stand_in_.answer_ok(R"("cleared":3)");
  struct Row {
    const char* name;
    std::vector<tavro_core::remote::ServerEntry> servers;
    std::uint64_t forgotten;
  };
  // The unreachable server adds nothing and does not spoil the sum: 0 + 3 = 3. Without servers an
  // answer of 0 still comes.
  const std::vector<Row> rows = {
      {"no server", {}, 0},
      {"one unreachable, one answering", {{"down", "http://127.0.0.1:9", "key", std::nullopt}, entry()}, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = state(row.servers);
    gui::workers::handle_fetch_command(s, fetch::ForgetEq{});
    const auto got = await<msg::ForgetEqAnswer>(15s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->forgotten, row.forgotten);
  }
  // A server that could not be reached for this leaves no line.
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(FetchThread, RadioAsksTheSeedsServerByTheSizesOfTheRequest) {
  mirror("stand-in", {listed("s1", "A/B/seed.flac", 10), listed("s2", "A/B/last.flac", 10)});
  mirror("other", {listed("o1", "A/B/elsewhere.flac", 10)});
  const fs::path seed = song_path("stand-in", "A/B/seed.flac");
  // The mirror has no song "unknown". The rows below expect no error, so an id the desktop cannot
  // place does not fail the request.
  stand_in_.answer_ok(R"("similarSongs":{"song":[{"id":"s2"},{"id":"unknown"}]})");
  auto s = state({entry(), entry("other")});

  struct Row {
    const char* name;
    std::optional<fs::path> last;
    std::vector<std::string> counts;  // of the getSimilarSongs requests, in order
  };
  // A fresh radio asks once, for 25 songs. An extension asks for 40 by the seed and for 10 more by
  // the last song, but the second request is left out when the last song is on another server or
  // is the seed itself.
  const std::vector<Row> rows = {
      {"a fresh radio", std::nullopt, {"count=25"}},
      {"an extension from the same server", song_path("stand-in", "A/B/last.flac"), {"count=40", "count=10"}},
      {"an extension whose last song is elsewhere", song_path("other", "A/B/elsewhere.flac"), {"count=40"}},
      {"an extension whose last song is the seed", seed, {"count=40"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t asked = stand_in_.requests().size();
    gui::workers::handle_fetch_command(s, fetch::Radio{seed, row.last, {}});
    const auto got = await<msg::RadioSongsArrived>(5s);
    ASSERT_TRUE(got && got->answer);
    EXPECT_EQ(got->answer->seed, seed);
    // Having no last song is what makes a radio fresh.
    EXPECT_EQ(got->answer->fresh, !row.last.has_value());
    EXPECT_FALSE(got->answer->error.has_value()) << *got->answer->error;
    const auto requests = stand_in_.requests();
    // Requests from position `asked` onwards belong to this row, so their number and their order
    // are both checked.
    ASSERT_EQ(requests.size(), asked + row.counts.size());
    for (std::size_t i = 0; i < row.counts.size(); ++i) {
      EXPECT_EQ(requests[asked + i].param, "getSimilarSongs");
      EXPECT_NE(query_of(requests[asked + i]).find(row.counts[i]), std::string::npos) << query_of(requests[asked + i]);
    }
  }

  // No server has the seed: answered at once, nothing asked.
  const std::size_t asked = stand_in_.requests().size();
  gui::workers::handle_fetch_command(s, fetch::Radio{tmp_ / "music/local.flac", std::nullopt, {}});
  const auto none = await<msg::RadioSongsArrived>(5s);
  ASSERT_TRUE(none && none->answer);
  // The error goes into the answer for the window; no line is printed for it.
  EXPECT_EQ(none->answer->error, "radio needs a song your server has");
  EXPECT_TRUE(none->answer->songs.empty());
  EXPECT_EQ(stand_in_.requests().size(), asked);
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(FetchThread, ALocalFileTheServerHasAtTheSameRelativePathAsksTheServer) {
  const fs::path music = tmp_ / "music";
  fs::create_directories(music / "A/B");
  // Makes a real FLAC file of a tenth of a second, because the scan below has to read it. The test
  // needs sox for this.
  ASSERT_EQ(run("sox -n -b 16 -r 8000 -c 1 '" + (music / "A/B/seed.flac").string() + "' synth 0.1 sine 440 2>/dev/null"), 0);
  // The listed size of 10 is not that of the local file: what ties the two together is the
  // relative path A/B/seed.flac.
  mirror("stand-in", {listed("s7", "A/B/seed.flac", 10)});
  {
    auto opened = tavro_core::library::open_db(tmp_ / "library.db");
    ASSERT_TRUE(opened);
    // The music folder becomes a library of the local user; the relative path is counted from its
    // root.
    auto libraries = tavro_core::library::sync_local_libraries(opened->db, tavro_core::library::UserId::LOCAL,
                                                               std::vector{music});
    ASSERT_TRUE(libraries && libraries->size() == 1);
    std::atomic<bool> stop{false};
    tavro_core::library::scan::ScanReport report;
    // Puts the file into the database. This has to come before the requests, which find the
    // server's song through its row.
    ASSERT_TRUE(tavro_core::library::scan::scan_library(opened->db, libraries->front().id, music, stop, report, {}));
  }
  stand_in_.answer_ok(R"("songEq":{"source":"genre","preampDb":0,"gainsDb":[0,0,0,0,0,0,0,0,0,1],"preset":"Rock"})");
  auto s = state({entry()});
  gui::workers::handle_fetch_command(s, fetch::AskEq{music / "A/B/seed.flac"});
  const auto got = await<msg::AutoEqAnswer>(5s);
  ASSERT_TRUE(got && got->suggestion);
  EXPECT_EQ(got->suggestion->choice.preset, std::optional<std::string>("Rock"));
  EXPECT_FLOAT_EQ(got->suggestion->choice.gains_db[9], 1.0f);
  ASSERT_EQ(stand_in_.requests().size(), 1u);
  // The request names s7, the id in the mirror, although the path asked about lies outside the
  // server's cache folder.
  EXPECT_TRUE(asks_id(stand_in_.requests()[0], "s7")) << query_of(stand_in_.requests()[0]);

  stand_in_.answer_ok(R"("similarSongs":{"song":[{"id":"s7"}]})");
  // A radio finds its seed's server in the same way, so a local seed does not end in the error for
  // songs no server has.
  gui::workers::handle_fetch_command(s, fetch::Radio{music / "A/B/seed.flac", std::nullopt, {}});
  const auto radio = await<msg::RadioSongsArrived>(5s);
  ASSERT_TRUE(radio && radio->answer);
  EXPECT_FALSE(radio->answer->error.has_value());
  ASSERT_EQ(stand_in_.requests().size(), 2u);
  EXPECT_TRUE(asks_id(stand_in_.requests()[1], "s7"));
}

}  // namespace
}  // namespace tavro_test
