#pragma once

// The engine's three diagnostic forms, all on standard error:
//  - util::warn: "Quillmere WARN: " and the message (whose format ends with its own "\n");
//  - util::fatal: the message formatted into 256 characters behind "Quillmere ERROR: ", then abort;
//  - QUILLMERE_CHECK: a broken invariant, reported as "Quillmere ERROR: <source path>:<line>".

namespace util {

void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints the failed check's source position and aborts.
[[noreturn]] void checkFailed(const char* file, int line);

}  // namespace util

#define QUILLMERE_CHECK(condition)                   \
  do {                                               \
    if (!(condition)) {                              \
      ::util::checkFailed(__FILE__, __LINE__);       \
    }                                                \
  } while (false)
