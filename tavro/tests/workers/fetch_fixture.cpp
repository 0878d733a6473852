/*
 * Runs the fetch loop on a thread against a temporary desktop and gathers what the loop reports. A
 * test fills the mirror, sets the wanted songs, builds a state and starts the loop with it. That
 * state shares the desk's needs object and line collector, so the desk has to outlive the loop.
 * Commands reach the loop through a channel, and dropping its sender is what lets the loop's
 * thread be joined.
 */
#include "fetch_fixture.h"

#include "library/db/db.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace tavro_test {

namespace fs = std::filesystem;
namespace gui = tavro::gui;

gui::workers::FetchReport Lines::report() {
  // The callback keeps a pointer to this object, so the object must outlive the state that holds
  // the callback. The lock is needed because the loop's thread appends while the test reads.
  return [this](const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  };
}

std::vector<std::string> Lines::all() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t Lines::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

RunningLoop::RunningLoop(gui::workers::FetchState state) {
  auto [tx, rx] = tavro_core::base::channel<gui::FetchCommand>();
  tx_ = std::move(tx);
  // The lambda owns the state and the receiver, so both live until the loop returns; it is mutable
  // because the loop works on them in place.
  thread_ = std::thread([this, state = std::move(state), rx = std::move(rx)]() mutable {
    tid_ = static_cast<long>(::syscall(SYS_gettid));
    gui::workers::fetch_loop(state, rx);
  });
}

RunningLoop::~RunningLoop() { finish(); }

void RunningLoop::send(gui::FetchCommand command) {
  ASSERT_TRUE(tx_.has_value());
  EXPECT_FALSE(tx_->send(std::move(command)));
}

void RunningLoop::finish() {
  // The sender goes first: joining while it is still open would wait for a loop that has no reason
  // to end. A second call finds nothing to do.
  tx_.reset();
  if (thread_.joinable()) thread_.join();
}

FetchDesk::FetchDesk() {
  env_.set("XDG_CACHE_HOME", (tmp_ / "cache").string());
  env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
}

fs::path FetchDesk::cache_of(const std::string& server) const { return tmp_ / "cache/tavro/server" / server; }

void FetchDesk::mirror(const std::string& server, const std::vector<tavro_core::remote::RemoteSong>& songs) {
  fs::create_directories(cache_of(server));
  auto opened = tavro_core::library::open_db(tmp_ / "library.db");
  ASSERT_TRUE(opened);
  auto replaced = opened->db.replace_mirror(server, cache_of(server), songs);
  ASSERT_TRUE(replaced) << tavro_core::library::to_string(replaced.error());
}

gui::workers::FetchState FetchDesk::state(std::vector<tavro_core::remote::ServerEntry> servers,
                                          std::uint32_t cache_gb) {
  auto made = gui::workers::make_fetch_state({.db_path = tmp_ / "library.db",
                                              .servers = std::move(servers),
                                              .roots = {},
                                              .needs = needs_,
                                              .gui = gui_.sender(),
                                              .cache_gb = cache_gb,
                                              .report = lines_.report()});
  // An ASSERT cannot leave a function that returns a value, so a failure is thrown and ends the
  // test.
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

void FetchDesk::want(std::vector<fs::path> wanted, std::vector<fs::path> playing) {
  // Both lists change under one lock, so the loop cannot see new wanted songs with old playing
  // ones. No command is sent from here.
  std::lock_guard lock(needs_->mutex);
  needs_->needs.wanted = std::move(wanted);
  needs_->needs.playing = std::move(playing);
}

std::int64_t FetchDesk::scalar(const std::string& sql) { return scalar_at(tmp_ / "library.db", sql); }

tavro_core::remote::RemoteSong listed(const std::string& id, const std::string& path, std::uint64_t size) {
  tavro_core::remote::RemoteSong song;
  song.id = id;
  song.path = path;
  // The title is the file name without its extension: "A/B/one.flac" gives "one".
  song.title = fs::path(path).stem().string();
  song.artist = "Artist";
  song.album = "Album";
  song.size = size;
  song.format = "flac";
  return song;
}

}  // namespace tavro_test
