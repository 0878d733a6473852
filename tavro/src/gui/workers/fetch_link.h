#pragma once
// The window's link to "tavro-fetch": the command sender (absent while the
// thread does not run) and the songs the player needs, shared with the
// thread behind a mutex and replaced whole.

#include "base/channel.h"
#include "gui/workers/commands.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavro::gui {

struct FetchNeeds {
  std::vector<std::filesystem::path> wanted;   // needed soon and not playable here yet
  std::vector<std::filesystem::path> playing;  // the current and the upcoming entry
};

struct SharedFetchNeeds {
  std::mutex mutex;  // protects needs
  FetchNeeds needs;
};

struct FetchLink {
  std::optional<tavro_core::base::Sender<FetchCommand>> sender;
  std::shared_ptr<SharedFetchNeeds> needs = std::make_shared<SharedFetchNeeds>();
  // The lists last told to the thread.
  std::vector<std::filesystem::path> sent_wanted;
  std::vector<std::filesystem::path> sent_playing;
};


}  // namespace tavro::gui
