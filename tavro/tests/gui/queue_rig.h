#pragma once
// The queue tests' rig: an App whose player's engine is a channel the test
// reads, in a folder of its own.

#include "gui/app/app.h"
#include "gui/app/queue_ops.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/runtime/task.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace tavro::gui::queue_rig {

namespace fs = std::filesystem;
using tavro_core::base::Receiver;
using tavro_core::engine::EngineCommand;
namespace command = tavro_core::engine::command;

struct Rig {
  App app = make_app({}, {});
  Receiver<EngineCommand> engine;
  tavro_test::TempDir tmp;

  Rig() {
    auto [tx, rx] = tavro_core::base::channel<EngineCommand>();
    engine = std::move(rx);
    app.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), std::make_shared<tavro_core::engine::SharedStatus>()));
  }
  // A file that exists (playable when queued).
  fs::path file(const std::string& name) {
    const fs::path p = tmp / name;
    std::ofstream(p) << "x";
    return p;
  }
  // Queues n existing files "0.flac" … and returns their ids.
  std::vector<EntryId> fill(std::size_t n) {
    std::vector<EntryId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(app.player->queue().push_path(file(std::to_string(i) + ".flac")));
    app.player->queue().entries.back().playable = true;
    return ids;
  }
  std::vector<fs::path> played() {
    std::vector<fs::path> out;
    while (auto c = engine.try_recv()) {
      if (const auto* p = std::get_if<command::Play>(&*c)) out.push_back(p->path.filename());
    }
    return out;
  }
  // Four or so entries with the rows at these indexes selected and the
  // cursor on one.
  std::vector<EntryId> fill_selected(std::size_t n, const std::set<std::size_t>& rows, std::size_t cursor) {
    const auto ids = fill(n);
    for (auto i : rows) app.queue_pane.selected.insert(ids[i]);
    app.queue_pane.cursor = ids[cursor];
    return ids;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : app.player->queue().entries) out.push_back(e.path.filename().string());
    return out;
  }
  std::size_t index_of(EntryId id) const { return *app.player->queue().index_of(id); }
  Task send(Message m) { return update(app, std::move(m)); }
};

inline std::vector<EntryId> ids_of(std::initializer_list<EntryId> l) { return l; }

// Runs a task's jobs here and hands their answers to update, as the
// runtime would.
inline void run_jobs(Rig& rig, Task task) {
  for (auto& effect : task.effects) {
    if (auto* job = std::get_if<Job>(&effect)) {
      if (auto answer = job->run()) run_jobs(rig, rig.send(std::move(*answer)));
    }
  }
}

}  // namespace tavro::gui::queue_rig
