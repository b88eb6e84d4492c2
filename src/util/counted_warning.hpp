#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace util {

// A warning about something that may happen many times over (a damaged dataset line, a refused
// sample): the first occurrence prints its line, later ones print only at the 10th, 100th,
// 1000th, ... time, with the count, so bad data cannot flood standard error and the total is
// still seen. Any thread.
class CountedWarning {
 public:
  // `prefix` starts every line: the engine's "Quillmere WARN: " or the session API's
  // "Quillmere SDK: WARN: ".
  explicit CountedWarning(const char* prefix = "Quillmere WARN: ") : prefix_(prefix) {}

  CountedWarning(const CountedWarning&) = delete;
  CountedWarning& operator=(const CountedWarning&) = delete;

  // Counts one occurrence and prints `message` (no line feed) when its count is due.
  void add(const std::string& message);

  std::uint64_t count() const { return count_.load(); }

 private:
  const char* const prefix_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace util
