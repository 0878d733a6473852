// The only file that speaks Asio and Beast (their compiled parts are in
// asio_beast.cpp). One coroutine per connection: read a request into a
// parser with the route's limits, run its handler where the route says,
// write the answer, go on while the connection is kept alive.

#include "server/http_server.h"

#include "base/log.h"
#include "base/thread.h"
#include "config/socket_address.h"
#include "server/exposure.h"
#include "server/limiter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace log = tavro_core::log;
namespace config = tavro_core::config;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tavro::server";
constexpr std::size_t kPieceBytes = 64 * 1024;
// One sendfile call at most, before the other connections of the I/O thread
// get their turn; small enough that a request waiting behind it is not held
// up noticeably, large enough that a stream costs few calls.
constexpr std::size_t kSliceBytes = 512 * 1024;
// What the file pool sends of a file answer right after opening it: a
// typical range whole, so that it needs no turn of the I/O thread.
constexpr std::size_t kFirstPieceBytes = 1024 * 1024;
// How far ahead of the sending the file pool asks for a file's pages.
constexpr std::uint64_t kReadAheadBytes = 4 * 1024 * 1024;
// Body pieces of one upload waiting for the file pool; more holds the
// reading back while the disk is slower than the network.
constexpr int kPiecesInFlight = 8;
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
// The answer to a request the server has no room for.
constexpr std::string_view kRetryAfterSeconds = "2";
// One such piece: with the eight in flight, an upload holds at most 2.25 MiB.
constexpr std::size_t kStreamPieceBytes = 256 * 1024;

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

Response plain(unsigned status, std::string body = {}) {
  Response r;
  r.status = status;
  if (!body.empty()) {
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
  }
  return r;
}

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

// Runs one io_context on named threads; a handler that throws is logged and
// the thread goes on.
struct ThreadGroup {
  ThreadGroup() = default;
  explicit ThreadGroup(int concurrency_hint) : ctx(concurrency_hint) {}
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<tavro_core::base::NamedThread> threads;

  std::optional<std::string> start(unsigned count) {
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

  void stop() {
    work.reset();
    ctx.stop();
  }
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

}  // namespace

// The I/O side is one io_context per thread, each connection staying on
// the one it was given: no lock is shared between I/O threads, and a
// connection's handlers never run concurrently, so it needs no strand.
// Destroyed pools first (members in reverse): their queued work may own
// connections whose sockets belong to `io`.
struct HttpRuntime::Impl {
  std::vector<std::unique_ptr<ThreadGroup>> io;
  ThreadGroup api;
  ThreadGroup files;
  std::atomic<std::size_t> next_io{0};

  // Round robin over the I/O threads, for a new connection.
  asio::io_context& pick_io() { return io[next_io.fetch_add(1, std::memory_order_relaxed) % io.size()]->ctx; }

