/*
 * Runs an HTTP server whose single "/rest/" route records each request and then answers through
 * the current script. The answer functions all end in storing a script, and the last one stored
 * wins. Requests and script are shared between the test and the server's handler, so both are
 * reached under mutex_.
 */
#include "stand_in.h"

#include "cache/song_cache.h"

#include <gtest/gtest.h>

namespace tavro_test {

using tavro::server::Request;
using tavro::server::Response;

StandIn::StandIn() {
  tavro::server::Router router;
  router.add({.path = "/rest/", .segment = true, .runs = tavro::server::Runs::Api, .handler = [this](const Request& r) {
                // The script is copied under the lock and run after it is released, so a slow
                // script does not hold up requests(), and a script may itself call answer().
                Script script;
                {
                  std::lock_guard lock(mutex_);
                  requests_.push_back(r);
                  script = script_;
                }
                // Until a test has set a script, requests are recorded and answered with 500.
                if (!script) {
                  Response failed;
                  failed.status = 500;
                  return failed;
                }
                return script(r);
              }});
  // The handler uses the other members through `this`. server_ is declared last in the class, so
  // it is destroyed first, before them.
  server_ = std::make_unique<TestServer>(std::move(router));
}

void StandIn::answer(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void StandIn::answer(unsigned status, std::string content_type, std::string body,
                     std::vector<tavro::server::Header> headers) {
  // Captures copies, because the script outlives this call's parameters.
  answer([=](const Request&) {
    Response r;
    r.status = status;
    r.content_type = content_type;
    r.body = body;
    r.headers = headers;
    return r;
  });
}

void StandIn::answer_ok(const std::string& inner_members) {
  std::string body = R"({"subsonic-response":{"status":"ok","version":"1.16.1")";
  if (!inner_members.empty()) body += "," + inner_members;
  body += "}}";
  answer(200, "application/json", body);
}

std::vector<Request> StandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

tavro_core::remote::RemoteClient StandIn::client(const std::string& key) const {
  auto client = tavro_core::remote::RemoteClient::create({"stand-in", address(), key, std::nullopt});
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

bool has_part_files(const std::filesystem::path& root) {
  for (const auto& f : tavro_core::cache::list_files(root)) {
    if (f.path.extension() == ".part") return true;
  }
  return false;
}

}  // namespace tavro_test
