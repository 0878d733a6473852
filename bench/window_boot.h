#pragma once
// The real window as the window benchmarks start it: boot, open, and wait
// (up to 30 s) until the start-up's job has opened the library index.

#include "gui/app/app.h"
#include "gui/window/boot.h"
#include "gui/window/runtime.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

namespace bench {

// With `launch.state_path` set the session saver runs as in the program.
inline std::unique_ptr<tavro::gui::Runtime> open_booted_window(tavro::gui::RuntimeOptions options = {},
                                                               tavro::gui::LaunchRecord launch = {}) {
  namespace gui = tavro::gui;
  gui::Booted booted = gui::boot(std::move(launch));
  auto opened = gui::Runtime::open(std::move(booted.app), std::move(options));
  if (!opened) {
    std::fprintf(stderr, "bench_window_panes: %s\n", opened.error().c_str());
    return nullptr;
  }
  gui::Runtime& rt = **opened;
  rt.perform(std::move(booted.task));
  rt.step();
  for (int i = 0; i < 6000 && !rt.app().library_pane.db; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rt.step();
  }
  return std::move(*opened);
}

}  // namespace bench
