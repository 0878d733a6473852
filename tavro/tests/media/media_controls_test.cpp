// The MPRIS object on a private session bus (the tests run under
// dbus-run-session): what a desktop panel reads, and what its calls turn into.

#include "gui/actions/media_mapping.h"
#include "gui/app/app.h"
#include "gui/app/media_state.h"
#include "gui/app/update.h"
#include "gui/platform/media_controls.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavro::gui {
namespace {

using namespace std::chrono_literals;
namespace engine = tavro_core::engine;

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

using Metadata = std::map<std::string, sdbus::Variant>;

// A window state with a player over a channel nobody reads, the window's
// channel read by the test, and one track playing.
struct Rig {
  // Members are destroyed in reverse order, so the app and its player go before the receiving ends
  // of their channels and before the directory that holds the queued files.
  tavro_test::TempDir dir;
  tavro_core::base::Receiver<Message> messages;
  tavro_core::base::Receiver<engine::EngineCommand> commands;
  std::shared_ptr<engine::SharedStatus> status = std::make_shared<engine::SharedStatus>();
  App app = make_app({}, {});
  std::uint64_t current = 0;

  // No engine runs behind the player, so nothing updates the app by itself. The state is filled in
  // by hand here, and a test that changes it must call publish_media_state before the bus can show
  // the change.
  Rig() {
    auto [tx, rx] = tavro_core::base::channel<Message>();
    messages = std::move(rx);
    app.message_sender.emplace(std::move(tx), std::make_shared<WakeState>());
    auto [etx, erx] = tavro_core::base::channel<engine::EngineCommand>();
    commands = std::move(erx);
    app.player.emplace(engine::EngineHandle(std::move(etx), status));
    // Two entries are needed: the first has one after it, so CanGoNext is true, and a later step
    // moves to the second to see it turn false. The files are empty because nothing here decodes
    // them.
    for (const char* name : {"song.flac", "next.flac"}) {
      tavro_test::write_file(dir / name, "");
      app.player->queue().push_path(dir / name);
    }
    // The queue names its current entry by id, not by index. The id is kept because the bus track
    // path is made from it.
    current = app.player->queue().entries[0].id;
    app.player->queue().current = current;

    engine::TrackInfo track;
    track.path = dir / "song.flac";
    track.sample_rate = 44100;
    // The odd half second makes a length cut to whole seconds fail: 5'534'550 frames at 44100 Hz
    // must be published as exactly 125'500'000 microseconds.
    track.frames = 44100ull * 125 + 22050;  // 125.5 s
    track.tags.emplace();
    track.tags->title = "Blue Hour";
    track.tags->artist = "The Quiet Ones";
    track.tags->album = "Night Songs";
    app.now_playing = track;
    app.now_playing_cover = "file:///covers/night.jpg";
    app.status.track = track;
    app.status.state = engine::PlayState::Playing;
    app.status.position = 10s;
    app.status.volume = 0.5f;
  }

