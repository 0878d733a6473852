#include "gui/workers/connect.h"

#include "base/text.h"
#include "gui/messages/message.h"
#include "remote/client.h"

#include <memory>

namespace tavro::gui::workers {

namespace {

// A text the server or the transport wrote, made safe to show: controls
// escaped and the key, should anything echo it, left out.
std::string shown_text(std::string text, const std::string& key) {
  if (!key.empty()) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) text.replace(at, key.size(), "…");
  }
  return tavro_core::text::escape_controls(text);
}

}  // namespace

msg::ServerConnected connect_outcome(const tavro_core::remote::ServerEntry& entry) {
  namespace remote = tavro_core::remote;
  msg::ServerConnected answer;
  auto client = remote::RemoteClient::create(entry);
  if (!client) {
    answer.error = shown_text(remote::to_string(client.error()), entry.key);
    return answer;
  }
  auto pinged = client->ping();
  if (!pinged) {
    answer.error = shown_text(remote::to_string(pinged.error()), entry.key);
    return answer;
  }
  auto server = std::make_shared<ServerEntry>();
  server->entry = entry;
  server->server_type = shown_text(pinged->server_type.empty() ? "subsonic" : pinged->server_type, entry.key);
  server->version = shown_text(pinged->version, entry.key);
  answer.server = std::move(server);
  return answer;
}

void connect_thread(tavro_core::remote::ServerEntry entry, GuiSender gui) {
  (void)gui.send(connect_outcome(entry));  // the window may be gone
}

}  // namespace tavro::gui::workers
