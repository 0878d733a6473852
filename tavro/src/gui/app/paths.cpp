/*
 * Compares and names paths for the window, and keeps the cover file whose address the media panel
 * gets. Titles come from the tag cache first and fall back to the file name. For covers,
 * cover_address plans, apply_cover either publishes the address at once or returns a job that
 * writes the file, and cover_written takes the job's answer. app.cover_file records the written
 * file now in use and app.now_playing_cover the address handed out; the address must not be set
 * before its file exists.
 */
#include "gui/app/paths.h"

#include "base/files.h"
#include "base/text.h"
#include "gui/app/app.h"
#include "gui/runtime/task.h"
#include "gui/workers/meta.h"
#include "library/db/playlist.h"
#include "library/query/query.h"
#include "settings/persist.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace tavro::gui {

namespace fs = std::filesystem;
using tavro_core::queue::EntryId;

namespace {

// The components of a normalised path without a trailing empty one.
std::vector<fs::path> components(const fs::path& path) {
  // Normalising works on the text alone and does not touch the disk, so symbolic links are not
  // followed. "/m/./a/" becomes "/", "m", "a" and an empty last part, which is dropped so that it
  // equals "/m/a".
  std::vector<fs::path> out;
  for (const auto& part : path.lexically_normal()) out.push_back(part);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The view points into the caller's string, which has to outlive it.
std::string_view name_of(const std::string& name) { return name; }

// The name cut before its last dot, by the stem rule; `dotdot_whole` keeps
// ".." (the stem rule) instead of dropping it (the title rule).
std::optional<std::string> stem_of(const fs::path& path, bool dotdot_whole) {
  // "a.tar.gz" gives "a.tar", while ".hidden" stays whole because its dot is at position 0. A path
  // ending in "/" has no file name and gives none.
  const std::string name = path.filename().string();
  if (name.empty()) return std::nullopt;
  if (name == "..") return dotdot_whole ? std::optional<std::string>(name) : std::nullopt;
  const std::size_t dot = name.rfind('.');
  std::string_view kept = name_of(name);
  if (dot != std::string::npos && dot > 0) kept = kept.substr(0, dot);
  return tavro_core::text::lossy_utf8(kept);
}

std::string joined_title(const std::optional<std::string>& artist, const std::string& title) {
  if (artist && !artist->empty()) return *artist + " \xE2\x80\x94 " + title;
  return title;
}

}  // namespace

// The same text is the same path: the views compare a folder with its root
// every frame, and normalising both costs a dozen allocations.
bool path_eq(const fs::path& a, const fs::path& b) { return a.native() == b.native() || components(a) == components(b); }

std::optional<std::string> path_stem_text(const fs::path& path) { return stem_of(path, true); }

std::string path_title(App& app, const fs::path& path) {
  // A cached entry without a title falls through, and its artist is not used.
  if (const auto it = app.tags.find(path); it != app.tags.end() && it->second.title) {
    return joined_title(it->second.artist, *it->second.title);
  }
  if (app.library_pane.db) {
    auto found = tavro_core::library::query::track_by_path(*app.library_pane.db, tavro_core::library::UserId::LOCAL, path);
    // Tests twice: first that the query succeeded, then that it found a track. A database error
    // therefore ends in the file name just like an unknown track.
    if (found && *found) return joined_title((*found)->artist, (*found)->title);
  }
  return stem_of(path, false).value_or(std::string());
}

// Unlike path_title, it does not ask the database and keeps the extension in the fallback.
std::string song_label(const App& app, const fs::path& path) {
  if (const auto it = app.tags.find(path); it != app.tags.end() && it->second.title) {
    return joined_title(it->second.artist, *it->second.title);
  }
  return tavro_core::text::lossy_utf8(path.filename().string());
}

// The extension is appended and not replaced, so "mix.v2" becomes "mix.v2.m3u8" and keeps its
// name, while "list.M3U" is returned as it is.
fs::path ensure_m3u8_extension(fs::path path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    const std::string ext = tavro_core::text::ascii_lower(std::string_view(name).substr(dot + 1));
    if (ext == "m3u" || ext == "m3u8") return path;
  }
  path += ".m3u8";
  return path;
}

void name_queue_after_playlist(App& app, const fs::path& path) {
  // Has to run before the playlist's tracks are queued: once the queue has entries, this returns
  // without naming it.
  if (!app.player || !app.player->queue().entries.empty()) return;
  if (!tavro_core::playlist::is_playlist_file(path)) return;
  app.queue_pane.queue_name = path_stem_text(path);
  app.queue_pane.queue_playlist.reset();
}

Task bring_to_front(std::optional<std::uint32_t> window_id) {
  if (!window_id) return {};
  // Restoring comes first because a minimised window has to be back on screen before it can be
  // raised and focused.
  Task task(WindowOp{WindowOp::Kind::Restore});
  task.then(Task(WindowOp{WindowOp::Kind::RaiseFocus}));
  return task;
}

