// Uploads from the window to the real server on 127.0.0.1: the picked files
// through "tavro-upload", the summary on the status line, the server's
// library copied again, Stop between files and during one, a job sent right
// after Stop, and a server that has gone away. The device key shows up in
// no status text, log record or line of standard error.

#include "server_fixture.h"
#include "workers_fixture.h"

#include "config/live.h"
#include "gui/app/app.h"
#include "gui/app/update.h"
#include "gui/workers/upload_worker.h"
#include "library/db/backup.h"
#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/db/users.h"
#include "server/serve/router.h"
#include "server/state.h"
#include "upload/upload.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace msg = tavro::gui::msg;
namespace library = tavro_core::library;
using namespace std::chrono_literals;
using nlohmann::json;

// Standard error into a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // What was written, also passed on to the real standard error.
  std::string text() {
    restore();
    std::string written = read_file(file_);
    std::fputs(written.c_str(), stderr);
    return written;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

// A server whose one user, anna, owns an empty library, and a window of
// the test's own with that server connected.
class UploadToServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(music());
    const fs::path config = tmp_ / "server.toml";
    write_file(config, "[server]\nlisten = \"127.0.0.1:4747\"\ndata_dir = \"data\"\n\n"
                       "[quota]\ndefault_user_bytes = 100000000\nmax_single_upload_bytes = 50000000\n\n"
                       "[[users]]\nname = \"anna\"\nadmin = true\n\n"
                       "[[libraries]]\nid = \"anna_music\"\npath = \"" + music().string() +
                       "\"\nowner = \"anna\"\n");
    auto live = tavro_core::config::LiveConfig::load(config);
    ASSERT_TRUE(live) << live.error().message();
    const auto db_path = tavro_core::backup::server_db_path(*(*live)->current(), config);
    ASSERT_TRUE(db_path) << db_path.error();
    auto opened = library::open_db(*db_path);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(library::sync_server_accounts(opened->db, *(*live)->current()));
    auto made = library::users::create_key(opened->db, "anna", "Test desktop");
    ASSERT_TRUE(made);
    key_ = made->key;
    state_.config = *live;
    auto pool = tavro::server::DbPool::open(std::move(opened->db), *db_path, 2);
    ASSERT_TRUE(pool);
    state_.db = std::move(*pool);
    state_.logins = std::make_shared<library::users::LoginCache>(std::chrono::seconds(300));
    state_.scanning = std::make_shared<std::atomic<bool>>(false);
    state_.started = std::chrono::steady_clock::now();
    server_.emplace(tavro::server::build_router(state_));

    env_.set("HOME", (tmp_ / "desk").native());
    env_.set("XDG_CONFIG_HOME", (tmp_ / "desk/config").native());
    env_.set("XDG_DATA_HOME", (tmp_ / "desk/data").native());
    env_.set("XDG_CACHE_HOME", (tmp_ / "desk/cache").native());
    app_.emplace(gui::make_app({}, {}));
    auto [tx, rx] = tavro_core::base::channel<gui::Message>();
    app_->message_sender.emplace(std::move(tx), std::make_shared<gui::WakeState>());
    rx_.emplace(std::move(rx));
    app_->servers.push_back({"home", server_->url(""), key_, std::nullopt});
    stderr_.emplace(tmp_ / "stderr.txt");
  }

  void TearDown() override {
    app_.reset();  // joins the window's threads
    if (!stderr_) return;
    const std::string err = stderr_->text();
    EXPECT_EQ(err.find(key_), std::string::npos) << err;
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(key_), std::string::npos) << line;
    for (const auto& text : statuses_) EXPECT_EQ(text.find(key_), std::string::npos) << text;
  }

  fs::path music() const { return tmp_ / "music"; }

  // A tagged FLAC of `seconds` of noise below the test's own folder.
  fs::path song(const std::string& name, const std::string& title, double seconds = 0.3) {
    const fs::path path = tmp_ / "local" / name;
    fs::create_directories(path.parent_path());
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=d=" +
                                std::to_string(seconds) + ":c=pink -ac 2 -metadata title='" + title +
                                "' -metadata artist='Up Artist' -metadata album='Up Album' '" + path.string() + "'";
    EXPECT_EQ(run(command), 0) << command;
    return path;
  }
  // A file that only looks like a song by its name.
  fs::path filler(const std::string& name, std::size_t size) {
    const fs::path path = tmp_ / "local" / name;
    write_file(path, std::string(size, 'f'));
    return path;
  }

  void pick(std::vector<fs::path> files) { gui::update(*app_, gui::Message(msg::UploadPicked{std::move(files)})); }

  // Takes the window's messages, gives each to the window, until `wanted`
  // says stop; progress and summaries are kept on the way.
  bool pump(const std::function<bool(const gui::Message&)>& wanted, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto m = rx_->recv_for(left);
      if (!m) return false;
      if (const auto* p = gui::message_as<msg::UploadProgress>(*m)) progress_.push_back(*p->progress);
      if (const auto* f = gui::message_as<msg::UploadFinished>(*m)) outcomes_.push_back(*f->result);
      const bool stop = wanted(*m);
      gui::update(*app_, std::move(*m));
      if (app_->status_text) statuses_.push_back(*app_->status_text);
      if (stop) return true;
    }
  }
  bool until_summary() {
    const std::size_t had = outcomes_.size();
    return pump([&](const gui::Message& m) {
      return gui::message_as<msg::UploadFinished>(m) != nullptr && outcomes_.size() > had;
    });
  }
  // The first report of the file named `name` whose fraction passes `test`.
  static std::function<bool(const gui::Message&)> reported(const std::string& name,
                                                          std::function<bool(float)> test) {
    return [=](const gui::Message& m) {
      const auto* p = gui::message_as<msg::UploadProgress>(m);
      return p && p->progress->name == name && test(p->progress->fraction);
    };
  }

  // The server's songs with this title, as anna sees them.
  json found(const std::string& title) {
    std::string query = title;
    for (std::size_t at = query.find(' '); at != std::string::npos; at = query.find(' ')) query.replace(at, 1, "%20");
    const auto a = http_.get(server_->url("/rest/search3?f=json&songCount=50&query=" + query + "&apiKey=" + key_));
    const json songs = json::parse(a.body, nullptr, false)["subsonic-response"]["searchResult3"]["song"];
    json out = json::array();
    for (const auto& s : songs) {
      if (s.value("title", "") == title) out.push_back(s);
    }
    return out;
  }
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(music())) {
      if (e.path().filename().string().starts_with(tavro_core::upload::kTempPrefix)) out.push_back(e.path());
    }
    return out;
  }

  TempDir tmp_;
  ScopedEnv env_;
  LogCapture log_;
  tavro::server::ServerState state_;
  std::optional<TestServer> server_;
  HttpClient http_;
  std::string key_;
  std::optional<gui::App> app_;
  std::optional<tavro_core::base::Receiver<gui::Message>> rx_;
  std::optional<StderrCapture> stderr_;
  std::vector<gui::UploadProgressRecord> progress_;
  std::vector<gui::UploadOutcome> outcomes_;
  std::vector<std::string> statuses_;
};

