/*
 * Answers song and artist queries from the cache, after one web step when a client is given and
 * either entry is stale. lookup_song_info reads both entries, claims the song's key, lets web_step
 * write its findings to the cache, then records or clears the failure note and reads the cache
 * again. The answer is built from cached bodies, not straight from web replies, so a failed step
 * can still show older data. The same song key links the song's cache entry, the set of lookups in
 * progress and the failure notes, the last two each under its own mutex.
 */
#include "info/info_lookup.h"

#include "base/log.h"
#include "base/numbers.h"
#include "info/musicbrainz.h"
#include "info/wikipedia.h"
#include "library/db/db.h"
#include "lookup/in_progress.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

namespace tavro_core::info {

namespace {

constexpr std::int64_t kEmptyFreshSecs = 2'592'000;  // 30 days
constexpr std::int64_t kFullFreshSecs = 7'776'000;   // 90 days
constexpr auto kNoteLifetime = std::chrono::seconds(600);

// An entry without a body records that nothing was found, and is asked again sooner. At 40 days
// old, an entry with a body is still fresh and one without is stale; an age exactly at the limit
// is stale too.
bool young_enough(const CachedLookup& entry) {
  const std::int64_t age = base::sat_sub(library::now_secs(), entry.fetched_at);
  return age < (entry.body ? kFullFreshSecs : kEmptyFreshSecs);
}

bool note_alive(lookup::Instant recorded, lookup::Instant now) {
  // A note from the "future" (another clock) stays, as its age is unknown.
  return recorded > now || now - recorded < kNoteLifetime;
}

// The web step of one song: what it found goes to the cache; a failure is
// returned as its note.
std::optional<std::string> web_step(const SongQuery& song, LookupCache& cache, lookup::LookupClient& client,
                                    lookup::Duration wait_limit, const std::string& song_key,
                                    const std::string& artist_key, bool song_fresh, bool artist_fresh) {
  namespace mb = lookup::musicbrainz;
  const std::string mb_name = lookup::host_of(client.services().musicbrainz);
  const std::string wiki_name = lookup::host_of(client.services().wikipedia);
  const std::string& site = client.services().musicbrainz_site;
  // No link counts as success without a text. A failed fetch becomes a note that web_step returns
  // before its cache.put, so an entry is not stored as complete when its text merely could not be
  // fetched.
  const auto wiki = [&](const std::optional<std::string>& link)
      -> std::expected<std::optional<Wiki>, std::string> {
    if (!link) return std::optional<Wiki>();
    auto found = lookup::wikipedia::summary(client, *link, wait_limit);
    if (!found) return std::unexpected(note_for_error(wiki_name, found.error()));
    return std::move(*found);
  };

  // Filled from the recording when the song step finds one; if still empty later, the artist is
  // searched by name.
  std::optional<std::string> artist_id;
  if (!song_fresh) {
    std::optional<double> secs;
    if (song.length_ms) secs = static_cast<double>(*song.length_ms) / 1000.0;
    auto hit = mb::search_recording(client, song.artist, song.title, secs, wait_limit);
    if (!hit) return note_for_error(mb_name, hit.error());
    if (!*hit) {
      // A clear "not found" is cached without a body, which holds off another search for 30 days.
      // The error returns write nothing, so a passing failure is not remembered as a miss.
      cache.put(LookupKind::Song, song_key, kSongSource, std::nullopt);
    } else {
      auto details = mb::recording_details(client, (*hit)->id, (*hit)->artist_id, wait_limit);
      if (!details) return note_for_error(mb_name, details.error());
      if (!*details) {
        cache.put(LookupKind::Song, song_key, kSongSource, std::nullopt);
      } else {
        const mb::RecordingDetails& d = **details;
        // Using the id credited on the recording saves a name search and avoids picking a
        // namesake.
        artist_id = d.artist_id;
        auto story = wiki(d.wikidata);
        if (!story) return story.error();
        SongInfo info;
        info.writers = d.writers;
        info.producers = d.producers;
        info.version = d.disambiguation;
        info.story = std::move(*story);
        const std::optional<std::uint16_t> hit_year = (*hit)->year;
        // With both years known the earlier one wins: 1975 from the search and 1973 from the
        // details give 1973. With one known, that one is used.
        if (hit_year && d.year) {
          info.year = std::min(*hit_year, *d.year);
        } else {
          info.year = hit_year ? hit_year : d.year;
        }
        info.musicbrainz_url = site + "/recording/" + d.id;
        // Stored before the artist is asked for, so a failure further down does not lose the song.
        cache.put(LookupKind::Song, song_key, kSongSource, write_song_info(info));
      }
    }
    // Tested only in this branch because the caller runs web_step when at least one entry is
    // stale: a fresh song already implies a stale artist.
    if (artist_fresh) return std::nullopt;
  }

  // Reached without an id when the song was fresh, was not found, or had no usable artist id.
  if (!artist_id) {
    auto found = mb::search_artist(client, song.artist, wait_limit);
    if (!found) return note_for_error(mb_name, found.error());
    if (!*found) {
      cache.put(LookupKind::Artist, artist_key, kArtistSource, std::nullopt);
      return std::nullopt;
    }
    artist_id = std::move(**found);
  }
  auto details = mb::artist_details(client, *artist_id, wait_limit);
  if (!details) return note_for_error(mb_name, details.error());
  if (!*details) {
    cache.put(LookupKind::Artist, artist_key, kArtistSource, std::nullopt);
    return std::nullopt;
  }
  mb::ArtistDetails& d = **details;
  auto bio = wiki(d.wikidata);
  if (!bio) return bio.error();
  ArtistInfo info;
  info.name = d.name;
  info.kind = d.kind;
  info.area = d.area;
  info.begin = d.begin;
  info.end = d.end;
  info.ended = d.ended;
  info.members = d.members;
  info.about = d.disambiguation;
  info.bio = std::move(*bio);
  info.musicbrainz_url = site + "/artist/" + d.id;
  cache.put(LookupKind::Artist, artist_key, kArtistSource, write_artist_info(info));
  return std::nullopt;
}

}  // namespace

std::string note_for_error(std::string_view service, const lookup::WebError& error) {
  switch (error.kind) {
    case lookup::WebErrorKind::Unreachable: return fmt::format("could not reach {}", service);
    case lookup::WebErrorKind::BadReply:
      return fmt::format("{} sent an answer that could not be read ({})", service, error.text);
    case lookup::WebErrorKind::Busy: return fmt::format("{} is busy (HTTP {})", service, error.status);
    case lookup::WebErrorKind::TooFar: return fmt::format("{} is busy; waiting before asking it again", service);
  }
  // Covers an enum value outside the listed cases, which would otherwise run off the end of the
  // function.
  return fmt::format("could not reach {}", service);
}

// A "reported" entry is accepted before its age is looked at, so it does not expire. A source that
// starts with "musicbrainz" but differs from kSongSource, such as "musicbrainz-2", is stale at any
// age; changing kSongSource thus makes stored songs be fetched anew. Other sources go by age
// alone.
bool is_fresh(const std::optional<CachedLookup>& entry) {
  if (!entry) return false;
  if (entry->source == "reported") return true;
  if (!young_enough(*entry)) return false;
  if (entry->source.size() > 10 && entry->source.starts_with("musicbrainz")) return entry->source == kSongSource;
  return true;
}

// Unlike is_fresh, this compares no builder version, so a change of kSongSource leaves artist
// entries valid.
bool is_artist_fresh(const std::optional<CachedLookup>& entry) {
  if (!entry) return false;
  if (entry->source == "reported") return true;
  return young_enough(*entry);
}

bool needs_lookup(const SongQuery& song, LookupCache& cache) {
  if (!is_fresh(cache.get(LookupKind::Song, lookup::song_key(song)))) return true;
  return !is_artist_fresh(cache.get(LookupKind::Artist, lookup::artist_cache_key(song)));
}

bool is_in_progress(lookup::LookupClient& client, const SongQuery& song) {
  const std::string key = lookup::song_key(song);
  std::lock_guard lock(client.in_progress_mutex);
  return client.in_progress.contains(key);
}

// Gives nothing both for a song without a note and for one whose note has expired. The text is
// copied while the lock is held, as another thread may erase the entry right after; expired notes
// are removed in lookup_song_info, not here.
std::optional<std::string> recent_outcome(lookup::LookupClient& client, const SongQuery& song) {
  const std::string key = lookup::song_key(song);
  const lookup::Instant now = client.clock().now();
  std::lock_guard lock(client.outcomes_mutex);
  const auto it = client.recent_outcomes.find(key);
  if (it == client.recent_outcomes.end() || !note_alive(it->second.second, now)) return std::nullopt;
  return it->second.first;
}

Info lookup_song_info(const SongQuery& song, LookupCache& cache, lookup::LookupClient* client,
                      lookup::Duration wait_limit) {
  const std::string key = lookup::song_key(song);
  const std::string artist_key = lookup::artist_cache_key(song);
  std::optional<CachedLookup> song_entry = cache.get(LookupKind::Song, key);
  std::optional<CachedLookup> artist_entry = cache.get(LookupKind::Artist, artist_key);

  if (client != nullptr) {
    const bool song_fresh = is_fresh(song_entry);
    const bool artist_fresh = is_artist_fresh(artist_entry);
    if (!song_fresh || !artist_fresh) {
      // The claim lives to the end of this block, past the second cache read.
      const lookup::InProgress held(client->in_progress_mutex, client->in_progress, key);
      if (held.owns()) {
        const std::optional<std::string> note =
            web_step(song, cache, *client, wait_limit, key, artist_key, song_fresh, artist_fresh);
        {
          // The time is taken and the mutex locked only after web_step has returned, so
          // recent_outcome is not held up while requests run.
          const lookup::Instant now = client->clock().now();
          std::lock_guard lock(client->outcomes_mutex);
          // Sweeps the expired notes of all songs, which keeps the map from growing with every
          // song that ever failed.
          std::erase_if(client->recent_outcomes, [&](const auto& e) { return !note_alive(e.second.second, now); });
          if (note) {
            client->recent_outcomes.insert_or_assign(key, std::make_pair(*note, now));
          } else {
            // A step without failure clears the song's earlier note, so an old error is not shown
            // beside new data.
            client->recent_outcomes.erase(key);
          }
        }
        if (note) log::info("tavro_core::info", "info: {} - {}: {}", song.artist, song.title, *note);
      }
      // Read again even when the key was not owned, since the other thread may have stored
      // something by now.
      song_entry = cache.get(LookupKind::Song, key);
      artist_entry = cache.get(LookupKind::Artist, artist_key);
    }
  }

  Info info;
  // Freshness decides only whether to ask the web, so a stale body is still shown. A body that
  // cannot be read leaves its half of the answer empty without affecting the other half.
  if (song_entry && song_entry->body) {
    if (auto read = read_song_info(*song_entry->body)) info.song = std::move(*read);
  }
  if (artist_entry && artist_entry->body) {
    if (auto read = read_artist_info(*artist_entry->body)) info.artist = std::move(*read);
  }
  // Worked out for each call because it depends on the caller's own year and album, while the
  // cached entry serves any copy of the song.
  if (info.song) info.song->copy = copy_note(*info.song, song.year, song.album);
  return info;
}

}  // namespace tavro_core::info
