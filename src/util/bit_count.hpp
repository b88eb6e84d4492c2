#pragma once

#include <cstdint>

namespace util {

// Set bits of a word by adding neighbouring bit counts in ever wider fields: no per-bit loop and
// no table. Compilers turn it into the population-count instruction in code built for a target
// that has one, and it is as fast as anything else without.
inline int popcount64(std::uint64_t word) {
  word = word - ((word >> 1) & 0x5555555555555555ULL);
  word = (word & 0x3333333333333333ULL) + ((word >> 2) & 0x3333333333333333ULL);
  word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<int>((word * 0x0101010101010101ULL) >> 56);
}

}  // namespace util
