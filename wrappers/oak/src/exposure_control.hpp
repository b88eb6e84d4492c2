#pragma once

#include "api/types.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace quillmere::daiPlugin {

// The exposure settings a frame was taken with.
struct ExposureEntry {
  std::uint32_t exposureMicroseconds = 0;
  std::uint32_t sensitivity = 0;  // ISO
  double time = 0.0;              // the frame's time, seconds on the device clock
};

// The settings of the last frames, so that an auto-exposure result can be matched to the frame
// it measured. The reader adds with the interpreter lock held and the VIO's auto-exposure hook
// takes with it held too (the lock before the history's mutex).
class ExposureHistory {
 public:
  // Appends an entry; beyond 10 the oldest goes.
  void add(std::uint32_t exposureMicroseconds, std::uint32_t sensitivity, double time);

  // Drops the entries older than `time`, then removes and returns the oldest one left when its
  // time is exactly `time`; none otherwise (that entry stays).
  std::optional<ExposureEntry> take(double time);

  // Copies of the entries, oldest first.
  std::deque<ExposureEntry> entries() const;

 private:
  static constexpr std::size_t kMaxEntries = 10;

  mutable std::mutex mutex_;  // guards entries_
  std::deque<ExposureEntry> entries_;
};

struct ManualExposure {
  std::uint32_t exposureMicroseconds = 0;
  std::uint32_t sensitivity = 0;  // ISO
};

// The device exposure that realises the brightness change the VIO asks for in `output`, given
// the settings `current` the measured frame was taken with: the shortest exposure within the
// output's exposure bounds whose required gain does not exceed the maximum gain (the longest one
// when none does), and that gain clamped to the gain bounds. Assumes brightness scales with
// (gain − c) × exposure, c being the sensor's gain offset.
ManualExposure manualExposure(const AutoExposureOutput& output, const ExposureEntry& current);

}  // namespace quillmere::daiPlugin
