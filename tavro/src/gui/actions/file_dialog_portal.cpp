/*
 * Talks to the portal's file chooser over a session bus connection opened for each dialog and
 * blocks the calling thread until the user has answered. The portal does not return the choice
 * from the call itself: it names a request object, and the choice follows as a signal from that
 * object. So a handler is registered on the predicted object path, the call is made, and a loop
 * processes bus messages until the handler has filled the shared answer. Only then are the
 * returned URIs turned into paths.
 */
#include "gui/actions/file_dialog_portal.h"

#include <poll.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <string>

namespace tavro::gui::dialog {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

using Options = std::map<std::string, sdbus::Variant>;
using Patterns = std::vector<sdbus::Struct<std::uint32_t, std::string>>;
using Filters = std::vector<sdbus::Struct<std::string, Patterns>>;

// Errors that mean nobody answers for the portal on this bus.
bool portal_missing(const sdbus::Error& e) {
  // These names make run_portal return no list at all, which sends the caller on to zenity. Any
  // other bus error is taken as a failure of a portal that exists and ends with no paths.
  const std::string& name = e.getName();
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         name == "org.freedesktop.DBus.Error.UnknownMethod" || name == "org.freedesktop.DBus.Error.UnknownObject" ||
         name == "org.freedesktop.DBus.Error.UnknownInterface";
}

std::string handle_token() {
  // Atomic because dialogs run on threads of their own. Process 4711 gets "tavro4711_0", then
  // "tavro4711_1", so two open dialogs never share a request path.
  static std::atomic<std::uint64_t> next{0};
  return "tavro" + std::to_string(::getpid()) + "_" + std::to_string(next.fetch_add(1));
}

// Where the portal puts the request object for our token: the sender's
// unique name without its ":" and with "_" for ".".
std::string request_path(std::string sender, const std::string& token) {
  // The sender ":1.42" with token "tavro4711_0" gives
  // "/org/freedesktop/portal/desktop/request/1_42/tavro4711_0". The replacements are needed
  // because an object path allows neither ":" nor ".".
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Sent as bytes, not as a D-Bus string: a file name need not be valid UTF-8, and a D-Bus string
// must be.
std::vector<std::uint8_t> path_bytes(const fs::path& path) {
  const std::string& text = path.native();
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);  // the portal takes a NUL-terminated byte string
  return bytes;
}

Options options_for(const DialogRequest& request, DialogKind kind, const std::string& token) {
  Options options;
  options["handle_token"] = sdbus::Variant(token);
  options["modal"] = sdbus::Variant(true);
  if (kind == DialogKind::PickFiles) options["multiple"] = sdbus::Variant(true);
  if (kind == DialogKind::PickFolder) options["directory"] = sdbus::Variant(true);
  if (!request.filters.empty()) {
    Filters filters;
    for (const auto& f : request.filters) {
      Patterns patterns;
      // The 0 marks a glob pattern, as opposed to a MIME type; the extension "mp3" becomes
      // "*.mp3".
      for (const auto& ext : f.extensions) patterns.emplace_back(0u, "*." + ext);
      filters.emplace_back(f.name, std::move(patterns));
    }
    options["filters"] = sdbus::Variant(filters);
  }
  if (request.start_folder) options["current_folder"] = sdbus::Variant(path_bytes(*request.start_folder));
  if (kind == DialogKind::Save && request.suggested_name) {
    options["current_name"] = sdbus::Variant(*request.suggested_name);
  }
  return options;
}

// Filled by the signal handler and read by the waiting loop. The code starts at 2, so a wait that
// breaks off without a signal ends like a failed dialog, with no paths.
struct Answer {
  bool done = false;
  std::uint32_t code = 2;  // 0 chosen, 1 cancelled, 2 ended otherwise
  std::vector<std::string> uris;
};

// The handler keeps a reference to the answer, so the answer must outlive the returned proxy, and
// the proxy must be kept for as long as the signal is awaited.
std::unique_ptr<sdbus::IProxy> listen(sdbus::IConnection& connection, const std::string& path, Answer& answer) {
  auto proxy = sdbus::createProxy(connection, kPortalName, path);
  proxy->uponSignal("Response").onInterface(kRequest).call([&answer](std::uint32_t code, const Options& results) {
    answer.done = true;
    answer.code = code;
    const auto found = results.find("uris");
    // The type is checked before the value is read; a missing or odd "uris" entry leaves the list
    // empty.
    if (found != results.end() && found->second.containsValueOfType<std::vector<std::string>>()) {
      answer.uris = found->second.get<std::vector<std::string>>();
    }
  });
  proxy->finishRegistration();
  return proxy;
}

}  // namespace

std::optional<std::vector<fs::path>> run_portal(const DialogRequest& request, DialogKind kind) {
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
  Answer answer;
  try {
    const std::string token = handle_token();
    const std::string expected = request_path(connection->getUniqueName(), token);
    // Listening before the call, so an answer that comes at once is not missed.
    auto request_proxy = listen(*connection, expected, answer);
    auto portal = sdbus::createProxy(*connection, kPortalName, kPortalPath);
    sdbus::ObjectPath handle;
    portal->callMethod(kind == DialogKind::Save ? "SaveFile" : "OpenFile")
        .onInterface(kChooser)
        .withArguments(std::string(), request.title.value_or(std::string()), options_for(request, kind, token))
        .storeResultsTo(handle);
    // An older portal ignores the token and picks its own path.
    std::unique_ptr<sdbus::IProxy> other;
    // Both proxies write to the same answer, so it does not matter which path the signal comes
    // from.
    if (handle != expected) other = listen(*connection, handle, answer);
    // The user may keep the dialog open as long as they like.
    while (!answer.done) {
      // Messages already read into the connection do not make the descriptor readable again, so
      // the queue is emptied before poll; otherwise an answer could sit there unseen.
      while (!answer.done && connection->processPendingRequest()) {
      }
      if (answer.done) break;
      const auto poll_data = connection->getEventLoopPollData();
      pollfd fd{poll_data.fd, poll_data.events, 0};
      int timeout_ms = -1;
      if (const auto relative = poll_data.getRelativeTimeout()) {
        // Microseconds are rounded up to milliseconds, so 1500 becomes 2 and the wait does not end
        // too early; the cap is one minute. Without a deadline the -1 waits for as long as it
        // takes.
        timeout_ms = static_cast<int>(std::min<std::int64_t>((relative->count() + 999) / 1000, 60'000));
      }
      // An interrupted wait goes round again. Any other poll error leaves the loop with the code
      // still at 2.
      if (::poll(&fd, 1, timeout_ms) < 0 && errno != EINTR) break;
    }
  } catch (const sdbus::Error& e) {
    if (portal_missing(e)) return std::nullopt;
    return std::vector<fs::path>{};
  }
  std::vector<fs::path> paths;
  if (answer.code != 0) return paths;
  for (const auto& uri : answer.uris) {
    // URIs that name no local file are left out, so even a confirmed dialog can end with no paths.
    if (auto path = path_from_uri(uri)) paths.push_back(std::move(*path));
  }
  if (kind != DialogKind::PickFiles && paths.size() > 1) paths.resize(1);
  return paths;
}

}  // namespace tavro::gui::dialog
