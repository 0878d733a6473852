/*
 * Finds a song's lyrics by trying the cheapest source first: files on disk, then the cached
 * answer, and only then the network. The cache entry under the song's key is the state shared by
 * lookup, due check and report. A "reported" entry blocks cached and online lyrics, one with a
 * body is final, and one without a body holds until kRetrySecs have passed. Two guards cover the
 * online path: one in-progress mark per key, then the client's throttle lock for the whole
 * request.
 */
#include "lyrics/lyrics_find.h"

#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "library/db/db.h"
#include "lookup/in_progress.h"
#include "tags/tags.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tavro_core::lyrics {

namespace {

constexpr std::int64_t kRetrySecs = 2'592'000;  // 30 days
constexpr auto kPoll = std::chrono::milliseconds(50);

// Turns lyrics without lines into none, so that from_local can go on to its next source.
std::optional<Lyrics> with_lines(Lyrics lyrics) {
  if (lyrics.lines.empty()) return std::nullopt;
  return lyrics;
}

std::optional<std::string> read_lrc(const std::filesystem::path& file) {
  std::error_code ec;
  // Links are followed; a folder or device is passed over.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxLrcBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // A file that grew since its size was read stays within the limit.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return text::lossy_utf8(bytes);
}

// An entry with an empty body still gives lyrics, just without lines; only a missing body or a
// report gives none.
std::optional<Lyrics> from_entry(const std::optional<CachedLookup>& entry) {
  if (!entry || entry->source == "reported" || !entry->body) return std::nullopt;
  return parse_lrc(*entry->body, entry->source);
}

// Holds the client's throttle lock for one whole LRCLIB lookup.
std::optional<lookup::LrclibOutcome> ask(const SongQuery& song, const std::string& key, LookupCache& cache,
                                         lookup::LyricsClient& client, lookup::Duration wait_limit) {
  const lookup::WebClock& clock = client.clock();
  // A day is longer than any caller waits, and keeps the sum from overflowing.
  const lookup::Instant deadline = clock.now() + std::min<lookup::Duration>(wait_limit, std::chrono::hours(24));
  // Polling with try_lock keeps the wait bounded by the deadline, which a plain lock could not.
  // The first attempt comes before any deadline check, so a zero limit still gets a free lock.
  std::unique_lock lock(client.throttle.mutex, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (clock.now() >= deadline) return std::nullopt;
    clock.sleep(kPoll);
    lock.try_lock();
  }
  // Time spent waiting for the lock counts against the limit. With a limit of 5 s and 2 s spent, a
  // turn 3 s away is accepted and one 4 s away gives up before any request.
  const lookup::Instant now = clock.now();
  const lookup::Duration remaining = deadline > now ? deadline - now : lookup::Duration::zero();
  const lookup::Duration wait = lookup::time_to_turn(client.throttle.state, now);
  if (remaining < wait) return std::nullopt;

  std::optional<double> secs;
  if (song.length_ms) secs = static_cast<double>(*song.length_ms) / 1000.0;
  std::optional<std::string_view> album;
  if (song.album) album = *song.album;
  auto outcome = client.fetch(lookup::LyricsAsk{song.artist, song.title, album, secs});
  if (!outcome) {
    // A failed request is logged but not cached, so the song stays due for another lookup.
    log::info("tavro_core::lyrics", "lyrics: {} - {}: {}", song.artist, song.title,
              lookup::to_string(outcome.error()));
    return std::nullopt;
  }
  if (const auto* t = std::get_if<lookup::LrclibText>(&*outcome)) {
    cache.put(LookupKind::Lyrics, key, "lrclib", t->text);
  } else if (std::holds_alternative<lookup::LrclibInstrumental>(*outcome)) {
    // An empty body, unlike a missing one, counts as an answer and is not asked for again after
    // the retry time.
    cache.put(LookupKind::Lyrics, key, "lrclib", std::string());
  } else {
    cache.put(LookupKind::Lyrics, key, "lrclib", std::nullopt);
  }
  return std::move(*outcome);
}

}  // namespace

std::optional<Lyrics> from_local(const std::filesystem::path& song_file) {
  std::filesystem::path lrc = song_file;
  lrc.replace_extension("lrc");
  if (auto text = read_lrc(lrc)) {
    if (auto found = with_lines(parse_lrc(*text, "file"))) return found;
  }
  // A lyrics tag is held to the size of an ".lrc" file: larger is passed over.
  if (auto tag = tags::read_lyrics(song_file); tag && tag->size() <= kMaxLrcBytes) {
    return with_lines(parse_lrc(*tag, "tags"));
  }
  return std::nullopt;
}

std::optional<Lyrics> find(const std::filesystem::path& song_file, const SongQuery& song, LookupCache& cache,
                           lookup::LyricsClient* client, lookup::Duration wait_limit) {
  if (auto local = from_local(song_file)) return local;
  const std::string key = lookup::song_key(song);
  const std::optional<CachedLookup> entry = cache.get(LookupKind::Lyrics, key);
  // Without a client the cache alone decides, however old the entry is.
  if (client == nullptr || (entry && (entry->source == "reported" || entry->body))) return from_entry(entry);
  // Only an entry without a body gets here. A fetch time in the future gives a negative age, which
  // counts as recent.
  if (entry && base::sat_sub(library::now_secs(), entry->fetched_at) < kRetrySecs) return std::nullopt;

  std::optional<lookup::LrclibOutcome> outcome;
  {
    const lookup::InProgress held(client->in_progress_mutex, client->in_progress, key);
    // A second caller for the same key does not wait for the first; its entry has no body at this
    // point, so it gets none.
    if (!held.owns()) return from_entry(entry);
    outcome = ask(song, key, cache, *client, wait_limit);
  }
  if (!outcome) return from_entry(entry);
  if (const auto* t = std::get_if<lookup::LrclibText>(&*outcome)) return parse_lrc(t->text, "lrclib");
  if (std::holds_alternative<lookup::LrclibInstrumental>(*outcome)) return parse_lrc("", "lrclib");
  return std::nullopt;
}

bool needs_lookup(const SongQuery& song, LookupCache& cache) {
  const std::optional<CachedLookup> entry = cache.get(LookupKind::Lyrics, lookup::song_key(song));
  if (!entry) return true;
  if (entry->source == "reported" || entry->body) return false;
  // Together with the test above this mirrors the conditions in find, so change both together. At
  // exactly kRetrySecs the lookup is due in both.
  return base::sat_sub(library::now_secs(), entry->fetched_at) >= kRetrySecs;
}

void report_wrong(const SongQuery& song, LookupCache& cache) {
  // The source is tested before body and age, so this entry never expires. Local files are read
  // before the cache and still win.
  cache.put(LookupKind::Lyrics, lookup::song_key(song), "reported", std::nullopt);
}

}  // namespace tavro_core::lyrics
