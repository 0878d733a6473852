#pragma once
// The body of a "tavro-open-next" thread: opens one file off the engine
// thread and hands the result back on the engine's own command channel.

#include "base/channel.h"
#include "engine/commands.h"

#include <cstdint>
#include <filesystem>

namespace tavro_core::engine {

// Opens `path` and sends NextOpened(path, result, generation); a failure to
// send (the engine is gone) is dropped silently. Never throws.
void open_next_thread(const base::Sender<EngineCommand>& commands, std::filesystem::path path,
                      std::uint64_t generation);

}  // namespace tavro_core::engine
