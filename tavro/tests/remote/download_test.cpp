#include "music_fixture.h"
#include "stand_in.h"

#include "cache/song_cache.h"
#include "remote/client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
using tavro::server::Header;
using tavro_core::cache::SongCache;
using tavro_core::remote::RemoteErrorKind;

// The folder is created before it is validated. EXPECT is used because ASSERT returns without a
// value and so cannot stand in a function that returns one.
SongCache make_cache(const fs::path& root) {
  fs::create_directories(root);
  auto cache = tavro_core::cache::validate_folder(root, {});
  EXPECT_TRUE(cache.has_value());
  return std::move(*cache);
}

// Backdates a file so that cover expiry can be tested without waiting. A failed ASSERT leaves only
// this helper, not the test that called it.
void age(const fs::path& path, std::chrono::hours by) {
  const auto when = std::chrono::system_clock::now() - by;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // The first entry is the access time, the second the modification time; both are set to the same
  // whole second.
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(RemoteDownload, SizesRepliesAndStops) {
  TempDir tmp;
  const SongCache cache = make_cache(tmp / "cache");
  const fs::path song = tmp / "cache/Artist/Album/01.flac";
  StandIn stand_in;
  const auto client = stand_in.client();
  const auto never = [] { return false; };

  struct Row {
    const char* name;
    std::string content_type;
    std::string body;
    // 0 stands for a size that is not known, so no byte count is compared.
    std::uint64_t expected;
    std::optional<std::string> error;  // none: the song is written
  };
  // The first two rows miss the expected 1000 bytes by one on either side. The next four send a
  // server reply where a file belongs: the content type gives it away, even when JSON is labelled
  // as XML, and an ok status does not make it a song. The 2 MB refusal passes the 1 MiB bound for
  // replies, so its own message is not reported. The last three are written, including one without
  // a content type.
  const std::vector<Row> rows = {
      {"one byte short", "audio/flac", std::string(999, 'a'), 1000,
       "the server's answer was not understood: got 999 of 1000 bytes"},
      {"one byte over", "audio/flac", std::string(1001, 'a'), 1000,
       "the server's answer was not understood: more than the 1000 bytes expected"},
      {"a refusal in JSON", "application/json",
       R"({"subsonic-response":{"status":"failed","error":{"code":70,"message":"song not found"}}})", 0,
       "the server refused: song not found (code 70)"},
      {"a refusal in JSON of 2 MB", "application/json",
       R"({"subsonic-response":{"status":"failed","error":{"code":70,"message":"song not found"},"junk":")" +
           std::string(2'000'000, 'j') + R"("}})",
       0, "the server's answer was not understood: too large (more than 1 MiB)"},
      {"an ok reply named XML", "text/xml; charset=utf-8", R"({"subsonic-response":{"status":"ok"}})", 0,
       "the server's answer was not understood: a reply instead of the file"},
      {"an ok reply in JSON", "application/json", R"({"subsonic-response":{"status":"ok"}})", 0,
       "the server's answer was not understood: a reply instead of the file"},
      {"the expected size", "audio/flac", std::string(1000, 'b'), 1000, std::nullopt},
      {"no expected size", "application/octet-stream", std::string(200000, 'c'), 0, std::nullopt},
      {"no content type", "", std::string(10, 'd'), 10, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the song of an earlier row, so that the checks below speak for this row alone.
    // Removing a file that does not exist is no error.
    fs::remove(song);
    stand_in.answer(200, row.content_type, row.body);
    const auto got = client.download("s1", row.expected, tavro_core::remote::unsized_download_limit, cache, song, never);
    if (row.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(to_string(got.error()), *row.error);
      EXPECT_FALSE(fs::exists(song));
    } else {
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      EXPECT_EQ(*got, row.body.size());
      EXPECT_EQ(read_file(song), row.body);
    }
    // Checked after successes too: a finished download may leave the song but no partial copy
    // beside it.
    EXPECT_FALSE(has_part_files(tmp / "cache"));
  }
  const auto last = stand_in.requests().back();
  EXPECT_EQ(last.path, "/rest/download");
  EXPECT_EQ(last.query, "apiKey=secret-key&v=1.16.1&c=tavro&f=json&id=s1");

  // Stopped after two pieces: nothing is left behind.
  fs::remove(song);
  stand_in.answer(200, "audio/flac", std::string(4 * 1024 * 1024, 'e'));
  int asked = 0;
  // The callback answers false twice and true the third time (3 > 2), well before the 4 MiB have
  // arrived.
  const auto stopped = client.download("s1", 0, tavro_core::remote::unsized_download_limit, cache, song, [&] { return ++asked > 2; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, RemoteErrorKind::Cancelled);
  // Exactly 3 means that the client did not ask again once it was told to stop.
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(fs::exists(song));
  EXPECT_FALSE(has_part_files(tmp / "cache"));

  // Busy: the stream limit with its wait, nothing written.
  stand_in.answer(429, "application/json", "", {{"Retry-After", "12"}});
  const auto busy = client.download("s1", 0, tavro_core::remote::unsized_download_limit, cache, song, never);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, RemoteErrorKind::StreamLimit);
  // The header's plain number is read as seconds and handed on for the caller to wait.
  EXPECT_EQ(busy.error().retry_after, std::chrono::seconds{12});
  EXPECT_FALSE(fs::exists(song));

  // A target outside the cache is refused before anything is written.
  stand_in.answer(200, "audio/flac", "x");
  const auto outside = client.download("s1", 0, tavro_core::remote::unsized_download_limit, cache, tmp / "elsewhere/01.flac", never);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind, RemoteErrorKind::Cache);
  // The folder is checked, not just the file, because a download creates missing parent folders
  // for its target.
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

