#pragma once
// A stand-in for another server: the real HTTP server on 127.0.0.1 whose
// every "/rest/{method}" answer is what the test scripted, and which keeps
// the requests it received.

#include "remote/client.h"
#include "server/http.h"
#include "server_fixture.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavro_test {

class StandIn {
 public:
  using Script = std::function<tavro::server::Response(const tavro::server::Request&)>;

  StandIn();

  // Every later request is answered by `script`.
  void answer(Script script);
  // One fixed answer: status, content type, body and extra headers.
  void answer(unsigned status, std::string content_type, std::string body,
              std::vector<tavro::server::Header> headers = {});
  // An API answer: `inner` holds the members of "subsonic-response" besides
  // status "ok" and version.
  void answer_ok(const std::string& inner_members);

  std::vector<tavro::server::Request> requests() const;
  std::string address() const { return server_->url(""); }
  tavro_core::remote::RemoteClient client(const std::string& key = "secret-key") const;

 private:
  mutable std::mutex mutex_;  // protects script_, requests_
  Script script_;
  std::vector<tavro::server::Request> requests_;
  std::unique_ptr<TestServer> server_;
};

// Whether a ".part" file (a download under way or left behind) lies in
// the cache folder `root`.
bool has_part_files(const std::filesystem::path& root);

}  // namespace tavro_test
