/*
 * Keeps an account's playing devices by expiry time alone. track_stream is the one function here
 * that changes the lists: it prunes the user's expired entries, then renews, refuses or adds the
 * device. current_streams and count_recent apply the same expiry test to what is stored but remove
 * nothing, so an expired entry can stay in memory until that user's next track_stream. A refusal
 * carries the labels and the shortest wait, which stream_limit_message turns into text without
 * touching the registry.
 */
#include "server/registry.h"

#include <fmt/core.h>

#include <algorithm>

namespace tavro::server::registry {

struct StreamRegistryAccess {
  using Map = std::map<std::string, std::vector<StreamEntry>, std::less<>>;
  static Map& users(StreamRegistry& registry) { return registry.users_; }
  static const Map& users(const StreamRegistry& registry) { return registry.users_; }
  static std::mutex& mutex(const StreamRegistry& registry) { return registry.mutex_; }
};

namespace {

using namespace std::chrono_literals;

constexpr auto kUnknownLength = 300s;
constexpr auto kLongestLength = 3600s;
constexpr auto kMargin = 60s;

bool alive(const StreamEntry& entry, StreamClock::time_point now) { return entry.expires > now; }

}  // namespace

std::shared_ptr<StreamRegistry> new_stream_registry() { return std::make_shared<StreamRegistry>(); }

StreamClock::duration stream_time_to_live(std::optional<std::chrono::milliseconds> length) {
  std::chrono::milliseconds counted = kUnknownLength;
  // A length of 0 counts as known: it gives 60 s in all, an absent one 360 s, and a two-hour song
  // is cut to 3600 s and gives 3660 s.
  if (length && length->count() >= 0) counted = std::min<std::chrono::milliseconds>(*length, kLongestLength);
  return counted + kMargin;
}

std::expected<void, StreamRefusal> track_stream(StreamRegistry& registry, std::string_view user,
                                                std::string_view device, std::string_view label,
                                                std::optional<std::chrono::milliseconds> length, std::uint32_t limit,
                                                StreamClock::time_point now) {
  const auto expires = now + stream_time_to_live(length);
  std::lock_guard lock(StreamRegistryAccess::mutex(registry));
  auto& map = StreamRegistryAccess::users(registry);
  auto it = map.find(user);
  if (it == map.end()) it = map.emplace(std::string(user), std::vector<StreamEntry>{}).first;
  auto& entries = it->second;
  // Must run before the search and the limit check: a device whose own entry has expired is then
  // treated as new and can be refused.
  std::erase_if(entries, [&](const StreamEntry& e) { return !alive(e, now); });

  const auto same =
      std::find_if(entries.begin(), entries.end(), [&](const StreamEntry& e) { return e.device == device; });
  if (same != entries.end()) {
    // A 3600 s song noted at 0 s expires at 3660 s; a 180 s song on the same device at 100 s would
    // give 340 s, so 3660 s stays.
    same->expires = std::max(same->expires, expires);
    same->label = std::string(label);
    return {};
  }
  // The list can be longer than `limit` if an earlier call allowed more, hence not a test for
  // equality.
  if (entries.size() >= limit) {
    StreamRefusal refusal;
    for (const auto& e : entries) {
      refusal.labels.push_back(e.label);
      const auto wait = e.expires - now;
      if (!refusal.wait || wait < *refusal.wait) refusal.wait = wait;
    }
    // Reached with a limit of 0, when the list was just created or pruned to nothing. `entries`
    // dangles after this.
    if (entries.empty()) map.erase(it);
    return std::unexpected(std::move(refusal));
  }
  entries.push_back({std::string(device), std::string(label), expires});
  return {};
}

std::vector<StreamEntry> current_streams(const StreamRegistry& registry, std::string_view user,
                                         StreamClock::time_point now) {
  std::lock_guard lock(StreamRegistryAccess::mutex(registry));
  const auto& map = StreamRegistryAccess::users(registry);
  std::vector<StreamEntry> out;
  if (const auto it = map.find(user); it != map.end()) {
    std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(out),
                 [&](const StreamEntry& e) { return alive(e, now); });
  }
  return out;
}

std::size_t count_recent(const StreamRegistry& registry, std::string_view user, StreamClock::time_point now) {
  return current_streams(registry, user, now).size();
}

std::string stream_limit_message(const StreamRefusal& refusal) {
  const std::size_t n = refusal.labels.size();
  const std::string devices = n == 1 ? std::string("another device") : fmt::format("{} devices", n);
  std::string labels;
  for (const auto& label : refusal.labels) {
    if (!labels.empty()) labels += ", ";
    labels += label;
  }
  const auto wait = refusal.wait.value_or(StreamClock::duration::zero());
  const std::int64_t seconds =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  // Adding 59 rounds up: 60 s gives 1 minute, 61 s gives 2, and 0 s is raised to 1.
  const std::int64_t minutes = std::max<std::int64_t>(1, (seconds + 59) / 60);
  return fmt::format("Already playing on {} ({}), the most this account allows. Try again in {} minute{}.", devices,
                     labels, minutes, minutes == 1 ? "" : "s");
}

}  // namespace tavro::server::registry
