/*
 * Copies samples into a circular buffer in at most two pieces and lends them out again as spans
 * over the same storage. The writer calls free_space() before push(); the reader calls
 * available(), peek() and consume() in that order, because push() and peek() measure against the
 * other half's position as last loaded.
 */
#include "output/ring.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tavro_core::output {

SampleRing::SampleRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  samples_ = std::make_unique<float[]>(capacity_);  // zeroed: every page touched
}

std::size_t RingWriter::free_space() {
  cached_read_ = ring_->read_pos_.load(std::memory_order_acquire);
  return ring_->capacity_ - ring_->fill(write_, cached_read_);
}

void RingWriter::push(std::span<const float> samples) {
  if (samples.empty()) return;
  SampleRing& r = *ring_;
  assert(samples.size() <= r.capacity_ - r.fill(write_, cached_read_));
  const std::size_t start = r.slot(write_);
  // With capacity 8, write_ 14 and 5 samples, start is 6: 2 go to the end, 3 to the front, and
  // write_ becomes 3.
  const std::size_t first = std::min(samples.size(), r.capacity_ - start);
  std::memcpy(r.samples_.get() + start, samples.data(), first * sizeof(float));
  std::memcpy(r.samples_.get(), samples.data() + first, (samples.size() - first) * sizeof(float));
  write_ = r.advance(write_, samples.size());
  r.write_pos_.store(write_, std::memory_order_release);
}

std::size_t RingReader::available() {
  cached_write_ = ring_->write_pos_.load(std::memory_order_acquire);
  return ring_->fill(cached_write_, read_);
}

std::pair<std::span<const float>, std::span<const float>> RingReader::peek(std::size_t n) const {
  const SampleRing& r = *ring_;
  assert(n <= r.fill(cached_write_, read_));
  const std::size_t start = r.slot(read_);
  const std::size_t first = std::min(n, r.capacity_ - start);
  // The spans point into the ring, so they hold only until consume() lets the writer reuse the
  // slots.
  return {std::span<const float>(r.samples_.get() + start, first), std::span<const float>(r.samples_.get(), n - first)};
}

void RingReader::consume(std::size_t n) {
  read_ = ring_->advance(read_, n);
  ring_->read_pos_.store(read_, std::memory_order_release);
}

std::pair<RingWriter, RingReader> make_ring(std::size_t capacity) {
  auto ring = std::make_shared<SampleRing>(capacity);
  return {RingWriter(ring), RingReader(ring)};
}

}  // namespace tavro_core::output