// With entries 1, 2, 3, 4, the second one current and 3 in leave_out, the search starts at index
// 2, passes over 3 and returns 4. Without a current entry it starts at the front. None comes back
// when the current entry is last or when leave_out covers the rest.
std::optional<EntryId> play_next_anchor(const tavro_core::player::Player& player, std::span<const EntryId> leave_out) {
  const auto& entries = player.queue().entries;
  std::size_t from = 0;
  if (const auto current = player.queue().current_index()) {
    if (*current + 1 >= entries.size()) return std::nullopt;
    from = *current + 1;
  }
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (std::find(leave_out.begin(), leave_out.end(), entries[i].id) == leave_out.end()) return entries[i].id;
  }
  return std::nullopt;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The bytes are read as unsigned, since a sign-extended char would flip the high bits of the
  // hash. The multiplication wraps modulo 2^64, as the algorithm expects, and empty input returns
  // the starting value.
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string cover_file_name(const fs::path& track, std::string_view mime) {
  // The longest name takes 6 + 16 + 1 + 3 characters and a terminator, 27 bytes, so it is not cut
  // short. It depends on the track's path and the image type alone, so the same track gets the
  // same file again.
  char name[48];
  std::snprintf(name, sizeof name, "cover-%016llx.%s", static_cast<unsigned long long>(fnv1a64(track.native())),
                mime == "image/png" ? "png" : "jpg");
  return name;
}

std::string file_address(const fs::path& file) {
  const std::string& text = file.native();
  // The address needs three slashes: an absolute path brings the third itself, another path gets
  // it here.
  std::string out = text.starts_with('/') ? "file://" : "file:///";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half of the byte goes first: a space, 0x20, becomes "%20". Characters outside
      // ASCII are encoded byte by byte.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// An address without a file means there is nothing to write, an address with one means the cover
// belongs in that cache file, and an empty plan means there is no cache folder.
CoverPlan cover_address(const App&, const fs::path& track, const Picture& picture) {
  if (picture.cover.path) return CoverPlan{file_address(*picture.cover.path), std::nullopt};
  const auto folder = tavro_core::persist::cache_folder();
  if (!folder) return {};
  const fs::path file = *folder / cover_file_name(track, picture.cover.mime);
  return CoverPlan{file_address(file), file};
}

bool write_cover_file(const fs::path& file, std::string_view bytes, const std::optional<fs::path>& previous) {
  tavro_core::files::WriteOptions options;
  options.folder_mode = 0700;
  // A true result from write_atomically means failure. The previous file is then left in place,
  // since the new one can't replace it.
  if (tavro_core::files::write_atomically(file, bytes, options)) return false;
  // The old file goes after the new one is written, and not when both are the same path, which
  // would delete what was just written. A failed removal is ignored and still counts as success.
  if (previous && *previous != file) {
    std::error_code ignored;
    fs::remove(*previous, ignored);
  }
  return true;
}

Task apply_cover(App& app, const fs::path& track, const Picture& picture) {
  CoverPlan plan = cover_address(app, track, picture);
  // Only a file that is there is handed out: a new one once it is written.
  if (!plan.file || app.cover_file == plan.file) {
    app.now_playing_cover = plan.address;
    return {};
  }
  app.now_playing_cover.reset();
  // The job captures copies because it runs after this call has returned, when the picture may be
  // gone. It passes no previous file: cover_written removes the replaced one, once app.cover_file
  // is known to have moved on.
  return Task(Job{"Cover file", [track, file = *plan.file, bytes = picture.cover.data,
                                 address = plan.address]() -> std::optional<Message> {
                    const bool written = write_cover_file(file, bytes, std::nullopt);
                    return Message(msg::CoverWritten{track, file, written ? address : std::nullopt});
                  }});
}

Task cover_written(App& app, msg::CoverWritten&& written) {
  if (!written.address) return {};
  // Recorded even if another song plays by now, so that the file is known and is removed when a
  // later cover replaces it.
  std::optional<fs::path> previous = std::exchange(app.cover_file, written.file);
  // The song may have changed while the job ran; its address must not be set for a different
  // track.
  if (app.now_playing && path_eq(app.now_playing->path, written.track)) {
    app.now_playing_cover = std::move(written.address);
  }
  // Writing the same path again replaces the file in place, so removing the previous one would
  // delete the current cover.
  if (!previous || *previous == written.file) return {};
  return Task(Job{"Old cover file", [previous = *previous]() -> std::optional<Message> {
                    std::error_code ignored;
                    fs::remove(previous, ignored);
                    return std::nullopt;
                  }});
}

}  // namespace tavro::gui
