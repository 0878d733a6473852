#pragma once
// What the library worker tests share: a tiny tagged FLAC made once, trees
// of copies or hard links of it, a recording window receiver, and a
// library thread started on a database of the test's own.

#include "gui/messages/message.h"
#include "gui/runtime/sender.h"
#include "gui/workers/library.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro_test {

// The window's end of the GUI channel: every message the workers send.
class Recorder {
 public:
  Recorder();
  tavro::gui::GuiSender sender() const { return sender_; }

  // The next message within `limit`, or none.
  std::optional<tavro::gui::Message> next(std::chrono::milliseconds limit);
  // Messages up to and including the next LibraryResult; the progress seen
  // on the way lands in `progress`. A test failure when none comes in time.
  tavro::gui::LibraryAnswer scanned(std::chrono::milliseconds limit = std::chrono::seconds(60));
  tavro::gui::ServerSyncReport synced(std::chrono::milliseconds limit = std::chrono::seconds(60));

  std::vector<tavro::gui::ScanReport> progress;
  std::chrono::steady_clock::time_point last_at{};  // when the last message was taken

 private:
  // Messages until one that `wanted` accepts, which is given; none in time.
  std::optional<tavro::gui::Message> until(std::chrono::milliseconds limit,
                                           const std::function<bool(const tavro::gui::Message&)>& wanted);

  tavro_core::base::Receiver<tavro::gui::Message> rx_;
  tavro::gui::GuiSender sender_;
};

// The single integer a statement answers, on a connection of its own to
// the database at `db_path`.
std::int64_t scalar_at(const std::filesystem::path& db_path, const std::string& sql);

class WorkersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // The fixture file: 0.1 s of tone tagged "One" / "Artist" / "Album".
  static std::filesystem::path fixture();
  // `count` copies (or hard links: quick for thousands) of the fixture below
  // `root`, in folders of 50 named "d0", "d1" …
  static void fill(const std::filesystem::path& root, std::size_t count, bool links = false);

  // Starts the thread on tmp_/"library.db".
  void start(tavro::gui::workers::LibraryTimings timings = {},
             std::optional<std::chrono::seconds> rescan = std::nullopt);
  void send(tavro::gui::LibraryRequest request) { ASSERT_FALSE(link_->sender.send(std::move(request))); }
  // The single integer a statement answers, on a connection of the test's own.
  std::int64_t scalar(const std::string& sql);

  void SetUp() override;
  void TearDown() override;

  TempDir tmp_;
  ScopedEnv env_;
  Recorder gui_;
  std::optional<tavro::gui::workers::LibraryLink> link_;
  std::shared_ptr<std::atomic<std::uint64_t>> builds_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tavro_test
