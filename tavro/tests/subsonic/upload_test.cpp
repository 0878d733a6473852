/*
 * Starts a real server on temporary folders and sends it song uploads through an HTTP client, raw
 * sockets and the desktop client, then compares the answers, the files left on disk and the quota
 * tally. The fixture writes a configuration, opens the database, makes the API keys and mounts the
 * routes, in that order, because each step uses what the one before it made. Raw sockets serve
 * where a test must stop, break off or hold back the body at a chosen point. The last tests go
 * without the fixture: they check error mapping, header parsing, a client facing scripted answers,
 * and progress reporting.
 */
#include "server/subsonic/upload.h"

#include "config/live.h"
#include "library/db/backup.h"
#include "library/db/libraries.h"
#include "library/db/users.h"
#include "remote/client.h"
#include "remote/upload_client.h"
#include "server/subsonic/endpoint.h"
#include "server_fixture.h"
#include "support/temp_dir.h"
#include "tags/tags.h"
#include "upload/upload.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <map>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace library = tavro_core::library;
namespace subsonic = tavro::server::subsonic;
namespace remote = tavro_core::remote;
using nlohmann::json;
using tavro_test::HttpAnswer;
using tavro_test::HttpClient;
using tavro_test::RawClient;
using tavro_test::TempDir;
using tavro_test::write_file;

// A short tagged FLAC, made once per test program.
const std::string& song() {
  static const std::string bytes = [] {
    static TempDir dir;
    const fs::path file = dir / "song.flac";
    // Both tags matter later: search3 looks for the title "Uploaded", and the desktop client
    // builds its first folder from the artist "Up Artist". There is no album tag, so that test
    // gets its album folder from the local path instead.
    const int made = tavro_test::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.5 "
                                     "-metadata title=Uploaded -metadata artist='Up Artist' '" +
                                     file.string() + "'");
    // EXPECT, since this lambda returns a value and an ASSERT can only leave a void function.
    EXPECT_EQ(made, 0);
    return tavro_test::read_file(file);
  }();
  return bytes;
}

// Smaller than the default quota of 1000000 bytes, so a body of 300001 bytes is refused for its
// own size and not for the space left. The tests also count on ben's quota lying below this limit.
constexpr std::uint64_t kMaxSingle = 300000;

class UploadServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Five and a half songs: five uploads fit and a sixth cannot. With a song of 20000 bytes the
    // quota is 110000; five songs use 100000 and a sixth would need 120000.
    ben_quota_ = 5 * song().size() + song().size() / 2;
    const fs::path config = tmp_ / "server.toml";
    // The three users differ on purpose: anna falls under the default quota, ben has his own
    // override, and cara owns no library, which is what the 403 case needs.
    write_file(config, "[server]\nlisten = \"127.0.0.1:4747\"\ndata_dir = \"data\"\n\n"
                       "[quota]\ndefault_user_bytes = 1000000\nmax_single_upload_bytes = " +
                           std::to_string(kMaxSingle) + "\n\n[quota.overrides]\nben = " + std::to_string(ben_quota_) +
                           "\n\n"
                           "[[users]]\nname = \"anna\"\nadmin = true\n\n[[users]]\nname = \"ben\"\n\n"
                           "[[users]]\nname = \"cara\"\n\n"
                           "[[libraries]]\nid = \"anna_music\"\npath = \"" +
                           (music() / "anna").string() + "\"\nowner = \"anna\"\n\n" +
                           "[[libraries]]\nid = \"ben_music\"\npath = \"" + (music() / "ben").string() +
                           "\"\nowner = \"ben\"\n");
    // The folders must be there before any test runs, because leftovers() walks music() with an
    // iterator that throws on a missing directory. The uploads folders below them are left for the
    // server or a test to create.
    fs::create_directories(music() / "anna");
    fs::create_directories(music() / "ben");
    auto live = tavro_core::config::LiveConfig::load(config);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use server_ and
    // keys_ without checking them.
    ASSERT_TRUE(live) << live.error().message();
    const auto db_path = tavro_core::backup::server_db_path(*(*live)->current(), config);
    ASSERT_TRUE(db_path);
    auto opened = library::open_db(*db_path);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(library::sync_server_accounts(opened->db, *(*live)->current()));
    // Keys are made while the database is still held here. The pool takes it over by move a few
    // lines down, after which opened->db must not be used.
    for (const char* name : {"anna", "ben", "cara"}) {
      auto key = library::users::create_key(opened->db, name, "Test desktop");
      ASSERT_TRUE(key);
      keys_[name] = key->key;
    }
    state_.config = *live;
    auto pool = tavro::server::DbPool::open(std::move(opened->db), *db_path, 2);
    ASSERT_TRUE(pool);
    state_.db = std::move(*pool);
    state_.logins = std::make_shared<library::users::LoginCache>(std::chrono::seconds(300));
    state_.scanning = std::make_shared<std::atomic<bool>>(false);
    state_.started = std::chrono::steady_clock::now();
    tavro::server::Router router;
    subsonic::mount_rest(router, state_);
    // A short stall time, so a stalled body is answered within the test.
    subsonic::upload::mount_upload(router, state_, std::chrono::seconds(1));
    // The server sits in an optional because it can't be built until the router has all its
    // routes, which is later than the fixture's own construction.
    server_.emplace(std::move(router));
  }

  fs::path music() const { return tmp_ / "music"; }
  std::string target(const std::string& user, const std::string& path) const {
    // The path travels as one encoded query value, so slashes, backslashes and ".." reach the
    // server unchanged by the client's URL handling. A user without a key makes at() throw.
    return "/tavro/upload?apiKey=" + keys_.at(user) + "&path=" + subsonic::percent_encode(path);
  }
  HttpAnswer put(const std::string& user, const std::string& path, const std::string& body,
                 const std::vector<std::string>& headers = {}) {
    return client_.request("PUT", server_->url(target(user, path)), body, headers);
  }
  // The request head of a raw upload of `length` bytes.
  std::string head(const std::string& user, const std::string& path, std::size_t length,
                   const std::string& extra = "") const {
    // The length is what the head declares, not what gets sent, so a test can follow it with fewer
    // bytes. Each line in extra must bring its own line ending; the last one here closes the head.
    return "PUT " + target(user, path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n" + extra + "\r\n";
  }
  // Temporary upload files anywhere below the libraries.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(music())) {
      // Matching the prefix tells unfinished uploads from placed songs, so a test can have stored
      // files and still expect an empty list.
      if (e.path().filename().string().starts_with(tavro_core::upload::kTempPrefix)) out.push_back(e.path());
    }
    return out;
  }
  std::optional<tavro::server::registry::UploadUsage> usage(const std::string& user) {
    // The server's handlers use the same connection, so its mutex is held during the lookup. The
    // result is empty when the lookup fails or finds no such user; callers that use -> rely on a
    // configured name.
    std::unique_lock lock(state_.db->at(0).mutex);
    auto id = library::user_id(state_.db->at(0).db, user);
    return id && *id ? state_.uploads->usage(**id) : std::nullopt;
  }
  static json body_of(const std::string& raw_answer) {
    const auto at = raw_answer.find("\r\n\r\n");
    // Parsing runs without exceptions: an answer with no blank line gives null and broken JSON
    // gives a discarded value, so a bad answer shows up as a failed comparison with its text
    // printed.
    return at == std::string::npos ? json() : json::parse(raw_answer.substr(at + 4), nullptr, false);
  }
  static json refusal(std::uint32_t code, const std::string& message) {
    // The code here is the Subsonic error code inside the body, separate from the HTTP status,
    // which the tests check on their own. One code can go with several statuses: 0 appears with
    // 403, 413 and 507.
    return {{"error", {{"code", code}, {"message", message}}}, {"status", "failed"}};
  }

  // Members are destroyed in reverse order, so the server goes before the state it works with, and
  // the temporary folder goes last.
  TempDir tmp_;
  std::uint64_t ben_quota_ = 0;
  tavro::server::ServerState state_;
  std::optional<tavro_test::TestServer> server_;
  HttpClient client_;
  std::map<std::string, std::string> keys_;
};

