// The connections of one serve_http run: accepting them under the limits
// in all and per host, tracking them, handing the memory they freed back
// to the system, and the shutdown that drains and closes them.

#include "server/http_internal.h"
#include "server/limiter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <mutex>

namespace tavro::server::detail {
namespace {

// Descriptors kept free of connections: library files, the databases, logs.
constexpr std::size_t kSpareDescriptors = 128;
// Freed body and connection memory worth handing back to the system.
constexpr std::size_t kTrimBytes = 16 * 1024 * 1024;
constexpr std::size_t kTrimConnections = 256;
// Once nothing more was freed for this long, what a burst freed after its
// last trim goes back too, if it is worth a trim.
constexpr auto kQuietBeforeTrim = std::chrono::seconds(1);
constexpr std::size_t kQuietTrimBytes = 1024 * 1024;
constexpr std::size_t kQuietTrimConnections = 32;

config::SocketAddress to_address(const tcp::endpoint& endpoint) {
  config::SocketAddress out;
  out.port = endpoint.port();
  auto ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.octets.begin());
  } else {
    out.v6 = true;
    const auto bytes = ip.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.octets.begin());
  }
  return out;
}

}  // namespace

void Server::ask_stop() {
  asio::post(strand, [self = shared_from_this()] {
    self->stop_asked = true;
    self->stop_timer.cancel();
  });
}

bool Server::track(const std::shared_ptr<Conn>& conn, std::size_t most, std::shared_ptr<Conn>& evict) {
  std::lock_guard lock(conns_mutex_);
  const auto known = hosts_.find(conn->host);
  const std::size_t newcomers = known == hosts_.end() ? 0 : known->second;
  if (newcomers >= limits.max_connections_per_host) return false;
  if (conns_.size() >= most) {
    const auto maker = room_maker(newcomers);
    if (maker == conns_.end()) return false;
    evict = maker->second.conn.lock();
    untrack(maker);
  }
  auto& of_host = hosts_[conn->host];
  if (by_count_.size() <= of_host + 1) by_count_.resize(of_host + 2, 0);
  if (of_host > 0) --by_count_[of_host];
  ++by_count_[++of_host];
  conns_[conn->id] = Tracked{conn, conn->host, &of_host};
  open_.store(conns_.size(), std::memory_order_relaxed);
  return true;
}

std::unordered_map<std::uint64_t, Server::Tracked>::iterator Server::room_maker(std::size_t newcomers) {
  // Most of the time no host holds enough to give: known without a look at
  // every connection.
  std::size_t most_held = by_count_.empty() ? 0 : by_count_.size() - 1;
  while (most_held > 0 && by_count_[most_held] == 0) --most_held;
  if (most_held < newcomers + 2) return conns_.end();
  struct Candidate {
    bool idle;
    std::size_t held;
    steady_clock::rep since;
    // Kept-alive idle ones first, then those of the host holding the most,
    // then the oldest in their phase.
    bool operator<(const Candidate& o) const {
      if (idle != o.idle) return idle;
      if (held != o.held) return held > o.held;
      return since < o.since;
    }
  };
  auto best = conns_.end();
  Candidate best_seen{};
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    const Tracked& t = it->second;
    if (*t.of_host < newcomers + 2) continue;
    const auto conn = t.conn.lock();
    if (!conn) continue;
    const Phase phase = conn->phase.load(std::memory_order_relaxed);
    if (phase == Phase::Busy) continue;
    const Candidate seen{phase == Phase::Idle, *t.of_host, conn->phase_since.load(std::memory_order_relaxed)};
    if (best == conns_.end() || seen < best_seen) {
      best = it;
      best_seen = seen;
    }
  }
  return best;
}

void Server::untrack(std::unordered_map<std::uint64_t, Tracked>::iterator it) {
  const auto host = hosts_.find(it->second.host);
  if (host != hosts_.end()) {
    --by_count_[host->second];
    if (--host->second == 0) {
      hosts_.erase(host);
    } else {
      ++by_count_[host->second];
    }
  }
  conns_.erase(it);
  open_.store(conns_.size(), std::memory_order_relaxed);
}

void Server::forget(std::uint64_t id) {
  bool idle = false;
  {
    std::lock_guard lock(conns_mutex_);
    // Not found once it made room for another.
    const auto it = conns_.find(id);
    if (it != conns_.end()) untrack(it);
    idle = conns_.empty();
  }
  closed_since_trim_.fetch_add(1, std::memory_order_relaxed);
  frees_.fetch_add(1, std::memory_order_relaxed);
  if (idle || closed_since_trim_.load(std::memory_order_relaxed) >= kTrimConnections) maybe_trim();
}

std::size_t Server::open_connections() {
  std::lock_guard lock(conns_mutex_);
  return conns_.size();
}

