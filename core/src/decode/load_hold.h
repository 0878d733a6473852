#pragma once
// While a hold lives, the first decode waits for it to go before it loads
// FFmpeg's libraries. The window holds it until its first frame is presented:
// on two cores the load took that frame's CPU and the address space's lock
// from its shader compiles. A hold taken after the load changes nothing.

namespace tavro_core::decode {

class LoadHold {
 public:
  LoadHold();
  ~LoadHold();
  LoadHold(const LoadHold&) = delete;
  LoadHold& operator=(const LoadHold&) = delete;
};

}  // namespace tavro_core::decode
