/*
 * Gives the tests a server to talk to and the means to watch it: TestServer runs one on a thread
 * of the test process, Child runs the built program, and HttpClient and RawClient connect through
 * curl or a bare socket. A TestServer is already listening once constructed, because its
 * constructor waits for the bound address. Child gathers error output on a thread while the
 * program runs, but standard output only after it has ended. Waits for log text, child output and
 * a child's end share wait_until, which polls a condition up to a deadline.
 */
#include "server_fixture.h"

#include "base/log.h"
#include "config/socket_address.h"
#include "support/temp_dir.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tavro_test {
namespace {

namespace log = tavro_core::log;

// curl's global setup isn't safe beside other threads in every version of the library. As a static
// object it is done before main() starts, and so before a test creates a thread.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};
const CurlGlobal curl_global;

// curl takes a result other than the number of bytes offered as an error and ends the transfer.
// The data has no terminating zero, hence the explicit length.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Called for one header line at a time. The status line and the blank last line have no colon and
// are skipped. "Content-Type: text/html\r\n" is stored as "content-type" with "text/html", so
// lookups must use lower case. Only the first colon splits, and a repeated header keeps its last
// value.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * count;
}

}  // namespace

HttpClient::HttpClient() : curl_(curl_easy_init()) {
  if (!curl_) throw std::runtime_error("curl_easy_init failed");
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// The reset clears the options of the previous request but keeps open connections, so `connects`
// is 0 when one was used again. A failed transfer doesn't throw; it is reported in `curl_error`.
HttpAnswer HttpClient::request(const std::string& method, const std::string& url, const std::string& body,
                               const std::vector<std::string>& headers) {
  auto* curl = static_cast<CURL*>(curl_);
  HttpAnswer answer;
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps curl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The "host!" prefix makes curl read the rest as an address or host name, never as the name of a
  // network interface.
  const std::string source = "host!" + source_;
  if (!source_.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
  // HEAD needs its own option: with only the method's name changed, curl would wait for a body
  // that never comes.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // POST and PUT send a body even when it is empty, while a DELETE without one sends just its
    // headers. The size is given explicitly so that a body with zero bytes in it goes out whole.
    if (!body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  curl_slist* list = nullptr;
  // curl doesn't copy this list, so it is freed only after the transfer.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  const CURLcode code = curl_easy_perform(curl);
  if (list) curl_slist_free_all(list);
  if (code != CURLE_OK) {
    answer.curl_error = curl_easy_strerror(code);
    // A transfer can break after the headers have arrived, so the status may be 200 beside an
    // error; it is 0 if no response came.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    answer.status = status;
    return answer;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &answer.connects);
  return answer;
}

// Returns once the server is bound, or throws what kept it from starting. Signals are left to the
// test process, and `stop_` is the way to end the server.
TestServer::TestServer(tavro::server::Router router, tavro::server::ServeOptions options,
                       tavro::server::RuntimeOptions runtime, tavro_core::config::SocketAddress listen) {
  auto started = tavro::server::HttpRuntime::start(runtime);
  if (!started) throw std::runtime_error("cannot start the run time: " + started.error());
  runtime_.emplace(std::move(*started));
  options.watch_signals = false;
  options.stop = stop_;
  auto bound = std::make_shared<std::promise<tavro_core::config::SocketAddress>>();
  auto bound_future = bound->get_future();
  const auto told = options.on_listening;
  // The caller's own callback runs first, so it has finished by the time the constructor returns.
  // The promise is shared because both this callback and the thread below may have to fulfil it.
  options.on_listening = [bound, told](const tavro_core::config::SocketAddress& a) {
    if (told) told(a);
    bound->set_value(a);
  };
  std::promise<void> done;
  done_ = done.get_future();
  thread_ = std::thread([this, router = std::move(router), options, listen, bound, done = std::move(done)]() mutable {
    auto served = tavro::server::serve_http(*runtime_, "test.toml", listen, std::move(router), options);
    if (!served) bound->set_exception(std::make_exception_ptr(std::system_error(served.error())));
    done.set_value();
  });
  try {
    bound_ = bound_future.get();
  } catch (...) {
    // The destructor doesn't run for an object whose constructor throws, and destroying a thread
    // that is still joinable would end the whole process.
    thread_.join();
    throw;
  }
}

// The run time goes last, because the thread uses it until serve_http returns.
TestServer::~TestServer() {
  stop();
  if (thread_.joinable()) thread_.join();
  runtime_.reset();
}

std::string TestServer::url(const std::string& path) const {
  return "http://" + tavro_core::config::to_string(bound_) + path;
}

// False means that the server was still running after `wait`; the request stands all the same.
// Waiting doesn't use up the future, so a test may call this before the destructor does.
bool TestServer::stop(std::chrono::milliseconds wait) {
  stop_->request();
  return done_.wait_for(wait) == std::future_status::ready;
}

// Owned by the capture and by the sink together, so a message still being logged while the capture
// is destroyed finds the mutex alive.
struct LogCapture::Shared {
  mutable std::mutex mutex;  // protects lines
  std::vector<std::string> lines;
};

// Each entry is the level's name, a space, the target, ": " and the message, and count() and
// wait_for() search that whole text. The maximum level set here isn't put back by the destructor.
LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
  log::set_max_level(log::Level::Info);
  log::set_sink([shared = shared_](log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(shared->mutex);
    shared->lines.push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " +
                            std::string(message));
  });
}

LogCapture::~LogCapture() { log::set_sink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

// Counts lines, not occurrences, on a copy, so logging threads aren't held up by the search.
std::size_t LogCapture::count(const std::string& text) const {
  const auto all = lines();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

bool LogCapture::wait_for(const std::string& text, std::chrono::milliseconds wait) const {
  return wait_until([&] { return count(text) > 0; }, wait);
}

RawClient::RawClient(std::uint16_t port, const char* from, int receive_buffer) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Before connecting: the window is agreed on in the handshake.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawClient::~RawClient() { ::close(fd); }

// Without MSG_NOSIGNAL, writing to a connection that the server has closed would raise SIGPIPE and
// end the test process.
void RawClient::send_text(std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Reads until the server closes, an error occurs or nothing arrives for `wait_ms`. The limit
// applies to each silence, not to the whole: 1500 becomes 1 s and 500,000 µs per recv(). 0 would
// mean no limit at all.
std::string RawClient::read_all(int wait_ms) {
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// One recv() of at most 4096 bytes. A close, an error and a timeout all give an empty string.
std::string RawClient::read_some(int wait_ms) {
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Pending data is read and dropped, because a close shows only after it. The deadline is fixed at
// the start, so a server that keeps sending can't extend it, and the time left is held at 0 or
// more since poll() takes a negative one as "forever".
bool RawClient::closed_within(int wait_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count() / 1000))) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;  // reset
  }
}

// The bytes stay in the socket for the next read. The result may be shorter than `size`, as only
// what has already arrived is returned.
std::string RawClient::peek(std::size_t size, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return {};
  std::string out(size, '\0');
  const ssize_t n = ::recv(fd, out.data(), size, MSG_PEEK | MSG_DONTWAIT);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// True when no socket at the server's address has bytes waiting in its receive queue, and also
// when the table lists no such socket.
bool server_read_everything(std::uint16_t port) {
  // Lines of "sl local rem st tx_queue:rx_queue ...", addresses in hex.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  // The test server listens on 127.0.0.1, written in the kernel's byte order.
  const std::string server = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    if (local != server) continue;
    const auto colon = queues.find(':');
    // "00000000:0000001A" means 26 bytes received but not yet read by the server.
    if (colon == std::string::npos || std::stoul(queues.substr(colon + 1), nullptr, 16) != 0) return false;
  }
  return true;
}

Child::Child(const std::vector<std::string>& args) : Child(TAVRO_PROGRAM, args) {}

// All strings and the argument list are built before the fork, because a child forked from a
// process with threads may do little more than system calls before exec. `copies` must not change
// once its pointers are taken.
Child::Child(const std::string& program_path, const std::vector<std::string>& args) {
  int err[2];
  int out[2];
  if (::pipe(err) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> copies = args;
  std::string program = program_path;
  std::vector<char*> argv{program.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Parent and child each close the pipe ends they don't use. The parent's write ends matter most:
  // while one is open, reading never reaches the end. A program that can't be run shows up as
  // status 127.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  err_fd_ = err[0];
  out_fd_ = out[0];
  reader_ = std::thread([this] { read_err(); });
}

// No signal is sent here: a child still running gets 30 seconds to end and is then killed. After
// an earlier wait() there is nothing left to wait for.
Child::~Child() {
  if (pid_ > 0) wait(std::chrono::seconds(30));
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void Child::read_err() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked only for the append, never during the blocking read, so err() can be called at any
    // time.
    std::lock_guard lock(mutex_);
    err_.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err_fd_);
}

std::string Child::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// Searches everything printed since the start, so text from before the call counts too.
bool Child::wait_for_err(const std::string& text, std::chrono::milliseconds wait) {
  return wait_until([&] { return err().find(text) != std::string::npos; }, wait);
}

void Child::signal(int sig) {
  // After wait() the pid is -1, and kill() with -1 would reach every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

// Gives the exit status, or 1000 plus the signal's number, so 1015 for SIGTERM. -1 means that the
// child was killed for exceeding `wait`, or that its end was already collected.
int Child::wait(std::chrono::milliseconds wait) {
  if (pid_ <= 0) return -1;
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, wait);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // Once collected, the number may be given to another process, so it must not be used again.
  pid_ = -1;
  // After this join err() is complete, so callers can compare the whole text.
  if (reader_.joinable()) reader_.join();
  // Nobody reads standard output while the child runs, so what it prints there has to fit in the
  // pipe's buffer.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out_.append(buffer, static_cast<std::size_t>(n));
  }
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

Run run_program(const std::vector<std::string>& args) {
  Child child(args);
  Run run;
  run.status = child.wait();
  run.out = child.out();
  run.err = child.err();
  return run;
}

// The condition is tried before the clock is looked at, so even a wait of 0 checks it once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The title stands in single quotes in a shell command, so it can't contain one itself. A failed
// ASSERT only leaves this function; the calling test goes on.
void make_song(const std::filesystem::path& file, const std::string& title) {
  std::filesystem::create_directories(file.parent_path());
  const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.2 "
                              "-metadata title='" + title + "' -metadata artist=Someone -metadata album=Tests '" +
                              file.string() + "'";
  ASSERT_EQ(run(command), 0) << command;
}

// Reads the digits after the first such mark: "...127.0.0.1:4747 (config" gives 4747. The result
// is 0 when the line is missing or names another address.
std::uint16_t listening_port(const std::string& text) {
  const std::string mark = "listening on http://127.0.0.1:";
  const auto at = text.find(mark);
  if (at == std::string::npos) return 0;
  std::size_t i = at + mark.size();
  unsigned value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) value = value * 10 + (text[i++] - '0');
  return static_cast<std::uint16_t>(value);
}

}  // namespace tavro_test
