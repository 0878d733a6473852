/*
 * Shows the player on the session bus under the MPRIS names and turns bus calls into events for
 * the window. publish stores the newest MediaState in pending and wakes the bus thread; its run
 * loop moves the state into shown, which the property getters read, and signals the differences.
 * Commands go the other way, from the registered handlers through send to the GuiSender, and leave
 * shown untouched until a new state is published. The mutex guards the exchange, while shown
 * belongs to the bus thread once that runs. The destructor joins the thread before it takes down
 * the object.
 */
#include "gui/platform/media_controls.h"

#include "base/log.h"
#include "base/numbers.h"
#include "base/thread.h"

#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace tavro::gui {

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kBusName = "org.mpris.MediaPlayer2.tavro";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

const char* playback_name(MediaPlayback playback) {
  switch (playback) {
    case MediaPlayback::Playing: return "Playing";
    case MediaPlayback::Paused: return "Paused";
    case MediaPlayback::Stopped: break;
  }
  return "Stopped";
}

// Both the metadata and set_position use this path, so the track a client names can be compared
// with the one it was shown.
std::string track_path(const MediaState& state) {
  return state.track_id ? media_track_path(*state.track_id) : std::string(kNoTrack);
}

}  // namespace

// Carries the published position forward by the time played since, up to the length. Published at
// 10 s and asked 4 s later, a playing track gives 14 s, or 12 s when it is only 12 s long; a
// paused one stays at 10 s.
microseconds position_at(const MediaState& state, Clock::time_point since, Clock::time_point now) {
  microseconds position = state.position;
  if (state.playback == MediaPlayback::Playing && now > since) {
    position += std::chrono::duration_cast<microseconds>(now - since);
  }
  if (state.length && position > *state.length) position = *state.length;
  return position;
}

// Position is left out: it moves by itself during playback, and position_at derives it from the
// last published state.
bool MediaState::shows_same(const MediaState& o) const {
  return playback == o.playback && track_id == o.track_id && title == o.title && artist == o.artist &&
         album == o.album && art_url == o.art_url && length == o.length && volume == o.volume &&
         can_play == o.can_play && can_pause == o.can_pause && can_next == o.can_next &&
         can_previous == o.can_previous && can_seek == o.can_seek;
}

std::string media_track_path(std::uint64_t id) { return "/org/tavro/track/" + std::to_string(id); }

struct MediaControls::Impl {
  // The time is taken in publish, not when the bus thread gets to the state, so a late pickup does
  // not set the shown position back.
  struct Handover {
    MediaState state;
    Clock::time_point at;
    bool seeked = false;
  };

  // Declared before object, so that the object created on this connection is destroyed first.
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> object;
  std::string bus_name;
  std::optional<GuiSender> sender;
  int wake_fd = -1;

  std::mutex mutex;  // protects pending and stop
  // One slot, not a queue: a newer state replaces one the bus thread has not taken yet.
  std::optional<Handover> pending;
  bool stop = false;

  // The bus thread's own: what the bus is shown.
  MediaState shown;
  Clock::time_point shown_at = Clock::now();

  tavro_core::base::NamedThread thread;

  // Runs before the members are destroyed, so the bus thread, which polls wake_fd, must have been
  // joined by then or never started.
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Adds one to the eventfd counter, which stays readable until the bus thread reads it. A wake
  // that comes before the poll is therefore not lost, and several in a row merge into one.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Bus thread. A send that fails (the window is gone) drops the event.
  void send(MediaControlEvent event) const {
    if (!sender) return;
    sender->send(msg::MediaControl{std::make_shared<const MediaControlEvent>(std::move(event))});
  }

  // Leaves out the fields that have no value, but always names a track, with kNoTrack when there
  // is none. The artist goes out as a list of one because xesam:artist is a list of strings, and
  // the length is in microseconds.
  std::map<std::string, sdbus::Variant> metadata() const {
    std::map<std::string, sdbus::Variant> out;
    out["mpris:trackid"] = sdbus::Variant(sdbus::ObjectPath(track_path(shown)));
    if (shown.title) out["xesam:title"] = sdbus::Variant(*shown.title);
    if (shown.artist) out["xesam:artist"] = sdbus::Variant(std::vector<std::string>{*shown.artist});
    if (shown.album) out["xesam:album"] = sdbus::Variant(*shown.album);
    if (shown.art_url) out["mpris:artUrl"] = sdbus::Variant(*shown.art_url);
    if (shown.length) out["mpris:length"] = sdbus::Variant(static_cast<std::int64_t>(shown.length->count()));
    return out;
  }

