/*
 * Drives a player with no engine behind it. The constructor gives the player the sending end of a
 * command channel and keeps the receiving end, so commands wait there until take turns them into
 * texts. In the other direction, engine events go straight into the player, and the player events
 * it returns come back as texts. Commands pile up between calls, so a test calls take after its
 * setup to discard what the setup sent.
 */
#include "player_rig.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace tavro_test {

namespace engine = tavro_core::engine;
namespace player = tavro_core::player;

namespace {

// Drops the folder, so expected texts do not depend on where the temporary folder lies.
std::string name_of(const std::filesystem::path& path) { return path.filename().string(); }

std::string describe_command(const engine::EngineCommand& command) {
  namespace c = engine::command;
  if (auto* p = std::get_if<c::Play>(&command)) return "Play(" + name_of(p->path) + ")";
  // A preload without a path, which leaves no next track, becomes "Preload()".
  if (auto* p = std::get_if<c::Preload>(&command)) return "Preload(" + (p->path ? name_of(*p->path) : "") + ")";
  if (std::holds_alternative<c::Resume>(command)) return "Resume";
  if (std::holds_alternative<c::Pause>(command)) return "Pause";
  if (std::holds_alternative<c::Stop>(command)) return "Stop";
  if (auto* p = std::get_if<c::Seek>(&command)) {
    // The cast cuts off fractions of a millisecond, so a seek to 1 ns would also read "Seek(0ms)".
    return fmt::format("Seek({}ms)", std::chrono::duration_cast<std::chrono::milliseconds>(p->position).count());
  }
  if (std::holds_alternative<c::Quit>(command)) return "Quit";
  return "Other";
}

std::string describe_engine_event(const engine::EngineEvent& e) {
  namespace ev = engine::event;
  if (std::holds_alternative<ev::Seeked>(e)) return "Seeked";
  if (std::holds_alternative<ev::OutputLost>(e)) return "OutputLost";
  // Of these events only the error keeps its content; the others are reduced to their kind.
  if (auto* p = std::get_if<ev::Error>(&e)) return "Error(" + p->text + ")";
  if (std::holds_alternative<ev::State>(e)) return "State";
  if (std::holds_alternative<ev::OutputOpened>(e)) return "OutputOpened";
  return "Other";
}

}  // namespace

PlayerRig::PlayerRig() {
  auto [sender, receiver] = tavro_core::base::channel<engine::EngineCommand>();
  commands = std::move(receiver);
  status = std::make_shared<engine::SharedStatus>();
  // The handle and the rig share one status object, which is how a position set by at reaches the
  // player.
  player = std::make_unique<player::Player>(engine::EngineHandle(std::move(sender), status));
}

std::vector<tavro_core::queue::EntryId> PlayerRig::push(std::initializer_list<std::string> names) {
  std::vector<tavro_core::queue::EntryId> ids;
  for (const auto& name : names) {
    // The file is written before its path is queued, so it already exists when the queue receives
    // it.
    write_file(dir / name, "");
    ids.push_back(player->queue().push_path(dir / name));
  }
  return ids;
}

tavro_core::queue::EntryId PlayerRig::id_of(const std::string& name) const {
  for (const auto& e : player->queue().entries) {
    // The first match wins: if a name was pushed twice, the earlier entry's id is returned.
    if (name_of(e.path) == name) return e.id;
  }
  // This records a failure without ending the test, so a value still has to be returned.
  ADD_FAILURE() << "no entry " << name;
  return 9999;
}

std::vector<std::string> PlayerRig::take() {
  std::vector<std::string> out;
  while (auto command = commands.try_recv()) out.push_back(describe_command(*command));
  return out;
}

void PlayerRig::at(std::chrono::nanoseconds position) {
  status->update([&](engine::EngineStatus& s) { s.position = position; });
}

engine::TrackInfo PlayerRig::info(const std::filesystem::path& path) {
  // Only the path differs between tracks; the format is fixed.
  engine::TrackInfo info;
  info.path = path;
  info.codec = "flac";
  info.sample_rate = 44100;
  info.channels = 2;
  return info;
}

std::vector<std::string> PlayerRig::started(const std::string& name) {
  // The path is built as in push, so it equals that of the queued entry. A name that was never
  // pushed gives an event about a file the queue does not hold.
  return event(engine::event::Started{info(dir / name)});
}

std::vector<std::string> PlayerRig::advanced(const std::string& name) {
  return event(engine::event::Advanced{info(dir / name)});
}

std::vector<std::string> PlayerRig::event(const engine::EngineEvent& e) {
  return describe(player->handle_event(e));
}

std::vector<std::string> PlayerRig::names(const std::vector<tavro_core::queue::EntryId>& ids) const {
  std::vector<std::string> out;
  for (const auto id : ids) {
    const auto entry = player->queue().entry(id);
    // An unknown id becomes "?" instead of being left out, so the names stay in line with the ids.
    out.push_back(entry ? name_of(entry->path) : "?");
  }
  return out;
}

std::string PlayerRig::current() const {
  const auto entry = player->queue().current_entry();
  return entry ? name_of(entry->path) : "";
}

// An event of a kind not handled below adds no text, so the result can be shorter than the input.
std::vector<std::string> describe(const std::vector<player::PlayerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    namespace n = player::notice;
    if (auto* p = std::get_if<n::NowPlaying>(&e)) {
      out.push_back("NowPlaying(" + name_of(p->info.path) + ")");
    } else if (auto* p = std::get_if<n::Skipped>(&e)) {
      out.push_back("Skipped(" + name_of(p->path) + ": " + p->error + ")");
    } else if (auto* p = std::get_if<n::Notice>(&e)) {
      out.push_back("Notice(" + p->text + ")");
    } else if (std::holds_alternative<n::End>(e)) {
      out.push_back("End");
    } else if (auto* p = std::get_if<n::Forwarded>(&e)) {
      out.push_back("Forwarded(" + describe_engine_event(p->event) + ")");
    }
  }
  return out;
}

}  // namespace tavro_test
