#pragma once
// Bytes that hosts hold out of one budget: buffered request bodies, answers
// not yet sent. Most of it is shared so that one host's holdings are at most
// half of what the others leave; a fixed part only small holdings may use,
// a few per host, so that however many hosts fill the shared part with
// large ones, a new host still finds room for an ordinary form or answer.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavro::server {

struct ByteBudget {
  std::size_t total = 0;
  std::size_t reserve = 0;  // of `total`, only for holdings of at most `small` bytes
  std::size_t small = 0;
  // A host that holds nothing of the shared part may take all that is free
  // there, and any size while nothing at all is held there, so that one
  // holding larger than a share, or than the budget, can still be had.
  bool alone_takes_all = false;
};

class HostBudget {
 public:
  // One holding: a body, an answer.
  struct Hold {
    std::size_t bytes = 0;
    bool reserved = false;  // held in the small part
  };

  explicit HostBudget(const ByteBudget& limits);

  // Grows `hold` of `host` to `bytes`; false (and the hold unchanged) when
  // there is no room. `small`: the holding never grows past the small size,
  // so it may move to the small part when the shared part has no room.
  bool grow(const std::string& host, Hold& hold, std::size_t bytes, bool small);
  void release(const std::string& host, Hold& hold);

  // What one host may hold of the small part.
  std::size_t small_per_host() const { return 2 * limits_.small; }
  // Bytes held in all.
  std::size_t in_use() const;

 private:
  struct OfHost {
    std::size_t shared = 0;
    std::size_t reserved = 0;
  };
  const ByteBudget limits_;
  const std::size_t shared_total_;  // the budget less the small part
  mutable std::mutex mutex_;        // protects shared_, reserved_ and hosts_
  std::size_t shared_ = 0;
  std::size_t reserved_ = 0;
  std::unordered_map<std::string, OfHost> hosts_;  // no entry whose counts are both zero
};

}  // namespace tavro::server