  std::int64_t position_now() const { return position_at(shown, shown_at, Clock::now()).count(); }

  // Splits the signed offset into a direction and a size in nanoseconds: -5000000 µs becomes
  // Backward with 5 s. The smallest int64 has no positive counterpart and large values times 1000
  // leave the range, hence the sat_ helpers instead of plain arithmetic.
  void seek_by(std::int64_t offset_us) const {
    const auto direction = offset_us < 0 ? media::Direction::Backward : media::Direction::Forward;
    const std::int64_t magnitude = offset_us < 0 ? tavro_core::base::sat_sub<std::int64_t>(0, offset_us) : offset_us;
    send({media::SeekBy{direction, nanoseconds(tavro_core::base::sat_mul<std::int64_t>(magnitude, 1000))}});
  }

  // Taken only for the track shown now, and only inside it.
  void set_position(const sdbus::ObjectPath& track, std::int64_t position_us) const {
    // A client may still name the previous track after a change; its position would then land in
    // the wrong one. Zero and the exact length are accepted, and without a known length there is
    // no upper bound.
    if (!shown.track_id || track != track_path(shown)) return;
    if (position_us < 0) return;
    if (shown.length && position_us > shown.length->count()) return;
    send({media::SetPosition{nanoseconds(tavro_core::base::sat_mul<std::int64_t>(position_us, 1000))}});
  }

  void set_volume(double volume) const {
    // NaN and the infinities are dropped; a finite value goes on as it came, with no range applied
    // here.
    if (!std::isfinite(volume)) return;
    send({media::SetVolume{volume}});
  }

