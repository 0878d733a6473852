// The window's library thread and folder watcher over generated trees:
//
// - an unchanged rescan of 10,000 files (TAVRO_BENCH_FILES for another
//   number) through the thread: SetRoots in, LibraryResult out, beside the
//   same rescan with the scan called directly on its own connection;
// - watching a tree of 10,000 folders (TAVRO_BENCH_FOLDERS): building the
//   watcher, with the number of watches it holds.
//
// The files are hard links of one small tagged FLAC made by ffmpeg, 50 to a
// folder; the trees live in a temporary folder removed at exit.
//
// Targets: the rescan through the thread within 10% of the direct one
// (under 0.5 s for 10,000 files); watching 10,000 folders under 1 s.

#include "gui/messages/message.h"
#include "gui/workers/library.h"
#include "gui/workers/watcher.h"
#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/scan/scan.h"

#include "sizes.h"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdlib>
#include <optional>

namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace library = tavro_core::library;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_library_thread: {}\n", what);
  std::exit(1);
}

class Trees {
 public:
  static Trees& get() {
    static Trees trees;
    return trees;
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  const fs::path& music() const { return music_; }
  const fs::path& folders() const { return folders_; }
  std::int64_t files() const { return files_; }
  std::int64_t folder_count() const { return folder_count_; }

 private:
  Trees() {
    std::string pattern = (fs::temp_directory_path() / "tavro-bench-library-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    dir_ = pattern;
    music_ = dir_ / "music";
    folders_ = dir_ / "folders";
    files_ = size_from_env("TAVRO_BENCH_FILES", 10'000);
    folder_count_ = size_from_env("TAVRO_BENCH_FOLDERS", 10'000);
    const fs::path base = dir_ / "one.flac";
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=f=440:d=0.1 -ac 1 "
                                "-ar 22050 -metadata title=One -metadata artist=Artist -metadata album=Album " +
                                base.string();
    if (std::system(command.c_str()) != 0) fail("ffmpeg failed");
    for (std::int64_t i = 0; i < files_; ++i) {
      const fs::path folder = music_ / fmt::format("a{}", i / 500) / fmt::format("d{}", i / 50);
      if (i % 50 == 0) fs::create_directories(folder);
      fs::create_hard_link(base, folder / fmt::format("t{}.flac", i));
    }
    // 100 artists' folders of albums, each with a disc folder, to the count.
    for (std::int64_t i = 0; i < folder_count_;) {
      const fs::path artist = folders_ / fmt::format("artist{}", i / 100);
      fs::create_directories(artist);
      ++i;
      for (int j = 0; j < 99 && i < folder_count_; ++j, ++i) fs::create_directory(artist / fmt::format("album{}", j));
    }
  }

  fs::path dir_, music_, folders_;
  std::int64_t files_ = 0;
  std::int64_t folder_count_ = 0;
};

// Waits for the next LibraryResult; fails the program on a failed scan.
library::scan::ScanReport scanned(tavro_core::base::Receiver<gui::Message>& rx) {
  for (;;) {
    auto message = rx.recv_for(std::chrono::minutes(5));
    if (!message) fail("no scan result");
    if (const auto* r = gui::message_as<gui::msg::LibraryResult>(*message)) {
      if (!r->result->outcome) fail(r->result->outcome.error());
      return *r->result->outcome;
    }
  }
}

void BM_UnchangedRescanThroughThread(benchmark::State& state) {
  auto& trees = Trees::get();
  // Google Benchmark may call this more than once: each time on a new index.
  const fs::path db = trees.dir() / "thread.db";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(db.string() + suffix, ec);
  }
  auto [tx, rx] = tavro_core::base::channel<gui::Message>();
  auto link = gui::workers::spawn_library_thread(
      {.db_path = db, .rescan_every = std::nullopt, .gui = gui::GuiSender(tx, nullptr), .timings = {}, .watcher_builds = nullptr});
  if (!link) fail(link.error());
  const std::vector<fs::path> roots{trees.music()};
  (void)link->sender.send(gui::library::SetRoots{roots});
  if (const auto first = scanned(rx); first.added != static_cast<std::uint64_t>(trees.files())) {
    fail(fmt::format("the first scan added {} of {} files", first.added, trees.files()));
  }
  for (auto _ : state) {
    (void)link->sender.send(gui::library::SetRoots{roots});
    const auto report = scanned(rx);
    if (report.unchanged != static_cast<std::uint64_t>(trees.files())) fail("the rescan was not unchanged");
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(trees.files()) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  link->close(std::chrono::seconds(10));
}

void BM_UnchangedRescanDirect(benchmark::State& state) {
  auto& trees = Trees::get();
  auto opened = library::open_db(trees.dir() / "direct.db");
  if (!opened) fail(library::to_string(opened.error()));
  auto libs = library::sync_local_libraries(opened->db, library::UserId::LOCAL, std::span(&trees.music(), 1));
  if (!libs || libs->size() != 1) fail("cannot add the music folder");
  const std::atomic<bool> stop{false};
  const auto once = [&] {
    library::scan::ScanReport report;
    if (!library::scan::scan_library(opened->db, libs->front().id, trees.music(), stop, report, {})) fail("scan failed");
    return report;
  };
  (void)once();
  for (auto _ : state) {
    if (once().unchanged != static_cast<std::uint64_t>(trees.files())) fail("the rescan was not unchanged");
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(trees.files()) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

void BM_WatchFolders(benchmark::State& state) {
  auto& trees = Trees::get();
  auto [tx, rx] = tavro_core::base::channel<gui::LibraryRequest>();
  std::size_t watches = 0;
  for (auto _ : state) {
    auto watcher = gui::workers::build_watcher({trees.folders()}, tx);
    if (!watcher) fail("no watcher");
    watches = watcher->watch_count();
    state.PauseTiming();
    watcher.reset();
    state.ResumeTiming();
  }
  if (watches != static_cast<std::size_t>(trees.folder_count()) + 1) fail(fmt::format("{} watches", watches));
  state.counters["watches"] = static_cast<double>(watches);
}

BENCHMARK(BM_UnchangedRescanDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UnchangedRescanThroughThread)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WatchFolders)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
