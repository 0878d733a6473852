#pragma once
// The play queue and what feeds it: expanding the paths a user gives (files,
// folders, playlist files) into audio files, the test of which files the
// player takes, and one folder's listing for the folder browser.
//
// Nothing here is shared between threads: a queue belongs to whoever owns
// the player.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace tavro_core::queue {

using EntryId = std::uint64_t;

struct QueueEntry {
  std::filesystem::path path;  // made absolute when pushed
  EntryId id = 0;              // unique within its queue, never reused
  // Worth trying: the file existed as a non-folder when pushed, or its owner
  // expects it to be fetched; cleared when playing or preloading it fails.
  bool playable = false;

  friend bool operator==(const QueueEntry&, const QueueEntry&) = default;
};

// A path as Queue::push_path stores it (absolute, lexically normal) with the
// playable mark push_path would give it: what push_path asks the file
// system, asked beforehand, so that a thread other than the owner's can do
// it for thousands of files.
struct CheckedPath {
  std::filesystem::path path;
  bool present = false;  // an existing file that is not a folder
};

CheckedPath check_path(const std::filesystem::path& path);

class Queue {
 public:
  // The entry played or last played; may name a removed id, which every
  // reader takes as no current entry.
  std::optional<EntryId> current;
  std::vector<QueueEntry> entries;  // in the order the user sees
  EntryId next_id = 0;              // not reset when the entries are emptied

  // Appends the path (made absolute lexically) and returns its new id.
  EntryId push_path(const std::filesystem::path& path);
  // Appends a path checked beforehand; asks the file system nothing.
  EntryId push_checked(CheckedPath checked);

  // Moves the entries with these ids, in their queue order, as one block in
  // front of the first entry from `before` on that is not moved (to the end
  // without one). Ids not queued are ignored; `current` is kept.
  void move_ids(std::span<const EntryId> ids, std::optional<EntryId> before);
  // Takes the entry out and puts it at min(index, length after removal).
  void move_entry(EntryId id, std::size_t index);

  std::optional<std::size_t> current_index() const;
  std::optional<QueueEntry> current_entry() const;
  std::optional<QueueEntry> entry(EntryId id) const;
  std::optional<std::size_t> index_of(EntryId id) const;
  bool contains(EntryId id) const { return index_of(id).has_value(); }
  // Unknown ids are ignored.
  void set_playable(EntryId id, bool playable);
  // Removes the entry (and clears `current` when it named it); false when the
  // id is not queued.
  bool remove(EntryId id);
};

// Whether the player takes the file, by the extension of its name: "flac",
// "aiff", "aif", "opus", "mp3", "aac", "wav", "m4a", "mp4", "ogg", "oga" in
// any ASCII case.
bool is_audio_file(const std::filesystem::path& path);

// The files to queue for a path the user gave, in play order: a folder's
// audio files (recursively, sorted by name bytes), a playlist's entries as
// read, or the path itself when it has an audio extension (existing or not).
// An unreadable playlist, or one that is not a regular file, gives nothing
// and a warning (target "tavro_core::queue").
std::vector<std::filesystem::path> expand_path(const std::filesystem::path& path);

// The recursive walk of expand_path: appends the audio files under `path`
// (or `path` itself). Folders that cannot be opened add nothing; links that
// lead back into a folder being walked are not followed again.
void collect_audio_files(const std::filesystem::path& path, std::vector<std::filesystem::path>& out);

enum class BrowseKind : std::uint8_t { Folder = 0, Playlist = 1, Audio = 2 };

struct BrowseEntry {
  std::filesystem::path path;
  std::string name;  // the file name as UTF-8, invalid sequences as U+FFFD
  BrowseKind kind = BrowseKind::Audio;

  friend bool operator==(const BrowseEntry&, const BrowseEntry&) = default;
};

// One folder's sub-folders, playlist files and audio files (names beginning
// with "." left out), sorted by kind, then by the lower-cased name, then by
// the name; not recursive. Fails only when the folder cannot be opened.
std::expected<std::vector<BrowseEntry>, std::error_code> folder_entries(const std::filesystem::path& folder);

}  // namespace tavro_core::queue