  // The handlers capture this and run on the bus thread, inside processPendingRequest, so they
  // read shown without a lock. Everything has to be registered before finishRegistration, which
  // puts the interfaces on the bus.
  void register_interfaces() {
    using sdbus::Flags;
    auto& o = *object;
    // These calls do nothing, in line with CanQuit and CanRaise, which answer false.
    o.registerMethod("Raise").onInterface(kRoot).implementedAs([] {});
    o.registerMethod("Quit").onInterface(kRoot).implementedAs([] {});
    o.registerProperty("CanQuit").onInterface(kRoot).withGetter([] { return false; });
    o.registerProperty("CanRaise").onInterface(kRoot).withGetter([] { return false; });
    o.registerProperty("HasTrackList").onInterface(kRoot).withGetter([] { return false; });
    o.registerProperty("Identity").onInterface(kRoot).withGetter([] { return std::string("Tavro"); });
    o.registerProperty("DesktopEntry").onInterface(kRoot).withGetter([] { return std::string("tavro"); });
    o.registerProperty("SupportedUriSchemes").onInterface(kRoot).withGetter([] { return std::vector<std::string>{}; });
    o.registerProperty("SupportedMimeTypes").onInterface(kRoot).withGetter([] { return std::vector<std::string>{}; });

    o.registerMethod("Play").onInterface(kPlayer).implementedAs([this] { send({media::Play{}}); });
    o.registerMethod("Pause").onInterface(kPlayer).implementedAs([this] { send({media::Pause{}}); });
    o.registerMethod("PlayPause").onInterface(kPlayer).implementedAs([this] { send({media::Toggle{}}); });
    o.registerMethod("Stop").onInterface(kPlayer).implementedAs([this] { send({media::Stop{}}); });
    o.registerMethod("Next").onInterface(kPlayer).implementedAs([this] { send({media::Next{}}); });
    o.registerMethod("Previous").onInterface(kPlayer).implementedAs([this] { send({media::Previous{}}); });
    o.registerMethod("Seek").onInterface(kPlayer).withInputParamNames("Offset").implementedAs(
        [this](std::int64_t offset) { seek_by(offset); });
    o.registerMethod("SetPosition")
        .onInterface(kPlayer)
        .withInputParamNames("TrackId", "Position")
        .implementedAs([this](const sdbus::ObjectPath& track, std::int64_t position) { set_position(track, position); });
    // Opening what any local process names would be unsafe.
    o.registerMethod("OpenUri").onInterface(kPlayer).withInputParamNames("Uri").implementedAs([](const std::string&) {});
    o.registerSignal("Seeked").onInterface(kPlayer).withParameters<std::int64_t>("Position");

    o.registerProperty("PlaybackStatus").onInterface(kPlayer).withGetter([this] {
      return std::string(playback_name(shown.playback));
    });
    o.registerProperty("Rate").onInterface(kPlayer).withGetter([] { return 1.0; });
    o.registerProperty("MinimumRate").onInterface(kPlayer).withGetter([] { return 1.0; });
    o.registerProperty("MaximumRate").onInterface(kPlayer).withGetter([] { return 1.0; });
    o.registerProperty("Metadata").onInterface(kPlayer).withGetter([this] { return metadata(); });
    // The setter only sends an event. Clients read the old volume until the window publishes a
    // state with the new one.
    o.registerProperty("Volume")
        .onInterface(kPlayer)
        .withGetter([this] { return shown.volume; })
        .withSetter([this](const double& volume) { set_volume(volume); });
    // Position changes all the time during playback, so it is worked out on each read and not
    // announced as a changed property; jumps are told by the Seeked signal.
    o.registerProperty("Position")
        .onInterface(kPlayer)
        .withGetter([this] { return position_now(); })
        .withUpdateBehavior(Flags::EMITS_NO_SIGNAL);
    o.registerProperty("CanGoNext").onInterface(kPlayer).withGetter([this] { return shown.can_next; });
    o.registerProperty("CanGoPrevious").onInterface(kPlayer).withGetter([this] { return shown.can_previous; });
    o.registerProperty("CanPlay").onInterface(kPlayer).withGetter([this] { return shown.can_play; });
    o.registerProperty("CanPause").onInterface(kPlayer).withGetter([this] { return shown.can_pause; });
    o.registerProperty("CanSeek").onInterface(kPlayer).withGetter([this] { return shown.can_seek; });
    o.registerProperty("CanControl")
        .onInterface(kPlayer)
        .withGetter([] { return true; })
        .withUpdateBehavior(Flags::CONST_PROPERTY_VALUE);
    o.finishRegistration();
  }

  // Bus thread: shows the new state and announces what changed.
  void apply(Handover handover) {
    // shown is replaced before any signal goes out, because the changed-properties signal fetches
    // its values through the getters. The old copy serves only to find which names to list.
    const MediaState before = shown;
    shown = std::move(handover.state);
    shown_at = handover.at;
    std::vector<std::string> changed;
    if (before.playback != shown.playback) changed.emplace_back("PlaybackStatus");
    // These six fields share the one Metadata property, so a change in one of them sends the whole
    // map again.
    if (before.track_id != shown.track_id || before.title != shown.title || before.artist != shown.artist ||
        before.album != shown.album || before.art_url != shown.art_url || before.length != shown.length) {
      changed.emplace_back("Metadata");
    }
    if (before.volume != shown.volume) changed.emplace_back("Volume");
    if (before.can_play != shown.can_play) changed.emplace_back("CanPlay");
    if (before.can_pause != shown.can_pause) changed.emplace_back("CanPause");
    if (before.can_next != shown.can_next) changed.emplace_back("CanGoNext");
    if (before.can_previous != shown.can_previous) changed.emplace_back("CanGoPrevious");
    if (before.can_seek != shown.can_seek) changed.emplace_back("CanSeek");
    // A panel that misses a signal only shows stale data; the player goes on.
    try {
      if (!changed.empty()) object->emitPropertiesChangedSignal(kPlayer, changed);
      // Sent after the property changes, so a client that gets a new track and a seek together
      // learns of the track first.
      if (handover.seeked) {
        object->emitSignal("Seeked").onInterface(kPlayer).withArguments(static_cast<std::int64_t>(shown.position.count()));
      }
    } catch (const sdbus::Error&) {
    }
  }

