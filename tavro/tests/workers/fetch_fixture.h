#pragma once
// What the fetch thread's tests share: a desktop database with a server's
// mirror, the shared needs, the lines the thread reports, the window's
// messages, and the loop run on a thread of the test's own.

#include "gui/workers/fetch.h"
#include "workers_fixture.h"

#include "remote/listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro_test {

// The lines the thread would print, in order.
class Lines {
 public:
  tavro::gui::workers::FetchReport report();
  std::vector<std::string> all() const;
  // Lines that contain `text`.
  std::size_t count(const std::string& text) const;

 private:
  mutable std::mutex mutex_;  // protects lines_
  std::vector<std::string> lines_;
};

// The fetch loop on a thread: commands go in through `send`; `finish`
// closes the channel and waits for the loop to end.
class RunningLoop {
 public:
  explicit RunningLoop(tavro::gui::workers::FetchState state);
  ~RunningLoop();
  void send(tavro::gui::FetchCommand command);
  void finish();
  // The thread's id in /proc, once it runs.
  long tid() const { return tid_.load(); }

 private:
  std::optional<tavro_core::base::Sender<tavro::gui::FetchCommand>> tx_;
  std::atomic<long> tid_{0};
  std::thread thread_;
};

// A desktop of the test's own: its cache and data homes, library.db, the
// shared needs and the window's end of the channel.
class FetchDesk {
 public:
  FetchDesk();

  // The cache folder of a server name under the test's cache home.
  std::filesystem::path cache_of(const std::string& server) const;
  // Replaces the server's mirror in the desktop database; its root is the
  // server's cache folder.
  void mirror(const std::string& server, const std::vector<tavro_core::remote::RemoteSong>& songs);
  // The mirror path of a song path as the server gives it.
  std::filesystem::path song_path(const std::string& server, const std::string& rel) const {
    return cache_of(server) / rel;
  }
  tavro::gui::workers::FetchState state(std::vector<tavro_core::remote::ServerEntry> servers,
                                        std::uint32_t cache_gb = 5);
  void want(std::vector<std::filesystem::path> wanted, std::vector<std::filesystem::path> playing = {});
  // Messages until one of type T within `limit` (the others are dropped).
  template <typename T>
  std::optional<T> await(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = gui_.next(left);
      if (!m) return std::nullopt;
      if (const T* found = tavro::gui::message_as<T>(*m)) return *found;
    }
  }
  std::int64_t scalar(const std::string& sql);

  TempDir tmp_;
  ScopedEnv env_;
  Recorder gui_;
  Lines lines_;
  std::shared_ptr<tavro::gui::SharedFetchNeeds> needs_ = std::make_shared<tavro::gui::SharedFetchNeeds>();
};

class FetchTest : public ::testing::Test, public FetchDesk {};

// A song of the server's listing with its path and size.
tavro_core::remote::RemoteSong listed(const std::string& id, const std::string& path, std::uint64_t size);

}  // namespace tavro_test
