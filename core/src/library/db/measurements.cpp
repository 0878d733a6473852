/*
 * Keeps loudness and feature rows for tracks and answers which tracks still need work, which
 * results are current and whether a table has changed. Loudness leads: a track turns up in
 * features_to_measure only once its loudness row carries the track's present stamp, and a row
 * without a gain is enough for that. A PendingTrack from a query goes back into the matching store
 * call, where its mtime_ns and size become the row's stamp. The SQL macros are joined as string
 * literals, so a list and its count share one condition.
 */
#include "library/db/measurements.h"

#include "base/numbers.h"
#include "base/replay_gain.h"
#include "library/db/paths.h"
#include "library/db/rows.h"

namespace tavro_core::library {
namespace {

// The statements below name the version as the literal 1.
static_assert(FEATURES_VERSION == 1);

// Measurements are never taken of a server's songs or of files that cannot
// be played.
#define TAVRO_MEASURABLE " FROM tracks t JOIN libraries l ON l.id = t.library_id "
// Separate from the FROM part because each pending query puts its own joins between the two and
// then goes on with AND.
#define TAVRO_MEASURABLE_WHERE " WHERE t.playable = 1 AND l.server IS NULL "

// The left join keeps tracks without a loudness row. Their d columns are NULL, and a != against
// NULL is not true in SQL, so the IS NULL test is needed to catch them. A row stamped 100 for a
// track whose mtime_ns is now 200 is pending even if the sizes agree.
#define TAVRO_LOUDNESS_PENDING                                                   \
  TAVRO_MEASURABLE "LEFT JOIN loudness d ON d.track_id = t.id" TAVRO_MEASURABLE_WHERE \
  "AND (d.track_id IS NULL OR d.mtime_ns != t.mtime_ns OR d.size != t.size)"

// Loudness comes first: only a track with a current level is pending here.
#define TAVRO_FEATURES_PENDING                                                                           \
  TAVRO_MEASURABLE "JOIN loudness d ON d.track_id = t.id AND d.mtime_ns = t.mtime_ns AND d.size = t.size " \
  "LEFT JOIN features f ON f.track_id = t.id" TAVRO_MEASURABLE_WHERE                                     \
  "AND (f.track_id IS NULL OR f.mtime_ns != t.mtime_ns OR f.size != t.size OR f.version != 1)"

// rows::next_track_file reads these columns in pending(), so a change of order or number here must
// be matched there.
#define TAVRO_PENDING_COLUMNS "SELECT t.id, l.root, t.rel_path, t.mtime_ns, t.size"

// Current rows with a level: the stamp matches the track's.
#define TAVRO_CURRENT_LEVELS                                                                      \
  " FROM loudness d JOIN tracks t ON t.id = d.track_id JOIN libraries l ON l.id = t.library_id " \
  "WHERE d.mtime_ns = t.mtime_ns AND d.size = t.size AND d.gain_db IS NOT NULL"

// A row's level, none when its gain is not one to take (base/replay_gain.h);
// a peak not to take is dropped alone.
sql::Result<std::optional<Level>> read_level(const sql::Statement& s, int gain_col) {
  // The gain is read as a plain number because TAVRO_CURRENT_LEVELS leaves out NULL gains. The
  // peak must be selected right after the gain.
  TAVRO_TRY(gain, s.f64(gain_col));
  TAVRO_TRY(peak, s.opt_f64(gain_col + 1));
  const std::optional<float> taken = base::taken_gain_db(*gain);
  if (!taken) return std::optional<Level>();
  return Level{*taken, base::taken_peak(*peak)};
}

// The SQL must use ?1 for the limit and ?2 for the id to start after. Passing the last id of one
// batch into the next call walks the whole list: after_id 40 with limit 10 gives the ten lowest
// pending ids above 40, and a track that stays pending does not come round again in the same walk.
sql::Result<std::vector<PendingTrack>> pending(LibraryDb& db, std::string_view sql, std::size_t limit,
                                               std::int64_t after_id) {
  TAVRO_TRY(stmt, db.prepare(sql));
  // SQLite takes a negative LIMIT as no limit, hence sat_cast rather than a plain conversion.
  if (auto b = stmt->bind(1, base::sat_cast<std::int64_t>(limit)); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(2, after_id); !b) return std::unexpected(b.error());
  return sql::collect<PendingTrack>(*stmt, rows::next_track_file);
}

sql::Result<std::uint64_t> count(LibraryDb& db, std::string_view sql) {
  TAVRO_TRY(stmt, db.prepare(sql));
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::uint64_t{0};
  return stmt->size(0);
}

// Expects the row count, the total and the id total in that order. The queries use TOTAL, which
// gives 0.0 over no rows where SUM would give NULL, so an empty table reads as a default
// fingerprint.
sql::Result<TableFingerprint> fingerprint(LibraryDb& db, std::string_view sql) {
  TAVRO_TRY(stmt, db.prepare(sql));
  TAVRO_TRY(row, stmt->step());
  TableFingerprint out;
  if (!*row) return out;
  TAVRO_TRY(rows, stmt->size(0));
  TAVRO_TRY(total, stmt->f64(1));
  TAVRO_TRY(ids, stmt->f64(2));
  out.rows = *rows;
  out.total = *total;
  out.id_total = *ids;
  return out;
}

}  // namespace

std::string_view loudness_word(LoudnessSource source) {
  switch (source) {
    case LoudnessSource::Tag: return "tag";
    case LoudnessSource::Measured: return "measured";
    case LoudnessSource::Failed: return "failed";
  }
  // Reached only by a value outside the enum.
  return {};
}

sql::Result<std::vector<PendingTrack>> loudness_to_measure(LibraryDb& db, std::size_t limit, std::int64_t after_id) {
  return pending(db, TAVRO_PENDING_COLUMNS TAVRO_LOUDNESS_PENDING " AND t.id > ?2 ORDER BY t.id LIMIT ?1", limit,
                 after_id);
}

sql::Result<std::uint64_t> loudness_pending_count(LibraryDb& db) {
  return count(db, "SELECT COUNT(*)" TAVRO_LOUDNESS_PENDING);
}

sql::Result<std::vector<PendingTrack>> features_to_measure(LibraryDb& db, std::size_t limit, std::int64_t after_id) {
  return pending(db, TAVRO_PENDING_COLUMNS TAVRO_FEATURES_PENDING " AND t.id > ?2 ORDER BY t.id LIMIT ?1", limit,
                 after_id);
}

sql::Result<std::uint64_t> features_pending_count(LibraryDb& db) {
  return count(db, "SELECT COUNT(*)" TAVRO_FEATURES_PENDING);
}

// Looks at the stamp but not at playable, so a track since marked unplayable keeps its level while
// the stamp matches.
sql::Result<std::unordered_map<std::int64_t, Level>> loudness_of_tracks(LibraryDb& db) {
  TAVRO_TRY(stmt, db.prepare("SELECT d.track_id, d.gain_db, d.peak" TAVRO_CURRENT_LEVELS));
  std::unordered_map<std::int64_t, Level> out;
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    TAVRO_TRY(id, stmt->i64(0));
    TAVRO_TRY(level, read_level(*stmt, 1));
    // A gain that read_level turns down leaves the track out of the map, just like a track without
    // a row.
    if (*level) out[*id] = **level;
  }
  return out;
}

