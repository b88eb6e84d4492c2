/*
 * Formats diagnostics to standard error; warn returns to its caller, while fatal and checkFailed
 * end the process.
 */
#include "util/diagnostics.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace util {

namespace {
// Becomes part of warn's format string, so a percent sign here would start a conversion.
constexpr const char* kWarningPrefix = "Quillmere WARN: ";
// Counts the terminating null: longer messages are cut to 255 characters.
constexpr size_t kFatalMessageSize = 256;
}  // namespace

void warn(const char* format, ...) {
  // One fprintf per message, so lines of concurrent warnings do not interleave.
  std::string prefixed = std::string(kWarningPrefix) + format;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, prefixed.c_str(), args);
  va_end(args);
}

void fatal(const char* format, ...) {
  char message[kFatalMessageSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  std::fprintf(stderr, "Quillmere ERROR: %s\n", message);
  std::abort();
}

void checkFailed(const char* file, int line) {
  std::fprintf(stderr, "Quillmere ERROR: %s:%d\n", file, line);
  std::abort();
}

}  // namespace util
