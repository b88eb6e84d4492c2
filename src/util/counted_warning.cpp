/*
 * Counts calls and prints the message only when the call's own number is a power of ten.
 */
#include "util/counted_warning.hpp"

#include <cstdio>

namespace util {

void CountedWarning::add(const std::string& message) {
  // Keeping the incremented value gives concurrent callers distinct numbers, so no line prints
  // twice.
  const std::uint64_t count = ++count_;
  std::uint64_t due = 1;
  while (due < count) due *= 10;
  if (due != count) return;
  if (count == 1) {
    std::fprintf(stderr, "%s%s\n", prefix_, message.c_str());
  } else {
    std::fprintf(stderr,
                 "%s%s (%llu times so far)\n",
                 prefix_,
                 message.c_str(),
                 static_cast<unsigned long long>(count));
  }
}

}  // namespace util
