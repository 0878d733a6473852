#pragma once
// Forward real-input FFTs over FFTW's single-precision planner. A plan is
// made once per size, under one process-wide lock because the planner is not
// thread-safe, and then shared by every transform of that size on any thread
// (running a plan is thread-safe). Plans live until the process ends.

#include <complex>
#include <cstddef>
#include <span>

struct fftwf_plan_s;

namespace tavro_core::analysis {

// One user's buffers for transforms of one size, aligned as the shared plan
// expects. The result is the unnormalised forward transform, bins 0 to
// size / 2: for real input the same bins a complex transform of that size
// gives (the others are their mirror images).
class RealFft {
 public:
  // `size` must be even and at least 2.
  explicit RealFft(std::size_t size);
  RealFft(RealFft&& other) noexcept;
  RealFft& operator=(RealFft&& other) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  ~RealFft();

  std::size_t size() const { return size_; }
  // size() samples, filled by the caller before run().
  std::span<float> input() { return {in_, size_}; }
  // size() / 2 + 1 bins, valid after run().
  std::span<const std::complex<float>> output() const { return {out_, size_ / 2 + 1}; }

  // Transforms input() into output(); allocates nothing.
  void run();

 private:
  void release();

  std::size_t size_ = 0;
  fftwf_plan_s* plan_ = nullptr;  // shared, never destroyed
  float* in_ = nullptr;
  std::complex<float>* out_ = nullptr;
};

}  // namespace tavro_core::analysis