  template <typename F>
  void each_group(F f) {
    for (auto& g : io) f(*g);
    f(api);
    f(files);
  }
  ~Impl() {
    each_group([](ThreadGroup& g) { g.stop(); });
    each_group([](ThreadGroup& g) { g.join(); });
  }
};

HttpRuntime::HttpRuntime() : impl_(std::make_unique<Impl>()) {}
HttpRuntime::HttpRuntime(HttpRuntime&&) noexcept = default;
HttpRuntime& HttpRuntime::operator=(HttpRuntime&&) noexcept = default;
HttpRuntime::~HttpRuntime() = default;

std::expected<HttpRuntime, std::string> HttpRuntime::start(const RuntimeOptions& options) {
  HttpRuntime runtime;
  const unsigned io = options.io_threads ? options.io_threads : std::max(1u, std::thread::hardware_concurrency());
  auto& impl = *runtime.impl_;
  for (unsigned i = 0; i < io; ++i) {
    impl.io.push_back(std::make_unique<ThreadGroup>(1));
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

namespace {

// Thread model: everything belongs to the stream's executor (one thread).
// While `lent`, one pool job also writes on the socket, and the connection's
// coroutine waits for it without touching the socket.
struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  config::SocketAddress peer;
  std::string host;  // what the per-host limits count by: the sign-in limiter's address key
  bool busy = false;      // a request is being read, handled or answered
  bool stopping = false;  // the shutdown began: no request after this one
  // A pool job may be writing on the socket: it must not be closed (its
  // descriptor number could be reused under the job), only shut down.
  bool lent = false;
};

// Pieces of one streamed body on their way to the receiver. `in_flight`
// and `refused` belong to the connection's executor; the write jobs run on the
// upload's own strand of the file pool and report back by posting.
struct Pipeline {
  explicit Pipeline(const asio::any_io_executor& conn) : wake(conn), stall(conn) {}
  asio::steady_timer wake;   // cancelled whenever a job reports
  asio::steady_timer stall;  // due when the current read has waited the stall time
  int in_flight = 0;
  bool refused = false;
  bool stalled = false;
  bool reading = false;      // a read of the body is waiting
  bool body_done = false;    // no more reads: the stall watch ends
  steady_clock::time_point read_since{};  // when the current read began
  std::atomic<bool> stop{false};  // once set, later pieces are not written
};

// One serve_http run.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(HttpRuntime::Impl& rt, Router router, HttpLimits limits)
      : rt(rt),
        router(std::move(router)),
        limits(limits),
        strand(asio::make_strand(rt.io.front()->ctx)),
        acceptor(strand),
        stop_timer(strand),
        trim_timer(strand),
        signals(strand) {}

  HttpRuntime::Impl& rt;
  const Router router;
  const HttpLimits limits;
  asio::strand<asio::io_context::executor_type> strand;  // acceptor, signals, shutdown
  tcp::acceptor acceptor;
  asio::steady_timer stop_timer;  // cancelled to start the shutdown
  asio::steady_timer trim_timer;  // paces trim_when_quiet
  asio::signal_set signals;
  bool stop_asked = false;        // strand only
  std::atomic<bool> stopping{false};
  std::promise<void> done;
  std::size_t max_connections = 0;  // the limit, held under the descriptor limit

  // Any thread.
  void ask_stop() {
    asio::post(strand, [self = shared_from_this()] {
      self->stop_asked = true;
      self->stop_timer.cancel();
    });
  }

  // False when the connection is one too many, in all or for its host:
  // then it is not tracked.
  bool track(std::uint64_t id, const std::shared_ptr<Conn>& conn, std::size_t most) {
    std::lock_guard lock(conns_mutex_);
    if (conns_.size() >= most) return false;
    auto& of_host = hosts_[conn->host];
    if (of_host >= limits.max_connections_per_host) {
      if (of_host == 0) hosts_.erase(conn->host);
      return false;
    }
    ++of_host;
    conns_[id] = Tracked{conn, conn->host};
    return true;
  }
  void forget(std::uint64_t id) {
    bool idle = false;
    {
      std::lock_guard lock(conns_mutex_);
      const auto it = conns_.find(id);
      if (it != conns_.end()) {
        const auto host = hosts_.find(it->second.host);
        if (host != hosts_.end() && --host->second == 0) hosts_.erase(host);
        conns_.erase(it);
      }
      idle = conns_.empty();
    }
    closed_since_trim_.fetch_add(1, std::memory_order_relaxed);
    frees_.fetch_add(1, std::memory_order_relaxed);
    if (idle || closed_since_trim_.load(std::memory_order_relaxed) >= kTrimConnections) maybe_trim();
  }

  // Room in the body budget for `bytes` more of `host`'s bodies; false when
  // the budget is full or the host holds its share of it: at most half of
  // what the other hosts leave, so there is always room for another.
  bool reserve_body(const std::string& host, std::size_t bytes) {
    std::lock_guard lock(budget_mutex_);
    if (bytes > limits.body_budget - buffered_) return false;
    const auto it = by_host_.find(host);
    const std::size_t mine = it == by_host_.end() ? 0 : it->second;
    const std::size_t others = buffered_ - mine;
    if (mine + bytes > (limits.body_budget - others) / 2) return false;
    buffered_ += bytes;
    by_host_[host] = mine + bytes;
    return true;
  }
  void release_body(const std::string& host, std::size_t bytes) {
    std::size_t left = 0;
    {
      std::lock_guard lock(budget_mutex_);
      buffered_ -= bytes;
      left = buffered_;
      const auto it = by_host_.find(host);
      if (it != by_host_.end() && (it->second -= bytes) == 0) by_host_.erase(it);
    }
    released_since_trim_.fetch_add(bytes, std::memory_order_relaxed);
    frees_.fetch_add(1, std::memory_order_relaxed);
    if (left == 0) maybe_trim();
  }
  std::size_t open_connections() {
    std::lock_guard lock(conns_mutex_);
    return conns_.size();
  }
  // Posts `f` to the executor of every open connection.
  template <typename F>
  void each_connection(F f) {
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard lock(conns_mutex_);
      for (auto& [id, tracked] : conns_) {
        if (auto c = tracked.conn.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) asio::post(c->stream.get_executor(), [c, f] { f(*c); });
  }

  // Bodies given back and connections closed so far.
  std::uint64_t frees() const { return frees_.load(std::memory_order_relaxed); }

  // After a spike of bodies or connections, the allocator keeps the freed
  // pages unless told: hand them back on the file pool, off the I/O threads.
  // `quiet`: the spike is over, so less is worth it.
  void maybe_trim(bool quiet = false) {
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

 private:
  struct Tracked {
    std::weak_ptr<Conn> conn;
    std::string host;
  };
  std::mutex conns_mutex_;  // protects conns_ and hosts_
  std::unordered_map<std::uint64_t, Tracked> conns_;
  std::unordered_map<std::string, std::size_t> hosts_;  // open connections per host; no zero counts
  std::mutex budget_mutex_;  // protects buffered_ and by_host_
  std::size_t buffered_ = 0;  // bytes of the body budget in use
  std::unordered_map<std::string, std::size_t> by_host_;  // of them, each host's; no zero counts
  std::atomic<std::size_t> released_since_trim_{0};
  std::atomic<std::size_t> closed_since_trim_{0};
  std::atomic<bool> trimming_{false};
  std::atomic<std::uint64_t> frees_{0};
};

// A buffered body's share of the budget, taken as its bytes arrive and
// given back when the exchange ends.
class BodyShare {
 public:
  BodyShare(Server& server, const std::string& host) : server_(server), host_(host) {}
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  ~BodyShare() {
    if (bytes_ > 0) server_.release_body(host_, bytes_);
  }
  // Room for the body to hold `total` bytes; false (and `refused` set) when
  // the budget has none.
  bool grow(std::size_t total) {
    if (total <= bytes_) return true;
    if (!server_.reserve_body(host_, total - bytes_)) {
      refused = true;
      return false;
    }
    bytes_ = total;
    return true;
  }
  bool refused = false;

 private:
  Server& server_;
  const std::string& host_;
  std::size_t bytes_ = 0;
};

// A buffered request body that takes its room in the budget as its bytes
// arrive, never from what its head announces, so a client that announces
// much and sends little holds nothing. Its string grows by doubling, but
// never past the announced length.
struct BudgetedBody {
  struct value_type {
    std::string bytes;
    BodyShare* share = nullptr;  // set before the first byte is read
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) announced_ = static_cast<std::size_t>(*length);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t n = beast::buffer_bytes(buffers);
      auto& bytes = body_.bytes;
      const std::size_t at = bytes.size();
      if (body_.share == nullptr || !body_.share->grow(at + n)) {
        ec = asio::error::no_buffer_space;
        return 0;
      }
      if (at + n > bytes.capacity()) {
        std::size_t room = std::max(at + n, 2 * bytes.capacity());
        if (announced_ >= at + n) room = std::min(room, announced_);
        bytes.reserve(room);
      }
      bytes.resize(at + n);
      asio::buffer_copy(asio::buffer(bytes.data() + at, n), buffers);
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t announced_ = 0;  // 0: unknown (chunked)
  };
};

Response busy() {
  Response r = plain(503, "server busy: try again later");
  r.headers.push_back({"Retry-After", std::string(kRetryAfterSeconds)});
  return r;
}

// g++ 12 can destroy a temporary of a co_await full-expression twice, so in
// this file every argument of an awaited call that owns anything is a named
// local, passed by std::move.

// A blocking call as a coroutine for co_spawn; co_spawn keeps the object
// alive while the coroutine runs.
template <typename F>
struct PoolTask {
  F f;
  asio::awaitable<std::invoke_result_t<F&>> operator()() { co_return f(); }
};

// Runs `f` on `pool` and resumes on the caller's executor with what it gave,
// or the text of what it threw.
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_pool(asio::any_io_executor pool, F f) {
  PoolTask<F> task{std::move(f)};
  auto [failure, result] = co_await asio::co_spawn(pool, std::move(task), use_tuple);
  if (failure) co_return std::unexpected(failure_text(failure));
  co_return std::move(result);
}

template <typename Body>
void fill_head(http::response<Body>& message, const Response& response, unsigned version, bool keep) {
  message.version(version);
  message.result(response.status);
  if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
  for (const auto& h : response.headers) message.insert(h.name, h.value);
  message.keep_alive(keep);
}

bool has_no_body(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The head of an answer whose body is written apart from it, byte for byte
// as Beast writes it, with `length` as its Content-Length.
std::string head_bytes(const Response& response, unsigned version, bool keep, std::uint64_t length) {
  http::response<http::empty_body> message;
  fill_head(message, response, version, keep);
  if (!has_no_body(response.status)) message.content_length(length);
  http::response_serializer<http::empty_body> serializer(message);
  serializer.split(true);
  std::string out;
  error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// One answer as it goes out. The file pool may have begun it already: then
// `head` is its whole head, of which `head_sent` bytes are written, and
// `body_sent` bytes of the body followed.
struct Exchange {
  Response response{};
  bool keep = true;
  bool closed = false;  // the connection broke or a file ended early: nothing more to write
  std::string head{};
  std::size_t head_sent = 0;
  std::uint64_t body_sent = 0;
};

// The connection's socket lent to a pool job for the start of a file
// answer, with what that answer's head says. Made on the I/O thread.
struct Lend {
  int socket = -1;  // -1: the job writes nothing
  unsigned version = 11;
  bool keep = true;
};

// A failed write of an answer body: a client that went away is no failure
// of ours; anything else is the file's.
void note_send_failure(int error) {
  if (error != EPIPE && error != ECONNRESET && error != ENOTCONN && error != EBADF) {
    log::error(kTarget, "answer body failed: {}", std::strerror(error));
  }
}

// Writes what the socket takes at once of the head's unsent bytes, without
// waiting; false when the connection broke. `more`: the body's first bytes
// follow at once, so the head waits to leave in the same packet as them.
bool send_head(int socket, Exchange& out, bool more) {
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (out.head_sent < out.head.size()) {
    const ssize_t n = ::send(socket, out.head.data() + out.head_sent, out.head.size() - out.head_sent, flags);
    if (n > 0) {
      out.head_sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) note_send_failure(errno);
    return false;
  }
  return true;
}

// On the file pool, as the last step of a file answer: writes its head and
// as much of its first piece as the socket takes at once, so that a short
// range leaves without waiting for the I/O thread, and the disk is waited
// for here rather than there. The socket is non-blocking: a client that
// does not read holds this thread no longer than the call; the I/O thread
// writes whatever is left.
void begin_file_answer(const Lend& lend, Exchange& out) {
  auto& response = out.response;
  if (lend.socket < 0 || !response.file) return;
  try {
    out.head = head_bytes(response, lend.version, lend.keep, response.stream_length);
  } catch (...) {
    return;  // the I/O thread writes the whole answer, or reports why it cannot
  }
  const std::uint64_t length = response.stream_length;
  if (!send_head(lend.socket, out, length > 0)) {
    out.closed = true;
    return;
  }
  if (out.head_sent < out.head.size() || length == 0) return;
  off_t offset = static_cast<off_t>(response.file->start);
  const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFirstPieceBytes));
  ssize_t sent = 0;
  do {
    sent = ::sendfile(lend.socket, response.file->file.get(), &offset, piece);
  } while (sent < 0 && errno == EINTR);
  if (sent > 0) {
    out.body_sent = static_cast<std::uint64_t>(sent);
    return;
  }
  if (sent == 0) {
    out.closed = true;  // the file ended before the announced length
    return;
  }
  // The I/O thread waits for room, or reads and writes a file that cannot
  // be sent from its descriptor.
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINVAL || error == ENOSYS) return;
  note_send_failure(error);
  out.closed = true;
}

using Step = std::function<Response()>;
using Outcome = std::expected<Exchange, std::string>;

// Runs `step` and each continuation its answer asks for (those on the file
// pool, where the first already runs when `on_files`), begins a file answer
// there, then resumes the waiting coroutine on its own executor with the
// outcome or the text of what a step threw.
template <typename Handler>
void run_steps(Handler handler, asio::any_io_executor files, Step step, bool on_files, Lend lend) {
  Outcome out{std::in_place, Exchange{.keep = lend.keep}};
  for (;;) {
    try {
      out->response = step();
    } catch (...) {
      out = std::unexpected(failure_text(std::current_exception()));
      break;
    }
    if (!out->response.then_on_files) break;
    step = std::move(out->response.then_on_files);
    out->response.then_on_files = nullptr;
    if (!on_files) {
      // Straight on to the file pool: the I/O thread has nothing to do in between.
      asio::post(files, [handler = std::move(handler), files, step = std::move(step), lend]() mutable {
        run_steps(std::move(handler), files, std::move(step), true, lend);
      });
      return;
    }
  }
  if (out && on_files) begin_file_answer(lend, *out);
  const auto home = asio::get_associated_executor(handler);
  asio::post(home, [handler = std::move(handler), out = std::move(out)]() mutable {
    std::move(handler)(std::move(out));
  });
}

// `step` on `pool`, then its continuations on the file pool, awaited as one
// operation: one hop off the I/O thread and one back, however many steps.
template <typename Token>
auto async_steps(asio::any_io_executor pool, asio::any_io_executor files, Step step, Lend lend, Token&& token) {
  return asio::async_initiate<Token, void(Outcome)>(
      [](auto handler, asio::any_io_executor pool, asio::any_io_executor files, Step step, Lend lend) {
        const bool on_files = pool == files;
        asio::post(pool, [handler = std::move(handler), files = std::move(files), step = std::move(step), on_files,
                          lend]() mutable {
          run_steps(std::move(handler), std::move(files), std::move(step), on_files, lend);
        });
      },
      token, std::move(pool), std::move(files), std::move(step), lend);
}

// sendfile has no flag for it: the descriptor itself must not block.
bool make_non_blocking(tcp::socket& socket) {
  error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  return !ec;
}

// Lends the socket for the start of a file answer (not for HEAD, which has
// no body to begin). The caller clears `conn.lent` once the job is back.
Lend lend_socket(Conn& conn, unsigned version, bool keep, bool head_only) {
  Lend lend;
  lend.version = version;
  lend.keep = keep && !conn.stopping;
  if (head_only) return lend;
  auto& socket = conn.stream.socket();
  if (!make_non_blocking(socket)) return lend;
  lend.socket = socket.native_handle();
  conn.lent = true;
  return lend;
}

// The exchange a pool job's outcome gives; a step that threw is answered 500.
void take_outcome(Exchange& exchange, Outcome answer) {
  if (answer) {
    exchange = std::move(*answer);
    return;
  }
  log::error(kTarget, "request failed: {}", answer.error());
  exchange.response = plain(500, "server error");
}

// Runs the route's handler where the route says, and what its answer asks
// of the file pool after it.
asio::awaitable<Outcome> run_handler(Server& server, const Router::Route& route, Request request, Lend lend) {
  const Handler* handler = &route.handler;
  if (route.runs == Runs::Inline) {
    Outcome answer{std::in_place, Exchange{.keep = lend.keep}};
    try {
      answer->response = (*handler)(request);
    } catch (...) {
      answer = std::unexpected(failure_text(std::current_exception()));
    }
    co_return answer;
  }
  asio::any_io_executor files = server.rt.files.ctx.get_executor();
  asio::any_io_executor pool = route.runs == Runs::Api ? server.rt.api.ctx.get_executor() : files;
  Step job = [handler, request = std::move(request)] { return (*handler)(request); };
  auto answer = co_await async_steps(std::move(pool), std::move(files), std::move(job), lend, asio::use_awaitable);
  co_return answer;
}

// Each piece read on the file pool, then written: bodies that are no file
// (and files that cannot be sent from their descriptor). `read(buffer,
// done)` fills the front of the buffer with the bytes that follow the
// `done` bytes sent so far and gives how many it wrote.
template <typename Read>
asio::awaitable<bool> read_and_write(Server& server, Conn& conn, Read read, std::uint64_t length) {
  auto buffer = std::make_shared<std::vector<char>>(kPieceBytes);
  std::uint64_t done_bytes = 0;
  while (done_bytes < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done_bytes, buffer->size()));
    asio::any_io_executor files = server.rt.files.ctx.get_executor();
    auto job = [read, buffer, want, done_bytes] { return read(std::span<char>(buffer->data(), want), done_bytes); };
    auto done = co_await on_pool(std::move(files), std::move(job));
    if (!done) log::error(kTarget, "answer body failed: {}", done.error());
    if (!done || !*done || **done == 0 || **done > want) {
      // The announced length can no longer be met: only closing tells the client.
      co_return false;
    }
    const std::size_t got = **done;
    conn.stream.expires_after(server.limits.write_timeout);
    auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(buffer->data(), got), use_tuple);
    if (ec) co_return false;
    done_bytes += got;
  }
  co_return true;
}

