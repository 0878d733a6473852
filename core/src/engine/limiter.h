#pragma once
// The look-ahead peak limiter at the end of the sound path: every sample it
// releases is at or below the ceiling (−0.3 dBFS). Each frame comes out
// 2 ms after it went in, so the gain can start falling before a peak
// arrives. Engine thread only; built when the output opens, with every
// buffer sized then, so processing allocates nothing in steady state.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavro_core::engine {

class Limiter {
 public:
  static constexpr float CEILING = 0.966051f;  // 0.96605098 as a float, 20·log10 ≈ −0.3 dB

  Limiter(std::uint32_t sample_rate, std::uint16_t channels);

  // Takes the whole frames of `staging` from `start` on (the list is cut back
  // to `start`) and appends, from `start`, the frames released meanwhile.
  void process(std::vector<float>& staging, std::size_t start);

  // Moves the oldest waiting frame, gain-adjusted and clamped to the
  // ceiling, to the end of `staging`. Nothing waits: nothing happens.
  void release_frame(std::vector<float>& staging);

  // Releases every waiting frame (the end of a stream).
  void flush(std::vector<float>& staging);

  // Forgets the signal (a seek): nothing waits, gain 1.
  void reset();

  std::size_t lookahead() const { return lookahead_; }
  std::uint64_t pushed() const { return pushed_; }
  std::uint64_t released() const { return released_; }
  double gain() const { return gain_; }

 private:
  // A fixed-capacity ring of values; capacity never grows once built.
  template <typename T>
  struct Ring {
    std::vector<T> slots;
    std::size_t head = 0;
    std::size_t count = 0;
    // Wrapping by a compare, not a division: these run several times per
    // frame.
    std::size_t index(std::size_t i) const {
      const std::size_t at = head + i;
      return at >= slots.size() ? at - slots.size() : at;
    }
    T& at(std::size_t i) { return slots[index(i)]; }
    void push_back(const T& value);
    void pop_front() { head = index(1), --count; }
    void pop_back() { --count; }
    void clear() { head = 0, count = 0; }
  };

  std::size_t channels_;
  std::size_t lookahead_;  // L frames: max(1, rate × 2 / 1000)
  double attack_;          // one-pole coefficient of 0.5 ms
  double release_;         // one-pole coefficient of 80 ms
  // Frames waiting to be released, interleaved: one slot per sample.
  Ring<float> delay_;
  // Candidate minimum gains: frame indices increasing and gains strictly
  // increasing from front to back, so the front is the least gain needed
  // over the frames still waiting.
  Ring<std::pair<std::uint64_t, float>> window_;
  std::vector<float> pending_;  // the block being taken in; reused
  std::uint64_t pushed_ = 0;
  std::uint64_t released_ = 0;
  double gain_ = 1.0;
};

}  // namespace tavro_core::engine
