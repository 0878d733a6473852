// The body and answer budgets as connections hold them: a buffered body's
// share, counted as its bytes arrive, and its time to arrive; a rendered
// answer's share until it is written.

#include "server/http_internal.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro::server::detail {

void Server::release(HostBudget& budget, const std::string& host, HostBudget::Hold& hold) {
  const std::size_t bytes = hold.bytes;
  if (bytes == 0) return;
  budget.release(host, hold);
  frees_.fetch_add(1, std::memory_order_relaxed);
  note_freed(bytes);
  if (budget.in_use() == 0) maybe_trim();
}

void Server::note_freed(std::size_t bytes) { released_since_trim_.fetch_add(bytes, std::memory_order_relaxed); }

BodyShare::~BodyShare() { server_.release(server_.bodies, host_, hold_); }

bool BodyShare::grow(std::size_t total) {
  if (server_.bodies.grow(host_, hold_, total, small_)) return true;
  refused = true;
  return false;
}

steady_clock::duration body_time(const HttpLimits& limits, std::uint64_t bytes) {
  const std::uint64_t rate = std::max<std::size_t>(limits.body_min_rate, 1);
  const auto at_rate = std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
  return limits.body_timeout + at_rate;
}

AnswerShare::~AnswerShare() { server_->release(server_->answers, host_, hold_); }

bool AnswerShare::hold(const Response& response) {
  // Files and sources are sent piece by piece: only a whole body is held.
  const std::size_t bytes = response.body.size();
  if (server_->answers.grow(host_, hold_, bytes, bytes <= server_->limits.small_answer)) return true;
  server_->note_freed(bytes);
  return false;
}

}  // namespace tavro::server::detail
