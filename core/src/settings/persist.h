#pragma once
// Where the desktop's small files live, and the two safety operations every
// writer and loader of them uses: whole-file writes and setting an unusable
// file aside.

#include "base/files.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavro_core::persist {

// What a loader hands back when its file existed but could not be used.
struct ResetNotice {
  std::string reason;  // the read error's or the TOML reader's text
  // Where the file went; absent when the move failed and it is still in place.
  std::optional<std::filesystem::path> moved_to;

  friend bool operator==(const ResetNotice&, const ResetNotice&) = default;
};

// "config.toml" in the configuration folder; none without per-user folders.
// None of the path functions creates anything.
std::optional<std::filesystem::path> prefs_path();
// "state.toml" in the state folder; none without per-user folders.
std::optional<std::filesystem::path> session_path();
// Where "state.toml" was kept before it moved to the state folder: beside
// "config.toml".
std::optional<std::filesystem::path> old_session_path();
std::optional<std::filesystem::path> cache_folder();
// The Music folder named in "user-dirs.dirs" (not checked on disk), else
// "Music" in the home folder when it is a folder (links followed), else none.
std::optional<std::filesystem::path> default_music_folder();

// Replaces `path` with `bytes` as a whole or not at all, creating its missing
// folders (files::write_atomically). The error is the first one met; its
// message() is the text callers show ("failed to write whole buffer" for a
// write that accepted nothing, else the system's text).
[[nodiscard]] std::expected<void, std::error_code> write_atomically(const std::filesystem::path& path,
                                                                    std::string_view bytes,
                                                                    const files::WriteOptions& options = {});

// Moves the session file from `old_path` to `path` when only the old one
// exists: in one rename, or across file systems as a flushed copy linked in
// (never over a file at `path`) before the old one is removed. An old file
// that is a link moves the contents of the file it leads to in the same way
// and then loses the link, its target untouched; a link that leads nowhere is
// an error. Nothing happens when `path` exists, so it is done once. An error
// leaves the old file where it was.
[[nodiscard]] std::error_code move_old_session(const std::filesystem::path& old_path,
                                               const std::filesystem::path& path);

// Renames an unusable file to its next set-aside name (".bad", ".bad.1" …;
// files::move_aside_numbered), never over an earlier one. Never fails: a failed rename gives a notice without
// `moved_to` and leaves the file where it was.
ResetNotice move_aside(const std::filesystem::path& path, std::string reason);

}  // namespace tavro_core::persist
