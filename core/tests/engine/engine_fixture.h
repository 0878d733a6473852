#pragma once
// What the engine tests share: audio files made once per test program with
// sox and ffmpeg, the decoded samples of a file, the engine started over a
// recording device, and a log of its events that waits with generous
// bounded time-outs.

#include "engine/commands.h"
#include "engine/handle.h"
#include "recording_device.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro_test {

// A fixture file by name ("sweep.wav", "part1.wav", …, see the .cpp), made
// on first use in a folder that lives as long as the test program. Fails the
// test (and returns an empty path) when it cannot be made.
std::filesystem::path audio(const std::string& name);

// A path in that folder that does not exist.
std::filesystem::path missing_file();

// Every interleaved sample of a file, through the decoder.
std::vector<float> decoded(const std::filesystem::path& file);

// "State(Playing)", "Started(a.wav)", "OutputOpened(44100,2)", … (file
// names only), for comparing sequences.
std::string describe(const tavro_core::engine::EngineEvent& event);

class EventLog {
 public:
  explicit EventLog(tavro_core::base::Receiver<tavro_core::engine::EngineEvent> events)
      : events_(std::move(events)) {}

  // Receives events until one matches; none when `timeout` passes first.
  std::optional<tavro_core::engine::EngineEvent> until(
      const std::function<bool(const tavro_core::engine::EngineEvent&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  template <typename T>
  std::optional<T> until_a(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto got = until([](const auto& e) { return std::holds_alternative<T>(e); }, timeout);
    if (!got) return std::nullopt;
    return std::get<T>(std::move(*got));
  }

  // Receives what is already queued, without waiting.
  void take_waiting();

  // Descriptions of every event received so far, in order.
  const std::vector<std::string>& seen() const { return seen_; }
  void forget() { seen_.clear(); }
  void drop_last() {
    if (!seen_.empty()) seen_.pop_back();
  }

 private:
  tavro_core::base::Receiver<tavro_core::engine::EngineEvent> events_;
  std::vector<std::string> seen_;
};

// The engine over a recording device, with its event log.
struct EngineRig {
  EngineRig();
  ~EngineRig();

  // Sends a Preload of a missing file and waits for its PreloadFailed:
  // every command sent before has then been handled and published. (It
  // forgets a preloaded next track, as any Preload does.)
  void barrier();

  // Stops the device playing, plays the file and waits until the device's
  // queue is full; false when it does not fill.
  bool play_until_full(const std::filesystem::path& file);

  std::shared_ptr<RecordingDevice> device = RecordingDevice::create();
  std::optional<tavro_core::engine::StartedEngine> started;
  std::optional<EventLog> log;

  const tavro_core::engine::EngineHandle& engine() const { return started->handle; }
};

}  // namespace tavro_test
