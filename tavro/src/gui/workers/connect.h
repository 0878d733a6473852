#pragma once
// "tavro-connect": the first contact with a server the user entered. One
// short thread per Connect: it builds a client for the entry, pings the
// server, sends one ServerConnected and ends. It shares nothing with the
// window but its sender.

#include "gui/messages/server.h"
#include "gui/runtime/sender.h"
#include "remote/server_entry.h"

#include <string>

namespace tavro::gui {

// A successful contact: the entry exactly as tried (key included) and what
// the server says it is, with control characters escaped.
struct ServerEntry {
  tavro_core::remote::ServerEntry entry;
  std::string server_type;  // "subsonic" when the server names none
  std::string version;
};

namespace workers {

// The contact itself, on the calling thread: the answer the thread sends.
// A failure carries the remote error's text, never the device key.
msg::ServerConnected connect_outcome(const tavro_core::remote::ServerEntry& entry);

// The thread body: the outcome to the window; a failed send is ignored.
void connect_thread(tavro_core::remote::ServerEntry entry, GuiSender gui);

}  // namespace workers
}  // namespace tavro::gui