sql::Result<Levels> loudness_by_path(LibraryDb& db) {
  TAVRO_TRY(stmt, db.prepare("SELECT l.root, t.rel_path, d.gain_db, d.peak" TAVRO_CURRENT_LEVELS));
  Levels out;
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    TAVRO_TRY(root, stmt->text(0));
    TAVRO_TRY(rel, stmt->text(1));
    TAVRO_TRY(level, read_level(*stmt, 2));
    // Should two rows join to the same path, the one read later replaces the other.
    if (*level) out[join_rel_path(*root, *rel)] = **level;
  }
  return out;
}

sql::Result<std::vector<TrackFeatures>> features_of_tracks(LibraryDb& db) {
  TAVRO_TRY(stmt, db.prepare("SELECT f.track_id, f.data FROM features f JOIN tracks t ON t.id = f.track_id "
                       "WHERE f.mtime_ns = t.mtime_ns AND f.size = t.size AND f.version = 1 AND f.data IS NOT NULL"));
  std::vector<TrackFeatures> out;
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    TAVRO_TRY(id, stmt->i64(0));
    TAVRO_TRY(data, stmt->opt_blob(1));
    // A blob of another length is no record of this format.
    if (!*data || (*data)->size() != FeatureBlob::SIZE) continue;
    TrackFeatures record{*id, {}};
    // The length check above makes the copy fill the array exactly.
    std::copy((*data)->begin(), (*data)->end(), record.features.bytes.begin());
    out.push_back(record);
  }
  return out;
}

