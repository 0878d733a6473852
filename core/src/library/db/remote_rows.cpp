/*
 * Queues actions for remote servers in the remote_outbox table and reads them back until they are
 * marked sent. An action is stored as its word with a null sent_at; pending_outbox hands out the
 * unsent rows, and the two mark methods stamp sent_at without deleting anything. Stamped rows stay
 * visible to pending_targets_of until purge_sent_outbox removes them by age. Enum values pass
 * through outbox_word and outbox_action, but some statements spell 'play', 'star' and 'unstar' in
 * their SQL, so a changed word has to change there too.
 */
#include "library/db/remote_rows.h"

#include "library/db/rows.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tavro_core::library {
namespace {

// outbox_action searches this list, so an action missing here could be queued but would read back
// as unknown and be skipped by pending_outbox.
constexpr std::array<OutboxAction, 5> all_actions{OutboxAction::Play, OutboxAction::Star, OutboxAction::Unstar,
                                                  OutboxAction::PlaylistSave, OutboxAction::PlaylistDelete};

// Expects a statement that is already bound and has its text in column 0. Repeated targets
// collapse into one, and an error part way drops what was gathered.
sql::Result<std::unordered_set<std::string>> target_set(sql::Statement& stmt) {
  std::unordered_set<std::string> out;
  for (;;) {
    TAVRO_TRY(row, stmt.step());
    if (!*row) return out;
    TAVRO_TRY(target, stmt.text(0));
    out.insert(std::move(*target));
  }
}

}  // namespace

std::string_view outbox_word(OutboxAction action) {
  switch (action) {
    case OutboxAction::Play: return "play";
    case OutboxAction::Star: return "star";
    case OutboxAction::Unstar: return "unstar";
    case OutboxAction::PlaylistSave: return "playlist_save";
    case OutboxAction::PlaylistDelete: return "playlist_delete";
  }
  // Reached only by a value outside the enum, since the switch returns for each named action.
  return {};
}

std::optional<OutboxAction> outbox_action(std::string_view word) {
  const auto it = std::find_if(all_actions.begin(), all_actions.end(),
                               [&](OutboxAction a) { return outbox_word(a) == word; });
  if (it == all_actions.end()) return std::nullopt;
  return *it;
}

sql::Status LibraryDb::enqueue_remote_action(std::string_view server, OutboxAction action, std::string_view target,
                                             std::int64_t at) {
  TAVRO_TRY(stmt, prepare("INSERT INTO remote_outbox (server, action, target, at) VALUES (?1, ?2, ?3, ?4)"));
  if (auto b = stmt->bind_all(server, outbox_word(action), target, at); !b) return b;
  return stmt->run();
}

sql::Result<std::vector<OutboxItem>> LibraryDb::pending_outbox() {
  // Id order keeps a star and a later unstar of the same target in the sequence they were queued.
  TAVRO_TRY(stmt, prepare("SELECT id, server, action, target, at FROM remote_outbox WHERE sent_at IS NULL ORDER BY id"));
  std::vector<OutboxItem> out;
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) return out;
    TAVRO_TRY(word, stmt->text_view(2));
    // A word this version does not know stays in the table, never sent.
    const auto action = outbox_action(*word);
    if (!action) continue;
    TAVRO_TRY(id, stmt->i64(0));
    TAVRO_TRY(server, stmt->text(1));
    TAVRO_TRY(target, stmt->text(3));
    TAVRO_TRY(at, stmt->i64(4));
    out.push_back(OutboxItem{*id, std::move(*server), *action, std::move(*target), *at});
  }
}

// An id without a row changes nothing and still succeeds; marking a sent row again moves its time
// forward to now.
sql::Status LibraryDb::mark_outbox_item_sent(std::int64_t id) {
  TAVRO_TRY(stmt, prepare("UPDATE remote_outbox SET sent_at = ?2 WHERE id = ?1"));
  if (auto b = stmt->bind_all(id, now_secs()); !b) return b;
  return stmt->run();
}

sql::Status LibraryDb::mark_outbox_sent(std::string_view server, OutboxAction action, std::string_view target,
                                        std::int64_t up_to_id) {
  // The id bound protects actions queued while a send was under way: with rows 4 and 7 for the
  // same target and up_to_id 5, row 4 is stamped and row 7 stays pending.
  TAVRO_TRY(stmt, prepare("UPDATE remote_outbox SET sent_at = ?4 WHERE server = ?1 AND action = ?2 AND target = ?3 "
                          "AND sent_at IS NULL AND id <= ?5"));
  if (auto b = stmt->bind_all(server, outbox_word(action), target, now_secs(), up_to_id); !b) return b;
  return stmt->run();
}

sql::Result<std::unordered_set<std::string>> LibraryDb::pending_targets(std::string_view server, OutboxAction action) {
  TAVRO_TRY(stmt, prepare("SELECT target FROM remote_outbox WHERE server = ?1 AND action = ?2 AND sent_at IS NULL"));
  if (auto b = stmt->bind_all(server, outbox_word(action)); !b) return std::unexpected(b.error());
  return target_set(*stmt);
}

sql::Result<std::unordered_set<std::string>> LibraryDb::pending_targets_of(std::string_view server, std::int64_t since) {
  // Recently sent rows count as well: with since 1000, a row sent at 1000 is included and one sent
  // at 999 is not. The set does not tell stars from unstars.
  TAVRO_TRY(stmt, prepare("SELECT target FROM remote_outbox WHERE server = ?1 AND action IN ('star', 'unstar') "
                          "AND (sent_at IS NULL OR sent_at >= ?2)"));
  if (auto b = stmt->bind_all(server, since); !b) return std::unexpected(b.error());
  return target_set(*stmt);
}

// A target without unsent plays is absent from the map, not present with 0.
sql::Result<std::unordered_map<std::string, std::uint32_t>> LibraryDb::pending_play_counts(std::string_view server) {
  TAVRO_TRY(stmt, prepare("SELECT target, COUNT(*) FROM remote_outbox WHERE server = ?1 AND action = 'play' "
                          "AND sent_at IS NULL GROUP BY target"));
  if (auto b = stmt->bind(1, server); !b) return std::unexpected(b.error());
  std::unordered_map<std::string, std::uint32_t> out;
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) return out;
    TAVRO_TRY(target, stmt->text(0));
    TAVRO_TRY(count, stmt->i64(1));
    // Clamped before narrowing, because a plain cast would wrap 4294967296 to 0.
    out[std::move(*target)] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*count, 0, UINT32_MAX));
  }
}

sql::Result<std::uint64_t> LibraryDb::purge_sent_outbox(std::int64_t before) {
  // The bound is exclusive, so a row sent exactly at `before` stays. Unsent rows are kept however
  // old they are.
  TAVRO_TRY(stmt, prepare("DELETE FROM remote_outbox WHERE sent_at IS NOT NULL AND sent_at < ?1"));
  if (auto b = stmt->bind(1, before); !b) return std::unexpected(b.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return static_cast<std::uint64_t>(changes());
}

}  // namespace tavro_core::library
