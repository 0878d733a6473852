#pragma once
// The asynchronous run time of the server and the HTTP/1.1 listener on it.
// The run time is three thread groups, every thread named "tavro-serve": the
// I/O threads (accepting, parsing, routing, writing, handing file pages to
// sockets; they never wait for a client), the pool of API methods (each
// holding a library connection's lock while it runs) and the file pool
// (opening files and sending their first piece, reading ahead of the
// sending, reads a file system cannot send from, writes of uploads), so a
// queued search never holds up a download.

#include "config/server_config.h"
#include "server/http.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace tavro::server {

struct RuntimeOptions {
  unsigned io_threads = 0;  // 0: one per logical processor
  unsigned api_threads = 4;
  unsigned file_threads = 4;
};

// Owns the threads; destroying it stops them (a running blocking task is
// finished first) and joins them.
class HttpRuntime {
 public:
  // Gives the system's reason when a thread cannot be started.
  static std::expected<HttpRuntime, std::string> start(const RuntimeOptions& options = {});

  HttpRuntime(HttpRuntime&&) noexcept;
  HttpRuntime& operator=(HttpRuntime&&) noexcept;
  ~HttpRuntime();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  HttpRuntime();
  std::unique_ptr<Impl> impl_;
};

// Starts the shutdown of a running serve_http from any thread. Asked before
// serve_http has bound, it stops right after binding.
class ServeStop {
 public:
  void request();

  // serve_http's side: `notify` runs on request (at once when asked already).
  void on_request(std::function<void()> notify);
  void clear();

 private:
  std::mutex mutex_;  // protects requested_ and notify_
  bool requested_ = false;
  std::function<void()> notify_;
};

struct HttpLimits {
  std::size_t header_limit = 256 * 1024;         // request line and headers: long playlist URLs
  // A new connection's wait for its first byte: short, so connections opened
  // and left silent cannot hold the room others need.
  std::chrono::milliseconds first_byte_timeout{5000};
  std::chrono::milliseconds idle_timeout{75000};  // keep-alive wait for the next request
  // The keep-alive wait while three quarters of the room or more is taken.
  std::chrono::milliseconds crowded_idle_timeout{5000};
  // A whole request head, from its first byte: one trickled in holds its
  // place only so long.
  std::chrono::milliseconds header_timeout{15000};
  // A buffered body's time to arrive: this, and as long again as its
  // announced bytes (a chunked body's limit) take at the minimum rate. One
  // that is late is answered 408 and closed.
  std::chrono::milliseconds body_timeout{15000};
  std::size_t body_min_rate = 16 * 1024;  // bytes a second
  std::chrono::milliseconds write_timeout{60000};  // each write of an answer
  // After the shutdown began, answers in flight get this long before their
  // connections are closed, so a client that stops reading cannot hold the
  // server.
  std::chrono::milliseconds drain_timeout{10000};
  // Open connections beyond this are answered 503 at once and closed (also
  // held under the process's descriptor limit), unless a connection that
  // waits for a request or is still sending its head makes room: one of the
  // host that holds the most, at least two more than the newcomer's host,
  // kept-alive idle ones first.
  std::size_t max_connections = 4096;
  // Open connections of one host (an IPv4 address, an IPv6 /64) beyond this
  // are refused the same way, so one host cannot fill the room of all.
  std::size_t max_connections_per_host = 256;
  // All buffered request bodies together, counted as their bytes arrive: a
  // body that would pass it is answered 503 with Retry-After and closed.
  // Of the part all bodies share, one host's hold at most half of what the
  // other hosts' leave, so no host can shut the others out.
  std::size_t body_budget = 64 * 1024 * 1024;
  // Of the body budget, a part only bodies announced at most `small_body`
  // long may use (two of them per host), so that however many hosts hold
  // large bodies, an ordinary form still finds room.
  std::size_t body_reserve = 8 * 1024 * 1024;
  std::size_t small_body = 64 * 1024;
  // The same for rendered answers not yet sent, but a host that holds none
  // may take all that is free, so that a large answer still goes out; one
  // that finds no room is answered 503 instead, so clients that do not read
  // cannot pile answers up in memory.
  std::size_t answer_budget = 64 * 1024 * 1024;
  std::size_t answer_reserve = 8 * 1024 * 1024;
  std::size_t small_answer = 64 * 1024;
};

struct ServeOptions {
  bool watch_signals = true;  // SIGINT and SIGTERM start the shutdown
  std::shared_ptr<ServeStop> stop;  // may be null
  // Told the bound address once listening (port 0 becomes the chosen port).
  std::function<void(const tavro_core::config::SocketAddress&)> on_listening;
  HttpLimits limits;
};

// A socket bound to an address and listening, not yet served. `serve` binds
// first, so a second server on the same address stops before it writes to
// the database.
class BoundListener {
 public:
  BoundListener() = default;
  BoundListener(BoundListener&& other) noexcept;
  BoundListener& operator=(BoundListener&& other) noexcept;
  BoundListener(const BoundListener&) = delete;
  BoundListener& operator=(const BoundListener&) = delete;
  ~BoundListener();

 private:
  friend std::expected<BoundListener, std::error_code> bind_listener(const tavro_core::config::SocketAddress&);
  friend std::expected<void, std::error_code> serve_http(HttpRuntime&, const std::filesystem::path&, BoundListener,
                                                         Router, const ServeOptions&);
  int fd_ = -1;
  tavro_core::config::SocketAddress listen_;
};

// Fails with the system's error of the bind.
std::expected<BoundListener, std::error_code> bind_listener(const tavro_core::config::SocketAddress& listen);

// Binds `listen`, logs the listening line and how exposed the address is,
// then serves `router` until the shutdown: it logs "shutting down", stops
// accepting, lets the requests in flight finish (up to the drain time) and
// closes idle connections. Blocks the calling thread throughout. Fails only
// with the system's error of the bind; nothing is logged then.
std::expected<void, std::error_code> serve_http(HttpRuntime& runtime, const std::filesystem::path& config_path,
                                                const tavro_core::config::SocketAddress& listen, Router router,
                                                const ServeOptions& options);

// The same on a socket bound before; fails only when it cannot be adopted.
std::expected<void, std::error_code> serve_http(HttpRuntime& runtime, const std::filesystem::path& config_path,
                                                BoundListener listener, Router router, const ServeOptions& options);

}  // namespace tavro::server
