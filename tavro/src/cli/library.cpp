// `library scan|stats|search`: the index of the desktop's music folders,
// kept and searched from a terminal. Results go to standard output; notices,
// progress and errors to standard error. Everything runs on the main thread
// but the scan's reader threads.

#include "cli/library.h"
#include "cli/shown.h"

#include "base/text.h"
#include "base/toml_writer.h"
#include "library/db/libraries.h"
#include "library/query/query.h"
#include "library/query/search.h"
#include "library/scan/scan.h"
#include "library/users/favorites.h"
#include "settings/persist.h"
#include "settings/prefs.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <type_traits>

namespace tavro::cli {
namespace {

namespace library = tavro_core::library;
namespace favorites = tavro_core::favorites;
namespace persist = tavro_core::persist;
namespace query = tavro_core::library::query;
using library::UserId;

using Done = std::expected<void, std::string>;


// A failed write to standard output does not change the outcome.
void out_line(std::string_view line) {
  // Text and line feed are joined first, so one fwrite carries the whole line.
  std::string bytes(line);
  bytes += '\n';
  (void)std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void err_line(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  (void)std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

// Only ever appends "s", so the word must have a regular plural: 0 gives "0 tracks", 1 gives "1
// track".
std::string plural(std::uint64_t count, std::string_view word) {
  return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

// A failed restore is reported but does not stop the command: run_library calls this right after
// opening the index and goes on either way. When nothing was restored, nothing is printed.
void restore_stars(const std::filesystem::path& db_path, library::LibraryDb& db) {
  auto restored = favorites::restore_backup(favorites::backup_folder_for(db_path), db, UserId::LOCAL);
  if (!restored) {
    err_line(fmt::format("tavro: {}", favorites::to_string(restored.error())));
    return;
  }
  if (*restored > 0) err_line(fmt::format("tavro: restored {} from the backup", plural(*restored, "favorite")));
}

// The music folders of the desktop settings. An unreadable config.toml is
// said so here: otherwise the scan would only report that there are none.
std::vector<std::filesystem::path> music_folders() {
  const auto path = persist::prefs_path();
  // Without a settings path the list is empty, which scan answers with the text of
  // no_music_folders.
  if (!path) return {};
  auto [prefs, notice] = persist::load_prefs(*path);
  // A notice does not end the function: load_prefs hands back preferences beside it, and their
  // roots are used in both cases.
  if (notice) {
    err_line(fmt::format("tavro: config.toml unreadable ({}); moved to {}", shown(notice->reason),
                         notice->moved_to ? shown_path(*notice->moved_to) : std::string("nowhere")));
  }
  // The roots are a member of a local object, so a plain return would copy the list; the move
  // avoids that.
  return std::move(prefs.roots);
}

// Until the window can add a folder, the message says where the terminal
// user adds one, with a line to copy.
std::string no_music_folders() {
  const auto config = persist::prefs_path();
  if (!config) return "no music folders yet: add one under `roots` in config.toml";
  const auto music = persist::default_music_folder();
  const auto example = tavro_core::base::toml_string(music ? music->string() : "/path/to/Music");
  // toml_string gives the value with its quotes, so the fallback literal has to bring its own.
  return fmt::format("no music folders yet: add one under `roots` in {}, for example: roots = [{}]",
                     shown_path(*config), shown(example ? *example : "\"/path/to/Music\""));
}

// The carriage return goes back to the start of the line and no line feed follows, so each call
// overwrites the one before; the trailing blanks cover what a longer text left behind. The folder
// number counts from 1.
void print_progress(std::size_t folder, std::size_t folders, std::uint64_t done, std::uint64_t total) {
  std::fprintf(stderr, "\r  folder %zu/%zu: reading %llu/%llu new or changed files   ", folder, folders,
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
  (void)std::fflush(stderr);
}

// Only a failed count of the index makes this an error. A star backup that cannot be written is
// reported on standard error and the summary goes on, since the scan itself has succeeded.
Done print_summary(library::LibraryDb& db, const std::filesystem::path& db_path,
                   const library::scan::ScanReport& report, bool progress) {
  // print_progress leaves the cursor at the end of its line; without this line feed the summary
  // would be appended to it on a terminal.
  if (progress) (void)std::fputc('\n', stderr);
  const double secs = std::chrono::duration<double>(report.elapsed).count();
  out_line(fmt::format("{} added, {} updated, {} removed from the index, {} unchanged in {:.1f} s", report.added,
                       report.updated, report.removed, report.unchanged, secs));
  if (report.untagged > 0) {
    out_line(fmt::format("{} files without readable tags (named from their file and folder)", report.untagged));
  }
  if (report.skipped > 0) out_line(fmt::format("{} files skipped (unreadable names or details)", report.skipped));
  if (report.relinked > 0) {
    out_line(fmt::format("{} followed to their new location", plural(report.relinked, "starred track")));
    // The backup is rewritten once stars have followed their files, because restore_stars reads
    // the same folder at the next run.
    if (auto written = favorites::write_backup(favorites::backup_folder_for(db_path), db, UserId::LOCAL); !written) {
      err_line(fmt::format("tavro: {}", favorites::to_string(written.error())));
    }
  }
  for (const auto& folder : report.unreadable) {
    out_line(fmt::format("could not read {} (its tracks were kept)", shown_path(folder)));
  }
  for (const auto& empty : report.empty) {
    out_line(fmt::format("{} is empty; its {} tracks were kept", shown_path(empty.root), empty.kept));
  }
  // The report holds only what this scan changed; the totals are read from the index afterwards
  // and so include those changes.
  auto stats = query::library_stats(db, UserId::LOCAL);
  if (!stats) return std::unexpected(library::to_string(stats.error()));
  print_index_summary(*stats, db_path);
  return {};
}

// The summary is printed before the folders are queried, so a failure of the second query still
// leaves the counts on standard output.
Done stats(library::LibraryDb& db, const std::filesystem::path& db_path) {
  auto counts = query::library_stats(db, UserId::LOCAL);
  if (!counts) return std::unexpected(library::to_string(counts.error()));
  print_index_summary(*counts, db_path);
  auto folders = library::list_local_libraries(db, UserId::LOCAL);
  if (!folders) return std::unexpected(library::to_string(folders.error()));
  for (const auto& folder : *folders) out_line(fmt::format("folder:  {}", shown_path(folder.root)));
  return {};
}

// Without an artist of its own a track shows its group artist, and without an album "no album"; an
// unknown length is left out.
std::string track_line(const query::Track& track) {
  std::string line = fmt::format("  {} - {}  [{}]", shown(track.artist ? *track.artist : track.group_artist),
                                 shown(track.title), track.album ? shown(*track.album) : std::string("no album"));
  if (track.duration_ms) {
    // Whole seconds, truncated, with no hours part: 245999 ms becomes 245 s and prints as 4:05,
    // while 3725000 ms prints as 62:05.
    const std::int64_t secs = *track.duration_ms / 1000;
    line += fmt::format("  {}:{:02}", secs / 60, secs % 60);
  }
  if (!track.playable) line += "  [not playable yet]";
  return line;
}

// The words are joined with single blanks into one query, so separate arguments and one quoted
// argument search for the same text.
Done search(library::LibraryDb& db, const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  auto found = query::search(db, UserId::LOCAL, joined);
  if (!found) return std::unexpected(library::to_string(found.error()));
  if (!found->artists.empty()) {
    out_line("Artists");
    for (const auto& a : found->artists) {
      out_line(fmt::format("  {}  ({} albums, {} tracks)", shown(a.name), a.albums, a.tracks));
    }
  }
  if (!found->albums.empty()) {
    out_line("Albums");
    for (const auto& a : found->albums) {
      out_line(fmt::format("  {} - {}{}", shown(a.group_artist), a.title ? shown(*a.title) : std::string("(no album)"),
                           a.year ? fmt::format(" ({})", *a.year) : std::string()));
    }
  }
  if (!found->tracks.empty()) {
    out_line("Tracks");
    for (const auto& t : found->tracks) out_line(track_line(t));
  }
  // Finding nothing is an answer, not an error: the command still ends with status 0.
  if (found->artists.empty() && found->albums.empty() && found->tracks.empty()) out_line("nothing found");
  return {};
}

}  // namespace

// Worked example: 93784000 ms gives 1 day, 26 % 24 = 2 hours and 1563 % 60 = 3 minutes, so "1 d 2
// h 3 min". Negative totals count as 0, and less than a minute is "0 min".
std::string index_duration(std::int64_t duration_ms) {
  const std::int64_t d = duration_ms < 0 ? 0 : duration_ms;
  const std::int64_t days = d / 86400000;
  const std::int64_t hours = (d / 3600000) % 24;
  const std::int64_t minutes = (d / 60000) % 60;
  if (days > 0) return fmt::format("{} d {} h {} min", days, hours, minutes);
  if (hours > 0) return fmt::format("{} h {} min", hours, minutes);
  return fmt::format("{} min", minutes);
}

void print_index_summary(const query::LibraryStats& stats, const std::filesystem::path& db_path) {
  // plural takes an unsigned count, so a negative value is raised to 0 before the cast; otherwise
  // it would print as a huge number.
  const auto count = [](std::int64_t n) { return static_cast<std::uint64_t>(n < 0 ? 0 : n); };
  std::string line = fmt::format("{}, {}, {}, {} total", plural(count(stats.tracks), "track"),
                                 plural(count(stats.albums), "album"), plural(count(stats.artists), "artist"),
                                 index_duration(stats.duration_ms));
  if (stats.unplayable > 0) line += fmt::format(" ({} not playable yet, e.g. WMA)", stats.unplayable);
  out_line(line);
  out_line(fmt::format("index:   {}", shown_path(db_path)));
}

// The order matters: the folder list is synced first, then each folder is scanned, then moved
// stars are relinked, and the summary comes last. The first error ends the run, leaving later
// folders unscanned and no summary printed.
Done scan(library::LibraryDb& db, const std::filesystem::path& db_path) {
  const auto roots = music_folders();
  if (roots.empty()) return std::unexpected(no_music_folders());
  library::scan::ScanReport report;
  // The tracks of folders no longer among the roots go first, and count.
  std::uint64_t removed = 0;
  auto libraries = library::sync_local_libraries(db, UserId::LOCAL, roots, &removed);
  if (!libraries) return std::unexpected(library::to_string(libraries.error()));
  report.removed = removed;
  for (const auto& lib : *libraries) err_line(fmt::format("scanning {}", shown_path(lib.root)));

  // Redrawing a line with carriage returns only makes sense on a terminal; redirected output gets
  // no progress text.
  const bool progress = ::isatty(STDERR_FILENO) == 1;
  // The clock starts after the folder sync, so the time shown covers scanning and relinking only.
  const auto started = std::chrono::steady_clock::now();
  // Nothing sets it from outside: a failed write ends the command at once.
  const std::atomic<bool> stop{false};
  const std::size_t folders = libraries->size();
  for (std::size_t i = 0; i < folders; ++i) {
    const auto& lib = (*libraries)[i];
    const auto on_progress = [&](std::uint64_t done, std::uint64_t total) {
      // A folder with no new or changed files reports a total of 0 and draws no progress line.
      if (progress && total > 0) print_progress(i + 1, folders, done, total);
    };
    if (auto s = library::scan::scan_library(db, lib.id, lib.root, stop, report, on_progress); !s) {
      // Moves off the progress line, so that the error run_library prints starts on a line of its
      // own.
      if (progress) (void)std::fputc('\n', stderr);
      return std::unexpected(library::to_string(s.error()));
    }
  }
  // Runs after the loop because a file may have moved from one music folder to another that is
  // scanned later; only then are both in the index.
  auto followed = db.relink_moved_favorites();
  if (!followed) return std::unexpected(library::to_string(followed.error()));
  report.relinked = *followed;
  report.elapsed = std::chrono::steady_clock::now() - started;
  return print_summary(db, db_path, report, progress);
}

// Errors of every stage end here as one "tavro: " line and status 1. A path given in the options
// wins over the default one.
int run_library(const CliCommand::Library& options) {
  const auto fail = [](std::string_view message) {
    err_line(fmt::format("tavro: {}", message));
    return 1;
  };
  std::optional<std::filesystem::path> db_path = options.db;
  if (!db_path) db_path = library::default_db_path();
  if (!db_path) return fail("no data directory (home directory not found)");

  auto opened = library::open_db(*db_path);
  if (!opened) return fail(library::to_string(opened.error()));
  // A damaged index is not fatal: the user is told where it went, and the command goes on with the
  // fresh one.
  if (opened->recovery) {
    const auto& note = *opened->recovery;
    err_line(fmt::format("tavro: the index was damaged ({}); moved to {} and starting fresh", shown(note.reason),
                         note.moved_to ? shown_path(*note.moved_to) : std::string("nowhere")));
  }
  // A reference into `opened`, which must therefore outlive the command.
  library::LibraryDb& db = opened->db;
  // Done before the command runs, so that a fresh index has its stars back before scan, stats or
  // search work on it.
  restore_stars(*db_path, db);

  const Done done = std::visit(
      [&](const auto& command) -> Done {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, LibraryCommand::Scan>) {
          return scan(db, *db_path);
        } else if constexpr (std::is_same_v<T, LibraryCommand::Stats>) {
          return stats(db, *db_path);
        } else {
          // A further command type added to the variant stops the build here instead of silently
          // running as a search.
          static_assert(std::is_same_v<T, LibraryCommand::Search>);
          return search(db, command.words);
        }
      },
      options.command.value);
  (void)std::fflush(stdout);
  // Standard output has just been flushed, so results printed before a failure appear ahead of the
  // error line when both streams share a terminal.
  if (!done) return fail(done.error());
  return 0;
}

}  // namespace tavro::cli
