/*
 * Follows the server form through its life: typed text is checked and built into an entry, a
 * connection answer replaces the stored server, and renaming, removing and syncing change the list
 * or the progress line. Most tests send messages through update() and then read the App, whose
 * server list, form and library pane labels have to agree after each step. No test needs a real
 * server, because the connection and sync answers are built by hand. Where the list would be
 * saved, its text is written to a temporary folder and loaded again to prove that both directions
 * match.
 */
#include "gui/actions/servers_form.h"

#include "gui/app/app.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/workers/connect.h"
#include "gui/workers/library.h"
#include "remote/address.h"
#include "remote/servers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tavro::gui {
namespace {

namespace remote = tavro_core::remote;
using namespace std::chrono_literals;

constexpr const char* kKey = "tvk_0123456789abcdef";

// A window state whose folders are the test's own and whose library worker
// never starts (a test must not scan anything real).
struct Rig {
  // Members are destroyed in reverse order, so the App goes first, then the environment is put
  // back, and the folder is removed last.
  tavro_test::TempDir dir;
  tavro_test::ScopedEnv env;
  App app = make_app({}, {});
  Rig() {
    // The XDG variables are set along with HOME because, where they are present, they take
    // precedence over the folders derived from it.
    env.set("HOME", dir.path().native());
    env.set("XDG_CONFIG_HOME", (dir / "config").native());
    env.set("XDG_DATA_HOME", (dir / "data").native());
    env.set("XDG_CACHE_HOME", (dir / "cache").native());
    app.library_starter = [](LibraryThreadInputs) -> std::expected<LibraryLink, std::string> {
      return std::unexpected(std::string("not in this test"));
    };
  }
  // Fills the form through the same messages that typing sends. All three fields are replaced each
  // time, so an empty argument clears what an earlier call left.
  void type(const std::string& address, const std::string& key, const std::string& name) {
    update(app, msg::ServerAddressChanged{address});
    update(app, msg::DeviceKeyChanged{key});
    update(app, msg::ServerNameChanged{name});
  }
};

// Builds the answer of a successful connection: a server and an empty error text. The type and
// version set here come back in the progress line as "Connected (tavro 0.9.0)".
msg::ServerConnected connected(remote::ServerEntry entry) {
  auto server = std::make_shared<ServerEntry>();
  server->entry = std::move(entry);
  server->server_type = "tavro";
  server->version = "0.9.0";
  return msg::ServerConnected{std::move(server), {}};
}

TEST(ServersForm, TheFormsChecksBuildTheEntryOrTheMessage) {
  struct Row {
    const char* name;
    const char* address;
    const char* key;
    const char* label;
    std::expected<remote::ServerEntry, std::string> entry;
  };
  const Row rows[] = {
      {"plain", " 192.168.1.20:4533/ ", "  key-1 ", " Home ",
       remote::ServerEntry{"192.168.1.20", "http://192.168.1.20:4533", "key-1", "Home"}},
      {"a name of blanks gives no label", "music.example", "k", "   ",
       remote::ServerEntry{"music.example", "http://music.example", "k", std::nullopt}},
      {"a key of blanks", "music.example", " \t ", "",
       std::unexpected(std::string("Enter a device key (tavro user key add on the server)"))},
      {"no address", "  ", "k", "", std::unexpected(remote::to_string(remote::normalize_address("").error()))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerForm form;
    // The form's password field holds the device key and its user field the server's name.
    form.address = row.address;
    form.password = row.key;
    form.user = row.label;
    EXPECT_EQ(entry_from_form(form), row.entry);
  }
}

TEST(ServersForm, ARefusedFormStartsNothingAndABusyOneIgnoresConnect) {
  Rig rig;
  // A connection attempt would report through message_sender, so the test keeps the receiving end
  // to see whether one was started.
  auto [tx, rx] = tavro_core::base::channel<Message>();
  rig.app.message_sender.emplace(std::move(tx), std::make_shared<WakeState>());
  rig.type("music.example", "   ", "");
  update(rig.app, msg::ConnectServer{});
  EXPECT_EQ(rig.app.server_form.progress, kEnterDeviceKey);
  EXPECT_FALSE(rig.app.server_form.connecting);

  // Set by hand, as if an attempt were under way. The fields typed next are valid, so the busy
  // flag is what holds the second attempt back.
  rig.app.server_form.connecting = true;
  rig.app.server_form.progress = "Connecting…";
  rig.type("127.0.0.1:9", "k", "");
  update(rig.app, msg::ConnectServer{});
  EXPECT_EQ(rig.app.server_form.progress, "Connecting…");
  // The wait is needed because an attempt would answer from another thread; an immediate look
  // could come too early.
  EXPECT_FALSE(rx.recv_for(300ms)) << "no second attempt started";
}

TEST(ServersForm, AConnectionReplacesTheServerAndClearsTheForm) {
  Rig rig;
  // An old entry under another name shows that the new server takes its place and is not added
  // beside it.
  rig.app.servers = {{"old", "http://old:4533", "old-key", "Old"}};
  rig.type("new.example", kKey, "");
  rig.app.server_form.connecting = true;
  const remote::ServerEntry entry{"new.example", "http://new.example", kKey, std::nullopt};
  update(rig.app, connected(entry));
  ASSERT_EQ(rig.app.servers.size(), 1u);
  EXPECT_EQ(rig.app.servers[0], entry);
  EXPECT_FALSE(rig.app.server_form.connecting);
  EXPECT_TRUE(rig.app.server_form.address.empty());
  EXPECT_TRUE(rig.app.server_form.password.empty());
  EXPECT_EQ(rig.app.server_form.progress, "Connected (tavro 0.9.0). Copying the library…");
  // No name was typed, so the label falls back to "Server". The old server's label has to leave
  // the map with its entry.
  EXPECT_EQ(rig.app.library_pane.server_labels, (std::map<std::string, std::string>{{"new.example", "Server"}}));
  EXPECT_EQ(server_label(rig.app, "new.example"), "Server");
  // A name that is no longer in the list gets the same fallback.
  EXPECT_EQ(server_label(rig.app, "old"), "Server");

  // The text handed to the writer reads back as the list.
  const auto text = servers_file_text(rig.app);
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->starts_with(remote::servers_header));
  tavro_test::write_file(rig.dir / "servers.toml", *text);
  EXPECT_EQ(remote::load_servers(rig.dir / "servers.toml"), rig.app.servers);
  EXPECT_EQ(rig.app.status_text, std::nullopt);
}

TEST(ServersForm, AFailedConnectionKeepsTheFormAndTheList) {
  Rig rig;
  rig.app.servers = {{"old", "http://old:4533", "old-key", "Old"}};
  rig.type("new.example", kKey, "Mine");
  rig.app.server_form.connecting = true;
  // A null server marks the failure, and the second value is the reason, shown as it came. What
  // was typed stays so that the user can correct it and try again.
  update(rig.app, msg::ServerConnected{nullptr, "cannot reach the server: refused"});
  EXPECT_FALSE(rig.app.server_form.connecting);
  EXPECT_EQ(rig.app.server_form.progress, "cannot reach the server: refused");
  EXPECT_EQ(rig.app.server_form.address, "new.example");
  EXPECT_EQ(rig.app.server_form.user, "Mine");
  EXPECT_EQ(rig.app.servers.size(), 1u);
}

// Tries the two cases that must change nothing, no server and a blank name, before the rename that
// works.
TEST(ServersForm, RenameGivesTheFirstServerTheTrimmedName) {
  Rig rig;
  update(rig.app, msg::ServerNameChanged{"Loft"});
  update(rig.app, msg::RenameServer{});
  EXPECT_EQ(rig.app.server_form.user, "Loft") << "without a server nothing changes";

  rig.app.servers = {{"home", "http://home:4533", kKey, std::nullopt}};
  update(rig.app, msg::ServerNameChanged{"   "});
  update(rig.app, msg::RenameServer{});
  EXPECT_EQ(rig.app.servers[0].label, std::nullopt) << "a blank name changes nothing";

  // A line left from connecting is put in place to show that a successful rename clears it, along
  // with the typed name.
  rig.app.server_form.progress = "Connected (tavro 1). Copying the library…";
  update(rig.app, msg::ServerNameChanged{"  Loft  "});
  update(rig.app, msg::RenameServer{});
  EXPECT_EQ(rig.app.servers[0].label, "Loft");
  EXPECT_EQ(rig.app.library_pane.server_labels.at("home"), "Loft");
  EXPECT_TRUE(rig.app.server_form.user.empty());
  EXPECT_EQ(rig.app.server_form.progress, std::nullopt);
}

// The Rig sets up no fetch thread, so removal has to manage without one. Each form field checked
// below is first given a value, since a field that was already empty would prove nothing.
TEST(ServersForm, RemoveEmptiesTheListAndTheFormWithoutTheFetchThread) {
  Rig rig;
  rig.app.servers = {{"home", "http://home:4533", kKey, "Home"}};
  rig.app.library_pane.server_labels = {{"home", "Home"}};
  rig.app.server_form.show_address = true;
  rig.app.server_form.address = "x";
  rig.app.server_form.progress = "12 songs, up to date";
  update(rig.app, msg::RemoveServer{});
  EXPECT_TRUE(rig.app.servers.empty());
  EXPECT_TRUE(rig.app.library_pane.server_labels.empty());
  EXPECT_FALSE(rig.app.server_form.show_address);
  EXPECT_TRUE(rig.app.server_form.address.empty());
  EXPECT_EQ(rig.app.server_form.progress, std::nullopt);
  const auto text = servers_file_text(rig.app);
  ASSERT_TRUE(text);
  tavro_test::write_file(rig.dir / "servers.toml", *text);
  // The text for an empty list must still load, and as an empty list.
  EXPECT_EQ(remote::load_servers(rig.dir / "servers.toml"), std::vector<remote::ServerEntry>{});
}

TEST(ServersForm, TheSyncStateLineComesFromTheFirstServer) {
  auto report = [](std::vector<ServerSyncOutcome> outcomes) {
    auto r = std::make_shared<ServerSyncReport>();
    r->outcomes = std::move(outcomes);
    return r;
  };
  struct Row {
    const char* name;
    std::shared_ptr<ServerSyncReport> report;
    std::optional<std::string> line;
  };
  // In the first row the second server failed, but the line follows the first one. Counts are
  // grouped in thousands. In the failed row the escape byte in the error comes out as visible
  // text, so it cannot act as a control character. A report without outcomes clears the line.
  const Row rows[] = {
      {"copied", report({{"home", ServerSynced{1234567, {}}}, {"b", std::unexpected(std::string("x"))}}),
       "1,234,567 songs, up to date"},
      {"few", report({{"home", ServerSynced{12, {}}}}), "12 songs, up to date"},
      {"failed", report({{"home", std::unexpected(std::string("cannot reach the server: \x1b[2Jgone"))}}),
       "Could not copy the library: cannot reach the server: \\u{1b}[2Jgone"},
      {"empty", report({}), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.app.server_form.progress = "Copying the library…";
    update(rig.app, msg::ServersSynced{row.report});
    EXPECT_EQ(rig.app.server_form.progress, row.line);
  }
}

// The address starts hidden, and each message flips the flag.
TEST(ServersForm, ToggleShowsAndHidesTheAddress) {
  Rig rig;
  EXPECT_FALSE(rig.app.server_form.show_address);
  update(rig.app, msg::ToggleServerAddress{});
  EXPECT_TRUE(rig.app.server_form.show_address);
  update(rig.app, msg::ToggleServerAddress{});
  EXPECT_FALSE(rig.app.server_form.show_address);
}

}  // namespace
}  // namespace tavro::gui
