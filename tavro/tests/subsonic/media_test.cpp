/*
 * Asks a running server for songs, downloads and pictures over HTTP and compares status, headers
 * and body with the files on disk. MusicServer supplies the library, the server and one key per
 * user; the tests add request headers, more device keys or a changed row or file on top. The music
 * files are shared by the tests of one process, so a test that alters one has to restore it.
 */
#include "server/subsonic/media.h"

#include "library/db/users.h"
#include "music_fixture.h"
#include "server/registry.h"
#include "support/temp_dir.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tavro::server::subsonic {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavro_test::HttpAnswer;

class Media : public tavro_test::MusicServer {
 protected:
  // The query is pasted into the URL as it stands, so callers must pass text that needs no
  // escaping. A user without a key makes at() throw, where [] would quietly send an empty key.
  HttpAnswer get(const std::string& user, const std::string& method, const std::string& query,
                 const std::vector<std::string>& headers = {}) {
    return client_.request("GET", server_->url("/rest/" + method + "?apiKey=" + keys_.at(user) + "&" + query), "",
                           headers);
  }
  static json envelope_of(const HttpAnswer& a) { return json::parse(a.body, nullptr, false)["subsonic-response"]; }
  // Another device key of the user; its device is "key:{id}".
  std::string add_key(const std::string& user, const std::string& label) {
    std::lock_guard lock(db_mutex());
    // The label is the device name that a refused stream reports later: "Car" comes back in the
    // header, the message and the log line.
    auto key = tavro_core::library::users::create_key(db(), user, label);
    EXPECT_TRUE(key);
    // ASSERT macros need a function that returns void, so a failure is recorded above and an empty
    // key handed back.
    return key ? key->key : std::string();
  }
};

TEST_F(Media, StreamRangesGiveTheFilesBytes) {
  const auto dawn = track("Dawn");
  const std::string bytes = tavro_test::read_file(dawn.path);
  const std::uint64_t size = bytes.size();
  // The cases use fixed offsets: in a file of 900 bytes or fewer, "bytes=900-99999999" could not
  // be met and would be a 416 instead of a 206.
  ASSERT_GT(size, 1000u);
  const std::string id = "id=" + std::to_string(dawn.id);
  const std::string total = "/" + std::to_string(size);

  struct Case {
    const char* name;
    std::string range;  // empty: no header
    long status;
    std::uint64_t start, end;  // expected bytes [start, end)
  };
  const std::vector<Case> cases = {
      {"no range", "", 200, 0, size},
      {"open range", "bytes=0-", 206, 0, size},
      {"middle", "bytes=100-199", 206, 100, 200},
      {"past the end", "bytes=900-99999999", 206, 900, size},
      {"open from 500", "bytes=500-", 206, 500, size},
      {"suffix", "bytes=-100", 206, size - 100, size},
      {"suffix longer than the file", "bytes=-99999999", 206, 0, size},
      {"spaces and plus signs", "bytes= +10 - +20", 206, 10, 21},
      {"several ranges are not served", "bytes=0-1,5-6", 200, 0, size},
      {"other unit", "items=0-1", 200, 0, size},
      {"last before first", "bytes=5-2", 200, 0, size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (!c.range.empty()) headers.push_back("Range: " + c.range);
    // Each case also asks for a lower bit rate and for MP3, yet the FLAC file's own bytes and type
    // are expected: these parameters do not change the answer.
    HttpAnswer a = get("anna", "stream", id + "&maxBitRate=64&format=mp3", headers);
    ASSERT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, bytes.substr(c.start, c.end - c.start));
    EXPECT_EQ(a.headers["content-type"], "audio/flac");
    EXPECT_EQ(a.headers["content-length"], std::to_string(c.end - c.start));
    EXPECT_EQ(a.headers["accept-ranges"], "bytes");
    if (c.status == 206) {
      // Content-Range names the last byte itself, so the exclusive end goes down by one: [100,
      // 200) is written as 100-199.
      EXPECT_EQ(a.headers["content-range"], fmt::format("bytes {}-{}{}", c.start, c.end - 1, total));
    } else {
      EXPECT_EQ(a.headers.count("content-range"), 0u);
    }
    // A stream carries no file name; that header belongs to download, as the next test expects.
    EXPECT_EQ(a.headers.count("content-disposition"), 0u);
  }
  // The first range starts exactly at the size, one past the last byte. With nothing to send, the
  // 416 gives "*" in place of a span, followed by the real size.
  const std::vector<std::string> unsatisfiable = {"bytes=" + std::to_string(size) + "-", "bytes=-0", "bytes=-x"};
  for (const auto& range : unsatisfiable) {
    SCOPED_TRACE(range);
    HttpAnswer a = get("anna", "stream", id, {"Range: " + range});
    EXPECT_EQ(a.status, 416);
    EXPECT_EQ(a.headers["content-range"], "bytes */" + std::to_string(size));
    EXPECT_EQ(a.body, "");
  }
  // A validator that cannot match (these answers give none) asks for the
  // whole file, even where the range could not be met.
  for (const std::string& range : std::vector<std::string>{"bytes=100-199", "bytes=" + std::to_string(size) + "-"}) {
    for (const std::string validator : {"\"v1\"", "Tue, 15 Nov 1994 08:12:31 GMT"}) {
      SCOPED_TRACE(range + " / " + validator);
      HttpAnswer a = get("anna", "stream", id, {"Range: " + range, "If-Range: " + validator});
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, bytes);
      EXPECT_EQ(a.headers.count("content-range"), 0u);
    }
  }
}