  // Each round takes the pending state, answers the bus until nothing is left, then sleeps until
  // the bus, a wake or a timeout. When it ends early, publish still fills pending and the
  // destructor can still join.
  void run() {
    for (;;) {
      std::optional<Handover> next;
      {
        std::lock_guard lock(mutex);
        if (stop) break;
        // The swap empties the slot, and apply runs after the lock is released, so publish does
        // not wait for bus traffic.
        next.swap(pending);
      }
      if (next) apply(std::move(*next));
      sdbus::IConnection::PollData poll_data{};
      try {
        // Messages already read into the connection no longer make its descriptor readable, so
        // they must all be handled before the poll. The poll data is fetched afterwards because
        // handling them can change it.
        while (connection->processPendingRequest()) {
        }
        poll_data = connection->getEventLoopPollData();
      } catch (const sdbus::Error& e) {
        // The bus went away; the window goes on without its controls.
        tavro_core::log::warn("tavro::gui::media_controls", "media controls stopped: {}", e.getMessage());
        break;
      }
      pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {wake_fd, POLLIN, 0}};
      int timeout_ms = -1;
      if (const auto relative = poll_data.getRelativeTimeout()) {
        // Microseconds are rounded up to milliseconds: 1500 becomes 2, and 1 becomes 1, not 0,
        // which would make the loop spin until the time is reached. The cap of 60 s also keeps the
        // value within int; without a timeout, -1 waits for a descriptor.
        timeout_ms = static_cast<int>(std::min<std::int64_t>((relative->count() + 999) / 1000, 60'000));
      }
      if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
      // Reading sets the counter back to zero; otherwise each later poll would return at once.
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake_fd, &count, sizeof count);
      }
    }
  }
};

MediaControls::MediaControls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaControls::~MediaControls() {
  {
    // stop is set before the wake, so the loop finds it when it comes round; after the join no
    // other thread uses the connection or the object.
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  try {
    // The bus may be gone by now, and an exception must not leave a destructor, so a failed
    // release is ignored.
    impl_->object.reset();
    impl_->connection->releaseName(impl_->bus_name);
  } catch (const sdbus::Error&) {
  }
}

std::expected<std::unique_ptr<MediaControls>, std::string> MediaControls::start(std::optional<GuiSender> sender) {
  auto impl = std::make_unique<Impl>();
  impl->sender = std::move(sender);
  try {
    impl->connection = sdbus::createSessionBusConnection();
    try {
      impl->connection->requestName(kBusName);
      impl->bus_name = kBusName;
    } catch (const sdbus::Error&) {
      // Another player of ours holds the name: the convention's per-process name.
      const std::string instance = std::string(kBusName) + ".instance" + std::to_string(::getpid());
      // Process 4242 would ask for "org.mpris.MediaPlayer2.tavro.instance4242". If this request
      // fails too, its exception reaches the outer handler and start returns the error.
      impl->connection->requestName(instance);
      impl->bus_name = instance;
    }
    impl->object = sdbus::createObject(*impl->connection, kObjectPath);
    impl->register_interfaces();
  } catch (const sdbus::Error& e) {
    return std::unexpected(e.getMessage());
  }
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected(std::string("cannot create an event descriptor"));
  // The thread gets the plain pointer: Impl stays at its heap address when the unique_ptr moves
  // into MediaControls. It starts last, once the interfaces and wake_fd that it uses are in place.
  Impl* raw = impl.get();
  auto thread = tavro_core::base::NamedThread::start("tavro-mpris", [raw] { raw->run(); });
  if (!thread) return std::unexpected(thread.error());
  impl->thread = std::move(*thread);
  return std::unique_ptr<MediaControls>(new MediaControls(std::move(impl)));
}

void MediaControls::publish(const MediaState& state, bool seeked) {
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(impl_->mutex);
    // A seek not yet shown must still be announced by the newer state.
    const bool owed = impl_->pending && impl_->pending->seeked;
    impl_->pending = Impl::Handover{state, now, seeked || owed};
  }
  impl_->wake();
  // These copies stay on the caller's side; the bus thread works from Impl alone, so they need no
  // lock.
  published_ = state;
  published_at_ = now;
}

// Settled in start before the thread runs and not changed afterwards; the reference is valid as
// long as this object.
const std::string& MediaControls::bus_name() const { return impl_->bus_name; }

}  // namespace tavro::gui
