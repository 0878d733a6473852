#include "gui/workers/instance.h"

#include "base/text.h"
#include "gui/messages/message.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavro::gui::workers {
namespace {

using Clock = std::chrono::steady_clock;
using Paths = std::vector<std::filesystem::path>;

enum class Stage { First, Command, Paths, Waiting };

// The window's answer to one request, shared with the receipt in its message.
struct Outcome {
  enum Value { Pending, Taken, Dropped };
  std::atomic<Value> value{Pending};
};

// An eventfd the receipts write to when the window has decided; it lives as
// long as any receipt or the listener.
struct Bell {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Bell() = default;
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;
  ~Bell() {
    if (fd >= 0) (void)::close(fd);
  }
  void ring() const {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
};

// What a connection came to: more to read, closed without an answer, or a
// valid request (no paths for "show").
struct Verdict {
  enum Kind { More, Refuse, Answer } kind = More;
  std::optional<Paths> paths;
};

class Connection {
 public:
  Connection(int fd, Clock::time_point now) : fd_(fd), accepted_(now), last_read_(now) {}
  Connection(Connection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        accepted_(other.accepted_),
        last_read_(other.last_read_),
        received_(other.received_),
        stage_(other.stage_),
        line_(std::move(other.line_)),
        paths_(std::move(other.paths_)),
        outcome_(std::move(other.outcome_)) {}
  Connection& operator=(Connection&& other) noexcept {
    std::swap(fd_, other.fd_);
    accepted_ = other.accepted_;
    last_read_ = other.last_read_;
    received_ = other.received_;
    stage_ = other.stage_;
    line_ = std::move(other.line_);
    paths_ = std::move(other.paths_);
    outcome_ = std::move(other.outcome_);
    return *this;
  }
  ~Connection() {
    if (fd_ >= 0) (void)::close(fd_);
  }

  int fd() const { return fd_; }
  Clock::time_point accepted() const { return accepted_; }
  // Has not shown the token yet: what an idle client looks like.
  bool unproven() const { return stage_ == Stage::First; }
  // The request went to the window, which has not decided yet.
  bool waiting() const { return stage_ == Stage::Waiting; }
  Outcome::Value outcome() const { return outcome_ ? outcome_->value.load() : Outcome::Pending; }

  // Hands the request to the window with a receipt that rings `bell`; the
  // answer waits for the window's decision.
  void hand_to_window(std::optional<Paths> paths, const GuiSender& sender, const std::shared_ptr<Bell>& bell) {
    stage_ = Stage::Waiting;
    outcome_ = std::make_shared<Outcome>();
    HandOverReceipt receipt([outcome = outcome_, bell](bool taken) {
      outcome->value = taken ? Outcome::Taken : Outcome::Dropped;
      bell->ring();
    });
    // A window that is gone drops the message, and with it the receipt.
    (void)sender.send(msg::FilesFromInstance{std::move(paths), std::move(receipt)});
  }

  Clock::time_point deadline(const InstanceLimits& limits) const {
    // The start waits for the window's answer longer than for any byte.
    if (stage_ == Stage::Waiting) return accepted_ + limits.request_due;
    auto due = std::min(accepted_ + limits.request_due, last_read_ + limits.read_timeout);
    if (stage_ == Stage::First) due = std::min(due, accepted_ + limits.first_line_due);
    return due;
  }

  // Reads what the socket has and judges it.
  Verdict read(const HandOver& listener, const InstanceLimits& limits, Clock::time_point now) {
    char buffer[8192];
    for (;;) {
      // Never more than the request may still hold, plus one byte to see it overrun.
      const std::size_t room = std::min(sizeof buffer, limits.request - std::min(received_, limits.request) + 1);
      const ssize_t got = ::recv(fd_, buffer, room, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return {Verdict::Refuse, {}};
      }
      if (got == 0) return end_of_stream(listener, limits);
      last_read_ = now;
      received_ += static_cast<std::size_t>(got);
      if (received_ > limits.request) return {Verdict::Refuse, {}};
      std::string_view chunk(buffer, static_cast<std::size_t>(got));
      while (!chunk.empty()) {
        const auto end = chunk.find('\n');
        const auto part = chunk.substr(0, end);
        // One byte over the limit may be the carriage return before the line feed.
        if (line_.size() + part.size() > line_limit(limits) + 1) return {Verdict::Refuse, {}};
        line_.append(part);
        if (end == std::string_view::npos) break;
        chunk.remove_prefix(end + 1);
        auto verdict = take_line(listener, limits);
        if (verdict.kind != Verdict::More) return verdict;
      }
    }
  }

 private:
  std::size_t line_limit(const InstanceLimits& limits) const {
    switch (stage_) {
      case Stage::First: return limits.first_line;
      case Stage::Command: return limits.command_line;
      case Stage::Paths: return limits.path_line;
      case Stage::Waiting: return 0;
    }
    return 0;
  }

  Verdict end_of_stream(const HandOver& listener, const InstanceLimits& limits) {
    // Bytes before the end without a line feed form a last line.
    if (!line_.empty()) {
      auto verdict = take_line(listener, limits);
      if (verdict.kind != Verdict::More) return verdict;
    }
    if (stage_ == Stage::Paths) return {Verdict::Answer, std::move(paths_)};
    return {Verdict::Refuse, {}};
  }

  Verdict take_line(const HandOver& listener, const InstanceLimits& limits) {
    std::string line = std::exchange(line_, {});
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > line_limit(limits) || !tavro_core::text::is_valid_utf8(line)) return {Verdict::Refuse, {}};
    switch (stage_) {
      case Stage::First: {
        const auto blank = line.find(' ');
        if (blank == std::string::npos || std::string_view(line).substr(0, blank) != kHandOverMagic) {
          return {Verdict::Refuse, {}};
        }
        const std::string_view given = std::string_view(line).substr(blank + 1);
        const auto& token = listener.token;
        if (token.empty() || given.size() != token.size() ||
            CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0) {
          return {Verdict::Refuse, {}};
        }
        stage_ = Stage::Command;
        return {};
      }
      case Stage::Command:
        if (line == "show") return {Verdict::Answer, std::nullopt};
        if (line != "open") return {Verdict::Refuse, {}};
        paths_.emplace();
        stage_ = Stage::Paths;
        return {};
      case Stage::Paths:
        if (line.empty()) return {Verdict::Answer, std::move(paths_)};
        paths_->emplace_back(std::move(line));
        return {};
      case Stage::Waiting: return {Verdict::Refuse, {}};
    }
    return {Verdict::Refuse, {}};
  }

