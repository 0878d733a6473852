#include "stand_in.h"

#include "remote/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace tavro_test {
namespace {

using namespace std::chrono_literals;
using tavro_core::remote::HttpAgent;
using tavro_core::remote::HttpRequest;
using tavro_core::remote::RemoteErrorKind;

// A body of `pieces` pieces of 1 KiB, one every `every`.
class Trickle final : public tavro::server::BodySource {
 public:
  Trickle(int pieces, std::chrono::milliseconds every) : left_(pieces), every_(every) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    if (left_ == 0) return 0;
    std::this_thread::sleep_for(every_);
    --left_;
    const std::size_t n = std::min<std::size_t>(1024, buffer.size());
    std::memset(buffer.data(), 't', n);
    return n;
  }

 private:
  int left_;
  std::chrono::milliseconds every_;
};

void trickle(StandIn& stand_in, int pieces, std::chrono::milliseconds every) {
  stand_in.answer([=](const tavro::server::Request&) {
    tavro::server::Response r;
    r.content_type = "audio/flac";
    r.stream = std::make_shared<Trickle>(pieces, every);
    r.stream_length = static_cast<std::uint64_t>(pieces) * 1024;
    return r;
  });
}

TEST(HttpAgentLimits, AStreamedTransferOutlivesTheCallLimitWhileItMoves) {
  StandIn stand_in;
  HttpAgent agent;
  // Six pieces 300 ms apart: longer than a whole-call limit of 1 s, never
  // stalled for 1 s.
  trickle(stand_in, 6, 300ms);
  HttpRequest moving;
  moving.url = stand_in.address() + "/rest/download";
  moving.limits.whole_call = 0s;
  moving.limits.stall = 1s;
  auto answer = agent.perform(moving);
  ASSERT_TRUE(answer.has_value()) << to_string(answer.error());
  const auto body = answer->read_all(1 << 20);
  ASSERT_TRUE(body.has_value()) << to_string(body.error());
  EXPECT_EQ(body->size(), 6u * 1024);

  // The same body under a whole-call limit of 1 s fails.
  HttpRequest limited = moving;
  limited.limits.whole_call = 1s;
  limited.limits.stall = 0s;
  answer = agent.perform(limited);
  if (answer) {
    const auto cut = answer->read_all(1 << 20);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, RemoteErrorKind::Transport);
  } else {
    EXPECT_EQ(answer.error().kind, RemoteErrorKind::Transport);
  }
}

// After the headers, a body that sends nothing until the test lets it go
// (or 30 s pass): only the stall limit can end the transfer first.
class Held final : public tavro::server::BodySource {
 public:
  explicit Held(std::shared_future<void> released) : released_(std::move(released)) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    if (sent_) return 0;
    released_.wait_for(30s);
    sent_ = true;
    const std::size_t n = std::min<std::size_t>(1024, buffer.size());
    std::memset(buffer.data(), 't', n);
    return n;
  }

 private:
  std::shared_future<void> released_;
  bool sent_ = false;
};

TEST(HttpAgentLimits, AStalledTransferFails) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  StandIn stand_in;
  stand_in.answer([=](const tavro::server::Request&) {
    tavro::server::Response r;
    r.content_type = "audio/flac";
    r.stream = std::make_shared<Held>(released);
    r.stream_length = 1024;
    return r;
  });
  // Lets the held body end before the stand-in is stopped, on every path.
  struct LetGo {
    std::promise<void>& release;
    ~LetGo() { release.set_value(); }
  } let_go{release};
  HttpAgent agent;
  HttpRequest stalled;
  stalled.url = stand_in.address() + "/rest/download";
  stalled.limits.whole_call = 0s;
  stalled.limits.stall = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto answer = agent.perform(stalled);
  std::expected<std::string, tavro_core::remote::RemoteError> body =
      answer ? answer->read_all(1 << 20) : std::unexpected(answer.error());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, RemoteErrorKind::Transport);
  // Long before the body would have come, which is how a working limit shows.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(HttpAgentBodies, AnUploadBodyIsPulledFromItsSource) {
  StandIn stand_in;
  stand_in.answer([](const tavro::server::Request& r) {
    tavro::server::Response out;
    out.content_type = "text/plain";
    out.body = r.method + " " + std::to_string(r.body.size());
    return out;
  });
  HttpAgent agent;
  std::size_t left = 3000;
  HttpRequest put;
  put.method = "PUT";
  put.url = stand_in.address() + "/rest/x";
  put.body_size = left;
  put.body = [&](std::span<char> into) -> std::expected<std::size_t, std::error_code> {
    const std::size_t n = std::min(left, into.size());
    std::memset(into.data(), 'u', n);
    left -= n;
    return n;
  };
  auto answer = agent.perform(std::move(put));
  ASSERT_TRUE(answer.has_value()) << to_string(answer.error());
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->read_all(100).value(), "PUT 3000");

  // A source that fails stops the request with its own text.
  HttpRequest failing;
  failing.method = "PUT";
  failing.url = stand_in.address() + "/rest/x";
  failing.body_size = 10;
  failing.body = [](std::span<char>) -> std::expected<std::size_t, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  const auto stopped = agent.perform(std::move(failing));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, RemoteErrorKind::Transport);
  EXPECT_NE(stopped.error().message.find(std::make_error_code(std::errc::io_error).message()), std::string::npos)
      << stopped.error().message;
}

}  // namespace
}  // namespace tavro_test
