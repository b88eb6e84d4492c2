#include "util/thread.hpp"

#include "util/text.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdio>

namespace util {

namespace {
// Linux keeps 16 bytes of a thread name, the terminating zero included.
constexpr size_t kMaxThreadNameLength = 15;
// The affinity mask handed to the kernel: 1024 bits, cores 0 to 1023.
constexpr int kMaxCores = CPU_SETSIZE;
}  // namespace

void setThreadName(const std::string& name) {
  if (name.empty()) return;
  const std::string cut = name.substr(0, kMaxThreadNameLength);
  if (pthread_setname_np(pthread_self(), cut.c_str()) != 0) {
    std::fprintf(stderr, "Quillmere ERROR: Failed to set thread name: %s\n\n", cut.c_str());
    return;
  }
  char readBack[kMaxThreadNameLength + 1];
  if (pthread_getname_np(pthread_self(), readBack, sizeof(readBack)) != 0) {
    std::fprintf(stderr, "Quillmere ERROR: Failed to read thread name: %s\n\n", cut.c_str());
  }
}

void setCpuAffinity(const std::vector<int>& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) {
    if (core >= 0 && core < kMaxCores) CPU_SET(core, &set);
  }
  // pid 0 is the calling thread, not the whole process.
  const int result = sched_setaffinity(0, sizeof(set), &set);
  if (result != 0) {
    std::fprintf(stderr, "Quillmere ERROR: Failed to set thread affinity: %d\n\n", result);
  }
}

void setCpuAffinityFromString(const std::string& text) {
  std::vector<std::string> pieces;
  splitString(text, pieces, ',');
  std::vector<int> cores;
  cores.reserve(pieces.size());
  for (const std::string& piece : pieces) cores.push_back(std::stoi(piece));
  setCpuAffinity(cores);
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace util