  int fd_ = -1;
  Clock::time_point accepted_;
  Clock::time_point last_read_;
  std::size_t received_ = 0;
  Stage stage_ = Stage::First;
  std::string line_;
  std::optional<Paths> paths_;
  std::shared_ptr<Outcome> outcome_;  // set once the request went to the window
};

// The window took the request: "ok" for the start that sent it.
void answer(Connection& connection) {
  // A failed write is ignored: the window has the files either way.
  (void)::send(connection.fd(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
  // Whatever the client sent after its request is read away, so the close
  // ends with a plain FIN and not a reset that could overtake the answer.
  char rest[4096];
  for (int i = 0; i < 16 && ::recv(connection.fd(), rest, sizeof rest, MSG_DONTWAIT) > 0; ++i) {
  }
}

// Accept errors the man page asks to treat as "try again".
bool passing_accept_error(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

void instance_listener(HandOver listener, GuiSender sender, std::shared_ptr<std::atomic<bool>> stop, int wake,
                       InstanceLimits limits) {
  const int flags = ::fcntl(listener.socket, F_GETFL);
  if (flags < 0 || ::fcntl(listener.socket, F_SETFL, flags | O_NONBLOCK) < 0) return;
  const auto bell = std::make_shared<Bell>();
  if (bell->fd < 0) return;
  std::vector<Connection> connections;
  std::vector<pollfd> polled;
  // Reads what a connection has; false when it is done with (refused). A
  // whole request goes to the window and waits there for its answer.
  const auto serve = [&](Connection& c, Clock::time_point now) {
    auto verdict = c.read(listener, limits, now);
    if (verdict.kind == Verdict::Refuse) return false;
    if (verdict.kind == Verdict::Answer) c.hand_to_window(std::move(verdict.paths), sender, bell);
    return true;
  };
  // A waiting connection whose window has decided: answered when it took the
  // request; false when it is done with.
  const auto settle = [&](Connection& c) {
    switch (c.outcome()) {
      case Outcome::Pending: return true;
      case Outcome::Taken: answer(c); return false;
      case Outcome::Dropped: return false;
    }
    return false;
  };
  constexpr std::size_t kFirst = 3;  // the listener, the wake and the bell come first
  while (!stop->load()) {
    auto now = Clock::now();
    std::optional<Clock::time_point> wake_at;
    polled.assign({pollfd{listener.socket, POLLIN, 0}, pollfd{wake, POLLIN, 0}, pollfd{bell->fd, POLLIN, 0}});
    for (const auto& c : connections) {
      // Nothing more is read while the window decides; a hang-up or error
      // still shows.
      polled.push_back(pollfd{c.fd(), static_cast<short>(c.waiting() ? 0 : POLLIN), 0});
      wake_at = std::min(wake_at.value_or(Clock::time_point::max()), c.deadline(limits));
    }
    int wait = -1;  // nothing due: until something arrives
    if (wake_at) {
      wait = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(std::max(*wake_at - now, Clock::duration::zero())).count());
    }
    const int ready = ::poll(polled.data(), polled.size(), wait);
    if (ready < 0 && errno != EINTR) return;
    if (stop->load()) return;
    if (ready > 0 && (polled[1].revents & POLLIN) != 0) {
      // A wake without the flag (a join that did not stop): read it away.
      std::uint64_t count = 0;
      (void)::read(wake, &count, sizeof count);
    }
    if (ready > 0 && (polled[2].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)::read(bell->fd, &count, sizeof count);
    }
    now = Clock::now();

    // Served before new ones are accepted, so a burst cannot push them out.
    std::vector<Connection> kept;
    kept.reserve(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
      auto& c = connections[i];
      const short got = ready > 0 ? polled[i + kFirst].revents : 0;
      if (c.waiting()) {
        if (!settle(c)) continue;
        if ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0) continue;  // nobody to answer
      } else if (got != 0 && !serve(c, now)) {
        continue;
      }
      if (now >= c.deadline(limits)) continue;
      kept.push_back(std::move(c));
    }
    connections = std::move(kept);

    if (ready > 0 && polled[0].revents != 0) {
      if (polled[0].revents & (POLLERR | POLLNVAL)) return;
      for (;;) {
        const int fd = ::accept4(listener.socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (passing_accept_error(errno)) continue;
          return;
        }
        if (connections.size() >= limits.connections) {
          const auto idle = std::min_element(connections.begin(), connections.end(), [](const auto& a, const auto& b) {
            return a.unproven() != b.unproven() ? a.unproven() : a.accepted() < b.accepted();
          });
          if (idle == connections.end() || !idle->unproven()) {
            (void)::close(fd);
            continue;
          }
          connections.erase(idle);
        }
        // A real client has sent its request with the connect: it is often
        // there already, and served before the next accept could evict it.
        Connection fresh(fd, now);
        if (serve(fresh, now) && (!fresh.waiting() || settle(fresh))) connections.push_back(std::move(fresh));
      }
    }
  }
}

std::expected<tavro_core::persist::WorkerThread, std::string> spawn_instance_thread(
    HandOver listener, GuiSender sender, std::shared_ptr<std::atomic<bool>> stop) {
  // The eventfd lives as long as either end: the thread, or the handle's wake.
  struct Wake {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Wake() {
      if (fd >= 0) (void)::close(fd);
    }
  };
  auto wake = std::make_shared<Wake>();
  if (wake->fd < 0) return std::unexpected(std::system_category().message(errno));
  // std::function needs a copyable body; the socket travels in a shared box.
  auto box = std::make_shared<HandOver>(std::move(listener));
  auto thread = tavro_core::persist::WorkerThread::start(
      "tavro-instance", [box, wake, sender = std::move(sender), stop = std::move(stop)]() mutable {
        instance_listener(std::move(*box), std::move(sender), std::move(stop), wake->fd);
      });
  if (!thread) return thread;
  thread->set_wake([wake] {
    const std::uint64_t one = 1;
    // The counter stays readable once written: one write is enough.
    while (::write(wake->fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  return thread;
}

}  // namespace tavro::gui::workers
