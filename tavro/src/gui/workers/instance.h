#pragma once
// "tavro-instance": the running window's side of the hand-over. Later starts
// of the program connect to the loopback listener, send "TAVRO1", a blank and
// the token, then "show", or "open" and one path per line up to an empty
// line; a valid request reaches the window as FilesFromInstance (no paths
// for "show") and is answered "ok" once the window has taken it. A request
// the window does not take (it is closing, or gone) is closed without an
// answer, as is anything else, so the start opens its own window with its
// files.
//
// Any local process can reach the port, so the thread serves up to eight
// connections at once, each within tight limits of size and time, and never
// opens the paths it is given: they reach the window as text. When all eight
// are taken, the oldest that has not shown the token yet makes room for a
// new one, so idle connections cannot keep a real hand-over out.
//
// Idle, the thread sleeps on the listener, its connections and an eventfd
// that the handle's wake writes to; it has no timer of its own.

#include "gui/platform/hand_over.h"
#include "gui/runtime/sender.h"
#include "settings/worker_handle.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace tavro::gui::workers {

struct InstanceLimits {
  std::size_t first_line = 128;          // "TAVRO1", a blank, the token
  std::size_t command_line = 16;         // "show" or "open"
  std::size_t path_line = 4096;          // one path
  std::size_t request = 4 * 1024 * 1024; // the whole request
  std::size_t connections = 8;           // served at once; more are closed at once
  std::chrono::milliseconds first_line_due{1500};  // after accept
  std::chrono::milliseconds read_timeout{1500};    // without a byte
  std::chrono::milliseconds request_due{5000};     // after accept, the window's answer included
};

// The body of "tavro-instance". Ends when accepting fails, or when `stop` is
// set and `wake` (a descriptor, -1 for none) becomes readable; the listener
// is closed then.
void instance_listener(HandOver listener, GuiSender sender, std::shared_ptr<std::atomic<bool>> stop, int wake,
                       InstanceLimits limits = {});

// Starts "tavro-instance"; the window sets `stop` when it closes and then
// waits for the thread, whose join wakes it. The error is the system's text.
std::expected<tavro_core::persist::WorkerThread, std::string> spawn_instance_thread(
    HandOver listener, GuiSender sender, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace tavro::gui::workers
