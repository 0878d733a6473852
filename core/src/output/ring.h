#pragma once
// The lock-free single-writer, single-reader ring of float samples between
// the engine thread (writer) and the audio callback (reader).
//
// Thread model: the writer half belongs to the engine thread, the reader
// half to the audio layer's callback thread. Each half stores only its own
// position, after its copy is complete (release), and reads the other's with
// acquire. Positions count modulo twice the capacity, so equal positions are
// empty, positions a capacity apart are full, and every slot is usable.

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace tavro_core::output {

class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity);

  std::size_t capacity() const { return capacity_; }

 private:
  friend class RingWriter;
  friend class RingReader;

  std::size_t slot(std::size_t pos) const { return pos < capacity_ ? pos : pos - capacity_; }
  std::size_t advance(std::size_t pos, std::size_t n) const {
    const std::size_t next = pos + n;
    return next >= 2 * capacity_ ? next - 2 * capacity_ : next;
  }
  std::size_t fill(std::size_t write, std::size_t read) const {
    return write >= read ? write - read : write + 2 * capacity_ - read;
  }

  // On cache lines of their own, so writer and reader do not contend.
  alignas(128) std::atomic<std::size_t> read_pos_{0};   // stored by the reader only
  alignas(128) std::atomic<std::size_t> write_pos_{0};  // stored by the writer only
  alignas(128) std::size_t capacity_;
  std::unique_ptr<float[]> samples_;
};

class RingWriter {
 public:
  RingWriter() = default;
  explicit RingWriter(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}

  explicit operator bool() const { return ring_ != nullptr; }
  std::size_t capacity() const { return ring_->capacity(); }

  // Samples that fit now; refreshes the reader's position.
  std::size_t free_space();
  // Stores all of `samples`, which must fit in free_space(), then publishes.
  void push(std::span<const float> samples);

 private:
  std::shared_ptr<SampleRing> ring_;
  std::size_t cached_read_ = 0;
  std::size_t write_ = 0;
};

class RingReader {
 public:
  RingReader() = default;
  explicit RingReader(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}

  std::size_t capacity() const { return ring_->capacity(); }

  // Samples queued now; refreshes the writer's position.
  std::size_t available();
  // The first `n` queued samples (n ≤ available()) as at most two runs.
  std::pair<std::span<const float>, std::span<const float>> peek(std::size_t n) const;
  // Drops the first `n` queued samples and publishes the new position.
  void consume(std::size_t n);

 private:
  std::shared_ptr<SampleRing> ring_;
  std::size_t read_ = 0;
  std::size_t cached_write_ = 0;
};

// A new empty ring of `capacity` samples (at least 1), split in its halves;
// the storage is touched here so that the callback never faults a page in.
std::pair<RingWriter, RingReader> make_ring(std::size_t capacity);

}  // namespace tavro_core::output
