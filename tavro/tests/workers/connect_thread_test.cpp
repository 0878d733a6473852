// "tavro-connect" against the real server on 127.0.0.1, over the API
// tests' library, and the window's Connect from the form to its answer.

#include "gui/workers/connect.h"

#include "gui/actions/servers_form.h"
#include "gui/app/app.h"
#include "gui/app/update.h"
#include "music_fixture.h"
#include "remote/address.h"
#include "remote/error.h"
#include "support/scoped_env.h"

namespace tavro_test {
namespace {

namespace gui = tavro::gui;
namespace remote = tavro_core::remote;
using namespace std::chrono_literals;

// Tests connecting at two levels against the fixture's running server. The first test calls
// connect_outcome directly and reads either the server or the error text from its result. The
// second sends the form's messages through update(), waits on a channel for the worker's answer
// and hands that answer back to update() itself, as no window loop runs here. In both, the device
// key must stay out of the texts shown to the user.
class ConnectThread : public MusicServer {
 protected:
  remote::ServerEntry entry(const std::string& key) const {
    return {"127.0.0.1", server_->url(""), key, "Home"};
  }
};

TEST_F(ConnectThread, AnAnswerCarriesTheEntryAsTriedAndEachFailureItsText) {
  const std::string key = keys_.at("anna");
  const auto ok = gui::workers::connect_outcome(entry(key));
  ASSERT_TRUE(ok.server) << ok.error;
  EXPECT_EQ(ok.server->entry, entry(key)) << "key included";
  EXPECT_FALSE(ok.server->server_type.empty());
  EXPECT_FALSE(ok.server->version.empty());

  struct Row {
    const char* name;
    remote::ServerEntry entry;
    std::string starts;
  };
  // One character more makes it a key the server does not know, while the address stays good.
  const std::string wrong = key + "x";
  const Row rows[] = {
      {"a key the server does not know", entry(wrong), "the server refused: "},
      {"nobody listening", {"down", "http://127.0.0.1:9", key, std::nullopt}, "cannot reach the server: "},
      {"an address the check refuses", {"bad", "http://user@host", key, std::nullopt},
       remote::to_string(remote::normalize_address("http://user@host").error())},
  };
  // Only the start of each text is compared, as the detail after it may vary. The refused address
  // takes its expected text from normalize_address, so the two cannot drift apart.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto failed = gui::workers::connect_outcome(row.entry);
    EXPECT_FALSE(failed.server);
    EXPECT_TRUE(failed.error.starts_with(row.starts)) << failed.error;
    // Each row needs a key that is not empty: find("") gives 0, never npos, and the check would
    // fail.
    EXPECT_EQ(failed.error.find(row.entry.key), std::string::npos) << "no key in " << failed.error;
  }
}

TEST_F(ConnectThread, ConnectFromTheFormEndsConnectedWithTheServerListed) {
  ScopedEnv env;
  // Home and the XDG directories point into the temporary directory, so files kept under them stay
  // out of the user's own.
  env.set("HOME", tmp_.path().native());
  env.set("XDG_CONFIG_HOME", (tmp_ / "desk-config").native());
  env.set("XDG_DATA_HOME", (tmp_ / "desk-data").native());
  env.set("XDG_CACHE_HOME", (tmp_ / "desk-cache").native());
  gui::App app = gui::make_app({}, {});
  // The starter refuses, so no library thread runs; the form must report the connection all the
  // same.
  app.library_starter = [](gui::LibraryThreadInputs) -> std::expected<gui::LibraryLink, std::string> {
    return std::unexpected(std::string("not in this test"));
  };
  auto [tx, rx] = tavro_core::base::channel<gui::Message>();
  app.message_sender.emplace(std::move(tx), std::make_shared<gui::WakeState>());

  const std::string key = keys_.at("anna");
  gui::update(app, gui::msg::ServerAddressChanged{server_->url("")});
  // The spaces around key and name are there to be trimmed: the entry must hold the bare key and
  // "Home".
  gui::update(app, gui::msg::DeviceKeyChanged{"  " + key + "  "});
  gui::update(app, gui::msg::ServerNameChanged{" Home "});
  gui::update(app, gui::msg::ConnectServer{});
  // Checked before the answer is taken from the channel: update() returns with the form marked as
  // busy and does not wait for the server.
  EXPECT_EQ(app.server_form.progress, "Connecting…");
  EXPECT_TRUE(app.server_form.connecting);

  auto answer = rx.recv_for(20s);
  ASSERT_TRUE(answer);
  const auto* connected = gui::message_as<gui::msg::ServerConnected>(*answer);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(connected->server) << connected->error;
  // Copied now, because `connected` points into the answer, which is moved away in the next
  // update().
  const std::string type = connected->server->server_type;
  const std::string version = connected->server->version;
  gui::update(app, std::move(*answer));

  EXPECT_FALSE(app.server_form.connecting);
  EXPECT_EQ(app.server_form.progress, "Connected (" + type + " " + version + "). Copying the library…");
  ASSERT_EQ(app.servers.size(), 1u);
  EXPECT_EQ(app.servers[0].key, key) << "trimmed";
  EXPECT_EQ(app.servers[0].label, "Home");
  // Labels are looked up by the entry's name, not by its label.
  EXPECT_EQ(app.library_pane.server_labels.at(app.servers[0].name), "Home");
  EXPECT_EQ(app.server_form.progress->find(key), std::string::npos);
}

}  // namespace
}  // namespace tavro_test
