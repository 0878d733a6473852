// The window's arms for uploads: what to send, its progress, Stop and the
// summary.

#include "gui/actions/file_dialog.h"
#include "gui/actions/uploads.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/requests.h"
#include "gui/app/update_areas.h"
#include "player/queue.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace tavro::gui {

namespace fs = std::filesystem;

namespace {

// The picked paths with folders turned into their audio files.
std::optional<Message> picked(std::vector<fs::path> paths) {
  // One pick can give many files: a folder holding three songs plus a single song makes four
  // paths, in the order picked. An empty pick still sends the message, with an empty list.
  std::vector<fs::path> files;
  for (const auto& path : paths) {
    auto expanded = tavro_core::queue::expand_path(path);
    files.insert(files.end(), std::make_move_iterator(expanded.begin()), std::make_move_iterator(expanded.end()));
  }
  return Message(msg::UploadPicked{std::move(files)});
}

// The extensions are offered in both cases because some file choosers match them exactly, and
// SONG.MP3 would then be hidden.
Task pick_files(const App& app) {
  const std::vector<std::string> audio = {"mp3", "flac", "m4a", "mp4", "aac", "wav", "aiff", "aif", "ogg", "oga", "opus"};
  std::vector<std::string> extensions = audio;
  const auto upper = dialog::upper_case_extensions(audio);
  extensions.insert(extensions.end(), upper.begin(), upper.end());
  DialogRequest request = open_file_dialog(app, "Upload songs to the server");
  request.add_filter("Audio", std::move(extensions));
  return show_dialog(std::move(request), DialogKind::PickFiles, picked);
}

}  // namespace

// Tests each message type at compile time; a ServerMsg that is not about uploads falls through
// with an empty result. The lambda returns nothing, so the two picking branches leave their task
// in `result`.
ArmResult update_uploads(App& app, ServerMsg&& message) {
  ArmResult result;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::UploadSelection>) {
          if (m.item) start_upload(app, library_pane::selected_tracks(app, *m.item));
        } else if constexpr (std::is_same_v<T, msg::UploadProgress>) {
          app.upload_progress = m.progress;
        } else if constexpr (std::is_same_v<T, msg::UploadFinished>) {
          // Reset before the result is looked at, so the progress goes away even when the upload
          // ends without one.
          app.upload_progress.reset();
          if (!m.result) return;
          app.status_text = upload_status_text(*m.result);
          // The library copy is refreshed only if at least one song arrived; with 0 uploaded the
          // server has nothing new from here.
          if (m.result->uploaded > 0) {
            ensure_library_worker(app);
            if (app.library_worker) sync_servers_now(app, app.servers);
          }
        } else if constexpr (std::is_same_v<T, msg::StopUpload>) {
          stop_upload(app);
        } else if constexpr (std::is_same_v<T, msg::PickUploadFiles>) {
          result.task = pick_files(app);
        } else if constexpr (std::is_same_v<T, msg::PickUploadFolder>) {
          // Uses the same callback as the file picker, which expands the folder.
          result.task = show_dialog(open_file_dialog(app, "Upload a folder to the server"), DialogKind::PickFolder,
                                    picked);
        } else if constexpr (std::is_same_v<T, msg::UploadPicked>) {
          start_upload(app, std::move(m.paths));
        }
      },
      message);
  return result;
}

}  // namespace tavro::gui
