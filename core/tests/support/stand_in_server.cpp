/*
 * Serves HTTP on a loopback socket with one accepting thread and one worker thread per connection.
 * The constructor binds and listens before it starts the acceptor, so clients can connect as soon
 * as it returns. Each worker reads a request head, parses it, records it under the mutex, calls
 * the handler and sends the reply. Handlers can therefore run at the same time and must guard
 * whatever state they share.
 */
#include "support/stand_in_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace tavro_test {

std::optional<std::string> StandInRequest::param(const std::string& key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes only a percent sign with two hex digits after it: "%41" becomes "A", while "%4" and
    // "%zz" stay as they are.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (text[i] == '+') {
      // A plus stays a plus; it is not read as a space, as form decoding would do.
      out += '+';
    } else {
      out += text[i];
    }
  }
  return out;
}

StandInServer::StandInServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("stand-in: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname below
  // reads which one it chose.
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error("stand-in: bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

StandInServer::~StandInServer() {
  // The order matters: once the acceptor is joined, no new worker can appear. The workers are then
  // swapped out and joined without the lock, because answer() takes the same mutex and would
  // deadlock. Destruction waits for running handlers, so a handler held up by the test must be let
  // go first.
  stop_ = true;
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string StandInServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<StandInRequest> StandInServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t StandInServer::count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void StandInServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms timeout bounds how long the loop takes to notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { answer(fd); });
  }
}

void StandInServer::answer(int fd) {
  std::string head;
  char buf[4096];
  // A head may arrive in several pieces, so reading goes on until the blank line that ends it.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  StandInRequest req;
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // "GET /a?x=1 HTTP/1.1" gives the method "GET", the target "/a?x=1" and the path "/a".
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    std::string rest = req.target.substr(q + 1);
    std::size_t start = 0;
    // With <=, a trailing "&" or a bare "?" still yields one last pair with empty name and value.
    while (start <= rest.size()) {
      const auto amp = rest.find('&', start);
      const std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      const auto eq = pair.find('=');
      req.query.emplace_back(percent_decode(pair.substr(0, eq)),
                             eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const auto end = head.find("\r\n", pos);
    // An empty line, where end equals pos, closes the headers.
    if (end == std::string::npos || end == pos) break;
    const std::string h = head.substr(pos, end - pos);
    const auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      req.headers[name] = value;
    }
    pos = end + 2;
  }
  {
    // Recorded before the handler runs, so count() includes requests still being answered. The
    // lock is released first, which lets a handler call requests() or count().
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  const StandInReply reply = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stand-in\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += reply.body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace tavro_test
