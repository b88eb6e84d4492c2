/*
 * Checks whether a version text belongs to a given series.
 */
#include "python/interpreter_version.hpp"

#include <cstring>

namespace bindings {

bool interpreterVersionMatches(const char* compiled, const char* running) {
  const std::size_t length = std::strlen(compiled);
  if (std::strncmp(running, compiled, length) != 0) return false;
  // In range: a shorter text has already failed the comparison. For equal texts this is the
  // terminating zero, which matches.
  const char next = running[length];
  return next < '0' || next > '9';
}

}  // namespace bindings
