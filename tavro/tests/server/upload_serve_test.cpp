// Uploads against the built program: what a killed server leaves is removed
// at the next start, and a full disk is answered without leaving anything.

#include "config/live.h"
#include "library/db/backup.h"
#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/db/users.h"
#include "server_fixture.h"
#include "support/temp_dir.h"
#include "upload/upload.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace library = tavro_core::library;
using tavro_test::Child;
using tavro_test::RawClient;
using tavro_test::TempDir;

// Looks only at the folder itself, not below it. An error ends the walk without throwing, so a
// folder that is missing or changing under a running server gives a shorter or empty list, and
// callers can poll it.
std::vector<fs::path> temp_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (tavro_core::upload::is_temp_name(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

// One user with one library and a device key, for `tavro serve`.
struct UploadProgram {
  // The order matters: the configuration must be on disk before it is loaded, and the accounts
  // must be in the database before a key can be made for anna. The database handle is local, so it
  // is gone before a test starts a server on the same data.
  UploadProgram() {
    fs::create_directories(uploads());
    tavro_test::write_file(config(), "[server]\nlisten = \"127.0.0.1:0\"\ndata_dir = \"data\"\n\n"
                                     "[backup]\nevery_hours = 0\n\n[[users]]\nname = \"anna\"\nadmin = true\n\n"
                                     "[[libraries]]\nid = \"music\"\npath = \"" +
                                         (tmp / "music").string() + "\"\nowner = \"anna\"\n");
    auto live = tavro_core::config::LiveConfig::load(config());
    EXPECT_TRUE(live);
    const auto db_path = tavro_core::backup::server_db_path(*(*live)->current(), config());
    auto opened = library::open_db(*db_path);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(library::sync_server_accounts(opened->db, *(*live)->current()));
    auto made = library::users::create_key(opened->db, "anna", "Test desktop");
    EXPECT_TRUE(made);
    key = made->key;
  }
  fs::path config() const { return tmp / "server.toml"; }
  fs::path uploads() const { return tmp / "music" / "uploads"; }
  std::vector<std::string> serve() const { return {"serve", "--config", config().string()}; }
  // The length announced is independent of what the caller sends afterwards, so a test can promise
  // more bytes than it delivers and keep the upload unfinished.
  std::string head(const std::string& path, std::size_t length) const {
    return "PUT /tavro/upload?apiKey=" + key + "&path=" + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }
  TempDir tmp;
  std::string key;
};

TEST(UploadServe, WhatAKilledServerLeftIsRemovedAtTheNextStart) {
  UploadProgram p;
  // This name has the form of a temporary file but lies one folder deeper; the next one lies in
  // the right folder but has the wrong form. Each must survive the clean-up for its own reason.
  const std::string stray_name = ".tavro-upload-" + std::string(32, 'e') + ".mp3";
  tavro_test::write_file(p.uploads() / "sub" / stray_name, "kept: not directly in the folder");
  tavro_test::write_file(p.uploads() / ".tavro-upload-notours.mp3", "kept: not a temporary name");
  fs::path left;
  {
    Child first(p.serve());
    ASSERT_TRUE(first.wait_for_err("listening on http://")) << first.err();
    RawClient raw(tavro_test::listening_port(first.err()));
    // Only 1000 of the 100000 announced bytes are sent, so the server keeps waiting for the rest
    // with its temporary file open to view.
    raw.send_text(p.head("a.flac", 100000) + std::string(1000, 'x'));
    ASSERT_TRUE(tavro_test::wait_until([&] { return !temp_files_in(p.uploads()).empty(); })) << first.err();
    left = temp_files_in(p.uploads()).front();
    // SIGKILL cannot be caught, so the server gets no chance to tidy up; as signal 9 it makes the
    // exit status 1009.
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(), 1000 + SIGKILL);
  }
  // Without a file left behind, its absence after the second start would prove nothing.
  ASSERT_TRUE(fs::exists(left));

  Child second(p.serve());
  ASSERT_TRUE(second.wait_for_err("listening on http://")) << second.err();
  // The text is searched without further waiting, so the removal has to be logged before the line
  // that says the server is listening.
  EXPECT_NE(second.err().find("tavro serve: INFO: removed an unfinished upload: " + left.string() + "\n"),
            std::string::npos)
      << second.err();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(p.uploads() / "sub" / stray_name));
  EXPECT_TRUE(fs::exists(p.uploads() / ".tavro-upload-notours.mp3"));
  second.signal(SIGINT);
  EXPECT_EQ(second.wait(), 0);
}

TEST(UploadServe, AFullDiskIsAnswered507AndLeavesNothing) {
  UploadProgram p;
  // A small file system of its own for the upload folder, in a mount
  // namespace of the server's alone.
  const std::string script = "mount -t tmpfs -o size=256k tmpfs '" + p.uploads().string() + "' && exec '" +
                             TAVRO_PROGRAM + "' serve --config '" + p.config().string() + "'";
  // unshare replaces itself with sh, and the script's exec replaces sh with the server, so the
  // child's pid is the server's own: signals reach it directly and /proc can be read under that
  // pid.
  Child server("/usr/bin/unshare", {"-rm", "sh", "-c", script});
  // Where user namespaces or mounts are not permitted the server never starts, and the test is
  // skipped with the reason instead of failing.
  if (!server.wait_for_err("listening on http://", std::chrono::seconds(20))) {
    GTEST_SKIP() << "cannot mount a small file system here: " << server.err();
  }
  // The mount exists only in the server's namespace, so the folder is seen through the root of
  // that process, and only while it runs. relative_path drops the leading slash; joining an
  // absolute path would discard everything before it.
  const fs::path seen = fs::path("/proc") / std::to_string(server.pid()) / "root" / p.uploads().relative_path();
  RawClient raw(tavro_test::listening_port(server.err()));
  // 1048576 bytes against a file system of 262144, so the disk must fill up before the body ends.
  const std::size_t size = 1024 * 1024;
  raw.send_text(p.head("big.flac", size));
  raw.send_text(std::string(size, 'x'));
  const std::string answer = raw.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 507")) << answer;
  EXPECT_NE(answer.find(R"({"error":{"code":0,"message":"the server has no room left for this upload"},)"
                        R"("status":"failed"})"),
            std::string::npos)
      << answer;
  EXPECT_TRUE(server.wait_for_err(": No space left on device")) << server.err();
  // is_empty throws on a path that does not exist, so existence is asserted first.
  ASSERT_TRUE(fs::exists(seen)) << seen;
  EXPECT_TRUE(fs::is_empty(seen));
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
