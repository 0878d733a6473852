#include "gui/platform/desktop.h"

#include "base/percent.h"
#include "base/text.h"
#include "gui/messages/message.h"
#include "gui/platform/child_process.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <optional>

namespace tavro::gui {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts `argv` and leaves it to the waiter; the error text when it cannot start.
std::optional<std::string> start_detached(const std::vector<std::string>& argv) {
  auto pid = child::start(argv);
  if (!pid) return "cannot start " + argv.front() + ": " + pid.error().message();
  child::reap_later(*pid);
  return std::nullopt;
}

std::string file_uri(const fs::path& path) {
  return "file://" + tavro_core::base::percent_encode(fs::absolute(path).lexically_normal().native(), "/");
}

// The file manager's own "show this file" call; false when no file manager
// answers within 2 s.
bool file_manager_shows(const fs::path& path) {
  try {
    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1");
    proxy->callMethod("ShowItems")
        .onInterface("org.freedesktop.FileManager1")
        .withTimeout(2s)
        .withArguments(std::vector<std::string>{file_uri(path)}, std::string());
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

std::optional<std::string> show_now(const fs::path& path) {
  if (file_manager_shows(path)) return std::nullopt;
  // Without one, the folder opens in whatever handles folders, with nothing selected.
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  return start_detached({"xdg-open", folder.native()});
}

}  // namespace

Task show_in_folder(const fs::path& path) {
  return Task(Job{"Show in folder", [path]() -> std::optional<Message> {
                    if (auto error = show_now(path)) return Message(msg::Status{"Cannot open the folder: " + *error});
                    return std::nullopt;
                  }});
}

Task open_link(const std::string& link) {
  return Task(Job{"Open link", [link]() -> std::optional<Message> {
                    std::optional<std::string> error;
                    if (!link.starts_with("https://")) error = "not a web link";
                    else error = start_detached({"xdg-open", link});
                    if (!error) return std::nullopt;
                    // The link came from a server or a tag.
                    return Message(msg::Status{"Cannot open " + tavro_core::text::escape_controls(link) + ": " + *error});
                  }});
}

}  // namespace tavro::gui