void Server::maybe_trim(bool quiet) {
  if (released_since_trim_.load(std::memory_order_relaxed) < (quiet ? kQuietTrimBytes : kTrimBytes) &&
      closed_since_trim_.load(std::memory_order_relaxed) < (quiet ? kQuietTrimConnections : kTrimConnections)) {
    return;
  }
  if (trimming_.exchange(true)) return;
  released_since_trim_.store(0, std::memory_order_relaxed);
  closed_since_trim_.store(0, std::memory_order_relaxed);
  asio::post(rt.files.ctx, [self = shared_from_this()] {
    ::malloc_trim(0);
    self->trimming_.store(false);
  });
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server) {
  std::uint64_t next_id = 0;
  for (;;) {
    asio::any_io_executor conn_executor = server->rt.pick_io().get_executor();
    auto [ec, socket] = co_await server->acceptor.async_accept(conn_executor, use_tuple);
    if (server->stopping.load() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      log::warn(kTarget, "cannot accept a connection: {}", ec.message());
      asio::steady_timer pause(server->strand, std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(use_tuple);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto remote = socket.remote_endpoint(ignored);
    auto conn = std::make_shared<Conn>(std::move(socket));
    conn->peer = to_address(remote);
    conn->host = registry::address_key(conn->peer).value;
    conn->id = next_id++;
    std::shared_ptr<Conn> evict;
    if (!server->track(conn, server->max_connections, evict)) {
      // Refused without waiting: whatever the client does, the loop goes on.
      static const std::string kFull = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: " +
                                       std::string(kRetryAfterSeconds) +
                                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(conn->stream.socket().native_handle(), kFull.data(), kFull.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      conn->stream.close();
      continue;
    }
    if (evict) {
      asio::post(evict->stream.get_executor(), [evict] {
        evict->evicted = true;
        if (evict->phase != Phase::Busy) evict->stream.close();
      });
    }
    ConnectionSlot slot(server, conn->id);
    asio::co_spawn(conn->stream.get_executor(), session(server, conn, std::move(slot)), [](std::exception_ptr failure) {
      if (failure) log::error(kTarget, "connection failed: {}", failure_text(failure));
    });
  }
}

asio::awaitable<void> trim_when_quiet(std::shared_ptr<Server> server) {
  std::uint64_t seen = server->frees();
  while (!server->stopping.load()) {
    server->trim_timer.expires_after(kQuietBeforeTrim);
    auto [ec] = co_await server->trim_timer.async_wait(use_tuple);
    if (ec) co_return;
    const std::uint64_t now = server->frees();
    if (now == seen) server->maybe_trim(true);
    seen = now;
  }
}

asio::awaitable<void> run_shutdown(std::shared_ptr<Server> server) {
  if (!server->stop_asked) {
    server->stop_timer.expires_at(steady_clock::time_point::max());
    (void)co_await server->stop_timer.async_wait(use_tuple);
  }
  log::info(kTarget, "shutting down");
  server->stopping.store(true);
  error_code ignored;
  // A second Ctrl+C now ends the process the usual way.
  server->signals.cancel(ignored);
  server->signals.clear(ignored);
  server->acceptor.close(ignored);
  server->trim_timer.cancel();
  server->each_connection([](Conn& c) {
    c.stopping = true;
    if (c.phase == Phase::Fresh || c.phase == Phase::Idle) c.stream.close();
  });
  asio::steady_timer tick(server->strand);
  const auto drained_by = steady_clock::now() + server->limits.drain_timeout;
  while (server->open_connections() > 0 && steady_clock::now() < drained_by) {
    tick.expires_after(std::chrono::milliseconds(20));
    (void)co_await tick.async_wait(use_tuple);
  }
  if (server->open_connections() > 0) {
    server->each_connection([](Conn& c) {
      if (c.lent) {
        // The job's next write fails and the coroutine closes the socket.
        (void)::shutdown(c.stream.socket().native_handle(), SHUT_RDWR);
      } else {
        c.stream.close();
      }
    });
    // Coroutines that wait for a blocking task end when it does; the run
    // time's destruction takes care of any still waiting after this.
    const auto closed_by = steady_clock::now() + std::chrono::seconds(1);
    while (server->open_connections() > 0 && steady_clock::now() < closed_by) {
      tick.expires_after(std::chrono::milliseconds(20));
      (void)co_await tick.async_wait(use_tuple);
    }
  }
  server->done.set_value();
}

std::size_t connection_room(std::size_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted + kSpareDescriptors);
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? needed : std::min(needed, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur == RLIM_INFINITY) return wanted;
  const auto room = files.rlim_cur > kSpareDescriptors ? files.rlim_cur - kSpareDescriptors : 1;
  return std::min<std::size_t>(wanted, static_cast<std::size_t>(room));
}

}  // namespace tavro::server::detail
