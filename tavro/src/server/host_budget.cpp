/*
 * Counts held bytes in two parts, shared and reserved, each as a global sum and a per-host sum
 * that must change together under the mutex. A holding lies wholly in one part: grow charges the
 * increase or moves the holding into the reserve, and release takes back what the Hold records.
 * The Hold does not name its host, so the caller must pass the same one to both calls.
 */
#include "server/host_budget.h"

#include <algorithm>

namespace tavro::server {

// Capping the reserve at the total keeps the subtraction for shared_total_ from wrapping below
// zero.
HostBudget::HostBudget(const ByteBudget& limits)
    : limits_{limits.total, std::min(limits.reserve, limits.total), limits.small, limits.alone_takes_all},
      shared_total_(limits_.total - limits_.reserve) {}

bool HostBudget::grow(const std::string& host, Hold& hold, std::size_t bytes, bool small) {
  // A holding never shrinks here: a smaller size succeeds and leaves the larger charge in place.
  if (bytes <= hold.bytes) return true;
  std::lock_guard lock(mutex_);
  const auto it = hosts_.try_emplace(host).first;
  OfHost& mine = it->second;
  const std::size_t more = bytes - hold.bytes;
  const auto reserve_takes = [&](std::size_t n) {
    return n <= limits_.reserve - reserved_ && mine.reserved + n <= small_per_host();
  };
  if (hold.reserved) {
    if (reserve_takes(more)) {
      reserved_ += more;
      mine.reserved += more;
      hold.bytes = bytes;
      return true;
    }
  } else {
    // The shared part can be overdrawn by a holding taken alone.
    const std::size_t free = shared_ < shared_total_ ? shared_total_ - shared_ : 0;
    const std::size_t others = shared_ - mine.shared;
    // With a shared part of 100 and 40 held by others, this host may reach (100 - 40) / 2 = 30.
    const std::size_t share = others < shared_total_ ? (shared_total_ - others) / 2 : 0;
    const bool alone = limits_.alone_takes_all && mine.shared == 0;
    if ((alone && shared_ == 0) || (more <= free && (alone || mine.shared + more <= share))) {
      shared_ += more;
      mine.shared += more;
      hold.bytes = bytes;
      return true;
    }
    // The whole holding moves over, so a small one never straddles both parts.
    if (small && bytes <= limits_.small && reserve_takes(bytes)) {
      // Growing from 3 to 5 bytes gives back 3 shared and charges all 5 to the reserve, not just
      // the 2 added.
      shared_ -= hold.bytes;
      mine.shared -= hold.bytes;
      reserved_ += bytes;
      mine.reserved += bytes;
      hold = Hold{bytes, true};
      return true;
    }
  }
  // try_emplace may have added an entry just for this refused request.
  if (mine.shared == 0 && mine.reserved == 0) hosts_.erase(it);
  return false;
}

void HostBudget::release(const std::string& host, Hold& hold) {
  if (hold.bytes == 0) return;
  std::lock_guard lock(mutex_);
  const auto it = hosts_.find(host);
  if (it != hosts_.end()) {
    OfHost& mine = it->second;
    if (hold.reserved) {
      reserved_ -= hold.bytes;
      mine.reserved -= hold.bytes;
    } else {
      shared_ -= hold.bytes;
      mine.shared -= hold.bytes;
    }
    if (mine.shared == 0 && mine.reserved == 0) hosts_.erase(it);
  }
  // Clearing the hold makes a second release do nothing.
  hold = Hold{};
}

std::size_t HostBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return shared_ + reserved_;
}

}  // namespace tavro::server
