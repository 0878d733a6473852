#pragma once
// One audio file of a library turned into the row that the tracks table
// stores for it, and which files count as audio files. Touches no database;
// the scan's worker threads call these in parallel.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::library::scan {

// One audio file found by the walk, or the file to index.
struct FileEntry {
  // The library root joined with the relative path; a string, as a path
  // would also keep a list of its parts, a few hundred bytes a file over a
  // whole walk.
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // since 1970-01-01 UTC; 0 for times before 1970
};

// A row for the tracks table (all but added_at, which writing the row sets),
// plus whether the tags could be read.
struct ScannedTrack {
  std::int64_t library_id = 0;
  std::string rel_path;  // components below the root joined by "/"
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::string format;  // the extension in ASCII lower case; empty without one
  bool playable = true;  // false for "wma"
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::string group_artist;  // provisional; the scan settles it per folder
  std::optional<std::uint32_t> track_no;
  std::optional<std::uint32_t> disc_no;
  std::optional<std::uint16_t> year;
  std::optional<std::string> genre;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> artist_sort;
  std::optional<std::string> album_artist_sort;
  bool tags_ok = false;
};

// Whether the file is scanned and indexed, by its extension alone: "mp3",
// "m4a", "mp4", "aac", "wav", "aif", "ogg", "oga", "wma", "flac", "aiff",
// "opus" in any ASCII case.
bool is_audio_file(const std::filesystem::path& path);

// The row of one file. Never fails: a file whose tags cannot be read (or a
// "wma" file, whose tags are not read) is named from its file name and
// folders, with tags_ok false.
ScannedTrack read_file(std::int64_t library_id, std::string_view rel_path, const FileEntry& entry);

// The entry for a file from its details, following links; none when they
// cannot be read.
std::optional<FileEntry> file_entry(const std::filesystem::path& path);

}  // namespace tavro_core::library::scan
