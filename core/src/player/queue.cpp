/*
 * Turns the paths a user gives into audio files, keeps the ordered list of entries to play, and
 * lists one folder for browsing. expand_path tells folder, playlist and single file apart, and
 * collect_audio_files walks the folders. A path becomes an entry through check_path and
 * push_checked, which push_path joins in one call. Entries are addressed by id and found by the
 * linear search of index_of, so positions may shift while ids stay valid.
 */
#include "player/queue.h"

#include "base/log.h"
#include "base/text.h"
#include "library/db/fold.h"
#include "library/db/playlist.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace tavro_core::queue {
namespace {

namespace fs = std::filesystem;

// Must be lower-case and without the dot, because is_audio_file compares them with the output of
// lowercase_extension.
constexpr std::array<std::string_view, 11> kAudioExtensions = {"flac", "aiff", "aif", "opus", "mp3", "aac",
                                                               "wav",  "m4a",  "mp4", "ogg",  "oga"};

// A folder on the walk's stack, by device and inode: a link back into one of
// them would make the walk endless.
struct FolderKey {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const FolderKey&, const FolderKey&) = default;
};

// The stack holds only the folders between the starting path and this one, not every folder seen:
// a loop ends, but a folder reached through two separate links is collected twice.
void walk(const fs::path& path, std::vector<fs::path>& out, std::vector<FolderKey>& stack) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // A failed stat also lands here, so a missing file or a broken link with an audio extension is
    // still collected.
    if (is_audio_file(path)) out.push_back(path);
    return;
  }
  const FolderKey key{st.st_dev, st.st_ino};
  if (std::find(stack.begin(), stack.end(), key) != stack.end()) return;

  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return;
  std::vector<fs::path> children;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    children.push_back(it->path());
  }
  // All share the folder, so byte order of the names is the path order.
  std::stable_sort(children.begin(), children.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  stack.push_back(key);
  for (const auto& child : children) walk(child, out, stack);
  stack.pop_back();
}

// The enumerator values are the listing order, so renumbering BrowseKind reorders folder_entries.
int kind_rank(BrowseKind kind) { return static_cast<int>(kind); }

}  // namespace

// An empty path stays empty and is marked not present; a path that cannot be made absolute is kept
// as given. The status follows links, so a link to a folder is not present.
CheckedPath check_path(const fs::path& path) {
  CheckedPath out{path, false};
  if (!path.empty()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (!ec) out.path = playlist::normalize_lexically(absolute);
  }
  std::error_code ec;
  const auto status = fs::status(out.path, ec);
  out.present = !ec && fs::exists(status) && !fs::is_directory(status);
  return out;
}

EntryId Queue::push_path(const fs::path& path) { return push_checked(check_path(path)); }

EntryId Queue::push_checked(CheckedPath checked) {
  const EntryId id = next_id++;
  entries.push_back(QueueEntry{std::move(checked.path), id, checked.present});
  return id;
}

// Finds an anchor, splits the entries, then joins them again. With entries 1 2 3 4 5, ids 2 and 4
// and before 4, the anchor moves on to 5, the split gives 2 4 and 1 3 5, and the result is 1 3 2 4
// 5. The anchor is kept as an id because the split shifts the indexes.
void Queue::move_ids(std::span<const EntryId> ids, std::optional<EntryId> before) {
  // Sorted once: a drop of thousands of rows is not a search per entry.
  std::vector<EntryId> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  const auto moved = [&](EntryId id) { return std::binary_search(sorted.begin(), sorted.end(), id); };
  std::optional<EntryId> target;
  if (before) {
    if (const auto from = index_of(*before)) {
      for (std::size_t i = *from; i < entries.size(); ++i) {
        if (!moved(entries[i].id)) {
          target = entries[i].id;
          break;
        }
      }
    }
  }
  std::vector<QueueEntry> block;
  std::vector<QueueEntry> others;
  for (auto& e : entries) (moved(e.id) ? block : others).push_back(std::move(e));
  auto at = others.end();
  if (target) {
    at = std::find_if(others.begin(), others.end(), [&](const QueueEntry& e) { return e.id == *target; });
  }
  others.insert(at, std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
  entries = std::move(others);
}

void Queue::move_entry(EntryId id, std::size_t index) {
  const auto from = index_of(id);
  if (!from) return;
  QueueEntry entry = std::move(entries[*from]);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*from));
  // The index counts positions after the removal: moving the first of three entries to 2 finds two
  // left and puts it last.
  const std::size_t to = std::min(index, entries.size());
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(to), std::move(entry));
}

