#pragma once
// A player over a recording engine handle: the commands it sends are read
// back as short texts ("Play(a.flac)", "Resume", "Preload(b.flac)",
// "Preload()", "Stop", "Seek(0ms)"), and the engine's position is set by
// hand. Queue files are made in a temporary folder, so they exist.

#include "player/player.h"
#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tavro_test {

struct PlayerRig {
  PlayerRig();

  // Pushes existing files with these names (made empty) and returns their ids.
  std::vector<tavro_core::queue::EntryId> push(std::initializer_list<std::string> names);
  std::filesystem::path file(const std::string& name) const { return dir / name; }
  tavro_core::queue::EntryId id_of(const std::string& name) const;

  // The commands sent since the last call, as texts.
  std::vector<std::string> take();
  void at(std::chrono::nanoseconds position);

  // Engine events about a file of the folder.
  static tavro_core::engine::TrackInfo info(const std::filesystem::path& path);
  std::vector<std::string> started(const std::string& name);
  std::vector<std::string> advanced(const std::string& name);
  std::vector<std::string> event(const tavro_core::engine::EngineEvent& e);

  // Names of the entries in play order, or of a list of ids.
  std::vector<std::string> names(const std::vector<tavro_core::queue::EntryId>& ids) const;
  std::string current() const;  // the current entry's file name, "" without one

  TempDir dir;
  tavro_core::base::Receiver<tavro_core::engine::EngineCommand> commands;
  std::shared_ptr<tavro_core::engine::SharedStatus> status;
  std::unique_ptr<tavro_core::player::Player> player;
};

// "NowPlaying(a.flac)", "Skipped(a.flac: text)", "Notice(text)", "End",
// "Forwarded(Seeked)".
std::vector<std::string> describe(const std::vector<tavro_core::player::PlayerEvent>& events);

}  // namespace tavro_test
