/*
 * Turns the settings form into a server connection and carries its outcome into the window's
 * state. connect_server checks the fields through entry_from_form and hands the entry to a
 * detached thread, while the connecting flag bars a second attempt. apply_server_connected clears
 * that flag and, on success, replaces the server list, from which the settings file, the workers
 * and the label map are then refreshed before a sync is asked for. The remaining functions turn
 * servers and sync reports into text.
 */
#include "gui/actions/servers_form.h"

#include "base/text.h"
#include "base/thread.h"
#include "gui/actions/settings_writer.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/requests.h"
#include "gui/workers/connect.h"
#include "remote/address.h"
#include "remote/servers.h"

namespace tavro::gui {

namespace remote = tavro_core::remote;

namespace {

std::string trimmed(const std::string& text) { return std::string(tavro_core::text::trim(text)); }

}  // namespace

// The address is checked before the key, so a form with both wrong reports the address. A key of
// blanks counts as missing, and " abc " is stored as "abc".
std::expected<remote::ServerEntry, std::string> entry_from_form(const ServerForm& form) {
  auto url = remote::normalize_address(form.address);
  if (!url) return std::unexpected(remote::to_string(url.error()));
  const std::string key = trimmed(form.password);
  if (key.empty()) return std::unexpected(std::string(kEnterDeviceKey));
  remote::ServerEntry entry;
  entry.name = remote::name_from_address(*url);
  entry.url = std::move(*url);
  entry.key = key;
  if (std::string label = trimmed(form.user); !label.empty()) entry.label = std::move(label);
  return entry;
}

void connect_server(App& app) {
  ServerForm& form = app.server_form;
  // An older attempt's answer must not replace the server chosen last.
  if (form.connecting) return;
  auto built = entry_from_form(form);
  if (!built) {
    form.progress = std::move(built.error());
    return;
  }
  remote::ServerEntry entry = std::move(*built);
  // Set before the thread starts, so both failure paths below must clear it again; otherwise the
  // early return above would block later attempts.
  form.connecting = true;
  form.progress = "Connecting…";
  if (!app.message_sender) {
    form.connecting = false;
    form.progress = "Cannot connect: the window's channel is closed";
    return;
  }
  // The thread owns the moved entry and a copy of the sender, so it needs nothing from App and can
  // outlive this call. The lambda is mutable because it moves its captures on.
  auto thread = tavro_core::base::NamedThread::start(
      "tavro-connect", [entry = std::move(entry), gui = *app.message_sender]() mutable {
        workers::connect_thread(std::move(entry), std::move(gui));
      });
  if (!thread) {
    form.connecting = false;
    form.progress = "Cannot connect: " + thread.error();
    return;
  }
  thread->detach();
}

void apply_server_connected(App& app, const msg::ServerConnected& answer) {
  ServerForm& form = app.server_form;
  form.connecting = false;
  if (!answer.server) {
    form.progress = answer.error;
    return;
  }
  // The list becomes exactly this one server, replacing any earlier one. It must be set first,
  // since the file, the workers and the labels below are derived from it. After a failure the
  // fields stay filled for another try.
  app.servers = {answer.server->entry};
  write_servers_file(app);
  notify_workers_of_servers(app);
  library_pane::refresh_server_labels(app);
  form.address.clear();
  form.password.clear();
  form.user.clear();
  form.progress = "Connected (" + answer.server->server_type + " " + answer.server->version + "). Copying the library…";
  ensure_library_worker(app);
  if (app.library_worker) sync_servers_now(app, app.servers);
}

std::expected<std::string, std::string> servers_file_text(const App& app) {
  auto text = remote::servers_text("servers.toml", app.servers);
  if (!text) return std::unexpected(remote::to_string(text.error()));
  return std::move(*text);
}

void write_servers_file(App& app) {
  const auto path = remote::servers_path();
  if (!path) return;
  auto text = servers_file_text(app);
  if (!text) {
    app.status_text = "Servers: " + text.error();
    return;
  }
  // Marked secret because the entries carry device keys.
  write_settings_file(app, *path, std::move(*text), true);
}

std::optional<std::string> sync_state_text(const ServerSyncReport& report) {
  if (report.outcomes.empty()) return std::nullopt;
  // The first outcome alone decides the line, so further ones in the report are not shown.
  const auto& first = report.outcomes.front().result;
  if (first) return format_count(first->songs) + " songs, up to date";
  return "Could not copy the library: " + tavro_core::text::escape_controls(first.error());
}

std::string server_label(const App& app, const std::string& name) {
  for (const auto& server : app.servers) {
    if (server.name == name) return server.display_label();
  }
  return "Server";
}

namespace library_pane {
void refresh_server_labels(App& app) {
  std::map<std::string, std::string> labels;
  for (const auto& server : app.servers) labels[server.name] = server.display_label();
  // The map is built anew and swapped in whole, so names of servers no longer configured
  // disappear.
  app.library_pane.server_labels = std::move(labels);
}
}  // namespace library_pane

}  // namespace tavro::gui
