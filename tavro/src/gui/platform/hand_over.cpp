/*
 * Keeps the small file through which a later start finds the running window: a port and a token on
 * one line. publish_contact takes the port from the bound socket and writes the file, read_contact
 * checks and parses it, and withdraw_contact empties it while it still holds what was published.
 * Reading gives nullopt for whatever does not fit, while publishing reports its error as text.
 */
#include "gui/platform/hand_over.h"

#include "base/files.h"
#include "base/text.h"
#include "settings/persist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace tavro::gui {
namespace {

namespace text = tavro_core::text;

// The file holds some forty bytes; anything much larger is not ours.
constexpr std::size_t kContactLimit = 4096;

// The folder of the instance file is shared with the other settings files:
// made 0700, or narrowed to it when an existing one of ours is wider.
std::error_code private_folder(const std::filesystem::path& folder) {
  if (auto error = tavro_core::files::create_folders(folder, 0700)) return error;
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) return {errno, std::system_category()};
  // The mask picks out group and other rights: 0755 & 077 leaves 055, so that folder becomes 0700.
  // A folder of another owner is left as it is.
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

std::expected<void, std::string> write_contact(const std::filesystem::path& file, std::string_view content) {
  if (auto error = private_folder(file.parent_path())) return std::unexpected(error.message());
  tavro_core::files::WriteOptions options;
  options.mode = 0600;
  options.folder_mode = 0700;
  options.exact_mode = true;
  if (auto written = tavro_core::persist::write_atomically(file, content, options); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

}  // namespace

// For example, "+8080 ab" gives port 8080 and token "ab", while "8080" has no blank and "70000 ab"
// is above 65535, so both give nullopt. An emptied file ends at the missing blank too.
std::optional<Contact> parse_contact(std::string_view content) {
  const auto trimmed = text::trim(content);
  const auto blank = trimmed.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto port_text = trimmed.substr(0, blank);
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // from_chars stops at the first character that is no digit, so without the test on end "80x"
  // would pass as port 80.
  if (error != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
  Contact contact{static_cast<std::uint16_t>(value), std::string(trimmed.substr(blank + 1))};
  // A token that would break the request's lines cannot be the listener's.
  if (contact.token.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return contact;
}

std::optional<Contact> read_contact(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and the fstat below then
  // checks the very file that was opened, even if the path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { (void)::close(fd); }
  } closer{fd};
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
  std::string content;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > kContactLimit) return std::nullopt;
  }
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return parse_contact(content);
}

std::expected<Published, std::string> publish_contact(const HandOver& listener) {
  if (listener.instance_file.empty()) return std::unexpected(std::string("no config folder"));
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  // Asking the socket gives the real port even when it was bound to port 0 and the system chose
  // one.
  if (::getsockname(listener.socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    return std::unexpected(std::system_category().message(errno));
  }
  Published published{listener.instance_file, Contact{ntohs(bound.sin_port), listener.token}};
  const std::string content = std::to_string(published.contact.port) + " " + published.contact.token;
  if (auto written = write_contact(published.file, content); !written) return std::unexpected(written.error());
  return published;
}

void withdraw_contact(const Published& published) {
  // An unreadable or already emptied file gives nullopt, which also differs from the contact, so
  // it is left alone.
  if (read_contact(published.file) != published.contact) return;
  // Nothing more to do on the way out when it fails: the port then names a
  // closed listener, as after a crash.
  (void)write_contact(published.file, "");
}

}  // namespace tavro::gui
