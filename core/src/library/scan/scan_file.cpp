/*
 * Builds a track row from two sources: the tags where they hold a value, and the file's name and
 * folders where they don't. file_entry supplies path, size and time, and read_file joins these
 * with the tags, falling back field by field on the helpers above it. Those helpers work only on
 * their arguments and constants, so parallel calls share no changing state.
 */
#include "library/scan/scan_file.h"

#include "base/numbers.h"
#include "base/text.h"
#include "library/db/playlist.h"
#include "tags/tags.h"

#include <array>
#include <sys/stat.h>

namespace tavro_core::library::scan {
namespace {

// Same text as the constant in scan_write.cpp: regroup_folder compares against it, so a different
// wording here would make it update every row without an artist.
constexpr std::string_view kUnknownArtist = "Unknown artist";

constexpr std::array<std::string_view, 12> kAudioExtensions = {
    "mp3", "m4a", "mp4", "aac", "wav", "aif", "ogg", "oga", "wma", "flac", "aiff", "opus",
};

// The name of the file before its last "."; a leading "." only does not
// count. None when that is empty or not UTF-8.
std::optional<std::string_view> file_stem(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // "01.Song.mp3" gives "01.Song", while ".mp3" stays whole instead of becoming empty.
  const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (stem.empty() || !text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

bool is_name_separator(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }

struct NameTitle {
  std::string title;
  std::optional<std::uint32_t> track_no;
};

// "07 - Song" gives 7 and "Song": 1 to 3 digits, separators, then at least
// one more character, kept as it is.
NameTitle title_from_name(std::string_view stem) {
  // Counting goes on to a fourth digit so that a longer number is told apart from a track number:
  // "1999 - Song" counts 4 and stays whole as the title.
  std::size_t digits = 0;
  while (digits < stem.size() && digits < 4 && stem[digits] >= '0' && stem[digits] <= '9') ++digits;
  if (digits >= 1 && digits <= 3) {
    std::size_t rest = digits;
    while (rest < stem.size() && is_name_separator(stem[rest])) ++rest;
    // Without a separator the digits belong to the title, as in "99Songs"; with nothing after the
    // separators, as in "07 - ", the title would be empty.
    if (rest > digits && rest < stem.size()) {
      return {std::string(stem.substr(rest)), base::parse_u32(stem.substr(0, digits))};
    }
  }
  return {std::string(stem), std::nullopt};
}

// The last component of the folder part; none at the library root.
std::optional<std::string> folder_name(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view folder = rel_path.substr(0, slash);
  // "Artist/Album/x.mp3" gives "Album", and "Album/x.mp3" gives "Album" too.
  const std::size_t previous = folder.rfind('/');
  const std::string_view name = previous == std::string_view::npos ? folder : folder.substr(previous + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// With an artist folder, an album folder and the file ("Artist/Album/x"),
// the first part names the artist.
std::optional<std::string> artist_from_folders(std::string_view rel_path) {
  const std::size_t first = rel_path.find('/');
  // A single folder is taken as the album by folder_name, so it needs a second "/" before the
  // first part counts as an artist.
  if (first == std::string_view::npos || rel_path.find('/', first + 1) == std::string_view::npos) return std::nullopt;
  const std::string_view artist = text::trim(rel_path.substr(0, first));
  if (artist.empty()) return std::nullopt;
  return std::string(artist);
}

// 3 s and 250,000,000 ns give 3250. Huge values stop at the largest integer instead of wrapping,
// and anything under 1 ms counts as unknown.
std::optional<std::int64_t> duration_ms(const tags::TagDuration& duration) {
  const std::uint64_t ms = base::sat_add(base::sat_mul(duration.secs, std::uint64_t{1000}),
                                         std::uint64_t{duration.nanos / 1'000'000u});
  if (ms == 0) return std::nullopt;
  return base::sat_cast<std::int64_t>(ms);
}

}  // namespace

bool is_audio_file(const std::filesystem::path& path) {
  const auto ext = playlist::lowercase_extension(path);
  if (!ext) return false;
  for (const auto audio : kAudioExtensions) {
    if (*ext == audio) return true;
  }
  return false;
}

ScannedTrack read_file(std::int64_t library_id, std::string_view rel_path, const FileEntry& entry) {
  ScannedTrack row;
  row.library_id = library_id;
  row.rel_path = std::string(rel_path);
  row.mtime_ns = entry.mtime_ns;
  row.size = entry.size;
  const std::filesystem::path path(entry.path);
  row.format = playlist::lowercase_extension(path).value_or("");

  // WMA is indexed but never played, and its tags are not read.
  std::optional<tags::TrackTags> tags;
  row.playable = row.format != "wma";
  if (row.playable) {
    if (auto read = tags::read_tags(path)) tags = std::move(*read);
  }
  row.tags_ok = tags.has_value();
  const tags::TrackTags empty;
  // Refers into `tags` or `empty`, so both must stay unmoved while the fields below are copied.
  const tags::TrackTags& t = tags ? *tags : empty;

  const auto stem = file_stem(rel_path);
  // The whole relative path stands in when the name gives no usable stem.
  NameTitle from_name = title_from_name(stem ? *stem : rel_path);

  row.title = t.title ? *t.title : std::move(from_name.title);
  row.artist = t.artist ? t.artist : artist_from_folders(rel_path);
  row.album = t.album ? t.album : folder_name(rel_path);
  row.album_artist = t.album_artist;
  row.artist_sort = t.artist_sort;
  row.album_artist_sort = t.album_artist_sort;
  row.genre = t.genre;
  row.disc_no = t.disc_no;
  row.year = t.year;
  // Independent of the title: a tagged title with no tagged number still takes the 7 from "07 -
  // Song". Moving the title out above leaves this number intact.
  row.track_no = t.track_no ? t.track_no : from_name.track_no;
  if (tags) row.duration_ms = duration_ms(t.duration);
  // The order group_artist_for uses, minus its look at the folder's other rows, which can turn
  // this into "Various Artists" later.
  row.group_artist = row.album_artist ? *row.album_artist : (row.artist ? *row.artist : std::string(kUnknownArtist));
  return row;
}

std::optional<FileEntry> file_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileEntry entry;
  entry.path = path.native();
  entry.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    // Seconds and nanoseconds become one count, 1.5 s being 1,500,000,000; times too far ahead for
    // 64 bits stay at the maximum.
    entry.mtime_ns = base::sat_add(base::sat_mul(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1'000'000'000}),
                                   static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  }
  return entry;
}

}  // namespace tavro_core::library::scan