TEST_F(UploadToServer, PickedSongsBecomePlayableThereAndTheLibraryIsCopiedAgain) {
  const fs::path first = song("Pop/01 First.flac", "Up First", 20.0);
  const fs::path second = song("Pop/02 Second.flac", "Up Second");
  const fs::path third = song("Rock/03 Third.flac", "Up Third");
  pick({first, second});
  // A second upload picked while the first one has files waiting joins it.
  ASSERT_TRUE(pump(reported("01 First.flac", [](float) { return true; })));
  pick({third});
  ASSERT_TRUE(until_summary());
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].uploaded, 3u);
  EXPECT_TRUE(outcomes_[0].failures.empty());
  EXPECT_EQ(app_->status_text, "Upload done: 3 uploaded");
  EXPECT_FALSE(app_->upload_progress);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front().name, "01 First.flac");
  EXPECT_EQ(progress_.front().total, 2u);
  EXPECT_EQ(progress_.back().name, "03 Third.flac");
  EXPECT_EQ(progress_.back().total, 3u);  // the run grew by the second job
  EXPECT_EQ(progress_.back().done, 2u);

  // Playable there: the server streams what was sent.
  for (const auto& [title, path] :
       {std::pair{"Up First", first}, std::pair{"Up Second", second}, std::pair{"Up Third", third}}) {
    const json songs = found(title);
    ASSERT_EQ(songs.size(), 1u) << title;
    const auto streamed = http_.get(server_->url("/rest/stream?id=" + songs[0].value("id", "") + "&apiKey=" + key_));
    EXPECT_EQ(streamed.status, 200);
    EXPECT_TRUE(streamed.body == read_file(path)) << title << " streams other bytes than were uploaded";
  }

  // The summary had the library thread copy the server's library again.
  ASSERT_TRUE(app_->library_worker.has_value());
  ASSERT_TRUE(pump([](const gui::Message& m) { return gui::message_as<msg::ServersSynced>(m) != nullptr; }));
  const fs::path desk_db = tmp_ / "desk/data/tavro/library.db";
  ASSERT_TRUE(fs::exists(desk_db));
  EXPECT_EQ(scalar_at(desk_db, "SELECT COUNT(*) FROM tracks WHERE title IN ('Up First', 'Up Second', 'Up Third')"), 3);
  EXPECT_FALSE(pump([](const gui::Message& m) { return gui::message_as<msg::UploadFinished>(m) != nullptr; }, 300ms));
}

