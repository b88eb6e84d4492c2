#pragma once

#include <string>
#include <vector>

// Naming and pinning act on the calling thread only: a worker names and pins itself, as the first
// thing it runs. Failures print a "Quillmere ERROR: " line and the thread carries on unnamed or
// unpinned; none of them is fatal.

namespace util {

// Names the calling thread, cut to the 15 characters Linux keeps. An empty name changes nothing.
void setThreadName(const std::string& name);

// Restricts the calling thread to `cores`. Numbers outside 0 to 1023 are skipped; when none is
// left, or the kernel refuses the set, the thread keeps its affinity. An empty list changes
// nothing.
void setCpuAffinity(const std::vector<int>& cores);

// Pins the calling thread to the comma-separated core numbers in `text` (the `cpuAffinity`
// parameter), e.g. "0,1,3". Each piece is read by std::stoi: a piece without a number, also an
// empty one between two commas, throws std::invalid_argument and one beyond int throws
// std::out_of_range, before anything is pinned. An empty text changes nothing.
void setCpuAffinityFromString(const std::string& text);

// The CPU time the calling thread has used, seconds: unlike the wall time, it does not grow when
// other threads compete for the cores.
double threadCpuSeconds();

}  // namespace util
