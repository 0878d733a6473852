// Song downloads into the song cache, covers, and keeping each server's
// cache folder within its limit.

#include "gui/workers/fetch.h"

#include "cache/song_cache.h"
#include "library/db/remote_rows.h"

#include <fmt/core.h>
#include "base/numbers.h"
#include "base/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace tavro::gui::workers {

namespace fs = std::filesystem;
namespace cache = tavro_core::cache;
namespace remote = tavro_core::remote;

namespace {

// Used only for report lines; messages to the window carry the path unchanged.
std::string shown(const fs::path& path) { return tavro_core::text::escape_controls(path.string()); }

// stat follows links, so a link to a regular file counts; when stat fails for whatever reason, the
// path counts as absent.
bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool contains(const std::vector<fs::path>& list, const fs::path& path) {
  return std::find(list.begin(), list.end(), path) != list.end();  // compares components
}

// The copy lets download_step test files and search the list without holding the lock.
std::vector<fs::path> wanted_copy(SharedFetchNeeds& needs) {
  std::lock_guard lock(needs.mutex);
  return needs.needs.wanted;
}

// now + wait, or the far end of the clock when that cannot be represented.
FetchClock::time_point due_after(std::chrono::seconds wait) {
  // The room left on the clock is measured first, so the addition cannot overflow. A wait of 30 s
  // gives now + 30 s, a wait of -5 s gives now.
  const auto now = FetchClock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(FetchClock::time_point::max() - now);
  if (wait >= room) return FetchClock::time_point::max();
  return now + std::max(wait, std::chrono::seconds(0));
}

}  // namespace

// Both lists are copied under one lock, so they belong to the same state of the needs. A path in
// both appears twice.
std::vector<fs::path> keep_paths(SharedFetchNeeds& needs) {
  std::lock_guard lock(needs.mutex);
  std::vector<fs::path> keep = needs.needs.wanted;
  keep.insert(keep.end(), needs.needs.playing.begin(), needs.needs.playing.end());
  return keep;
}

// Serves as the cancel test of a running download, so it reads the current list on each call. The
// caller must not hold the mutex, which is not recursive.
bool download_cancelled(SharedFetchNeeds& needs, const fs::path& path) {
  std::lock_guard lock(needs.mutex);
  return !contains(needs.needs.wanted, path);
}

// Goes from mirror row to cache folder to file, and the first step that fails gives its text. A
// path without a row is an error here, not an empty result.
std::expected<CachedSong, std::string> resolve_cached_song(FetchState& state, const fs::path& path) {
  auto song = state.db.remote_id_of_track(path);
  if (!song) return std::unexpected(db_error_text(std::move(song.error())));
  if (!*song) return std::unexpected(std::string("no longer in the server's library"));
  auto folder = cache::resolve_folder((*song)->server, state.roots);
  if (!folder) return std::unexpected(cache::to_string(folder.error()));
  auto file = folder->file_path(path);
  if (!file) return std::unexpected(cache::to_string(file.error()));
  return CachedSong{std::move((*song)->server), std::move((*song)->remote_id), (*song)->size, folder->root(),
                    std::move(*file)};
}

