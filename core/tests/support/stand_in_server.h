#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that stands in for a web service:
// every request is recorded and answered by the test's handler, one
// connection per request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavro_test {

struct StandInRequest {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string path;    // the target before "?", still encoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded pairs, in order
  std::map<std::string, std::string> headers;              // names in lower case

  // The decoded value of the first pair named `key`.
  std::optional<std::string> param(const std::string& key) const;
};

struct StandInReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class StandInServer {
 public:
  using Handler = std::function<StandInReply(const StandInRequest&)>;

  explicit StandInServer(Handler handler);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base() const;
  std::vector<StandInRequest> requests() const;
  std::size_t count() const;

 private:
  void serve();
  void answer(int fd);

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // protects requests_ and workers_
  std::vector<StandInRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Percent-decoding of one query component.
std::string percent_decode(const std::string& text);

}  // namespace tavro_test