// The write timeout of a wait for room in the socket: the stream's own
// timer only covers Beast's operations. `round` makes a timer that fired
// for an earlier wait harmless.
struct WriteWait {
  explicit WriteWait(const asio::any_io_executor& conn) : timer(conn) {}
  asio::steady_timer timer;
  std::uint64_t round = 0;
  bool timed_out = false;
};

// Waits until the socket takes more bytes; false when the client did not
// read for the write timeout or the connection was closed meanwhile.
asio::awaitable<bool> wait_writable(Server& server, Conn& conn, const std::shared_ptr<WriteWait>& wait) {
  auto& socket = conn.stream.socket();
  const std::uint64_t round = ++wait->round;
  wait->timer.expires_after(server.limits.write_timeout);
  wait->timer.async_wait([wait, round, &socket](const error_code& e) {
    if (e || round != wait->round) return;
    wait->timed_out = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
  ++wait->round;
  wait->timer.cancel();
  co_return !ec && !wait->timed_out;
}

// Tells the file pool to read the window ahead into the page cache, so the
// I/O thread's sendfile finds it there instead of waiting for the disk.
void read_ahead(Server& server, const std::shared_ptr<FileBody>& body, std::uint64_t from, std::uint64_t length) {
  asio::post(server.rt.files.ctx, [body, from, length] {
    // Only advice: a file system that ignores it is read on demand.
    (void)::posix_fadvise(body->file.get(), static_cast<off_t>(from), static_cast<off_t>(length),
                          POSIX_FADV_WILLNEED);
  });
}

// Sends `length` bytes of the file from its start offset straight from the
// descriptor: as much as the socket takes, then an asynchronous wait for
// room, so a client that reads slowly or not at all holds no thread. Each
// call is bounded and followed by a yield, so the other connections of
// this I/O thread get their turn between slices.
asio::awaitable<bool> send_file(Server& server, Conn& conn, std::shared_ptr<FileBody> body, std::uint64_t from,
                                std::uint64_t length) {
  auto& socket = conn.stream.socket();
  if (!make_non_blocking(socket)) co_return false;
  const int in = body->file.get();
  const std::uint64_t end = from + length;
  off_t offset = static_cast<off_t>(from);
  std::uint64_t warmed = from;
  auto wait = std::make_shared<WriteWait>(conn.stream.get_executor());
  auto left = [&] { return end - static_cast<std::uint64_t>(offset); };
  while (left() > 0) {
    if (warmed < end && warmed < static_cast<std::uint64_t>(offset) + kReadAheadBytes) {
      const std::uint64_t window = std::min<std::uint64_t>(end - warmed, kReadAheadBytes);
      read_ahead(server, body, warmed, window);
      warmed += window;
    }
    const auto slice = static_cast<std::size_t>(std::min<std::uint64_t>(left(), kSliceBytes));
    const ssize_t sent = ::sendfile(socket.native_handle(), in, &offset, slice);
    if (sent > 0) {
      co_await asio::post(conn.stream.get_executor(), asio::use_awaitable);
      // The shutdown may have closed the connection meanwhile.
      if (!socket.is_open()) co_return false;
      continue;
    }
    if (sent == 0) co_return false;  // the file ended before the announced length
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (!co_await wait_writable(server, conn, wait)) co_return false;
      continue;
    }
    if (error == EINVAL || error == ENOSYS) {
      // This file system cannot hand pages to a socket: read and write.
      const auto from = static_cast<std::uint64_t>(offset);
      auto read = [body, from](std::span<char> into, std::uint64_t done) -> std::expected<std::size_t, std::string> {
        for (;;) {
          const ssize_t got = ::pread(body->file.get(), into.data(), into.size(), static_cast<off_t>(from + done));
          if (got >= 0) return static_cast<std::size_t>(got);
          if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
        }
      };
      co_return co_await read_and_write(server, conn, std::move(read), left());
    }
    note_send_failure(error);
    co_return false;
  }
  co_return true;
}

// Writes the answer, or what the file pool left of it; false when the
// connection broke on the way.
asio::awaitable<bool> write_response(Server& server, Conn& conn, Exchange answer, unsigned version, bool head_only,
                                     bool keep) {
  auto& stream = conn.stream;
  auto& response = answer.response;
  const bool streamed = response.stream || response.file;
  if (!head_only && !streamed) {
    http::response<http::string_body> message;
    fill_head(message, response, version, keep);
    message.body() = std::move(response.body);
    message.prepare_payload();
    stream.expires_after(server.limits.write_timeout);
    auto [ec, n] = co_await http::async_write(stream, message, use_tuple);
    co_return !ec;
  }
  if (answer.head.empty()) {
    answer.head = head_bytes(response, version, keep, streamed ? response.stream_length : response.body.size());
  }
  const std::uint64_t left = response.stream_length - answer.body_sent;
  const bool body = !head_only && streamed && left > 0;
  // sendfile follows at once: the head leaves with the file's first bytes.
  if (!send_head(stream.socket().native_handle(), answer, body && response.file)) co_return false;
  if (answer.head_sent < answer.head.size()) {
    stream.expires_after(server.limits.write_timeout);
    auto rest = asio::buffer(answer.head.data() + answer.head_sent, answer.head.size() - answer.head_sent);
    auto [ec, n] = co_await asio::async_write(stream, rest, use_tuple);
    if (ec) co_return false;
  }
  if (!body) co_return true;
  if (response.file) {
    const std::uint64_t from = response.file->start + answer.body_sent;
    co_return co_await send_file(server, conn, std::move(response.file), from, left);
  }
  auto source = response.stream;
  // A source may give fewer bytes than asked; more is a fault of its own.
  auto read = [source](std::span<char> into, std::uint64_t) { return source->read(into); };
  co_return co_await read_and_write(server, conn, std::move(read), response.stream_length);
}

bool codings_well_formed(const http::request_header<>& head) {
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  return std::all_of(first, last, [](const auto& field) { return coding_list_well_formed(field.value()); });
}

bool expects_continue(const http::request_header<>& head) {
  const auto expect = head[http::field::expect];
  return head.version() >= 11 && beast::iequals(expect, "100-continue");
}

asio::awaitable<bool> send_continue(Server& server, Conn& conn) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  conn.stream.expires_after(server.limits.write_timeout);
  auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
  co_return !ec;
}