TEST_F(Media, DownloadNamesTheFile) {
  const auto noon = track("Noon");
  HttpAnswer a = get("anna", "download", "id=" + std::to_string(noon.id));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, tavro_test::read_file(noon.path));
  EXPECT_EQ(a.headers["content-type"], "audio/mpeg");
  // The name is that of the file on disk, not the title "Noon". It is plain ASCII, so the two
  // forms differ just in how the space is written.
  EXPECT_EQ(a.headers["content-disposition"], "attachment; filename=\"02 Noon.mp3\"; filename*=UTF-8''02%20Noon.mp3");
}

TEST_F(Media, OnlyTheUsersOwnSongsAreServed) {
  tavro_test::SchemaCheck schemas(tmp_.path());
  // Without the schema or its tools the validation is left out, but the error checks below still
  // run.
  const bool validate = !tavro_test::SchemaCheck::skipped();
  struct Case {
    const char* user;
    const char* method;
    std::string query;
    json error;
  };
  // Another user's song and an id that is no number get the same answer, so a reply does not tell
  // whether the song exists. The "ar-" id refused to cara gives anna a picture in the cover test
  // below: the user is what matters there. Breeze is anna's own, but its folder has no picture.
  const std::vector<Case> cases = {
      {"ben", "stream", "id=" + song_id("Dawn"), error_of(70, "song not found")},
      {"cara", "stream", "id=" + song_id("Together"), error_of(70, "song not found")},
      {"cara", "download", "id=" + song_id("Private"), error_of(70, "song not found")},
      {"anna", "stream", "id=abc", error_of(70, "song not found")},
      {"anna", "stream", "", error_of(10, "required parameter is missing: id")},
      {"anna", "getCoverArt", "", error_of(10, "required parameter is missing: id")},
      {"ben", "getCoverArt", "id=" + song_id("Dawn"), error_of(70, "cover art not found")},
      {"cara", "getCoverArt", "id=ar-416c7068612042616e64", error_of(70, "cover art not found")},
      {"anna", "getCoverArt", "id=ar-zz", error_of(70, "cover art not found")},
      {"anna", "getCoverArt", "id=al-zz", error_of(70, "cover art not found")},
      {"anna", "getCoverArt", "id=" + song_id("Breeze"), error_of(70, "cover art not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.method + "?" + c.query);
    HttpAnswer j = get(c.user, c.method, c.query + "&f=json");
    // Subsonic errors travel inside a normal envelope, so the HTTP status stays 200 even for a
    // refusal.
    EXPECT_EQ(j.status, 200);
    EXPECT_EQ(envelope_of(j)["error"], c.error) << j.body;
    if (validate) {
      EXPECT_EQ(schemas.json("schemas/SubsonicResponse.json", j.body), "");
      // The same request without f=json gives the XML form, which has a schema of its own.
      EXPECT_EQ(schemas.xml(get(c.user, c.method, c.query).body), "");
    }
  }
  // The shared library serves its grantee.
  HttpAnswer shared = get("ben", "stream", "id=" + song_id("Together"));
  EXPECT_EQ(shared.status, 200);
  EXPECT_EQ(shared.body, tavro_test::read_file(track("Together").path));
}

TEST_F(Media, CoverArtOfSongAlbumAndArtistFromTheFolderPicture) {
  const auto dawn = track("Dawn");
  const std::string jpeg = tavro_test::read_file(dawn.path.parent_path() / "cover.jpg");
  ASSERT_TRUE(jpeg.starts_with("\xFF\xD8\xFF"));
  for (const std::string& id : {std::to_string(dawn.id), std::string("al-416c7068612042616e641f4669727374204c69676874"),
                               std::string("ar-416c7068612042616e64")}) {
    SCOPED_TRACE(id);
    // The size asked for is far above the 8x8 picture's, and the stored file must still come back
    // byte for byte.
    HttpAnswer a = get("anna", "getCoverArt", "id=" + id + "&size=999999999");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, jpeg);
    EXPECT_EQ(a.headers["content-type"], "image/jpeg");
    // "private" keeps the picture out of shared caches, as it depends on whose key asked; the age
    // is one day in seconds.
    EXPECT_EQ(a.headers["cache-control"], "private, max-age=86400");
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
  }
}

TEST_F(Media, ASecondDeviceOverTheLimitIsRefused) {
  const std::string car = add_key("anna", "Car");
  const std::string tablet = add_key("anna", "Tablet");
  const std::string id = "id=" + song_id("Dawn");
  // The default limit is two devices.
  EXPECT_EQ(get("anna", "stream", id).status, 200);
  // get() would send the key made in SetUp, which is the device "Test phone", so requests from
  // other devices build their URL here.
  EXPECT_EQ(client_.get(server_->url("/rest/stream?apiKey=" + car + "&" + id)).status, 200);
  // The first device keeps playing whatever the count; a download counts like a stream.
  EXPECT_EQ(get("anna", "download", id).status, 200);

  // Capturing starts after the served requests; the loop then makes one refused request per
  // format, hence the two log lines expected below.
  tavro_test::LogCapture log;
  for (const bool as_json : {true, false}) {
    SCOPED_TRACE(as_json ? "json" : "xml");
    HttpAnswer a =
        client_.get(server_->url("/rest/stream?apiKey=" + tablet + "&" + id + (as_json ? "&f=json" : "")));
    // Unlike the other Subsonic errors, this refusal has an HTTP status of its own, while the body
    // is still an envelope with an error code.
    EXPECT_EQ(a.status, 429);
    // Device names are percent-encoded one by one and joined by a bare comma, so the space in
    // "Test phone" becomes %20.
    EXPECT_EQ(a.headers["x-tavro-playing-on"], "Test%20phone,Car");
    // A half-second song counts 60.5 s: Retry-After is its whole seconds left.
    const int retry = std::stoi(a.headers["retry-after"]);
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 60);
    const std::string message =
        "Already playing on 2 devices (Test phone, Car), the most this account allows. Try again in 1 minute.";
    if (as_json) {
      EXPECT_EQ(envelope_of(a)["error"], error_of(50, message)) << a.body;
    } else {
      EXPECT_NE(a.body.find("code=\"50\""), std::string::npos) << a.body;
      if (!tavro_test::SchemaCheck::skipped()) {
        EXPECT_EQ(tavro_test::SchemaCheck(tmp_.path()).xml(a.body), "");
      }
    }
  }
  EXPECT_EQ(log.count("INFO tavro::server::subsonic::media: stream refused for anna on Tablet: already playing on "
                      "Test phone, Car"),
            2u);
  // Other accounts are not counted against anna.
  EXPECT_EQ(get("ben", "stream", "id=" + song_id("Together")).status, 200);
  // Anna was served three times on two devices, as the download came from the first one again. Had
  // the refused tablet been recorded, this would be 3.
  EXPECT_EQ(registry::count_recent(*state_.streams, "anna", registry::StreamClock::now()), 2u);
}