// Sends one path three times: new bytes, the same bytes again, then different bytes. That covers
// the three outcomes: placed, recognised as existing with the same id, and stored under a numbered
// name.
TEST_F(UploadServer, PlacesRecognisesAndNumbersThenServesTheSong) {
  tavro_test::LogCapture log;
  const auto first = put("anna", "Artist/Album/01.flac", song());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.at("content-type"), "application/json");
  const json placed = json::parse(first.body);
  ASSERT_TRUE(placed["id"].is_string());
  const std::string id = placed["id"];
  // Compared as text and not as parsed JSON, which also fixes the key order and the lack of
  // spaces.
  EXPECT_EQ(first.body, R"({"existed":false,"id":")" + id + R"(","path":"uploads/Artist/Album/01.flac","status":"ok"})");
  EXPECT_TRUE(log.wait_for("upload: added uploads/Artist/Album/01.flac (" + std::to_string(song().size()) + " bytes)"));

  const auto again = put("anna", "Artist/Album/01.flac", song());
  EXPECT_EQ(again.body, R"({"existed":true,"id":")" + id + R"(","path":"uploads/Artist/Album/01.flac","status":"ok"})");
  // Five bytes after the end of the FLAC leave it playable but make the content differ, so it
  // becomes "01 (2).flac". They are also the 5 in the usage figure: one song plus one song and
  // five bytes.
  const auto other = put("anna", "Artist/Album/01.flac", song() + "extra");
  EXPECT_EQ(json::parse(other.body)["path"], "uploads/Artist/Album/01 (2).flac");
  // Counted once, the identical one not at all.
  EXPECT_EQ(usage("anna"), (tavro::server::registry::UploadUsage{2 * song().size() + 5, 0}));

  // No scan is requested before this search, so the upload itself has to have entered both files
  // in the library. They share the title tag, hence two hits.
  const auto found = client_.get(server_->url("/rest/search3?f=json&query=Uploaded&apiKey=" + keys_["anna"]));
  const json songs = json::parse(found.body)["subsonic-response"]["searchResult3"]["song"];
  ASSERT_EQ(songs.size(), 2u) << found.body;
  EXPECT_EQ(songs[0]["id"], id);
  const auto streamed = client_.get(server_->url("/rest/download?id=" + id + "&apiKey=" + keys_["anna"]));
  EXPECT_EQ(streamed.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints the message and not two whole binary
  // files.
  EXPECT_TRUE(streamed.body == song()) << "the stored song differs from the uploaded one";

  // The route exists but takes no GET, so the answer is 405 and not 404.
  EXPECT_EQ(client_.get(server_->url("/tavro/upload")).status, 405);
  EXPECT_TRUE(leftovers().empty());
}

