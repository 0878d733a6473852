#pragma once
// The desktop's own file dialogs. A dialog runs off the window thread and
// answers with a message; a cancel answers with no paths.

#include "gui/runtime/task.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::playlist {
struct PlaylistError;
}

namespace tavro::gui {

struct App;
struct Message;

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

enum class DialogKind : std::uint8_t { PickFile, PickFiles, PickFolder, Save };

struct DialogRequest {
  std::optional<std::string> title;
  std::vector<DialogFilter> filters;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> suggested_name;

  DialogRequest& add_filter(std::string name, std::vector<std::string> extensions);
  // An empty path clears the start folder.
  DialogRequest& set_start_folder(const std::filesystem::path& folder);
  DialogRequest& set_suggested_name(std::string name);
  DialogRequest& set_title(std::string title);
};

// A request starting in the folder the browser lists, else the user's music
// folder, else none.
DialogRequest open_file_dialog(const App& app, std::string title);

// Turns the chosen paths (none on a cancel) into the answer, or into nothing.
using DialogAnswer = std::function<std::optional<Message>(std::vector<std::filesystem::path>)>;

// The task that shows the dialog and sends its answer to the window.
Task show_dialog(DialogRequest request, DialogKind kind, DialogAnswer answer);

// The task that puts the keyboard into the prompt's field.
Task focus_prompt();

// What the window's own prompt asks for when no file dialog can be shown:
// one folder or file (or several files, for a dialog of several), typed in
// and checked as a dialog's answer is.
struct PathPrompt {
  std::string title;
  DialogKind kind = DialogKind::PickFolder;
  std::optional<std::filesystem::path> start_folder;
  DialogAnswer answer;
};

// Opens the prompt for `asked` in place of any other (the status line keeps
// why); the task focuses its field.
Task open_path_prompt(App& app, std::shared_ptr<const PathPrompt> asked);

// The prompt's confirm: a path that fits is answered as the dialog would
// have answered it; one that does not keeps the prompt open with the reason
// under its field.
Task submit_path_prompt(App& app, std::shared_ptr<const PathPrompt> asked, std::string typed);

// The status text of a playlist file that could not be read: "{} is not a
// playlist (expected .m3u, .m3u8 or .pls)" or "cannot read playlist {}: {}".
std::string not_a_playlist_text(const tavro_core::playlist::PlaylistError& error);

namespace dialog {
std::vector<std::string> upper_case_extensions(const std::vector<std::string>& extensions);

// The status when neither the desktop portal nor zenity can show a dialog.
inline constexpr std::string_view kNoDialog = "No file dialog available: install xdg-desktop-portal or zenity";

// Once something was added after all (dropped, opened, typed), the no-dialog
// status no longer says anything true and goes.
void drop_no_dialog_status(std::optional<std::string>& status_text);

// Runs the dialog on the calling thread and waits for the user: through the
// desktop portal, else zenity; the answer of the chosen paths. When neither
// is there, the no-dialog status, which brings the window's own prompt for
// the same answer.
std::optional<Message> run(const DialogRequest& request, DialogKind kind, const DialogAnswer& answer);

// A path typed for a dialog of `kind`: trimmed, with no trailing separator,
// and fitting as a dialog's answer does (fits_kind); else the reason shown.
std::expected<std::filesystem::path, std::string> typed_path(std::string_view text, DialogKind kind);

// What separates the paths typed for a dialog of several files.
inline constexpr char kSeparator = ';';

// The paths typed for a dialog of `kind`: one path as typed_path takes it;
// for several files, when the whole text is no file, the texts between
// separators (blank ones skipped), each as typed_path takes it, the first
// refusal being the reason shown.
std::expected<std::vector<std::filesystem::path>, std::string> typed_paths(std::string_view text, DialogKind kind);

// Whether a chosen path can answer a dialog of `kind`: absolute; an existing
// folder for a folder, an existing file for a file to open, no folder for a
// file to save.
bool fits_kind(const std::filesystem::path& path, DialogKind kind);

// The local path of a "file:" URI (percent-decoded; host empty or
// "localhost"); none for any other URI.
std::optional<std::filesystem::path> path_from_uri(std::string_view uri);
}  // namespace dialog

}  // namespace tavro::gui
