#pragma once
// What the HTTP server's files share, and only they include: the run time's
// thread groups, one serve_http run with its connections and body budget,
// one answer on its way out, and the hop to a pool and back. Asio's and
// Beast's compiled parts are in asio_beast.cpp; Beast's HTTP parts stay in
// the files that parse and write messages (http_bodies.h for bodies).

#include "base/log.h"
#include "base/thread.h"
#include "config/socket_address.h"
#include "server/host_budget.h"
#include "server/http.h"
#include "server/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace log = tavro_core::log;
namespace config = tavro_core::config;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tavro::server";
// The answer to a request the server has no room for.
constexpr std::string_view kRetryAfterSeconds = "2";

// The text of what was thrown.
std::string failure_text(std::exception_ptr e);

// An answer of `status` with `body` as plain text (none when empty).
Response plain(unsigned status, std::string body = {});

// 503 with Retry-After: the server has no room for the request.
Response busy();

// Runs one io_context on named threads; a handler that throws is logged and
// the thread goes on.
struct ThreadGroup {
  ThreadGroup() = default;
  explicit ThreadGroup(int concurrency_hint) : ctx(concurrency_hint) {}
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<tavro_core::base::NamedThread> threads;

  std::optional<std::string> start(unsigned count);

  void stop() {
    work.reset();
    ctx.stop();
  }
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

}  // namespace tavro::server::detail

namespace tavro::server {

// The I/O side is one io_context per thread, each connection staying on
// the one it was given: no lock is shared between I/O threads, and a
// connection's handlers never run concurrently, so it needs no strand.
// Destroyed pools first (members in reverse): their queued work may own
// connections whose sockets belong to `io`.
struct HttpRuntime::Impl {
  std::vector<std::unique_ptr<detail::ThreadGroup>> io;
  detail::ThreadGroup api;
  detail::ThreadGroup files;
  std::atomic<std::size_t> next_io{0};

  // Round robin over the I/O threads, for a new connection.
  boost::asio::io_context& pick_io() { return io[next_io.fetch_add(1, std::memory_order_relaxed) % io.size()]->ctx; }

  template <typename F>
  void each_group(F f) {
    for (auto& g : io) f(*g);
    f(api);
    f(files);
  }
  ~Impl() {
    each_group([](detail::ThreadGroup& g) { g.stop(); });
    each_group([](detail::ThreadGroup& g) { g.join(); });
  }
};

}  // namespace tavro::server

namespace tavro::server::detail {

// Where a connection is, as making room for a new one sees it.
enum class Phase : std::uint8_t {
  Fresh,  // waiting for the first byte of its first request
  Idle,   // kept alive after an answer, waiting for the next request
  Head,   // a request head is arriving
  Busy,   // a request is being read, handled or answered
};

// Thread model: everything belongs to the stream's executor (one thread).
// While `lent`, one pool job also writes on the socket, and the connection's
// coroutine waits for it without touching the socket.
struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  config::SocketAddress peer;
  std::string host;  // what the per-host limits count by: the sign-in limiter's address key
  std::uint64_t id = 0;  // its key among the server's tracked connections; set before the session starts
  // Written by the connection's thread; read also by the accept loop when
  // it makes room, so the phases cost no lock.
  std::atomic<Phase> phase{Phase::Fresh};
  std::atomic<steady_clock::rep> phase_since{steady_clock::now().time_since_epoch().count()};
  bool stopping = false;  // the shutdown began: no request after this one
  // Its place was given to a newcomer: it ends now if it waits for a
  // request, else after this answer.
  bool evicted = false;
  // A pool job may be writing on the socket: it must not be closed (its
  // descriptor number could be reused under the job), only shut down.
  bool lent = false;
};