TEST_F(Media, AStoredPathOutOfItsLibraryLeadsNowhere) {
  const auto dawn = track("Dawn");
  {
    std::lock_guard lock(db_mutex());
    // The path is written straight into the table. The song still exists and is still anna's, so
    // the error is "file not found" and not "song not found".
    auto stmt = db().prepare("UPDATE tracks SET rel_path = ?1 WHERE id = ?2");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::string("../../outside/secret.txt")));
    ASSERT_TRUE(stmt->bind(2, dawn.id));
    ASSERT_TRUE(stmt->step());
    stmt->reset();
  }
  HttpAnswer a = get("anna", "stream", "id=" + std::to_string(dawn.id) + "&f=json");
  EXPECT_EQ(envelope_of(a)["error"], error_of(70, "file not found")) << a.body;
}

// A song whose file became something that cannot be read as one (a pipe
// here: opening it must not hang either) is a 404 without a body, and said.
TEST_F(Media, AFileThatCannotBeReadIsA404AndAWarning) {
  const auto dawn = track("Dawn");
  // The songs are made once for the whole process: the next test gets its file back.
  struct PutBack {
    fs::path path;
    std::string bytes;
    // Runs even when an ASSERT leaves the test early. The pipe has to go first: opening it for
    // writing would wait for a reader that does not exist.
    ~PutBack() {
      fs::remove(path);
      tavro_test::write_file(path, bytes);
    }
  } put_back{dawn.path, tavro_test::read_file(dawn.path)};
  fs::remove(dawn.path);
  // A plain open for reading on a pipe blocks until someone opens it for writing, and here nobody
  // does.
  ASSERT_EQ(::mkfifo(dawn.path.c_str(), 0600), 0);
  tavro_test::LogCapture log;
  for (const char* method : {"stream", "download"}) {
    SCOPED_TRACE(method);
    const HttpAnswer a = get("anna", method, "id=" + std::to_string(dawn.id));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "");
  }
  // The warning gives the full path and the system's reason; it is expected once for stream and
  // once for download.
  EXPECT_EQ(log.count("WARN tavro::server::subsonic::media: subsonic: cannot read " + dawn.path.string() +
                      ": Invalid argument"),
            2u);
}

}  // namespace
}  // namespace tavro::server::subsonic