// Each case breaks one rule and names the exact status and body expected. The files and the
// reservation are checked after the whole table, so a trace of any case would show there.
TEST_F(UploadServer, EveryRefusalHasItsStatusAndLeavesNothing) {
  struct Case {
    const char* name;
    std::string user;
    std::string query;  // replaces the signed-in target when set
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long status;
    json answer;
  };
  const std::string big(kMaxSingle + 1, 'x');
  // Under the single upload limit but over ben's quota. It isn't audio either, so the expected 507
  // shows that the quota is judged from the declared length before the content is looked at.
  const std::string over(200000, 'x');
  // Cases that set query carry their own sign-in and path there, and their path field stays empty.
  // The chunked header is what takes the place of a Content-Length in the first case. A length of
  // zero is different from none: "empty" gets 415, not 411.
  const std::vector<Case> cases = {
      {"no length", "anna", "", "a.flac", song(), {"Transfer-Encoding: chunked"}, 411,
       refusal(0, "Content-Length is required")},
      {"wrong key", "anna", "apiKey=nope&path=a.flac", "", song(), {}, 401, refusal(44, "invalid API key")},
      {"token sign-in", "anna", "u=anna&t=abc&s=def&path=a.flac", "", song(), {}, 400,
       refusal(41, "token sign-in is not supported: use an API key or the password")},
      {"no upload library", "cara", "", "a.flac", song(), {}, 403,
       refusal(0, "this user has no library to upload into")},
      {"no path", "anna", "apiKey=" + keys_["anna"], "", song(), {}, 400,
       refusal(10, "required parameter is missing: path")},
      {"bad name", "anna", "", "../x.flac", song(), {}, 400, refusal(0, "bad file name: ../x.flac")},
      {"not audio by name", "anna", "", "notes.txt", song(), {}, 415,
       refusal(0, "not an audio file Tavro can play: notes.txt")},
      {"too large", "anna", "", "a.flac", big, {}, 413,
       refusal(0, "file is 300001 bytes; the maximum single upload is 300000 bytes")},
      {"over the whole quota", "ben", "", "a.flac", over, {}, 507,
       refusal(0, "upload of 200000 bytes exceeds remaining quota of " + std::to_string(ben_quota_) + " bytes")},
      {"not audio inside", "anna", "", "A/noise.flac", std::string(5000, 'z'), {}, 415,
       refusal(0, "not an audio file Tavro can play: A/noise.flac")},
      {"empty", "anna", "", "empty.mp3", "", {}, 415, refusal(0, "not an audio file Tavro can play: empty.mp3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url =
        c.query.empty() ? server_->url(target(c.user, c.path)) : server_->url("/tavro/upload?" + c.query);
    const auto answer = client_.request("PUT", url, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.curl_error;
    EXPECT_EQ(json::parse(answer.body, nullptr, false), c.answer) << answer.body;
  }
  EXPECT_TRUE(leftovers().empty());
  // Folders may remain, as for "A/noise.flac", which is refused for its content; what must not
  // remain is a file.
  for (const auto& e : fs::recursive_directory_iterator(music())) EXPECT_TRUE(e.is_directory()) << e.path();
  // Space set aside for a refused upload has to be given back, or repeated failures would use up
  // the quota.
  EXPECT_EQ(usage("anna")->reserved, 0u);
}

TEST_F(UploadServer, NoPathLeavesTheUploadFolder) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  // Backslashes and drive letters are refused on this platform too, although they are legal in its
  // file names. The last name is 252 + 5 = 257 bytes, over the usual limit of 255 for one file
  // name.
  for (const std::string& path : std::vector<std::string>{"../x.flac", "/etc/x.flac", "a/../b.flac", "..\\x.flac", "\\etc\\x.flac",
                                 "a\\..\\b.flac", "C:\\x.flac", std::string(252, 'n') + ".flac"}) {
    const auto answer = put("anna", path, song());
    EXPECT_EQ(answer.status, 400) << path;
    EXPECT_EQ(json::parse(answer.body, nullptr, false), refusal(0, "bad file name: " + path));
  }
  // A reserved device name never becomes a file of that name.
  const auto reserved = put("anna", "con/NUL.flac", song());
  // Each part of the path is judged by itself, whatever its letter case and extension, so both the
  // folder and the file get an underscore.
  EXPECT_EQ(json::parse(reserved.body)["path"], "uploads/_con/_NUL.flac");

  // An upload folder that is a link out of the library is the server's fault.
  tavro_test::LogCapture log;
  // SetUp made ben's library but no uploads folder in it, so the link can take that name.
  fs::create_directory_symlink(outside, music() / "ben" / "uploads");
  const auto linked = put("ben", "a.flac", song());
  EXPECT_EQ(linked.status, 500);
  // The client is told nothing about the folder; its path and the reason go to the log, which is
  // checked next.
  EXPECT_EQ(json::parse(linked.body, nullptr, false), refusal(0, "server error"));
  EXPECT_TRUE(log.wait_for("upload: " + (music() / "ben" / "uploads").string() +
                           ": not a usable upload folder (missing, or a link out of the library)"));
  EXPECT_TRUE(fs::is_empty(outside));
}

// The path is good when the upload starts and leads out of the library by the time it ends. A
// check made only at the start would let the finished song land in the outside folder.
TEST_F(UploadServer, LinkSwappedInMidUploadIsRefused) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(music() / "anna" / "uploads" / "Artist");
  RawClient raw(server_->port());
  ASSERT_TRUE(raw.connected);
  const std::size_t half = song().size() / 2;
  raw.send_text(head("anna", "Artist/a.flac", song().size()) + song().substr(0, half));
  // The temporary file shows that the server has accepted the path and is reading the body.
  // Swapping earlier would test the check at the start, not the one at the end.
  ASSERT_TRUE(tavro_test::wait_until([&] { return !leftovers().empty(); }));
  // Removing a directory this way works only while it is empty, so this also relies on the
  // temporary file not being kept in Artist.
  fs::remove(music() / "anna" / "uploads" / "Artist");
  fs::create_directory_symlink(outside, music() / "anna" / "uploads" / "Artist");
  raw.send_text(song().substr(half));
  const std::string answer = raw.read_some(10000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
  EXPECT_EQ(body_of(answer), refusal(0, "server error"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(leftovers().empty());
}

// Three ways for a body to fall short: the sender goes quiet, ends its side early, or disappears.
// The first two can still be answered; after the third there is nobody left to answer, so just the
// clean-up is checked.
TEST_F(UploadServer, BodiesThatStopOrBreakOffLeaveNothing) {
  const std::size_t half = song().size() / 2;
  {
    RawClient raw(server_->port());
    raw.send_text(head("anna", "stall.flac", song().size()) + song().substr(0, half));
    // Nothing more is sent, so the one-second stall time given to mount_upload in SetUp runs out
    // and produces the 408.
    const std::string answer = raw.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
    EXPECT_EQ(body_of(answer), refusal(0, "the upload stalled"));
  }
  {
    RawClient raw(server_->port());
    raw.send_text(head("anna", "short.flac", song().size()) + song().substr(0, half));
    ::shutdown(raw.fd, SHUT_WR);
    // Shutting down just the sending side tells the server that the body has ended, yet leaves the
    // socket open for reading this answer.
    const std::string answer = raw.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_EQ(body_of(answer), refusal(0, "the upload ended before its Content-Length"));
  }
  {
    RawClient raw(server_->port());
    raw.send_text(head("anna", "cut.flac", song().size()) + song().substr(0, half));
    // Without this wait the socket could close before the server had stored anything, and the
    // check for leftovers would pass without testing the clean-up.
    ASSERT_TRUE(tavro_test::wait_until([&] { return !leftovers().empty(); }));
  }  // closed mid-body
  // Polled, because the server notices the closed connection in its own time.
  EXPECT_TRUE(tavro_test::wait_until([&] { return leftovers().empty() && usage("anna")->reserved == 0; }));
  EXPECT_EQ(usage("anna")->used, 0u);
  EXPECT_FALSE(fs::exists(music() / "anna" / "uploads" / "cut.flac"));
}

TEST_F(UploadServer, ContinueComesOnlyAfterTheChecks) {
  {
    RawClient raw(server_->port());
    // Just the head is sent, one byte over the quota, so the refusal has to come from the declared
    // length. A client that asked first is spared sending the body.
    raw.send_text(head("ben", "big.flac", ben_quota_ + 1, "Expect: 100-continue\r\n"));
    const std::string answer = raw.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 507")) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  }
  RawClient raw(server_->port());
  raw.send_text(head("anna", "go.flac", song().size(), "Expect: 100-continue\r\n"));
  // The whole text read at this point must be the interim answer, since the body has not been sent
  // yet. The final status follows after the song.
  EXPECT_EQ(raw.read_some(5000), "HTTP/1.1 100 Continue\r\n\r\n");
  raw.send_text(song());
  const std::string answer = raw.read_some(10000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_EQ(body_of(answer)["path"], "uploads/go.flac");
}

TEST_F(UploadServer, ParallelUploadsStayWithinTheQuota) {
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<long> statuses(8);
  {
    // The threads join when this vector goes out of scope, which is why it has its own block: the
    // statuses are complete before they are counted.
    std::vector<std::jthread> uploads;
    for (int i = 0; i < 8; ++i) {
      uploads.emplace_back([&, i] {
        // One client per thread, so the requests don't share client_ and can overlap.
        HttpClient own;
        statuses[i] = own.request("PUT", server_->url(target("ben", "s" + std::to_string(i) + ".flac")), song()).status;
      });
    }
  }
  // Five of the eight fit into five and a half songs. Exactly five holds only if uploads in
  // progress count against the quota; otherwise several could see the same free space and all be
  // let in.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 507), 3);
  // Measured from the files on disk, independently of the server's own tally checked below.
  EXPECT_LE(tavro_core::upload::folder_size(music() / "ben" / "uploads"), ben_quota_);
  EXPECT_EQ(usage("ben"), (tavro::server::registry::UploadUsage{5 * song().size(), 0}));
  EXPECT_TRUE(leftovers().empty());
}

// The kind of error decides the answer, except for Io, where the error number does: a full disk
// gives 507 and anything else 500. For a bad folder or a plain Io error the path and system text
// stay out of the answer.
TEST(UploadAnswers, FileErrorsMapToTheirStatuses) {
  using tavro_core::upload::UploadError;
  using tavro_core::upload::UploadErrorKind;
  struct Case {
    UploadError error;
    subsonic::upload::UploadRefusal expected;
  };
  const std::vector<Case> cases = {
      {{UploadErrorKind::BadName, "a/../b.mp3", "", 0}, {"bad file name: a/../b.mp3", 0, 400}},
      {{UploadErrorKind::NotPlayable, "x.txt", "", 0}, {"not an audio file Tavro can play: x.txt", 0, 415}},
      {{UploadErrorKind::TooMany, "/m/up/s.mp3", "", 0}, {"/m/up/s.mp3: too many files with this name", 0, 409}},
      {{UploadErrorKind::BadFolder, "/m/up", "", 0}, {"server error", 0, 500}},
      {{UploadErrorKind::Io, "/m/up/t", "Permission denied", EACCES}, {"server error", 0, 500}},
      {{UploadErrorKind::Io, "/m/up/t", "No space left on device", ENOSPC},
       {"the server has no room left for this upload", 0, 507}},
  };
  for (const auto& c : cases) EXPECT_EQ(subsonic::upload::error_refusal(c.error), c.expected) << c.error.path;
  // Signs alone, spaces, control characters and an empty value are refused. The number in the list
  // is 2 to the power of 64, one more than fits; the largest value that does fit is accepted
  // below.
  for (const char* bad : {"", "-1", "+", " 42", "4 2", "18446744073709551616", "4\x01"}) {
    EXPECT_FALSE(subsonic::upload::content_length(bad)) << bad;
  }
  EXPECT_EQ(subsonic::upload::content_length("+42"), 42u);
  EXPECT_EQ(subsonic::upload::content_length("18446744073709551615"), 18446744073709551615u);
}

TEST_F(UploadServer, DesktopClientUploadsATaggedFileThatThenPlays) {
  const fs::path local = tmp_ / "local" / "Music" / "Pop" / "Some Album" / "01 Up.flac";
  write_file(local, song());
  auto tags = tavro_core::tags::read_tags(local);
  ASSERT_TRUE(tags);
  // The artist tag gives the first folder, while the album folder and file name come from the
  // local path. "Music" and "Pop" are dropped.
  const auto rel = tavro_core::upload::remote_path_for(local, *tags);
  ASSERT_EQ(rel, "Up Artist/Some Album/01 Up.flac");
  auto client = remote::RemoteClient::create({"home", server_->url(""), keys_["anna"], std::nullopt});
  ASSERT_TRUE(client);

  std::vector<double> reported;
  // The second callback answers whether to stop; here it says no, so this progress object can also
  // serve the repeated upload below.
  auto progress = remote::throttled_progress(
      song().size(), [&](double f) { reported.push_back(f); }, [] { return false; });
  auto sent = client->upload_file(*rel, local, progress);
  ASSERT_TRUE(sent) << remote::to_string(sent.error());
  EXPECT_EQ(sent->path, "uploads/Up Artist/Some Album/01 Up.flac");
  ASSERT_TRUE(sent->id);
  EXPECT_FALSE(sent->existed);
  ASSERT_FALSE(reported.empty());
  // Reports in between may be dropped by the throttle, but the last one must still be the full
  // amount.
  EXPECT_EQ(reported.back(), 1.0);

  auto found = client->call("search3", {{"query", "Uploaded"}});
  ASSERT_TRUE(found) << remote::to_string(found.error());
  ASSERT_EQ((*found)["searchResult3"]["song"].size(), 1u);
  EXPECT_EQ((*found)["searchResult3"]["song"][0]["id"], *sent->id);
  const auto streamed = client_.get(server_->url("/rest/stream?id=" + *sent->id + "&apiKey=" + keys_["anna"]));
  EXPECT_TRUE(streamed.body == song()) << "the song streams other bytes than were uploaded";

  auto again = client->upload_file(*rel, local, progress);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (remote::UploadResult{sent->path, sent->id, true}));

  // Stopped during the body: cancelled, and the server keeps nothing of it.
  const fs::path large = tmp_ / "local" / "large.flac";
  // Below the 300000 byte limit, so the server accepts the head and the client gets as far as
  // sending the body.
  write_file(large, std::string(250000, 'x'));
  // Returning false stops the upload, here once 100000 of the 250000 bytes are done.
  auto stop_midway = [](std::uint64_t done) { return done < 100000; };
  auto stopped = client->upload_file("large.flac", large, stop_midway);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, remote::RemoteErrorKind::Cancelled);
  EXPECT_TRUE(tavro_test::wait_until([&] { return leftovers().empty() && usage("anna")->reserved == 0; }));

  // The local file is a good FLAC, so the refusal rests on the remote name alone. The server's own
  // message reaches the caller unchanged, and a null progress callback is allowed.
  auto refused = client->upload_file("Up/notes.txt", local, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(remote::to_string(refused.error()), "not an audio file Tavro can play: Up/notes.txt");
}

TEST(UploadClient, JudgesWhatTheServerAnswers) {
  struct Scripted {
    unsigned status;
    std::string body;
  };
  // The handler runs on the server's side while the test sets next and reads seen, so both are
  // guarded by this mutex.
  std::mutex mutex;
  Scripted next;
  std::vector<tavro::server::Request> seen;
  tavro::server::Router router;
  router.add({.path = "/tavro/upload",
              .runs = tavro::server::Runs::Api,
              .handler =
                  [&](const tavro::server::Request& r) {
                    std::lock_guard lock(mutex);
                    seen.push_back(r);
                    tavro::server::Response out;
                    out.status = next.status;
                    out.content_type = next.body.starts_with("{") ? "application/json" : "text/plain";
                    out.body = next.body;
                    return out;
                  },
              .body_limit = 1024 * 1024});
  tavro_test::TestServer server(std::move(router));
  TempDir tmp;
  write_file(tmp / "a.flac", "0123456789");
  // The key contains a space so that the recorded query shows whether the client encodes it.
  auto client = remote::RemoteClient::create({"s", server.url(""), "k y", std::nullopt});
  ASSERT_TRUE(client);

  struct Case {
    Scripted answer;
    std::optional<remote::UploadResult> result;
    std::string error;
  };
  // A path is the one thing a good answer must have: an id or existed of the wrong type is
  // dropped, giving no id and false. For failures the server's message is used when there is one,
  // then a fixed text for 404 and 405, then the bare status.
  const std::vector<Case> cases = {
      {{200, R"({"existed":true,"id":"5","path":"uploads/a.flac","status":"ok"})"},
       remote::UploadResult{"uploads/a.flac", "5", true}, ""},
      {{200, R"({"existed":"yes","id":5,"path":"p.flac"})"}, remote::UploadResult{"p.flac", std::nullopt, false}, ""},
      {{200, R"({"status":"ok"})"}, std::nullopt, "the server's answer was not understood: no path in the answer"},
      {{200, "not json"}, std::nullopt, "the server's answer was not understood: no path in the answer"},
      {{404, ""}, std::nullopt, "this server does not take uploads"},
      {{405, "Method Not Allowed"}, std::nullopt, "this server does not take uploads"},
      {{413, R"({"error":{"code":0,"message":"file is 10 bytes; the maximum single upload is 5 bytes"}})"},
       std::nullopt, "file is 10 bytes; the maximum single upload is 5 bytes"},
      {{502, ""}, std::nullopt, "the server answered HTTP 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    {
      // Released before the upload starts; the handler takes the same mutex and would otherwise
      // wait for a test that is waiting for it.
      std::lock_guard lock(mutex);
      next = c.answer;
    }
    auto got = client->upload_file("A B/c.flac", tmp / "a.flac", nullptr);
    if (c.result) {
      ASSERT_TRUE(got) << remote::to_string(got.error());
      EXPECT_EQ(*got, *c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(remote::to_string(got.error()), c.error);
    }
  }
  std::lock_guard lock(mutex);
  ASSERT_FALSE(seen.empty());
  const auto& r = seen.front();
  EXPECT_EQ(r.method, "PUT");
  // The slash is encoded as well, so the remote path stays a single query value.
  EXPECT_EQ(r.query, "apiKey=k%20y&path=A%20B%2Fc.flac");
  EXPECT_EQ(r.header("Content-Length"), "10");
  // Asked for even with ten bytes, which lets a server refuse before the body is sent.
  EXPECT_EQ(r.header("Expect"), "100-continue");
  EXPECT_EQ(r.header("User-Agent"), "tavro/1.0.0-beta.1");
  EXPECT_EQ(r.body, "0123456789");

  // The local file fails to open before any request is made. That is needed here, since the mutex
  // is still held and the handler would block on it.
  auto missing = client->upload_file("x.flac", tmp / "none.flac", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(remote::to_string(missing.error()), (tmp / "none.flac").string() + ": No such file or directory");
}

TEST(UploadClient, ProgressIsToldBeforeAndAfterEachReadAndThrottled) {
  TempDir tmp;
  write_file(tmp / "f", std::string(10, 'x'));
  std::vector<std::uint64_t> told;
  remote::ProgressReader reader(tavro_core::decode::UniqueFd(::open((tmp / "f").c_str(), O_RDONLY)),
                                [&](std::uint64_t sent) {
                                  told.push_back(sent);
                                  return true;
                                });
  // Six bytes against a file of ten gives reads of 6, 4 and 0. The callback hears 0 and 6, then 6
  // and 10, then 10 once more before the read that finds the end, which has nothing to add
  // afterwards.
  std::array<char, 6> buffer{};
  EXPECT_EQ(reader.read(buffer), 6u);
  EXPECT_EQ(reader.read(buffer), 4u);
  EXPECT_EQ(reader.read(buffer), 0u);
  EXPECT_EQ(told, (std::vector<std::uint64_t>{0, 6, 6, 10, 10}));

  // A clock moved by hand, so the 200 ms throttle is tested without waiting.
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<double> reported;
  bool stop = false;
  auto progress = remote::throttled_progress(
      100, [&](double f) { reported.push_back(f); }, [&] { return stop; }, std::chrono::milliseconds(200),
      [&] { return now; });
  EXPECT_TRUE(progress(0));
  now += std::chrono::milliseconds(100);
  EXPECT_TRUE(progress(30));  // too soon: not told
  // Now 250 ms after the last report, counted from the one at 0 and not from the dropped call at
  // 30, so 60 of 100 is told as 0.6.
  now += std::chrono::milliseconds(150);
  EXPECT_TRUE(progress(60));
  EXPECT_TRUE(progress(100));  // the end is always told
  EXPECT_EQ(reported, (std::vector<double>{0.0, 0.6, 1.0}));
  // The return value follows the stop question and not the throttle: the dropped call above still
  // returned true.
  stop = true;
  EXPECT_FALSE(progress(100));
}

}  // namespace
