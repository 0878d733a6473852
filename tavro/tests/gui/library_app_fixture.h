#pragma once
// The window's state over a real library.db whose tracks have files on disk,
// with a player whose engine is a channel the test reads.

#include "gui/app/app.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <vector>

namespace tavro::gui {

namespace fs = std::filesystem;

// A library with files on disk, a window state over its own connection and
// a player whose engine is a channel.
class LibraryApp : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    music_ = tmp_ / "music";
    fs::create_directories(music_);
    library_ = tavro_test::insert_library(db_, music_.string(), 1);
    for (const char* name : {"a.flac", "b.flac", "c.flac", "d.flac", "e.flac"}) {
      std::ofstream(music_ / name) << "x";
      tavro_test::insert_track(db_, row(library_, name, name, "Band", std::string("Album")));
    }
    // A row whose file was moved away.
    tavro_test::insert_track(db_, row(library_, "gone.flac", "Gone", "Band", std::string("Album")));
    auto opened = tavro_core::library::open_db(tmp_ / "library.db");
    ASSERT_TRUE(opened);
    app_.library_pane.db = std::move(opened->db);
    auto [tx, rx] = tavro_core::base::channel<tavro_core::engine::EngineCommand>();
    engine_ = std::move(rx);
    app_.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), std::make_shared<tavro_core::engine::SharedStatus>()));
  }

  fs::path file(const char* name) const { return music_ / name; }
  LibraryKey track(const char* name) const { return LibraryKey{lib::Track{file(name)}}; }
  std::vector<tavro_core::queue::EntryId> queue(std::initializer_list<fs::path> paths) {
    std::vector<fs::path> list(paths);
    app_.player->insert_paths(list, std::nullopt, false);
    std::vector<tavro_core::queue::EntryId> ids;
    for (const auto& e : app_.player->queue().entries) ids.push_back(e.id);
    return ids;
  }

  fs::path music_;
  std::int64_t library_ = 0;
  App app_ = make_app({}, {});
  tavro_core::base::Receiver<tavro_core::engine::EngineCommand> engine_;
};

}  // namespace tavro::gui
