#pragma once
// What the server tests share: a real server on 127.0.0.1 (port 0) in this
// process, a libcurl client, a log capture, and the built program run as a
// child whose standard error is read as it arrives.

#include "server/http.h"
#include "server/http_server.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavro_test {

struct HttpAnswer {
  long status = 0;  // 0: the request failed (curl_error says why)
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased; the last of a name wins
  std::string curl_error;
  long connects = 0;  // new connections curl made for this request
};

// One libcurl easy handle, so that requests in a row share a kept-alive connection.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpAnswer request(const std::string& method, const std::string& url, const std::string& body = {},
                     const std::vector<std::string>& headers = {});
  HttpAnswer get(const std::string& url) { return request("GET", url); }
  // Later requests come from this local address ("127.0.0.2"), as another host.
  void send_from(std::string address) { source_ = std::move(address); }

 private:
  void* curl_;
  std::string source_;
};

// A raw connection, for what curl will not do: stall, never read, pipeline.
struct RawClient {
  // Connects from `from`, a loopback address other than 127.0.0.1 standing
  // for another host; `receive_buffer` (bytes, 0: the system's) bounds the
  // window the server may fill.
  explicit RawClient(std::uint16_t port, const char* from = "127.0.0.1", int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void send_text(std::string_view s);
  // Everything until the server closes (or `wait_ms` passes without a byte).
  std::string read_all(int wait_ms = 10000);
  // What arrives within `wait_ms`, without waiting for the close.
  std::string read_some(int wait_ms);
  // True when the server closed the connection within `wait_ms` (what it
  // sent before is dropped).
  bool closed_within(int wait_ms);
  // Up to `size` of the bytes that arrived within `wait_ms`, left unread.
  std::string peek(std::size_t size, int wait_ms);
  int fd = -1;
  bool connected = false;
};

// A serve_http run on its own thread; stopped (and waited for) on destruction.
class TestServer {
 public:
  explicit TestServer(tavro::server::Router router, tavro::server::ServeOptions options = {},
                      tavro::server::RuntimeOptions runtime = {2, 2, 2},
                      tavro_core::config::SocketAddress listen = {false, {127, 0, 0, 1}, 0});
  ~TestServer();

  std::string url(const std::string& path) const;
  std::uint16_t port() const { return bound_.port; }
  const tavro_core::config::SocketAddress& bound() const { return bound_; }
  // Starts the shutdown; true when serve_http returned within `wait`.
  bool stop(std::chrono::milliseconds wait = std::chrono::seconds(20));

 private:
  std::optional<tavro::server::HttpRuntime> runtime_;
  std::shared_ptr<tavro::server::ServeStop> stop_ = std::make_shared<tavro::server::ServeStop>();
  tavro_core::config::SocketAddress bound_;
  std::future<void> done_;
  std::thread thread_;
};

// Every log record while it lives, as "LEVEL target: message".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Waits until a line contains `text`; true when one did within `wait`.
  bool wait_for(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(20)) const;
  std::size_t count(const std::string& text) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The built program, run with `args`; standard error is collected as it
// comes, standard output at the end.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args);
  // Another program than the built one (a wrapper that runs it).
  Child(const std::string& program, const std::vector<std::string>& args);
  ~Child();
  bool wait_for_err(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(30));
  std::string err() const;
  void signal(int sig);
  // Waits for the exit; -1 when it did not end within `wait` (then killed),
  // 1000 + n when ended by signal n.
  int wait(std::chrono::milliseconds wait = std::chrono::seconds(30));
  std::string out() const { return out_; }
  int pid() const { return pid_; }

 private:
  void read_err();
  int pid_ = -1;
  int err_fd_ = -1;
  int out_fd_ = -1;
  std::string out_;
  mutable std::mutex mutex_;  // protects err_
  std::string err_;
  std::thread reader_;
};

// The program's output of a whole run.
struct Run {
  int status = -1;
  std::string out;
  std::string err;
};
Run run_program(const std::vector<std::string>& args);

// A 0.2 s tone with a title (artist "Someone", album "Tests"), made with
// ffmpeg; the folders on the way are made.
void make_song(const std::filesystem::path& file, const std::string& title);

// True when the kernel holds no unread byte for any socket of the server
// on 127.0.0.1:`port` (connections and the accept queue alike): what clients sent so
// far has been read by the server.
bool server_read_everything(std::uint16_t port);

// Polls `done` every 10 ms; true once it holds, false after `wait`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait = std::chrono::seconds(20));

// The port of `listening on http://127.0.0.1:PORT` in a line of text; 0 when none.
std::uint16_t listening_port(const std::string& text);

}  // namespace tavro_test
