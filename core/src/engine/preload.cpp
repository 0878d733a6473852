// Opening the next track in the background: a short-lived "tavro-open-next"
// thread per Preload, whose result comes back as NextOpened tagged with the
// generation it was asked for, so a result nobody wants any more is dropped.

#include "engine/preload.h"

#include "base/thread.h"
#include "engine/engine.h"

#include <exception>
#include <utility>

namespace tavro_core::engine {

void open_next_thread(const base::Sender<EngineCommand>& commands, std::filesystem::path path,
                      std::uint64_t generation) {
  std::expected<TrackSource, std::string> result = std::unexpected(std::string());
  try {
    result = TrackSource::open(path);
  } catch (const std::exception& e) {
    result = std::unexpected(path.string() + ": " + e.what());
  } catch (...) {
    result = std::unexpected(path.string() + ": cannot open");
  }
  // An engine that is gone wants nothing any more.
  (void)commands.send(command::NextOpened{std::move(path), std::move(result), generation});
}

void Engine::preload(const std::optional<std::filesystem::path>& path) {
  next_.reset();
  ++generation_;
  open_next_pending_ = false;
  if (!path) return;
  const std::uint64_t generation = generation_;
  auto started = base::NamedThread::start(
      "tavro-open-next", [commands = commands_, path = *path, generation] { open_next_thread(commands, path, generation); });
  if (started) {
    started->detach();
    open_next_pending_ = true;
    return;
  }
  // No thread to be had: open it here; the start failure itself is not news.
  accept_next_opened(generation, *path, TrackSource::open(*path));
}

void Engine::accept_next_opened(std::uint64_t generation, const std::filesystem::path& path,
                                std::expected<TrackSource, std::string> result) {
  if (generation != generation_) return;
  open_next_pending_ = false;
  if (!result) {
    send(event::PreloadFailed{path, std::move(result.error())});
    return;
  }
  apply_gain(*result);
  next_ = std::move(*result);
}

}  // namespace tavro_core::engine
