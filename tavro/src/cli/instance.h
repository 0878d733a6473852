#pragma once
// The single-instance hand-over, as a start of the window sees it: a start
// first offers its files (or a plain "show") to the window named by the file
// "instance" in the configuration folder; when none answers "ok" it binds its
// own loopback listener and rewrites that file with the port and a new token.
// Only the program's entry uses this; it pulls in no window library.

#include "gui/platform/hand_over.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tavro::cli::instance {

// "instance" beside "config.toml"; none without per-user folders.
std::optional<std::filesystem::path> instance_path();

// 16 bytes from the system's random generator as 32 lower-case hexadecimal
// digits; none when the generator fails.
std::optional<std::string> new_token();

// The instance file's contents, as both sides read them.
using gui::Contact;
using gui::parse_contact;
using gui::read_contact;

// The files made absolute against the current folder (links are not
// resolved); none when a path cannot travel in the line protocol (not
// valid text, or holding a line feed).
std::optional<std::vector<std::string>> hand_over_paths(const std::vector<std::filesystem::path>& files);

// The request's bytes: "TAVRO1", a blank, the token; "show", or "open" and
// one path per line; an empty line.
std::string request_text(std::string_view token, const std::vector<std::string>& paths);

// An answer line, trimmed at both ends, is exactly "ok".
bool accepts(std::string_view answer);

// The user owning the TCP socket whose local port is `local_port` and whose
// far end is `remote_port`, from the kernel's tables (/proc/net/tcp and
// tcp6); none when no such socket is listed.
std::optional<uid_t> socket_owner(std::uint16_t local_port, std::uint16_t remote_port);

// Connects to 127.0.0.1:port, sends the request and reads one answer line,
// all within `timeout` from the call: past it the start gives up as on a
// listener that never answers. The request goes only to a listener of this
// user: any local user can bind a port the file names once its window has
// gone. True on "ok".
bool send_request(const Contact& contact, std::string_view request,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// The whole attempt: true when a running window took the files. Silent.
bool try_hand_over(const std::vector<std::filesystem::path>& files);

// Binds the listener on 127.0.0.1 (a port of the system's choosing) and
// makes a token; the window writes them to the instance file once it is open
// (gui::publish_contact). The error is the text shown after
// "tavro: single-instance listener unavailable: ".
std::expected<gui::HandOver, std::string> open_listener();
std::expected<gui::HandOver, std::string> open_listener(const std::filesystem::path& instance_file);

}  // namespace tavro::cli::instance