TEST(RemoteCover, StoredFetchedReplacedAndKept) {
  TempDir tmp;
  const SongCache cache = make_cache(tmp / "cache");
  const fs::path song = tmp / "cache/Album/01.flac";
  const fs::path folder = song.parent_path();
  StandIn stand_in;
  const auto client = stand_in.client();

  stand_in.answer(200, "image/png", "PNG");
  auto got = client.fetch_cover("s1", cache, song);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  // The cover goes into the song's own folder, and its extension follows the content type, not
  // anything in the body.
  EXPECT_EQ(*got, folder / "cover.png");
  EXPECT_EQ(read_file(folder / "cover.png"), "PNG");
  EXPECT_EQ(stand_in.requests().back().query, "apiKey=secret-key&v=1.16.1&c=tavro&f=json&id=s1");

  // Recent: used without asking.
  const std::size_t asked = stand_in.requests().size();
  // Six days still counts as recent and eight days, below, as old, so the age limit lies between
  // the two.
  age(folder / "cover.png", std::chrono::hours(24 * 6));
  got = client.fetch_cover("s1", cache, song);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, folder / "cover.png");
  EXPECT_EQ(stand_in.requests().size(), asked);

  // Old: fetched again; a JPEG replaces the PNG.
  age(folder / "cover.png", std::chrono::hours(24 * 8));
  stand_in.answer(200, "image/jpeg", "JPG");
  got = client.fetch_cover("s1", cache, song);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, folder / "cover.jpg");
  EXPECT_EQ(read_file(folder / "cover.jpg"), "JPG");
  // The new type has a new file name, so writing it does not overwrite the old cover; that one has
  // to be removed separately.
  EXPECT_FALSE(fs::exists(folder / "cover.png"));
  EXPECT_EQ(stand_in.requests().size(), asked + 1);

  // Old, and the server has only a picture type of no use, refuses, or is down:
  // the old cover stays in use.
  age(folder / "cover.jpg", std::chrono::hours(24 * 8));
  stand_in.answer(200, "image/webp", "WEBP");
  // A picture of an unusable type is no reason to give up the stored cover, so the call still
  // succeeds.
  EXPECT_EQ(client.fetch_cover("s1", cache, song).value(), folder / "cover.jpg");
  stand_in.answer(200, "application/json",
                  R"({"subsonic-response":{"status":"failed","error":{"code":70,"message":"cover art not found"}}})");
  EXPECT_EQ(client.fetch_cover("s1", cache, song).value(), folder / "cover.jpg");
  {
    // Declared outside the inner scope so that the address outlives its server. Once that scope
    // ends nothing answers there, which makes the client below meet a server that is down.
    std::string gone_address;
    {
      StandIn gone;
      gone_address = gone.address();
    }
    const auto down = tavro_core::remote::RemoteClient::create({"gone", gone_address, "k", std::nullopt});
    EXPECT_EQ(down->fetch_cover("s1", cache, song).value(), folder / "cover.jpg");
  }
  // The failed attempts must leave the content untouched as well as the path.
  EXPECT_EQ(read_file(folder / "cover.jpg"), "JPG");

  // Without an old cover: none for a useless type, the error for a refusal.
  const fs::path other = tmp / "cache/Other/01.flac";
  stand_in.answer(200, "image/webp", "WEBP");
  got = client.fetch_cover("s2", cache, other);
  ASSERT_TRUE(got.has_value());
  // An unusable picture type is a success without a cover, whereas the replies that follow are
  // errors.
  EXPECT_FALSE(got->has_value());
  // With nothing to store, not even the folder is created.
  EXPECT_FALSE(fs::exists(other.parent_path()));
  stand_in.answer(200, "text/xml", R"(<subsonic-response status="ok"/>)");
  got = client.fetch_cover("s2", cache, other);
  ASSERT_FALSE(got.has_value());
  stand_in.answer(200, "application/json", R"({"subsonic-response":{"status":"ok"}})");
  got = client.fetch_cover("s2", cache, other);
  ASSERT_FALSE(got.has_value());
  // An ok status does not help: a reply holds no picture, so it is reported as an error.
  EXPECT_EQ(to_string(got.error()), "the server's answer was not understood: a reply instead of the cover");
  stand_in.answer(200, "application/json",
                  R"({"subsonic-response":{"status":"failed","error":{"code":70,"message":"not found"},"junk":")" +
                      std::string(2'000'000, 'j') + R"("}})");
  got = client.fetch_cover("s2", cache, other);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(to_string(got.error()), "the server's answer was not understood: too large (more than 1 MiB)");
  // One byte past 20 MiB, to pin the bound exactly. Pictures get far more room than the 1 MiB
  // allowed to replies.
  stand_in.answer(200, "image/png", std::string(20 * 1024 * 1024 + 1, 'p'));
  got = client.fetch_cover("s2", cache, other);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(to_string(got.error()), "the server's answer was not understood: too large (more than 20 MiB)");
}

