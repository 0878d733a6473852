// The body budget: all buffered request bodies together, and each host's
// share of them, counted as their bytes arrive.

#include "server/http_internal.h"

#include <cstddef>
#include <mutex>
#include <string>

namespace tavro::server::detail {

bool Server::reserve_body(const std::string& host, std::size_t bytes) {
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

void Server::release_body(const std::string& host, std::size_t bytes) {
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

BodyShare::~BodyShare() {
  if (bytes_ > 0) server_.release_body(host_, bytes_);
}

bool BodyShare::grow(std::size_t total) {
  if (total <= bytes_) return true;
  if (!server_.reserve_body(host_, total - bytes_)) {
    refused = true;
    return false;
  }
  bytes_ = total;
  return true;
}

}  // namespace tavro::server::detail
