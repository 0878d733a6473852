#pragma once
// The folder browser of the Browse tab: its state, the reading of a folder,
// going up inside a music folder, the keys and the pane.

#include "gui/runtime/layout.h"
#include "gui/runtime/task.h"
#include "player/queue.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace tavro::gui {

struct App;
class Ui;

inline constexpr float kBrowseRowHeight = 26.0f;

using Listing = std::expected<std::vector<tavro_core::queue::BrowseEntry>, std::error_code>;

// Where a read job leaves its listing for the window thread.
struct BrowseInbox {
  std::mutex mutex;  // protects the members below
  std::uint64_t read = 0;  // the read the listing answers
  std::optional<std::filesystem::path> folder;
  std::optional<Listing> listing;
};

struct BrowserState {
  std::optional<std::size_t> cursor;
  std::vector<tavro_core::queue::BrowseEntry> rows;
  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> error;
  float scroll_y = 0.0f;
  float viewport_height = 1400.0f;
  // The read under way: its number and folder ("Reading…" meanwhile).
  std::uint64_t reads = 0;
  std::optional<std::filesystem::path> reading;
  bool loaded = false;  // the listed folder's rows or error are in
  // The folder left by the read under way: its row gets the cursor.
  std::optional<std::filesystem::path> came_from;
  std::shared_ptr<BrowseInbox> inbox = std::make_shared<BrowseInbox>();
};

namespace browse {
// The folder the browser lists, when it lists one.
std::optional<std::filesystem::path> listed_folder(const App& app);

// The state for a wanted folder: its music folder as the root (the first
// that holds it), else the first music folder; nothing read yet.
BrowserState locate(std::span<const std::filesystem::path> roots, const std::optional<std::filesystem::path>& wanted);
// locate, then the folder read here.
BrowserState go_to(std::span<const std::filesystem::path> roots, const std::optional<std::filesystem::path>& wanted);
void read_folder(BrowserState& state, const std::filesystem::path& folder);
void apply_listing(BrowserState& state, const std::filesystem::path& folder, Listing listing);
// The cursor on the row of that path, scrolled a third of the way down; the
// new offset, or none when no row has the path.
std::optional<float> focus_path(BrowserState& state, const std::filesystem::path& path);
std::optional<std::filesystem::path> parent_in_root(const BrowserState& state);
std::string folder_label(const std::filesystem::path& path);
// "root/relative" of the listed folder, or empty.
std::string status_text(const BrowserState& state);

// The rows the list builds and the spaces that stand in for the others.
struct Window {
  std::size_t start = 0;
  std::size_t end = 0;
  float above = 0.0f;
  float below = 0.0f;
};
Window visible_rows(std::size_t count, float offset, float height);

// Starts reading the folder as a job; the state shows it as listed (and
// "Reading…") until the answer comes.
Task start_read(App& app, const std::filesystem::path& folder);
// What a read message is: a job's answer (the last read's, or an older
// one to drop) or a request.
enum class ReadAnswer : std::uint8_t { Request, Current, Stale };
ReadAnswer take_listing(App& app, const std::filesystem::path& folder, Listing& out);

// The list keys (kind and step as the key mapping gives them).
Task on_key(App& app, std::uint64_t kind, std::int64_t step);

void view(const App& app, Ui& ui, Rect rect);
}  // namespace browse

}  // namespace tavro::gui
