#pragma once
// The stream registry: which devices of each account are playing, so that an
// account plays on at most `streams_per_user` devices at once. Every stream or
// download notes its device with an expiry that follows from the song's
// length; nothing releases a device early. Kept in memory only; created empty
// when the server starts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::server::registry {

using StreamClock = std::chrono::steady_clock;

// One playing device of an account.
struct StreamEntry {
  std::string device;  // the sign-in's device: "app:{client}@{address}" or "key:{id}"
  std::string label;   // the name shown to the account's other devices
  StreamClock::time_point expires;
  friend bool operator==(const StreamEntry&, const StreamEntry&) = default;
};

// A new device refused because the account already plays on enough of them.
struct StreamRefusal {
  std::vector<std::string> labels;           // of every playing device, in the order they were first noted
  std::optional<StreamClock::duration> wait;  // until the first of them expires; none only without devices
  friend bool operator==(const StreamRefusal&, const StreamRefusal&) = default;
};

// Thread model: shared by every request thread. Each operation takes
// `mutex_` for its whole run and does no input or output under it. Callers
// that also hold the database lock take that one first.
class StreamRegistry {
 public:
  StreamRegistry() = default;
  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;

 private:
  friend struct StreamRegistryAccess;
  mutable std::mutex mutex_;  // protects users_
  // By user name (bytes compared); each list in the order its devices were
  // first noted. A list left empty by pruning is removed.
  std::map<std::string, std::vector<StreamEntry>, std::less<>> users_;
};

// An empty registry, as the server state holds it.
std::shared_ptr<StreamRegistry> new_stream_registry();

// How long a noted request counts: the song's length (300 s when unknown or
// negative, at most 3600 s) plus a margin of 60 s.
StreamClock::duration stream_time_to_live(std::optional<std::chrono::milliseconds> length);

// Notes a stream of `device` for `user`, expiring now + the time to live. A
// device already playing is always accepted and its expiry only moves
// forward; a new device is refused while `limit` devices play (a limit of 0
// refuses every new device). Expired entries are dropped first; an entry
// whose expiry equals `now` has expired.
std::expected<void, StreamRefusal> track_stream(StreamRegistry& registry, std::string_view user,
                                                std::string_view device, std::string_view label,
                                                std::optional<std::chrono::milliseconds> length, std::uint32_t limit,
                                                StreamClock::time_point now);

// The user's devices that are still playing at `now`, in the order noted.
std::vector<StreamEntry> current_streams(const StreamRegistry& registry, std::string_view user,
                                         StreamClock::time_point now);

// How many devices of the user are still playing at `now`.
std::size_t count_recent(const StreamRegistry& registry, std::string_view user, StreamClock::time_point now);

// "Already playing on another device (Car), the most this account allows.
// Try again in 5 minutes." The minutes are the wait's whole seconds divided
// by 60, rounded up, at least 1.
std::string stream_limit_message(const StreamRefusal& refusal);

}  // namespace tavro::server::registry