TEST_F(UploadToServer, StopBetweenFilesAndDuringOneAndAJobSentRightAfterItStillGoes) {
  // Between files: Stop once the first file's bytes are all sent.
  const fs::path a = song("a.flac", "Stop A");
  const fs::path b = song("b.flac", "Stop B");
  pick({a, b});
  ASSERT_TRUE(pump(reported("a.flac", [](float f) { return f >= 1.0f; })));
  gui::update(*app_, gui::Message(msg::StopUpload{}));
  ASSERT_TRUE(until_summary());
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_TRUE(outcomes_[0].stopped);
  EXPECT_EQ(outcomes_[0].uploaded, 1u);
  EXPECT_TRUE(outcomes_[0].failures.empty());
  EXPECT_EQ(app_->status_text, "Upload stopped: 1 uploaded");
  EXPECT_EQ(found("Stop A").size(), 1u);
  EXPECT_TRUE(found("Stop B").empty());

  // During a file: Stop while the large one is on its way; an upload picked
  // right after the Stop still goes, in a run of its own.
  const fs::path large = filler("large.flac", 24 * 1024 * 1024);
  const fs::path after = song("after.flac", "Stop After");
  const fs::path next = song("next.flac", "Stop Next");
  pick({large, after});
  ASSERT_TRUE(pump(reported("large.flac", [](float) { return true; })));
  gui::update(*app_, gui::Message(msg::StopUpload{}));
  pick({next});
  ASSERT_TRUE(until_summary());
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_TRUE(outcomes_[1].stopped);
  EXPECT_EQ(outcomes_[1].uploaded, 0u);  // neither uploaded
  EXPECT_TRUE(outcomes_[1].failures.empty());  // nor failed
  EXPECT_EQ(app_->status_text, "Upload stopped");
  ASSERT_TRUE(until_summary());
  ASSERT_EQ(outcomes_.size(), 3u);
  EXPECT_FALSE(outcomes_[2].stopped);
  EXPECT_EQ(outcomes_[2].uploaded, 1u);
  EXPECT_EQ(app_->status_text, "Upload done: 1 uploaded");
  EXPECT_EQ(found("Stop Next").size(), 1u);
  EXPECT_TRUE(found("Stop After").empty());
  for (const auto& p : progress_) EXPECT_NE(p.name, "after.flac");
  EXPECT_TRUE(wait_until([&] { return leftovers().empty(); })) << leftovers().front();
  EXPECT_FALSE(fs::exists(music() / "uploads/large.flac"));
}

TEST_F(UploadToServer, WithTheServerGoneTenFilesGiveTwoFailures) {
  std::vector<fs::path> files;
  for (int i = 0; i < 10; ++i) files.push_back(filler("t" + std::to_string(i) + ".flac", 100));
  ASSERT_TRUE(server_->stop());
  pick(files);
  ASSERT_TRUE(until_summary());
  ASSERT_EQ(outcomes_.size(), 1u);
  const auto& failures = outcomes_[0].failures;
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].first, "t0.flac");
  EXPECT_TRUE(failures[0].second.starts_with("cannot reach the server: ")) << failures[0].second;
  EXPECT_EQ(failures[1], (std::pair<std::string, std::string>{"9 more", "not sent"}));
  EXPECT_EQ(outcomes_[0].uploaded, 0u);
  EXPECT_EQ(app_->status_text, "Upload done: t0.flac not uploaded: " + failures[0].second + " (and 1 more)");
  EXPECT_EQ(progress_.size(), 1u);  // the rest was never started
  EXPECT_FALSE(app_->library_worker.has_value());  // nothing new to copy
}

}  // namespace
}  // namespace tavro_test
