// The server's run time and its entry points: the thread groups, the stop,
// the bound listener and serve_http. What the server's files share is in
// http_internal.h; the connections' side is in http_connections.cpp, their
// requests in http_session.cpp.

#include "server/http_server.h"

#include "base/log.h"
#include "base/thread.h"
#include "config/socket_address.h"
#include "server/exposure.h"
#include "server/http_internal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace tavro::server::detail {

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

namespace {

tcp::endpoint to_endpoint(const config::SocketAddress& address) {
  if (!address.v6) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(address.octets.begin(), 4, bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy(address.octets.begin(), address.octets.end(), bytes.begin());
  return {asio::ip::address_v6(bytes), address.port};
}

}  // namespace

std::optional<std::string> ThreadGroup::start(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    auto thread = tavro_core::base::NamedThread::start("tavro-serve", [this] {
      // sendfile has no MSG_NOSIGNAL: a client gone away must give EPIPE
      // here, not end the process (main ignores the signal, a test may not).
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (;;) {
        try {
          ctx.run();
          return;
        } catch (const std::exception& e) {
          log::error(kTarget, "server thread: {}", e.what());
        }
      }
    });
    if (!thread) return thread.error();
    threads.push_back(std::move(*thread));
  }
  return std::nullopt;
}

}  // namespace tavro::server::detail

namespace tavro::server {

HttpRuntime::HttpRuntime() : impl_(std::make_unique<Impl>()) {}
HttpRuntime::HttpRuntime(HttpRuntime&&) noexcept = default;
HttpRuntime& HttpRuntime::operator=(HttpRuntime&&) noexcept = default;
HttpRuntime::~HttpRuntime() = default;

std::expected<HttpRuntime, std::string> HttpRuntime::start(const RuntimeOptions& options) {
  HttpRuntime runtime;
  const unsigned io = options.io_threads ? options.io_threads : std::max(1u, std::thread::hardware_concurrency());
  auto& impl = *runtime.impl_;
  for (unsigned i = 0; i < io; ++i) {
    impl.io.push_back(std::make_unique<detail::ThreadGroup>(1));
    if (auto failed = impl.io.back()->start(1)) return std::unexpected(*failed);
  }
  if (auto failed = impl.api.start(std::max(1u, options.api_threads))) return std::unexpected(*failed);
  if (auto failed = impl.files.start(std::max(1u, options.file_threads))) return std::unexpected(*failed);
  return runtime;
}

void ServeStop::request() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
    notify = notify_;
  }
  if (notify) notify();
}

void ServeStop::on_request(std::function<void()> notify) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    notify_ = notify;
    now = requested_;
  }
  if (now) notify();
}

void ServeStop::clear() {
  std::lock_guard lock(mutex_);
  notify_ = nullptr;
}

BoundListener::BoundListener(BoundListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), listen_(other.listen_) {}

BoundListener& BoundListener::operator=(BoundListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    listen_ = other.listen_;
  }
  return *this;
}

BoundListener::~BoundListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<BoundListener, std::error_code> bind_listener(const tavro_core::config::SocketAddress& listen) {
  using namespace detail;
  asio::io_context scratch;  // only to make the socket; it is served elsewhere
  const tcp::endpoint endpoint = to_endpoint(listen);
  tcp::acceptor acceptor(scratch);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  BoundListener out;
  if (!ec) out.fd_ = acceptor.release(ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  out.listen_ = listen;
  return out;
}

std::expected<void, std::error_code> serve_http(HttpRuntime& runtime, const std::filesystem::path& config_path,
                                                const tavro_core::config::SocketAddress& listen, Router router,
                                                const ServeOptions& options) {
  auto listener = bind_listener(listen);
  if (!listener) return std::unexpected(listener.error());
  return serve_http(runtime, config_path, std::move(*listener), std::move(router), options);
}

std::expected<void, std::error_code> serve_http(HttpRuntime& runtime, const std::filesystem::path& config_path,
                                                BoundListener listener, Router router, const ServeOptions& options) {
  using namespace detail;
  auto server = std::make_shared<Server>(runtime.impl(), std::move(router), options.limits);
  server->max_connections = connection_room(options.limits.max_connections);
  const config::SocketAddress listen = listener.listen_;
  error_code ec;
  auto& acceptor = server->acceptor;
  acceptor.assign(to_endpoint(listen).protocol(), listener.fd_, ec);
  if (!ec) listener.fd_ = -1;  // the acceptor owns it now
  // The address as configured (an IPv4-mapped IPv6 one stays IPv6), with
  // the port the system chose for port 0.
  config::SocketAddress bound = listen;
  if (!ec) {
    const auto local = acceptor.local_endpoint(ec);
    if (!ec) bound.port = local.port();
  }
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));

  // Before the listening line: whoever reads it may press Ctrl+C at once.
  // Nothing runs on the strand yet, so the set is used from here safely.
  if (options.watch_signals) {
    error_code add;
    server->signals.add(SIGINT, add);
    if (!add) server->signals.add(SIGTERM, add);
    if (add) {
      // Without a way to be told to stop, stopping at once is the safe reading.
      server->stop_asked = true;
    } else {
      server->signals.async_wait([server](const error_code& e, int) {
        if (!e) server->ask_stop();
      });
    }
  }
  log::info(kTarget, "listening on http://{} (config {})", config::to_string(bound), config_path.string());
  if (auto note = exposure_note(listen, running_in_container())) log::write(note->level, kTarget, "{}", note->text);
  if (options.on_listening) options.on_listening(bound);

  auto future = server->done.get_future();
  const auto report = [](std::exception_ptr failure) {
    if (failure) log::error(kTarget, "listener failed: {}", failure_text(failure));
  };
  if (options.stop) {
    std::weak_ptr<Server> weak = server;
    options.stop->on_request([weak] {
      if (auto s = weak.lock()) s->ask_stop();
    });
  }
  asio::co_spawn(server->strand, run_shutdown(server), report);
  asio::co_spawn(server->strand, accept_loop(server), report);
  asio::co_spawn(server->strand, trim_when_quiet(server), report);
  future.wait();
  if (options.stop) options.stop->clear();
  return {};
}

}  // namespace tavro::server