// Gives these tests their own suite name while keeping the fixture's server, keys and temporary
// folder.
class RemoteDownloadFromRealServer : public MusicServer {};

TEST_F(RemoteDownloadFromRealServer, SongAndCoverArriveWhole) {
  auto client = tavro_core::remote::RemoteClient::create({"local", server_->url(""), keys_.at("anna"), std::nullopt});
  ASSERT_TRUE(client.has_value());
  const SongCache cache = make_cache(tmp_ / "cache/local");
  const auto dawn = track("Dawn");
  // Taken from the library's own file, so the download is held to the exact byte count.
  const std::uint64_t size = fs::file_size(dawn.path);
  const fs::path target = tmp_ / "cache/local/Alpha Band/First Light/01 Dawn.flac";

  const auto written = client->download(song_id("Dawn"), size, tavro_core::remote::unsized_download_limit, cache, target, [] { return false; });
  ASSERT_TRUE(written.has_value()) << to_string(written.error());
  EXPECT_EQ(*written, size);
  EXPECT_EQ(read_file(target), read_file(dawn.path));

  const auto cover = client->fetch_cover(song_id("Dawn"), cache, target);
  ASSERT_TRUE(cover.has_value()) << to_string(cover.error());
  ASSERT_TRUE(cover->has_value());
  // The first star unwraps the result, the second the optional path within it.
  EXPECT_EQ(**cover, target.parent_path() / "cover.jpg");
  EXPECT_EQ(read_file(**cover), read_file(dawn.path.parent_path() / "cover.jpg"));

  // A song without a picture: the server's refusal.
  const auto none = client->fetch_cover(song_id("Breeze"), cache, tmp_ / "cache/local/B/01 Breeze.ogg");
  ASSERT_FALSE(none.has_value());
  // The server itself says no here, so the call fails instead of returning an empty cover.
  EXPECT_EQ(none.error().kind, RemoteErrorKind::Refused);

  // Another account's song is refused as an API reply, and nothing is written.
  auto ben = tavro_core::remote::RemoteClient::create({"local", server_->url(""), keys_.at("ben"), std::nullopt});
  const fs::path theirs = tmp_ / "cache/local/ben/01 Dawn.flac";
  // The size is passed as unknown, so a size mismatch cannot be what makes this call fail.
  const auto refused = ben->download(song_id("Dawn"), 0, tavro_core::remote::unsized_download_limit, cache, theirs, [] { return false; });
  ASSERT_FALSE(refused.has_value());
  // This kind shows that the answer was recognised as the server's refusal and not stored as a
  // song.
  EXPECT_EQ(refused.error().kind, RemoteErrorKind::Refused) << to_string(refused.error());
  EXPECT_FALSE(fs::exists(theirs));
}

}  // namespace
}  // namespace tavro_test
