#pragma once
// Makes the sample-rate converter's calls fail on demand: this test program
// carries its own soxr_process, which hands every call to the library's
// unless failures are switched on.

namespace tavro_test {

// While on, every conversion call fails with kConverterFailure.
void fail_conversions(bool on);

inline constexpr const char* kConverterFailure = "converter failed on purpose";

}  // namespace tavro_test
