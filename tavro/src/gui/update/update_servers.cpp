// The server section's arms: the connect form, the server list and the
// state of its copy in the library.

#include "gui/actions/servers_form.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/requests.h"
#include "gui/app/update_areas.h"
#include "gui/workers/library.h"

#include "base/text.h"

#include <variant>

namespace tavro::gui {

namespace {

// Renames the first server in the list from the form's `user` text. A name of blanks only, or an
// empty list, changes nothing and leaves the typed text in place.
void rename_server(App& app) {
  const std::string name(tavro_core::text::trim(app.server_form.user));
  if (name.empty() || app.servers.empty()) return;
  app.servers.front().label = name;
  write_servers_file(app);
  library_pane::refresh_server_labels(app);
  app.server_form.user.clear();
  app.server_form.progress.reset();
}

void sync_now(App& app) {
  app.server_form.progress = "Copying the library…";
  ensure_library_worker(app);
  // Checked again because the call above may leave no worker. The progress text stays until
  // ServersSynced replaces it.
  if (app.library_worker) sync_servers_now(app, app.servers);
}

void remove_server(App& app) {
  // The songs downloaded from each server go with it.
  for (const auto& server : app.servers) send_fetch_command(app, fetch::ClearCache{server.name});
  app.servers.clear();
  write_servers_file(app);
  notify_workers_of_servers(app);
  library_pane::refresh_server_labels(app);
  app.server_form = ServerForm{};
  // An empty list tells a running worker that no servers are left; unlike sync_now, no worker is
  // started for this.
  if (app.library_worker) sync_servers_now(app, {});
}

void servers_synced(App& app, const msg::ServersSynced& synced) {
  flush_outbox(app);
  // The copied songs show in the pane now, not at its next load.
  library_pane::reload(app.library_pane);
  // An answer without a report clears the progress line.
  app.server_form.progress = synced.report ? sync_state_text(*synced.report) : std::nullopt;
}

}  // namespace

// Typing only fills the form; nothing reaches the server list until a rename or connect message.
// ServerMsg also carries the upload messages, which match no branch here and change nothing.
ArmResult update_servers(App& app, ServerMsg&& message) {
  ServerForm& form = app.server_form;
  if (auto* m = std::get_if<msg::ServerAddressChanged>(&message)) form.address = std::move(m->text);
  else if (auto* m = std::get_if<msg::DeviceKeyChanged>(&message)) form.password = std::move(m->text);
  else if (auto* m = std::get_if<msg::ServerNameChanged>(&message)) form.user = std::move(m->text);
  else if (std::holds_alternative<msg::RenameServer>(message)) rename_server(app);
  else if (std::holds_alternative<msg::ToggleServerAddress>(message)) form.show_address = !form.show_address;
  else if (std::holds_alternative<msg::ConnectServer>(message)) connect_server(app);
  else if (auto* m = std::get_if<msg::ServerConnected>(&message)) apply_server_connected(app, *m);
  else if (std::holds_alternative<msg::SyncNow>(message)) sync_now(app);
  else if (std::holds_alternative<msg::RemoveServer>(message)) remove_server(app);
  else if (auto* m = std::get_if<msg::ServersSynced>(&message)) servers_synced(app, *m);
  return {};
}

}  // namespace tavro::gui