// TOTAL skips NULL gains, so a failed row still counts through its size and id. Gains of -6.5 and
// NULL with sizes 1000 and 2000 give a total of 2993.5.
sql::Result<TableFingerprint> loudness_stats(LibraryDb& db) {
  return fingerprint(db, "SELECT COUNT(*), TOTAL(gain_db) + TOTAL(size), TOTAL(track_id) FROM loudness");
}

// Filters on data as features_of_tracks does: a first row stored without data adds nothing to read
// and leaves the fingerprint as it was.
sql::Result<TableFingerprint> features_stats(LibraryDb& db) {
  return fingerprint(db, "SELECT COUNT(*), TOTAL(size), TOTAL(track_id) FROM features WHERE data IS NOT NULL");
}

sql::Status store_loudness(LibraryDb& db, const PendingTrack& track, const std::optional<Level>& level,
                           LoudnessSource source) {
  // The SELECT yields no row once the track is gone, so nothing is inserted and the statement
  // still succeeds. Its WHERE clause also keeps SQLite from parsing ON CONFLICT as the ON of a
  // join.
  TAVRO_TRY(stmt, db.prepare(
                "INSERT INTO loudness (track_id, mtime_ns, size, gain_db, peak, source) "
                "SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE EXISTS (SELECT 1 FROM tracks WHERE id = ?1) "
                "ON CONFLICT (track_id) DO UPDATE SET mtime_ns = excluded.mtime_ns, size = excluded.size, "
                "gain_db = excluded.gain_db, peak = excluded.peak, source = excluded.source"));
  std::optional<double> gain;
  std::optional<double> peak;
  if (level) {
    gain = level->gain_db;
    if (level->peak) peak = *level->peak;
  }
  // If a track listed with mtime_ns 100 is updated to 200 during the measuring, the row is stored
  // with 100, fails to match and makes the track pending again. An absent level binds NULL for
  // gain and peak.
  if (auto b = stmt->bind_all(track.id, track.mtime_ns, base::sat_cast<std::int64_t>(track.size), gain, peak,
                              loudness_word(source));
      !b) {
    return b;
  }
  return stmt->run();
}

sql::Status store_features(LibraryDb& db, const PendingTrack& track, const std::optional<FeatureBlob>& features) {
  TAVRO_TRY(stmt, db.prepare(
                "INSERT INTO features (track_id, mtime_ns, size, version, data) "
                "SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM tracks WHERE id = ?1) "
                "ON CONFLICT (track_id) DO UPDATE SET mtime_ns = excluded.mtime_ns, size = excluded.size, "
                "version = excluded.version, data = excluded.data"));
  if (auto b = stmt->bind_all(track.id, track.mtime_ns, base::sat_cast<std::int64_t>(track.size), FEATURES_VERSION);
      !b) {
    return b;
  }
  // bind_all has filled ?1 to ?4, and the blob needs its own call for ?5. The pending query does
  // not look at data, so a NULL here with a current stamp and version still takes the track off
  // the list.
  auto data = features ? stmt->bind_blob(5, features->bytes) : stmt->bind(5, std::nullopt);
  if (!data) return data;
  return stmt->run();
}

#undef TAVRO_CURRENT_LEVELS
#undef TAVRO_PENDING_COLUMNS
#undef TAVRO_FEATURES_PENDING
#undef TAVRO_LOUDNESS_PENDING
#undef TAVRO_MEASURABLE_WHERE
#undef TAVRO_MEASURABLE

}  // namespace tavro_core::library
