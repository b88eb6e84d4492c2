#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace util {

class TimingStats;

// Measures the time from its construction to its destruction on a steady clock and records it,
// in milliseconds, as one sample under `label`. Neither copyable nor movable, so that each timer
// records exactly once.
class Timer {
 public:
  // `stats` must not be null and must outlive the timer.
  Timer(TimingStats* stats, const std::string& label);
  // Shares `stats`, so the sample lands safely even when its owner has been replaced meanwhile.
  Timer(std::shared_ptr<TimingStats> stats, const std::string& label);
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
  std::string label_;
  TimingStats* stats_;
  std::shared_ptr<TimingStats> owner_;
};

// Durations in milliseconds under free-form labels, and a frame count, for average and quantile
// reports. Any thread may use any method: one mutex guards everything, reports included. Only
// grows; with `collectQuantiles` every sample and every per-frame sum is kept.
class TimingStats {
 public:
  explicit TimingStats(bool collectQuantiles);

  TimingStats(const TimingStats&) = delete;
  TimingStats& operator=(const TimingStats&) = delete;

  // Counts a frame; with quantiles, opens a new per-frame sum (0) for every label seen so far.
  void nextFrame();

  // Records one sample; with quantiles it also adds to the label's sum of the current frame.
  void add(const std::string& label, double milliseconds);

  // A timer on this object, started now; this object must outlive it.
  Timer timer(const std::string& label);

  // Reports: a header line, then one row per label (the label right-aligned in 30 characters,
  // three blanks, the value), rows separated by "\n", no newline at the end.

  // The latest sample of each label in no particular order, then their TOTAL.
  std::string previousTimings() const;
  // Each label's sum divided by the frame count, sorted by label, then TOTAL and FRAMES.
  std::string perFrameAverages() const;
  // Each label's "average = sum / count", sorted by label, then the TOTAL of the averages.
  std::string perCallAverages() const;
  // For each label in no particular order, the sample (or per-frame sum, with `perFrame`) at each
  // fraction of the sorted list: index floor(q * (n - 1)), no interpolation. A fraction outside
  // [0, 1] is a bug and aborts. Without quantile collection: "Quantile computation not enabled.".
  std::string quantileReport(const std::vector<double>& fractions, bool perFrame) const;

 private:
  // All guarded by mutex_.
  std::unordered_map<std::string, double> last_;
  // Sum and count of each label's samples.
  std::unordered_map<std::string, std::pair<double, double>> totals_;
  std::unordered_map<std::string, std::vector<double>> perCall_;
  // One sum per frame since the label's first sample; the last is the frame in progress.
  std::unordered_map<std::string, std::vector<double>> perFrame_;
  double frames_ = 0;
  mutable std::mutex mutex_;
  const bool collectQuantiles_;
};

// A timer on the statistics `owner` holds, sharing them, or null when `owner` is empty (timing is
// off). Loads `owner` atomically, so it may be one of the process-wide owners below.
std::unique_ptr<Timer> startTimer(const std::shared_ptr<TimingStats>& owner,
                                  const std::string& label);

// Process-wide statistics, empty until a replay made with the `timer` parameter fills them; a
// later such replay replaces them while other sessions' threads may still be counting. So read
// them only with std::atomic_load, replace them only with std::atomic_store, and use the loaded
// copy for the whole use: a replaced object lives on until its last user lets go.
extern std::shared_ptr<TimingStats> odometryTimingStats;
extern std::shared_ptr<TimingStats> odometryQuantileTimingStats;
extern std::shared_ptr<TimingStats> slamTimingStats;
extern std::shared_ptr<TimingStats> denseReconstructionTimingStats;
extern std::shared_ptr<TimingStats> autoExposureTimingStats;

}  // namespace util