// One serve_http run.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(HttpRuntime::Impl& rt, Router router, HttpLimits limits)
      : rt(rt),
        router(std::move(router)),
        limits(limits),
        bodies({limits.body_budget, limits.body_reserve, limits.small_body}),
        answers({limits.answer_budget, limits.answer_reserve, limits.small_answer, true}),
        strand(asio::make_strand(rt.io.front()->ctx)),
        acceptor(strand),
        stop_timer(strand),
        trim_timer(strand),
        signals(strand) {}

  HttpRuntime::Impl& rt;
  const Router router;
  const HttpLimits limits;
  HostBudget bodies;   // buffered request bodies, as their bytes arrive
  HostBudget answers;  // rendered answers until they are written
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
  void ask_stop();

  // Tracks the connection (by its id) when there is room for it, in all
  // (`most`) and for its host; false when there is none: then it is not
  // tracked. When all the room is taken, a connection that waits for a
  // request or is still sending its head makes room, of the host holding
  // the most, at least two more than the newcomer's host (so two hosts cannot
  // keep taking each other's places): kept-alive idle ones first, then the
  // oldest. It is no longer tracked and comes back in `evict`, to be closed
  // on its own executor.
  bool track(const std::shared_ptr<Conn>& conn, std::size_t most, std::shared_ptr<Conn>& evict);
  void forget(std::uint64_t id);
  // Three quarters of the room or more is taken: kept-alive waits shorten.
  bool crowded() const { return open_.load(std::memory_order_relaxed) * 4 >= max_connections * 3; }

  // Gives back what `hold` held of `budget`.
  void release(HostBudget& budget, const std::string& host, HostBudget::Hold& hold);
  // Memory given back, toward the next trim.
  void note_freed(std::size_t bytes);
  std::size_t open_connections();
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
  void maybe_trim(bool quiet = false);

 private:
  struct Tracked {
    std::weak_ptr<Conn> conn;
    std::string host;
    const std::size_t* of_host = nullptr;  // its host's count in hosts_ (nodes stay put)
  };
  // The tracked connection that may make room for one of a host holding
  // `newcomers`; conns_.end() when none may.
  std::unordered_map<std::uint64_t, Tracked>::iterator room_maker(std::size_t newcomers);
  void untrack(std::unordered_map<std::uint64_t, Tracked>::iterator it);
  std::mutex conns_mutex_;  // protects conns_, hosts_ and by_count_
  std::unordered_map<std::uint64_t, Tracked> conns_;
  std::unordered_map<std::string, std::size_t> hosts_;  // open connections per host; no zero counts
  std::vector<std::size_t> by_count_;  // [n]: how many hosts hold n open connections (n > 0)
  std::atomic<std::size_t> open_{0};   // conns_.size(), for reading without the lock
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
  ~BodyShare();
  // The length the head announces, before the first byte arrives.
  void announce(std::uint64_t length) { small_ = length <= server_.limits.small_body; }
  // Room for the body to hold `total` bytes; false (and `refused` set) when
  // the budget has none.
  bool grow(std::size_t total);
  bool refused = false;

 private:
  Server& server_;
  const std::string& host_;
  HostBudget::Hold hold_;
  bool small_ = false;
};

// A rendered answer's share of the answer budget, taken where it was
// rendered and given back once it is written or its connection is gone.
// Steps of one request take it one after the other.
class AnswerShare {
 public:
  AnswerShare(std::shared_ptr<Server> server, std::string host) : server_(std::move(server)), host_(std::move(host)) {}
  AnswerShare(const AnswerShare&) = delete;
  AnswerShare& operator=(const AnswerShare&) = delete;
  ~AnswerShare();
  // Room for what the answer holds in memory; false when there is none.
  bool hold(const Response& response);

 private:
  std::shared_ptr<Server> server_;
  const std::string host_;
  HostBudget::Hold hold_;
};

// A buffered body's time to arrive when the head announces `bytes`.
steady_clock::duration body_time(const HttpLimits& limits, std::uint64_t bytes);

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

using Step = std::function<Response()>;
using Outcome = std::expected<Exchange, std::string>;

// g++ 12 can destroy a temporary of a co_await full-expression twice, so in
// these files every argument of an awaited call that owns anything is a
// named local, passed by std::move.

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

// sendfile has no flag for it: the descriptor itself must not block.
bool make_non_blocking(tcp::socket& socket);

// On the file pool, as the last step of a file answer: writes its head and
// as much of its first piece as the socket takes at once, so that a short
// range leaves without waiting for the I/O thread, and the disk is waited
// for here rather than there. The socket is non-blocking: a client that
// does not read holds this thread no longer than the call; the I/O thread
// writes whatever is left.
void begin_file_answer(const Lend& lend, Exchange& out);

// A connection's place among the open ones and in its host's count, given
// back by the destructor on every way out of its session, exceptions
// included, or when the session never ran.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<Server> server, std::uint64_t id) : server_(std::move(server)), id_(id) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : server_(std::move(other.server_)), id_(other.id_) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (server_) server_->forget(id_);
  }

 private:
  std::shared_ptr<Server> server_;  // null once moved from
  std::uint64_t id_;
};

// Writes the answer, or what the file pool left of it; false when the
// connection broke on the way.
asio::awaitable<bool> write_response(Server& server, Conn& conn, Exchange answer, unsigned version, bool head_only,
                                     bool keep);

// Writes "100 Continue"; false when the connection broke.
asio::awaitable<bool> send_continue(Server& server, Conn& conn);

// One connection's requests, one after the other, until it closes, is not
// kept alive or the shutdown ends it; closes the socket on the way out.
// Nothing the parser throws leaves it; `slot` goes with its frame.
asio::awaitable<void> session(std::shared_ptr<Server> server, std::shared_ptr<Conn> conn, ConnectionSlot slot);

// Accepts connections until the shutdown, refusing those beyond the limits.
asio::awaitable<void> accept_loop(std::shared_ptr<Server> server);

// The trims during a burst run while its connections are still closing, so
// the last of what it freed would stay with the allocator: once a look finds
// nothing freed since the one before, that goes back as well.
asio::awaitable<void> trim_when_quiet(std::shared_ptr<Server> server);

// Waits for the stop, then stops accepting, lets the answers in flight end
// (up to the drain time), closes the rest and sets `done`.
asio::awaitable<void> run_shutdown(std::shared_ptr<Server> server);

// How many connections fit: the descriptor limit raised as far as the
// system allows for them, less the descriptors the rest of the server needs.
std::size_t connection_room(std::size_t wanted);

}  // namespace tavro::server::detail
