#pragma once

#include <sys/resource.h>

namespace bench {

// CPU seconds, user and system, of this process (RUSAGE_SELF) or of its children that have been
// waited for (RUSAGE_CHILDREN): on a shared machine they depend on the load much less than wall
// time does.
inline double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace bench
