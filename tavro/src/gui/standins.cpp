// Stand-ins for operations whose areas are being built; each goes when its
// area's own file defines it.

#include "gui/app.h"
#include "gui/browse.h"
#include "gui/desktop.h"
#include "gui/file_dialog.h"
#include "gui/library_pane.h"
#include "gui/settings_writer.h"
#include "gui/uploads.h"

namespace tavro::gui {

// file dialogs
DialogRequest& DialogRequest::add_filter(std::string name, std::vector<std::string> extensions) {
  filters.push_back({std::move(name), std::move(extensions)});
  return *this;
}
DialogRequest& DialogRequest::set_start_folder(const std::filesystem::path& folder) {
  if (folder.empty()) start_folder.reset();
  else start_folder = folder;
  return *this;
}
DialogRequest& DialogRequest::set_suggested_name(std::string name) {
  suggested_name = std::move(name);
  return *this;
}
DialogRequest& DialogRequest::set_title(std::string text) {
  title = std::move(text);
  return *this;
}
DialogRequest open_file_dialog(const App&, std::string title) {
  DialogRequest r;
  r.title = std::move(title);
  return r;
}
Task show_dialog(DialogRequest, DialogKind, DialogAnswer) { return {}; }
Task focus_prompt() { return Task(Focus{"prompt-input"}); }
namespace dialog {
std::vector<std::string> upper_case_extensions(const std::vector<std::string>& extensions) { return extensions; }
}  // namespace dialog

// desktop
Task show_in_folder(const std::filesystem::path&) { return {}; }
Task open_link(const std::string&) { return {}; }

// uploads
void start_upload(App&, std::vector<std::filesystem::path>) {}

// settings writer
void write_settings_file(App&, std::filesystem::path, std::string, bool) {}

// browser
namespace browse {
std::optional<std::filesystem::path> listed_folder(const App&) { return std::nullopt; }
}  // namespace browse

// library pane
namespace library_pane {
std::vector<std::filesystem::path> selected_tracks(const App&, const LibraryItem&) { return {}; }
}  // namespace library_pane

}  // namespace tavro::gui
