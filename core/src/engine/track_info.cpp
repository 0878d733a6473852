/*
 * Decides whether two track records describe the same track, field by field, with the tags
 * compared last and their gain values going through gain_values_equal.
 */
#include "engine/track_info.h"

namespace tavro_core::engine {

namespace {

bool same_tags(const tags::TrackTags& a, const tags::TrackTags& b) {
  return a.title == b.title && a.artist == b.artist && a.album == b.album && a.album_artist == b.album_artist &&
         a.artist_sort == b.artist_sort && a.album_artist_sort == b.album_artist_sort && a.genre == b.genre &&
         a.track_no == b.track_no && a.track_total == b.track_total && a.disc_no == b.disc_no &&
         a.disc_total == b.disc_total && a.year == b.year && a.duration == b.duration &&
         a.bit_depth == b.bit_depth && gain_values_equal(gain_values_of(a), gain_values_of(b));
}

}  // namespace

// Two absent values count as equal. A record holding a NaN gain therefore differs even from its
// own copy.
bool gain_values_equal(const GainValues& a, const GainValues& b) {
  // std::optional<float> compares its floats with ==, under which NaN is
  // unequal to everything.
  return a.track_gain == b.track_gain && a.track_peak == b.track_peak && a.album_gain == b.album_gain &&
         a.album_peak == b.album_peak;
}

bool same_track(const TrackInfo& a, const TrackInfo& b) {
  // path::compare works on the path's text and never touches the disk, so two spellings of one
  // file differ.
  if (a.path.compare(b.path) != 0) return false;
  if (a.sample_rate != b.sample_rate || a.channels != b.channels || a.codec != b.codec || a.bits != b.bits ||
      a.frames != b.frames) {
    return false;
  }
  if (a.tags.has_value() != b.tags.has_value()) return false;
  // Presence already matches here, so a missing `a.tags` means both are missing.
  return !a.tags || same_tags(*a.tags, *b.tags);
}

}  // namespace tavro_core::engine