  // The next media event the bus sent, waiting up to 5 s.
  std::optional<MediaControlEvent> next_event() {
    auto m = messages.recv_for(5s);
    if (!m) return std::nullopt;
    const auto* media = message_as<msg::MediaControl>(*m);
    if (!media || !media->event) return std::nullopt;
    return *media->event;
  }
};

// Each proxy has a connection of its own, so its calls cross the bus as another program's would.
// The proxy owns that connection and handles incoming signals on its own thread.
std::unique_ptr<sdbus::IProxy> proxy_for(const std::string& name) {
  return sdbus::createProxy(sdbus::createSessionBusConnection(), name, kPath);
}

// Properties change on the bus thread; a reader waits for them.
template <typename T, typename F>
bool eventually(F read, const T& want) {
  for (int i = 0; i < 200; ++i) {
    if (read() == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so a caller that needs it has the shell print it.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(MediaControls, APanelReadsWhatPlays) {
  Rig rig;
  // No publish call follows, so attaching alone must put the current state on the bus.
  attach_media_controls(rig.app);
  ASSERT_TRUE(rig.app.media_controls);
  EXPECT_EQ(rig.app.media_controls->bus_name(), "org.mpris.MediaPlayer2.tavro");

  auto proxy = proxy_for("org.mpris.MediaPlayer2.tavro");
  // Every call fetches the whole map again, which lets it be polled. `m` below is one snapshot, so
  // its fields are checked against the same reading.
  const auto metadata = [&] { return proxy->getProperty("Metadata").onInterface(kPlayer).get<Metadata>(); };
  ASSERT_TRUE(eventually([&] { return metadata().count("xesam:title"); }, std::size_t{1}));
  Metadata m = metadata();
  EXPECT_EQ(m["xesam:title"].get<std::string>(), "Blue Hour");
  EXPECT_EQ(m["xesam:artist"].get<std::vector<std::string>>(), std::vector<std::string>{"The Quiet Ones"});
  EXPECT_EQ(m["xesam:album"].get<std::string>(), "Night Songs");
  EXPECT_EQ(m["mpris:artUrl"].get<std::string>(), "file:///covers/night.jpg");
  EXPECT_EQ(m["mpris:length"].get<std::int64_t>(), 125'500'000);
  EXPECT_EQ(std::string(m["mpris:trackid"].get<sdbus::ObjectPath>()), media_track_path(rig.current));

  EXPECT_EQ(proxy->getProperty("PlaybackStatus").onInterface(kPlayer).get<std::string>(), "Playing");
  EXPECT_DOUBLE_EQ(proxy->getProperty("Volume").onInterface(kPlayer).get<double>(), 0.5);
  // The position keeps running from the published 10 s while the state is Playing, so an exact
  // match is impossible. The range allows almost 10 s of delay between publishing and this read.
  const auto position = proxy->getProperty("Position").onInterface(kPlayer).get<std::int64_t>();
  EXPECT_GE(position, 10'000'000);
  EXPECT_LT(position, 20'000'000);
  EXPECT_TRUE(proxy->getProperty("CanGoNext").onInterface(kPlayer).get<bool>());
  EXPECT_TRUE(proxy->getProperty("CanSeek").onInterface(kPlayer).get<bool>());
  EXPECT_EQ(proxy->getProperty("Identity").onInterface(kRoot).get<std::string>(), "Tavro");
  EXPECT_EQ(proxy->getProperty("DesktopEntry").onInterface(kRoot).get<std::string>(), "tavro");
  EXPECT_FALSE(proxy->getProperty("CanQuit").onInterface(kRoot).get<bool>());
  EXPECT_FALSE(proxy->getProperty("CanRaise").onInterface(kRoot).get<bool>());
  EXPECT_TRUE(proxy->getProperty("SupportedUriSchemes").onInterface(kRoot).get<std::vector<std::string>>().empty());

  // A pause and the end of the queue reach the panel; a title-less file shows its name.
  rig.app.status.state = engine::PlayState::Paused;
  // With no title tag the name comes from the path, losing only its last extension:
  // "Song.live.flac" gives "Song.live". Without a frame count there is no length to publish, and
  // CanSeek must turn false with it.
  rig.app.now_playing->tags->title.reset();
  rig.app.now_playing->path = rig.dir / "Song.live.flac";
  rig.app.now_playing->frames.reset();
  // The second entry is the last, so there is nothing to go on to.
  rig.app.player->queue().current = rig.app.player->queue().entries[1].id;
  publish_media_state(rig.app);
  // Only this read is repeated. The checks after it read once, and so rely on the new status,
  // metadata and flags becoming visible together.
  EXPECT_TRUE(eventually([&] { return proxy->getProperty("PlaybackStatus").onInterface(kPlayer).get<std::string>(); },
                         std::string("Paused")));
  m = metadata();
  EXPECT_EQ(m["xesam:title"].get<std::string>(), "Song.live");
  EXPECT_EQ(m.count("mpris:length"), 0u);
  EXPECT_FALSE(proxy->getProperty("CanGoNext").onInterface(kPlayer).get<bool>());
  EXPECT_FALSE(proxy->getProperty("CanSeek").onInterface(kPlayer).get<bool>());

  // Nothing playing: no track.
  rig.app.now_playing.reset();
  publish_media_state(rig.app);
  // The track id stays in the metadata with a reserved path, while the title key must be gone
  // altogether and not merely empty.
  EXPECT_TRUE(eventually([&] { return std::string(metadata()["mpris:trackid"].get<sdbus::ObjectPath>()); },
                         std::string("/org/mpris/MediaPlayer2/TrackList/NoTrack")));
  EXPECT_EQ(metadata().count("xesam:title"), 0u);
}

TEST(MediaControls, CallsArriveAsMediaEvents) {
  Rig rig;
  attach_media_controls(rig.app);
  ASSERT_TRUE(rig.app.media_controls);
  auto proxy = proxy_for("org.mpris.MediaPlayer2.tavro");
  const std::string track = media_track_path(rig.current);
  // The bus thread shows the state once it has run; a read waits for it.
  ASSERT_TRUE(eventually([&] { return proxy->getProperty("PlaybackStatus").onInterface(kPlayer).get<std::string>(); },
                         std::string("Playing")));

  // The call is sent when the temporary invoker is destroyed at the end of the statement, and it
  // blocks until the reply has come.
  const auto call = [&](const char* method) { proxy->callMethod(method).onInterface(kPlayer); };
  // Compares only which alternative the event holds, not what is in it; -1 stands for no event and
  // matches none. Each use takes one message, so an event sent twice would show up as a failure in
  // the next check.
  const auto kind = [&] {
    auto e = rig.next_event();
    return e ? static_cast<int>(e->kind.index()) : -1;
  };
  const auto index_of = [](MediaControlEvent e) { return static_cast<int>(e.kind.index()); };
  call("PlayPause");
  EXPECT_EQ(kind(), index_of({media::Toggle{}}));
  call("Next");
  EXPECT_EQ(kind(), index_of({media::Next{}}));
  call("Previous");
  EXPECT_EQ(kind(), index_of({media::Previous{}}));
  call("Stop");
  EXPECT_EQ(kind(), index_of({media::Stop{}}));
  call("Play");
  EXPECT_EQ(kind(), index_of({media::Play{}}));
  call("Pause");
  EXPECT_EQ(kind(), index_of({media::Pause{}}));

  // Positions are microseconds.
  proxy->callMethod("SetPosition").onInterface(kPlayer).withArguments(sdbus::ObjectPath(track), std::int64_t{12'300'000});
  auto e = rig.next_event();
  ASSERT_TRUE(e && std::holds_alternative<media::SetPosition>(e->kind));
  // Multiplied by 1000 on the way: 12'300'000 microseconds become 12'300'000'000 ns.
  EXPECT_EQ(std::get<media::SetPosition>(e->kind).position, 12'300'000'000ns);
  // The signed offset is split in two: -3'000'000 microseconds become the direction Backward and a
  // positive amount of 3 s.
  proxy->callMethod("Seek").onInterface(kPlayer).withArguments(std::int64_t{-3'000'000});
  e = rig.next_event();
  ASSERT_TRUE(e && std::holds_alternative<media::SeekBy>(e->kind));
  EXPECT_EQ(std::get<media::SeekBy>(e->kind).direction, media::Direction::Backward);
  EXPECT_EQ(std::get<media::SeekBy>(e->kind).amount, 3s);

  // Another track's id, a negative position and one past the end are not taken;
  // neither are OpenUri, Raise and Quit. The Play after them is the next event.
  proxy->callMethod("SetPosition").onInterface(kPlayer).withArguments(sdbus::ObjectPath(media_track_path(rig.current + 1)),
                                                                     std::int64_t{1'000'000});
  proxy->callMethod("SetPosition").onInterface(kPlayer).withArguments(sdbus::ObjectPath(track), std::int64_t{-1});
  // The track is 125'500'000 microseconds long, so this lies half a second beyond its end.
  proxy->callMethod("SetPosition").onInterface(kPlayer).withArguments(sdbus::ObjectPath(track), std::int64_t{126'000'000});
  proxy->callMethod("OpenUri").onInterface(kPlayer).withArguments(std::string("file:///etc/passwd"));
  proxy->callMethod("Raise").onInterface(kRoot);
  proxy->callMethod("Quit").onInterface(kRoot);
  // Events come out in the order they were sent, so one from any of the calls above would be read
  // in place of this Play. That proves their silence without waiting out the 5 s of next_event.
  call("Play");
  EXPECT_EQ(kind(), index_of({media::Play{}}));

  // Volume 1.7 arrives as asked and is applied as 1.0.
  proxy->setProperty("Volume").onInterface(kPlayer).toValue(1.7);
  e = rig.next_event();
  ASSERT_TRUE(e && std::holds_alternative<media::SetVolume>(e->kind));
  EXPECT_DOUBLE_EQ(std::get<media::SetVolume>(e->kind).volume, 1.7);
  // The limit is applied when the event is mapped to an action, not when it comes off the bus;
  // here 1.7 is brought down to 1.0.
  const MediaAction applied = media_action(*e, 0s, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<media_act::Volume>(applied));
  EXPECT_EQ(std::get<media_act::Volume>(applied).volume, 1.0f);

  // NaN, as a command-line client sends it, changes nothing.
  const std::string name = rig.app.media_controls->bus_name();
  const std::string properties = "dbus-send --session --print-reply --dest=" + name + " " + kPath +
                                 " org.freedesktop.DBus.Properties.";
  // Since `run` drops the exit status, the shell echoes it. rc=0 shows that the call got a normal
  // reply: NaN is ignored, not answered with an error.
  EXPECT_NE(run(properties + "Set string:" + kPlayer + " string:Volume variant:double:nan 2>&1; echo rc=$?")
                .find("rc=0"),
            std::string::npos);
  call("Play");
  EXPECT_EQ(kind(), index_of({media::Play{}}));
  // Neither the 1.7 nor the NaN has moved the property. Setting it only sends a request to the
  // window, and the value shown follows the state that is published, which still has 0.5.
  EXPECT_DOUBLE_EQ(proxy->getProperty("Volume").onInterface(kPlayer).get<double>(), 0.5);
  // The run of spaces is how dbus-send prints a variant, so it has to match exactly.
  EXPECT_NE(run(properties + "Get string:" + kPlayer + " string:Volume").find("variant       double 0.5"),
            std::string::npos);
}

TEST(MediaControls, SeeksAndChangesAreAnnounced) {
  Rig rig;
  // Listening before the controls exist, so their first announcement is heard.
  auto proxy = proxy_for("org.mpris.MediaPlayer2.tavro");
  // Atomic because the handlers run on the proxy's thread while the test reads here. -1 means that
  // no Seeked signal has come, as no real position is negative.
  std::atomic<std::int64_t> seeked{-1};
  std::atomic<int> changes{0};
  proxy->uponSignal("Seeked").onInterface(kPlayer).call([&](std::int64_t at) { seeked = at; });
  proxy->uponSignal("PropertiesChanged")
      .onInterface("org.freedesktop.DBus.Properties")
      .call([&](const std::string&, const std::map<std::string, sdbus::Variant>&, const std::vector<std::string>&) {
        ++changes;
      });
  // The handlers take effect with this call, so it has to come before the controls are attached or
  // the first announcement could be missed.
  proxy->finishRegistration();
  attach_media_controls(rig.app);
  ASSERT_TRUE(rig.app.media_controls);
  ASSERT_TRUE(eventually([&] { return changes.load(); }, 1));
  EXPECT_EQ(proxy->getProperty("PlaybackStatus").onInterface(kPlayer).get<std::string>(), "Playing");

  // The position running on as it plays is no news.
  const int before = changes.load();
  // (The status copy lags the engine a little.)
  rig.app.status.position =
      10s + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                  rig.app.media_controls->published_at()) -
      80ms;
  publish_media_state(rig.app);
  // A signal that must not come cannot be waited for, so the test gives a wrong one 100 ms to
  // arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seeked.load(), -1);
  EXPECT_EQ(changes.load(), before);

  // A jump is a seek.
  rig.app.status.position = 80s;
  publish_media_state(rig.app);
  EXPECT_TRUE(eventually([&] { return seeked.load(); }, std::int64_t{80'000'000}));

  // The volume changed in the window.
  rig.app.status.volume = 0.25f;
  publish_media_state(rig.app);
  EXPECT_TRUE(eventually([&] { return changes.load() > before; }, true));
  EXPECT_DOUBLE_EQ(proxy->getProperty("Volume").onInterface(kPlayer).get<double>(), 0.25);
}

TEST(MediaControls, ATakenNameGetsTheInstanceSuffix) {
  Rig rig;
  auto first = MediaControls::start(std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // Asked for while `first` still holds the plain name, which forces the fallback. The process id
  // in the suffix is this test's own.
  auto second = MediaControls::start(std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*first)->bus_name(), "org.mpris.MediaPlayer2.tavro");
  EXPECT_EQ((*second)->bus_name(), "org.mpris.MediaPlayer2.tavro.instance" + std::to_string(::getpid()));
  // Dropping the controls gives the name back.
  first->reset();
  // Nothing waits here, so the name must already be free when the reset above returns.
  auto third = MediaControls::start(std::nullopt);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)->bus_name(), "org.mpris.MediaPlayer2.tavro");
}

// Standard error of what `body` does, through a file.
template <typename F>
std::string stderr_of(F body) {
  tavro_test::TempDir dir;
  const auto file = dir / "stderr";
  // Text still buffered from before would otherwise land in the file and be taken for the body's.
  std::fflush(stderr);
  const int saved = ::dup(2);
  FILE* out = std::fopen(file.c_str(), "w");
  ::dup2(::fileno(out), 2);
  body();
  // Has to come before descriptor 2 is put back, or buffered text would go to the real standard
  // error and be missing from the result.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(out);
  return tavro_test::read_file(file);
}

TEST(MediaControls, WithoutASessionBusTheWindowGoesOn) {
  tavro_test::ScopedEnv env;
  // No socket exists at this path, so connecting fails.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavro-test-bus");
  Rig rig;
  const std::string err = stderr_of([&] {
    attach_media_controls(rig.app);
    attach_media_controls(rig.app);  // a second WindowReady
    publish_media_state(rig.app);
  });
  EXPECT_FALSE(rig.app.media_controls);
  const std::string line = "tavro: media controls unavailable: ";
  const auto at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  // Attaching twice and publishing once must give one warning in all: the second attempt stays
  // quiet, and publishing without controls prints nothing.
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The window's own arms still run.
  update(rig.app, msg::Tick{});
  EXPECT_EQ(rig.app.tick_count, 1u);
}

}  // namespace
}  // namespace tavro::gui