// Waits on the connection's executor until a write job reports.
asio::awaitable<void> wait_for_job(Pipeline& pipe) {
  pipe.wake.expires_at(steady_clock::time_point::max());
  (void)co_await pipe.wake.async_wait(use_tuple);  // a cancel is the wake-up
}

// Ends a streamed body's read once it has waited the stall time for bytes.
// One timer for the whole body, moved on only when it falls due, so a read
// costs no timer operation; time spent waiting for the disk does not count.
void watch_stall(const std::shared_ptr<Pipeline>& pipe, const std::shared_ptr<Conn>& conn,
                 std::chrono::milliseconds stall) {
  pipe->stall.expires_at(pipe->read_since + stall);
  pipe->stall.async_wait([pipe, conn, stall](const error_code& e) {
    if (e || pipe->body_done) return;
    const auto now = steady_clock::now();
    if (!pipe->reading || now - pipe->read_since < stall) {
      if (!pipe->reading) pipe->read_since = now;
      watch_stall(pipe, conn, stall);
      return;
    }
    pipe->stalled = true;
    error_code ignored;
    conn->stream.socket().cancel(ignored);
  });
}

// A streamed route: the receiver is made on the API pool before any of the
// body is read, gets the pieces on the file pool, and gives the answer.
asio::awaitable<Exchange> stream_body(Server& server, std::shared_ptr<Conn> shared_conn, const Router::Route& route,
                                      Request request, http::request_parser<http::empty_body>& parser,
                                      beast::flat_buffer& buffer) {
  Conn& conn = *shared_conn;
  Exchange out;
  const bool body_pending = !parser.is_done();
  auto begin = route.streamed.begin;
  asio::any_io_executor api = server.rt.api.ctx.get_executor();
  auto prepare = [begin, request = std::move(request)] { return begin(request); };
  auto prepared = co_await on_pool(std::move(api), std::move(prepare));
  if (!prepared) {
    log::error(kTarget, "request failed: {}", prepared.error());
    out.response = plain(500, "server error");
    out.keep = false;
    co_return out;
  }
  auto& begun = *prepared;
  if (!begun) {
    out.response = std::move(begun.error());
    // The body is still on the wire.
    out.keep = !body_pending;
    co_return out;
  }
  std::shared_ptr<BodyReceiver> receiver = std::move(*begun);
  if (body_pending && expects_continue(parser.get()) && !co_await send_continue(server, conn)) {
    out.closed = true;
    co_return out;
  }

  http::request_parser<http::buffer_body> body(std::move(parser));
  body.body_limit(boost::none);  // the receiver judges the size
  auto pipe = std::make_shared<Pipeline>(conn.stream.get_executor());
  auto writes = asio::make_strand(server.rt.files.ctx);
  const auto conn_executor = conn.stream.get_executor();
  // Pieces of up to kStreamPieceBytes: few hand-overs to the file pool however
  // small the socket's reads are.
  std::vector<char> chunk(kStreamPieceBytes);
  std::size_t filled = 0;
  BodyEnd end = BodyEnd::Complete;
  // Our own timer rather than the stream's, which would close the socket
  // and leave no way to say that the body stalled.
  conn.stream.expires_never();
  pipe->read_since = steady_clock::now();
  watch_stall(pipe, shared_conn, route.streamed.stall_timeout);
  bool more = !body.is_done();
  while (more) {
    body.get().body().data = chunk.data() + filled;
    body.get().body().size = chunk.size() - filled;
    pipe->reading = true;
    pipe->read_since = steady_clock::now();
    auto [ec, n] = co_await http::async_read_some(conn.stream, buffer, body, use_tuple);
    pipe->reading = false;
    if (ec == http::error::need_buffer) ec = {};
    filled = chunk.size() - body.get().body().size;
    if (pipe->stalled) {
      end = BodyEnd::Stalled;
    } else if (ec && ec != http::error::partial_message) {
      end = BodyEnd::Interrupted;
    }
    // A client that stopped sending before the framed end (partial_message)
    // may still read: the receiver sees the short count and answers it.
    more = !ec && !pipe->stalled && !body.is_done();
    // What arrived goes on even when the body ends early, so the receiver
    // always has every byte that came.
    if (filled == 0 || (more && filled < chunk.size())) continue;
    while (pipe->in_flight >= kPiecesInFlight && !pipe->refused) co_await wait_for_job(*pipe);
    if (pipe->refused) break;
    ++pipe->in_flight;
    chunk.resize(filled);
    asio::post(writes, [pipe, receiver, conn_executor, piece = std::move(chunk)] {
      bool ok = false;
      if (!pipe->stop.load()) {
        try {
          ok = receiver->write(piece);
        } catch (...) {
          log::error(kTarget, "body write failed: {}", failure_text(std::current_exception()));
        }
      }
      if (!ok) pipe->stop.store(true);
      asio::post(conn_executor, [pipe, ok] {
        --pipe->in_flight;
        if (!ok) pipe->refused = true;
        pipe->wake.cancel();
      });
    });
    chunk = std::vector<char>(kStreamPieceBytes);
    filled = 0;
  }
  pipe->body_done = true;
  pipe->stall.cancel();
  while (pipe->in_flight > 0) co_await wait_for_job(*pipe);
  if (pipe->refused) end = BodyEnd::Refused;

  asio::any_io_executor finish_on = writes;
  auto finish = [receiver, end] { return receiver->finish(end); };
  auto answer = co_await on_pool(std::move(finish_on), std::move(finish));
  if (!answer) {
    log::error(kTarget, "request failed: {}", answer.error());
    answer = plain(500, "server error");
  }
  out.response = std::move(*answer);
  out.keep = out.keep && end == BodyEnd::Complete && body.is_done();
  out.closed = end == BodyEnd::Interrupted;
  co_return out;
}