std::optional<std::size_t> Queue::current_index() const {
  if (!current) return std::nullopt;
  return index_of(*current);
}

std::optional<QueueEntry> Queue::current_entry() const {
  const auto index = current_index();
  if (!index) return std::nullopt;
  return entries[*index];
}

std::optional<QueueEntry> Queue::entry(EntryId id) const {
  const auto index = index_of(id);
  if (!index) return std::nullopt;
  return entries[*index];
}

std::optional<std::size_t> Queue::index_of(EntryId id) const {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == id) return i;
  }
  return std::nullopt;
}

void Queue::set_playable(EntryId id, bool playable) {
  if (const auto index = index_of(id)) entries[*index].playable = playable;
}

bool Queue::remove(EntryId id) {
  const auto index = index_of(id);
  if (!index) return false;
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*index));
  if (current == id) current.reset();
  return true;
}

bool is_audio_file(const fs::path& path) {
  const auto ext = playlist::lowercase_extension(path);
  if (!ext) return false;
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), *ext) != kAudioExtensions.end();
}

void collect_audio_files(const fs::path& path, std::vector<fs::path>& out) {
  std::vector<FolderKey> stack;
  walk(path, out, stack);
}

// The folder test comes first, so a folder named like a playlist is still walked. A missing
// playlist file falls through to collect_audio_files, which adds nothing for its extension.
std::vector<fs::path> expand_path(const fs::path& path) {
  std::vector<fs::path> out;
  struct stat st {};
  const bool found = ::stat(path.c_str(), &st) == 0;
  if (found && S_ISDIR(st.st_mode)) {
    collect_audio_files(path, out);
    return out;
  }
  if (found && playlist::is_playlist_file(path)) {
    // Reading a FIFO or a device would block or never end.
    if (!S_ISREG(st.st_mode)) {
      log::warn("tavro_core::queue", "cannot read playlist {}: not a regular file", path.string());
      return out;
    }
    auto read = playlist::read_playlist(path);
    if (!read) {
      log::warn("tavro_core::queue", "{}", playlist::to_string(read.error()));
      return out;
    }
    // A member of a local object is not moved implicitly; without the move the whole list would be
    // copied.
    return std::move(read->paths);
  }
  collect_audio_files(path, out);
  return out;
}

std::expected<std::vector<BrowseEntry>, std::error_code> folder_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  // Names sort as the library sorts them: folded (case and accents set
  // aside), then as written.
  struct Row {
    BrowseEntry entry;
    std::string folded;
  };
  std::vector<Row> rows;
  // A read error partway ends the loop, and the rows gathered so far are still returned as a
  // success.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path full = it->path();
    std::string name = text::lossy_utf8(full.filename().native());
    if (name.starts_with('.')) continue;
    BrowseKind kind;
    std::error_code status_error;
    // An entry whose status cannot be read counts as no folder and is judged by its name, so a
    // broken link ending in .mp3 is listed as audio.
    if (fs::is_directory(fs::status(full, status_error))) {
      kind = BrowseKind::Folder;
    } else if (playlist::is_playlist_file(full)) {
      kind = BrowseKind::Playlist;
    } else if (is_audio_file(full)) {
      kind = BrowseKind::Audio;
    } else {
      continue;
    }
    // Must come before the name is moved into the row; stored there so that the sort need not fold
    // names at each comparison.
    std::string folded = library::query::fold_key(name);
    rows.push_back(Row{BrowseEntry{full, std::move(name), kind}, std::move(folded)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.entry.kind != b.entry.kind) return kind_rank(a.entry.kind) < kind_rank(b.entry.kind);
    if (a.folded != b.folded) return a.folded < b.folded;
    return a.entry.name < b.entry.name;
  });
  std::vector<BrowseEntry> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.entry));
  return out;
}

}  // namespace tavro_core::queue
