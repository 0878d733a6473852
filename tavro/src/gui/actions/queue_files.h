#pragma once
// The queue's work off the window thread: expanding dropped and handed-over
// paths, reading a playlist file and writing the queue to one. Each job
// answers with a QueueWorkMsg stamped with the queue's generation; an answer
// for a queue that has gone since is dropped.

#include "gui/runtime/task.h"
#include "library/db/playlist.h"
#include "player/queue.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::gui {

struct App;

struct QueuePaths {
  enum class Source : std::uint8_t {
    Dropped,   // a drop on the window or "+ Queue all": appended to the queue
    Played,    // a folder or playlist played from Browse: appended, the first added plays
    Upload,    // a drop while the Library tab shows a server: uploaded
    Opened,    // handed over by another start: the opened queue
    Playlist,  // a playlist file chosen with "Open…"
  };
  Source source = Source::Dropped;
  std::uint64_t generation = 0;
  std::filesystem::path given;  // the dropped path or the playlist file
  std::vector<std::filesystem::path> tracks;  // for Upload and Opened; empty for the others
  // For the sources that append to the queue: the tracks checked by the job
  // (queue::check_path), so that the window thread does not stat them.
  std::vector<tavro_core::queue::CheckedPath> checked;
  std::uint64_t skipped = 0;         // network streams the playlist named
  std::optional<std::string> error;  // the playlist could not be read
};

struct QueueFileWritten {
  std::uint64_t generation = 0;
  std::filesystem::path path;  // as written, ".m3u8" appended when needed
  std::size_t count = 0;
  std::optional<std::string> error;  // the status text of a failure
};

// The tracks of the sources that append to the queue, moved into `checked`.
void check_tracks(QueuePaths& paths);

// The jobs.
Task expand_paths_job(const App& app, QueuePaths::Source source, std::vector<std::filesystem::path> paths);
Task read_playlist_job(const App& app, std::filesystem::path file);
// `chosen` as the dialog answered it.
Task write_queue_file_job(const App& app, std::filesystem::path chosen);

// What the jobs do, for tests and the jobs alike.
QueuePaths read_playlist_paths(const std::filesystem::path& file);
QueueFileWritten write_queue_file(const std::filesystem::path& chosen,
                                  const std::vector<tavro_core::playlist::PlaylistItem>& items);

}  // namespace tavro::gui
