#include "base/fft.h"

#include <fftw3.h>

#include <cassert>
#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace tavro_core::analysis {
namespace {

// The planner's lock. It protects `plans` and every call into FFTW other
// than running a plan (FFTW documents only execution as thread-safe), so the
// aligned allocations go under it too. Process-wide.
std::mutex planner_mutex;
// Plans live as long as the process; they are destroyed at exit so that
// leak checkers see the process end clean.
struct PlanCache : std::map<std::size_t, fftwf_plan> {
  ~PlanCache() {
    const std::lock_guard lock(planner_mutex);
    for (auto& [size, plan] : *this) fftwf_destroy_plan(plan);
    clear();
    fftwf_cleanup();
  }
};
PlanCache plans;

// FFTW_ESTIMATE plans without running trial transforms, so the same size
// gives the same plan, and the same numbers, on every run.
fftwf_plan plan_for(std::size_t size) {
  const std::lock_guard lock(planner_mutex);
  if (const auto found = plans.find(size); found != plans.end()) return found->second;
  float* in = fftwf_alloc_real(size);
  fftwf_complex* out = fftwf_alloc_complex(size / 2 + 1);
  if (in == nullptr || out == nullptr) throw std::bad_alloc();
  const fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in, out, FFTW_ESTIMATE);
  fftwf_free(in);
  fftwf_free(out);
  // FFTW_ESTIMATE planning of a plain 1-D size cannot fail.
  assert(plan != nullptr);
  plans.emplace(size, plan);
  return plan;
}

}  // namespace

RealFft::RealFft(std::size_t size) : size_(size) {
  assert(size >= 2 && size % 2 == 0);
  plan_ = reinterpret_cast<fftwf_plan_s*>(plan_for(size));
  {
    // Buffers from fftwf_malloc have the alignment the plan was made for,
    // which the new-array execute below requires.
    const std::lock_guard lock(planner_mutex);
    in_ = fftwf_alloc_real(size);
    out_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(size / 2 + 1));
  }
  if (in_ == nullptr || out_ == nullptr) {
    release();
    throw std::bad_alloc();
  }
  for (std::size_t i = 0; i < size; ++i) in_[i] = 0.0f;
  for (std::size_t i = 0; i <= size / 2; ++i) out_[i] = {};
}

RealFft::RealFft(RealFft&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      plan_(std::exchange(other.plan_, nullptr)),
      in_(std::exchange(other.in_, nullptr)),
      out_(std::exchange(other.out_, nullptr)) {}

RealFft& RealFft::operator=(RealFft&& other) noexcept {
  if (this != &other) {
    release();
    size_ = std::exchange(other.size_, 0);
    plan_ = std::exchange(other.plan_, nullptr);
    in_ = std::exchange(other.in_, nullptr);
    out_ = std::exchange(other.out_, nullptr);
  }
  return *this;
}

RealFft::~RealFft() { release(); }

void RealFft::release() {
  if (in_ == nullptr && out_ == nullptr) return;
  const std::lock_guard lock(planner_mutex);
  fftwf_free(in_);
  fftwf_free(out_);
  in_ = nullptr;
  out_ = nullptr;
}

void RealFft::run() {
  assert(plan_ != nullptr);
  fftwf_execute_dft_r2c(reinterpret_cast<fftwf_plan>(plan_), in_, reinterpret_cast<fftwf_complex*>(out_));
}

}  // namespace tavro_core::analysis
