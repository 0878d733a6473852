/*
 * Builds the jobs that gather files for the queue or write the queue to a playlist file, along
 * with the functions those jobs run. Each job captures its input and the queue pane's generation
 * by value when it is made, and puts that generation into its answer, where it can be compared
 * with the current one. Both reading jobs finish in paths_ready, which checks the tracks and wraps
 * them in a message; the writing job sends its own.
 */
#include "gui/actions/queue_files.h"

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/paths.h"
#include "gui/app/queue_ops.h"

#include <memory>
#include <system_error>

namespace tavro::gui {

namespace fs = std::filesystem;

namespace {

Message paths_ready(QueuePaths paths) {
  // Runs within the job, before the result becomes shared and const.
  check_tracks(paths);
  return Message(msg::QueuePathsReady{std::make_shared<const QueuePaths>(std::move(paths))});
}

}  // namespace

void check_tracks(QueuePaths& paths) {
  // These two sources keep their plain tracks. For the others each track is replaced by one
  // checked entry in the same order, and tracks ends up empty.
  if (paths.source == QueuePaths::Source::Upload || paths.source == QueuePaths::Source::Opened) return;
  paths.checked.reserve(paths.tracks.size());
  for (const auto& track : paths.tracks) paths.checked.push_back(tavro_core::queue::check_path(track));
  paths.tracks.clear();
}

QueuePaths read_playlist_paths(const fs::path& file) {
  QueuePaths out;
  out.source = QueuePaths::Source::Playlist;
  out.given = file;
  auto read = tavro_core::playlist::read_playlist(file);
  if (!read) {
    // A failed read still travels as an ordinary result, with the error set and no tracks.
    out.error = tavro_core::playlist::to_string(read.error());
    return out;
  }
  out.tracks = std::move(read->paths);
  out.skipped = read->skipped;
  return out;
}

QueueFileWritten write_queue_file(const fs::path& chosen, const std::vector<tavro_core::playlist::PlaylistItem>& items) {
  QueueFileWritten out;
  out.path = ensure_m3u8_extension(chosen);
  out.count = items.size();
  // The dialog asked about replacing the name as typed, not the one with
  // the extension added.
  std::error_code ec;
  // If "mix" was typed and becomes "mix.m3u8", an existing "mix.m3u8" is refused; a name typed in
  // full skips the test. symlink_status does not follow links, so a dangling link counts as
  // existing too.
  if (out.path != chosen && fs::symlink_status(out.path, ec).type() != fs::file_type::not_found && !ec) {
    out.error = "Not saved: " + tavro_core::text::lossy_utf8(out.path.string()) +
                " exists; choose it in the dialog to replace it";
    return out;
  }
  if (auto written = tavro_core::playlist::write_m3u(out.path, items); !written) {
    out.error = "Cannot save playlist: " + written.error().message;
  }
  return out;
}

Task expand_paths_job(const App& app, QueuePaths::Source source, std::vector<fs::path> paths) {
  const std::uint64_t generation = app.queue_pane.generation;
  return Task(Job{"Adding files", [source, generation, paths = std::move(paths)]() -> std::optional<Message> {
                    QueuePaths out;
                    out.source = source;
                    out.generation = generation;
                    // Only a single path is kept as given; with several the field stays at its
                    // default.
                    if (paths.size() == 1) out.given = paths.front();
                    out.tracks = queue::opened_paths(paths);
                    return paths_ready(std::move(out));
                  }});
}

Task read_playlist_job(const App& app, fs::path file) {
  const std::uint64_t generation = app.queue_pane.generation;
  return Task(Job{"Reading playlist", [generation, file = std::move(file)]() -> std::optional<Message> {
                    QueuePaths out = read_playlist_paths(file);
                    out.generation = generation;
                    return paths_ready(std::move(out));
                  }});
}

Task write_queue_file_job(const App& app, fs::path chosen) {
  std::vector<tavro_core::playlist::PlaylistItem> items;
  // The entries are taken now, not in the job, so the file shows the queue as it was when asked
  // for and the job never touches App. Without a player the list is empty.
  if (app.player) items = queue::entries_for_playlist(app.player->queue().entries, app.tags);
  const std::uint64_t generation = app.queue_pane.generation;
  return Task(Job{"Saving playlist",
                  [generation, chosen = std::move(chosen), items = std::move(items)]() -> std::optional<Message> {
                    QueueFileWritten out = write_queue_file(chosen, items);
                    out.generation = generation;
                    return Message(msg::QueueFileSaved{std::make_shared<const QueueFileWritten>(std::move(out))});
                  }});
}

}  // namespace tavro::gui
