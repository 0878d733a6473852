#pragma once
// The size of a generated library, from the environment, so one program
// measures 10,000 tracks and 100,000 alike.

#include <cstdlib>

// The number in environment variable `name`, or `fallback` when it is unset
// or not a positive number.
inline long size_from_env(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const long n = std::strtol(text, nullptr, 10);
  return n > 0 ? n : fallback;
}
