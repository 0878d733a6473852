#pragma once
// The session saver "tavro-saver": the window hands it complete snapshots of
// its session and never writes "state.toml" itself. The saver writes the
// newest snapshot once the snapshots have paused for the quiet period, and
// once more, at once, when the channel closes.
//
// Threads: the window's thread only sends (moving each snapshot into the
// channel); the saver thread only receives and writes. Nothing else is
// shared; the error callback runs on the saver thread.

#include "base/channel.h"
#include "settings/session.h"
#include "settings/worker_handle.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

namespace tavro_core::persist {

// Gets the error of one failed write of "state.toml"; called on the saver
// thread, once per failed write.
using SaveErrorCallback = std::function<void(const std::error_code&)>;

inline constexpr std::chrono::milliseconds kSaverQuiet{2000};

// Starts "tavro-saver" running run_saver on a new unbounded channel and
// returns the window's handle. When the thread cannot start, logs "cannot
// start state saver: " and the reason (error, `tavro_core::persist`) and
// returns a handle with the sender and no thread: the receiver went with the
// unstarted work, so every snapshot is dropped and closing does not wait.
WorkerHandle<SessionState> spawn_saver(std::filesystem::path path, SaveErrorCallback on_error,
                                       std::chrono::milliseconds quiet = kSaverQuiet);

// The saver's loop, on the calling thread, until the channel is closed:
// wait for a snapshot; keep the newest until `quiet` passes without a newer
// one (counted from the last one received), then write it with save_session;
// when the channel closes, write the pending snapshot at once (queued ones
// are taken first, so the last one sent is written). A failed write goes to
// `on_error` and is not retried; the next snapshot is the next attempt.
void run_saver(const std::filesystem::path& path, base::Receiver<SessionState> snapshots,
               std::chrono::milliseconds quiet, const SaveErrorCallback& on_error);

// run_saver's coalescing with the write step given: `write` gets each
// snapshot that is due.
void coalesce_snapshots(base::Receiver<SessionState>& snapshots, std::chrono::milliseconds quiet,
                        const std::function<void(const SessionState&)>& write);

}  // namespace tavro_core::persist
