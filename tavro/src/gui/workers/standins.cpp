// STAND-IN until the library, levels and single-instance workers land: each
// start reports that its worker is not built. Delete this file when they
// come; their own definitions replace these.

#include "gui/workers/frame.h"

namespace tavro::gui {

std::expected<LibraryLink, std::string> spawn_library_thread(LibraryThreadInputs) {
  return std::unexpected(std::string("not built"));
}

std::expected<tavro_core::persist::WorkerThread, std::string> spawn_levels_thread(std::filesystem::path, GuiSender,
                                                                                  StopFlag) {
  return std::unexpected(std::string("not built"));
}

std::expected<tavro_core::persist::WorkerThread, std::string> spawn_instance_thread(HandOverListener, GuiSender) {
  return std::unexpected(std::string("not built"));
}

}  // namespace tavro::gui
