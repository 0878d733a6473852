// STAND-IN until the library worker lands: its start reports that it is not
// built. Delete this file when it comes; its own definition replaces this.

#include "gui/workers/frame.h"

namespace tavro::gui {

std::expected<LibraryLink, std::string> spawn_library_thread(LibraryThreadInputs) {
  return std::unexpected(std::string("not built"));
}

}  // namespace tavro::gui