// Returns true for an attempt that failed, was cancelled or was postponed too: false means only
// that no wanted path was due.
bool download_step(FetchState& state) {
  const std::vector<fs::path> wanted = wanted_copy(*state.needs);
  // A failed path is forgotten once a pass finds it unwanted, so wanting it again later allows a
  // new try.
  std::erase_if(state.failed, [&](const fs::path& p) { return !contains(wanted, p); });
  const auto now = FetchClock::now();
  // Expired entries go first, so the search below can take mere presence in the map as "still
  // waiting".
  std::erase_if(state.backoff, [&](const auto& entry) { return !contains(wanted, entry.first) || entry.second <= now; });
  // The order of the wanted list is the priority. With A on disk, B in failed and C untouched, C
  // is chosen.
  const auto due = std::find_if(wanted.begin(), wanted.end(), [&](const fs::path& p) {
    return !is_file(p) && !state.failed.contains(p) && !state.backoff.contains(p);
  });
  if (due == wanted.end()) return false;
  // Refers into the local copy, so it stays valid when the window replaces the shared list during
  // the download.
  const fs::path& path = *due;

  // Putting the path in failed keeps the next pass from choosing it again at once, which would
  // hold up the paths behind it.
  const auto failed = [&](const std::string& text) {
    report_line(state, fmt::format("tavro: cannot download {}: {}", shown(path), text));
    state.failed.insert(path);
    state.gui.send(msg::SongDownloaded{path, text});
  };
  auto song = resolve_cached_song(state, path);
  if (!song) {
    failed(song.error());
    return true;
  }
  auto client = client_for(state, song->server);
  if (!client) {
    failed(client.error());
    return true;
  }
  // The folder was checked a moment ago; it is checked again for the write.
  auto folder = cache::resolve_folder(song->server, state.roots);
  if (!folder) {
    failed(cache::to_string(folder.error()));
    return true;
  }
  const auto needs = state.needs;
  auto written = client->download(song->song_id, song->size, state.cache_limit, *folder, song->file,
                                  [&needs, &path] { return download_cancelled(*needs, path); });
  if (written) {
    // The keep list is read after the download, so it reflects what the window wants now. The trim
    // comes before the size report, which therefore counts what is left.
    folder->trim(state.cache_limit, keep_paths(*state.needs));
    state.gui.send(msg::SongDownloaded{path, std::nullopt});
    report_cache_size(state);
    return true;
  }
  remote::RemoteError& error = written.error();
  // Neither failed nor backoff records a cancelled path, so it is due at once if it is wanted
  // again.
  if (error.kind == remote::RemoteErrorKind::Cancelled) return true;
  if (error.kind == remote::RemoteErrorKind::StreamLimit) {
    // Read before the error is moved into its text.
    const auto wait = error.retry_after;
    const std::string text = remote_error_text(std::move(error));
    report_line(state, fmt::format("tavro: {} not sent: {}", shown(path), text));
    // Unlike a failed path, this one comes due again by itself, and meanwhile the next step can
    // choose another wanted path.
    state.backoff[path] = due_after(wait);
    state.gui.send(msg::SongUnavailable{path, text});
    return true;
  }
  failed(remote_error_text(std::move(error)));
  return true;
}

// Keeps the queue free of equal paths. A cover already taken off by cover_step may be queued
// again.
void queue_cover(FetchState& state, fs::path path) {
  if (std::find(state.covers.begin(), state.covers.end(), path) != state.covers.end()) return;
  state.covers.push_back(std::move(path));
}

// The queue must not be empty, since front is read unchecked. The path is taken off before any
// work, so a cover that fails is reported and dropped, not retried.
void cover_step(FetchState& state) {
  const fs::path path = std::move(state.covers.front());
  state.covers.pop_front();
  const auto failed = [&](const std::string& text) {
    report_line(state, fmt::format("tavro: cannot fetch cover for {}: {}", shown(path), text));
  };
  auto song = resolve_cached_song(state, path);
  if (!song) return failed(song.error());
  auto client = client_for(state, song->server);
  if (!client) return failed(client.error());
  auto folder = cache::resolve_folder(song->server, state.roots);
  if (!folder) return failed(cache::to_string(folder.error()));
  auto cover = client->fetch_cover(song->song_id, *folder, song->file);
  if (!cover) return failed(remote_error_text(std::move(cover.error())));
  if (*cover) state.gui.send(msg::CoverDownloaded{path});
}

// A path with no mirror row, or whose folder is refused, is passed over without a report, so this
// may be called for songs that are not from a server.
void mark_played(FetchState& state, const fs::path& path) {
  auto song = resolve_cached_song(state, path);
  if (!song) return;
  auto folder = cache::resolve_folder(song->server, state.roots);
  if (!folder) return;
  (void)folder->touch(song->file);
}

void set_cache_limit(FetchState& state, std::uint32_t gigabytes) {
  state.cache_limit = cache_limit_of(gigabytes);
  // One keep list serves every server's trim. A server whose folder cannot be resolved is skipped
  // without a line, unlike in clear_cache.
  const std::vector<fs::path> keep = keep_paths(*state.needs);
  for (const auto& server : state.servers) {
    auto folder = cache::resolve_folder(server.name, state.roots);
    if (folder) folder->trim(state.cache_limit, keep);
  }
  report_cache_size(state);
}

void clear_cache(FetchState& state, const std::string& server) {
  const std::vector<fs::path> keep = keep_paths(*state.needs);
  // The checked folder rule: a name that is no plain folder name is refused,
  // so nothing outside the song cache is ever removed.
  auto folder = cache::resolve_folder(server, state.roots);
  if (!folder) {
    report_line(state, fmt::format("tavro: cache: {}", cache::to_string(folder.error())));
  } else {
    folder->clear(keep);
  }
  // Sent after a refusal too, so the window gets a size for each clear command.
  report_cache_size(state);
}

// Adds up the folders of the configured servers; one that cannot be resolved counts as nothing.
void report_cache_size(FetchState& state) {
  std::uint64_t total = 0;
  for (const auto& server : state.servers) {
    auto folder = cache::resolve_folder(server.name, state.roots);
    if (folder) total = tavro_core::base::sat_add(total, folder->total_size());
  }
  state.gui.send(msg::CacheSize{total});
}

}  // namespace tavro::gui::workers
