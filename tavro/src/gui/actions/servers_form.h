#pragma once
// The server the window uses beside its own folders: the connect form's
// checks, the answer of a connection, "servers.toml", the sync state line
// and the display names of servers in the library lists.

#include <expected>
#include <optional>
#include <string>

namespace tavro_core::remote {
struct ServerEntry;
}

namespace tavro::gui {

struct App;
struct ServerForm;
struct ServerSyncReport;
namespace msg {
struct ServerConnected;
}

// The message when the key field is blank.
inline constexpr const char* kEnterDeviceKey = "Enter a device key (tavro user key add on the server)";

// The entry Connect tries: the name from the address's host, the
// normalised address, the trimmed key and name (no label when blank); the
// form's message when the address or key is refused.
std::expected<tavro_core::remote::ServerEntry, std::string> entry_from_form(const ServerForm& form);

// Checks the form and starts "tavro-connect" with the entry it builds; does
// nothing while an attempt is under way.
void connect_server(App& app);
// Takes a connection's answer: the new server list, or the error on the form.
void apply_server_connected(App& app, const msg::ServerConnected& answer);

// The text of "servers.toml" for the configured servers.
std::expected<std::string, std::string> servers_file_text(const App& app);
// Hands that text to the settings writer (0600); a failure to build it sets
// the status "Servers: …"; without a configuration folder nothing is written.
void write_servers_file(App& app);

// The form's line after a sync: "{n} songs, up to date", "Could not copy the
// library: …", or nothing for an empty report.
std::optional<std::string> sync_state_text(const ServerSyncReport& report);

// The display name of the configured server `name`: its label when it has
// text, else "Server" (also for a name no server has).
std::string server_label(const App& app, const std::string& name);

namespace library_pane {
// Rebuilds the server-name → label map the library lists show.
void refresh_server_labels(App& app);
}  // namespace library_pane

}  // namespace tavro::gui