asio::awaitable<void> session(std::shared_ptr<Server> server, std::shared_ptr<Conn> conn) {
  auto& stream = conn->stream;
  const auto& limits = server->limits;
  beast::flat_buffer buffer;
  bool fresh = true;  // no byte came yet
  for (;;) {
    conn->busy = false;
    if (conn->stopping) break;
    if (buffer.size() == 0) {
      stream.expires_after(fresh ? limits.first_byte_timeout : limits.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
      if (ec) break;  // closed, idle for too long, or the shutdown closed it
      buffer.commit(n);
    }
    fresh = false;
    conn->busy = true;

    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    // The route decides the body's limit once the header is known.
    parser.body_limit(boost::none);
    stream.expires_after(limits.header_timeout);
    {
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
      if (ec) {
        if (ec == http::error::header_limit) {
          Exchange refusal{plain(431, "request header too large")};
          co_await write_response(*server, *conn, std::move(refusal), 11, false, false);
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          Exchange refusal{plain(400, "bad request")};
          co_await write_response(*server, *conn, std::move(refusal), 11, false, false);
        }
        break;
      }
    }
    // A coding list that does not end in chunked leaves the body's end
    // unknown: reading on would take the body for the next request. One
    // that is no list (a line fold can join a word to it) is refused too.
    if (parser.get().count(http::field::transfer_encoding) > 0 &&
        (!parser.chunked() || !codings_well_formed(parser.get()))) {
      Exchange refusal{plain(400, "bad request")};
      co_await write_response(*server, *conn, std::move(refusal), 11, false, false);
      break;
    }
    const auto started = steady_clock::now();
    const auto& head = parser.get();
    const unsigned version = head.version() == 10 ? 10 : 11;
    Request request;
    request.method = std::string(head.method_string());
    split_target(head.target(), request.path, request.query);
    request.headers.reserve(8);
    for (const auto& field : head) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    request.peer = conn->peer;
    const std::string method = request.method;
    const std::string path = request.path;
    const bool head_only = method == "HEAD";

    const bool keep_alive = head.keep_alive();
    Exchange exchange;
    exchange.keep = keep_alive;
    const auto match = server->router.match(method, path);
    if (match.route && match.route->streamed.begin) {
      request.param = match.param;
      exchange = co_await stream_body(*server, conn, *match.route, std::move(request), parser, buffer);
      exchange.keep = exchange.keep && keep_alive;
    } else {
      const std::size_t limit = match.route ? match.route->body_limit : 64 * 1024;
      http::request_parser<BudgetedBody> body(std::move(parser));
      body.body_limit(limit);
      bool read_ok = true;
      BodyShare share(*server, conn->host);
      body.get().body().share = &share;
      // The header was parsed under the default limit; a stated length is
      // judged here, a chunked body by the parser as it arrives.
      const auto length = body.content_length();
      if (length && *length > limit) {
        exchange.response = plain(413, "request body too large");
        exchange.keep = false;
        read_ok = false;
      } else if (!body.is_done()) {
        if (expects_continue(body.get()) && !match.allow && !co_await send_continue(*server, *conn)) break;
        stream.expires_after(limits.body_timeout);
        auto [ec, n] = co_await http::async_read(stream, buffer, body, use_tuple);
        if (ec && share.refused) {
          // The rest of the body is still on the wire.
          exchange.response = busy();
          exchange.keep = false;
          read_ok = false;
        } else if (ec == http::error::body_limit) {
          exchange.response = plain(413, "request body too large");
          exchange.keep = false;
          read_ok = false;
        } else if (ec) {
          break;
        }
      }
      if (read_ok && match.allow) {
        exchange.response = plain(405);
        exchange.response.headers.push_back({"Allow", *match.allow});
      } else if (read_ok) {
        request.body = std::move(body.get().body().bytes);
        request.param = match.param;
        const Lend lend = lend_socket(*conn, version, exchange.keep, head_only);
        auto answer = co_await run_handler(*server, *match.route, std::move(request), lend);
        conn->lent = false;
        take_outcome(exchange, std::move(answer));
      }
    }
    if (exchange.response.then_on_files && !exchange.closed) {
      Step next = std::move(exchange.response.then_on_files);
      asio::any_io_executor files = server->rt.files.ctx.get_executor();
      const Lend lend = lend_socket(*conn, version, exchange.keep, head_only);
      auto answer = co_await async_steps(files, files, std::move(next), lend, asio::use_awaitable);
      conn->lent = false;
      take_outcome(exchange, std::move(answer));
    }
    if (log::enabled(log::Level::Info, kTarget)) {
      log::info(kTarget, "{}", access_line(method, path, exchange.response.status, steady_clock::now() - started));
    }
    if (exchange.closed) break;
    const bool keep = exchange.keep && !conn->stopping;
    if (!co_await write_response(*server, *conn, std::move(exchange), version, head_only, keep)) break;
    if (!keep) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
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
    const std::uint64_t id = next_id++;
    if (!server->track(id, conn, server->max_connections)) {
      // Refused without waiting: whatever the client does, the loop goes on.
      static const std::string kFull = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: " +
                                       std::string(kRetryAfterSeconds) +
                                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(conn->stream.socket().native_handle(), kFull.data(), kFull.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      conn->stream.close();
      continue;
    }
    asio::co_spawn(conn->stream.get_executor(), session(server, conn), [server, id](std::exception_ptr failure) {
      if (failure) log::error(kTarget, "connection failed: {}", failure_text(failure));
      server->forget(id);
    });
  }
}

// The trims during a burst run while its connections are still closing, so
// the last of what it freed would stay with the allocator: once a look finds
// nothing freed since the one before, that goes back as well.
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
    if (!c.busy) c.stream.close();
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

// How many connections fit: the descriptor limit raised as far as the
// system allows for them, less the descriptors the rest of the server needs.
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

}  // namespace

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

std::expected<BoundListener, std::error_code> bind_listener(const config::SocketAddress& listen) {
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
                                                const config::SocketAddress& listen, Router router,
                                                const ServeOptions& options) {
  auto listener = bind_listener(listen);
  if (!listener) return std::unexpected(listener.error());
  return serve_http(runtime, config_path, std::move(*listener), std::move(router), options);
}

std::expected<void, std::error_code> serve_http(HttpRuntime& runtime, const std::filesystem::path& config_path,
                                                BoundListener listener, Router router, const ServeOptions& options) {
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
