/*
 * Collects labelled durations and turns them into text reports. A timer reads the clock when built
 * and, when destroyed, passes the elapsed time to add, which updates the latest sample, the
 * running totals and, if enabled, the quantile lists. nextFrame marks the frame boundaries that
 * the per-frame figures depend on, so it has to be called at the start of each frame. Recording
 * and reporting take the same mutex, so a report sees a consistent state but holds up timers that
 * end meanwhile.
 */
#include "util/timing_stats.hpp"

#include "util/diagnostics.hpp"

#include <algorithm>
#include <cstddef>
#include <iomanip>
#include <map>
#include <sstream>

namespace util {

std::shared_ptr<TimingStats> odometryTimingStats;
std::shared_ptr<TimingStats> odometryQuantileTimingStats;
std::shared_ptr<TimingStats> slamTimingStats;
std::shared_ptr<TimingStats> denseReconstructionTimingStats;
std::shared_ptr<TimingStats> autoExposureTimingStats;

namespace {

constexpr int kLabelWidth = 30;

// Starts a new row: the label right-aligned, then the gap before the value.
void startRow(std::ostringstream& out, const std::string& label) {
  // setw applies only to the next item written and pads without cutting, so a label over 30
  // characters shifts its value right.
  out << '\n' << std::setw(kLabelWidth) << label << "   ";
}

}  // namespace

Timer::Timer(TimingStats* stats, const std::string& label)
    : start_(std::chrono::steady_clock::now()), label_(label), stats_(stats) {
  QUILLMERE_CHECK(stats_ != nullptr);
}

Timer::Timer(std::shared_ptr<TimingStats> stats, const std::string& label)
    : Timer(stats.get(), label) {
  // The delegated constructor has already stored and checked the raw pointer, so the share can be
  // moved now. Members are destroyed after the destructor's body, so the statistics still exist
  // when the sample is added.
  owner_ = std::move(stats);
}

Timer::~Timer() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  stats_->add(label_, static_cast<double>(nanoseconds) / 1e6);
}

TimingStats::TimingStats(bool collectQuantiles) : collectQuantiles_(collectQuantiles) {}

void TimingStats::nextFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_ += 1;
  if (collectQuantiles_) {
    for (auto& entry : perFrame_) {
      // A label without a sample in this frame keeps the 0, which counts in its quantiles. Samples
      // of 2 and 3 ms followed by a new frame leave [5, 0].
      entry.second.push_back(0.0);
    }
  }
}

void TimingStats::add(const std::string& label, double milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_[label] = milliseconds;
  std::pair<double, double>& total = totals_[label];
  total.first += milliseconds;
  total.second += 1;
  if (collectQuantiles_) {
    perCall_[label].push_back(milliseconds);
    // A label's per-frame list starts at the frame in progress, not at the first frame.
    std::vector<double>& frameSums = perFrame_[label];
    if (frameSums.empty()) {
      frameSums.push_back(0.0);
    }
    frameSums.back() += milliseconds;
  }
}

Timer TimingStats::timer(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The timer is built directly in the caller's storage, which a non-movable type needs. The lock
  // ends with this call, so the timer's destructor can take it again in add.
  return Timer(this, label);
}

std::string TimingStats::previousTimings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  out << "Previous timings [ms]:";
  double total = 0;
  for (const auto& entry : last_) {
    startRow(out, entry.first);
    out << entry.second;
    // A label keeps its latest sample until the next one, so the total may mix durations from
    // different frames.
    total += entry.second;
  }
  startRow(out, "TOTAL");
  out << total;
  return out.str();
}

std::string TimingStats::perFrameAverages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  out << "Per-frame average timings [ms]:";
  double total = 0;
  if (frames_ > 0) {
    const std::map<std::string, std::pair<double, double>> sorted(totals_.begin(), totals_.end());
    for (const auto& entry : sorted) {
      // Divides by all counted frames, including those without this label: three samples of 4 ms
      // over two frames give 6 here, but 4 per call.
      const double average = entry.second.first / frames_;
      startRow(out, entry.first);
      out << average;
      total += average;
    }
  }
  startRow(out, "TOTAL");
  out << total;
  startRow(out, "FRAMES");
  out << frames_;
  return out.str();
}

std::string TimingStats::perCallAverages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  out << "Per-call average timings [ms]:";
  double total = 0;
  const std::map<std::string, std::pair<double, double>> sorted(totals_.begin(), totals_.end());
  for (const auto& entry : sorted) {
    const double sum = entry.second.first;
    const double count = entry.second.second;
    // Entries are created only by add, which counts a sample at once, so count is at least 1.
    const double average = sum / count;
    startRow(out, entry.first);
    out << average << " = " << sum << " / " << count;
    total += average;
  }
  startRow(out, "TOTAL");
  out << total;
  return out.str();
}

std::string TimingStats::quantileReport(const std::vector<double>& fractions, bool perFrame) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!collectQuantiles_) {
    return "Quantile computation not enabled.";
  }
  std::ostringstream out;
  out << (perFrame ? "Per-frame timing quantiles [ms]:" : "Per-call timing quantiles [ms]:");
  for (const auto& entry : perFrame ? perFrame_ : perCall_) {
    if (entry.second.empty()) {
      continue;
    }
    // Sorts a copy, because the last element of the stored per-frame list must remain the frame in
    // progress.
    std::vector<double> sorted = entry.second;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    out << '\n' << std::setw(kLabelWidth) << entry.first;
    for (const double q : fractions) {
      QUILLMERE_CHECK(q >= 0.0 && q <= 1.0);
      // Empty lists were skipped, so n - 1 cannot wrap. With n = 4 and q = 0.9, 2.7 is cut to
      // index 2.
      const auto i = static_cast<size_t>(q * static_cast<double>(n - 1));
      QUILLMERE_CHECK(i < n);
      out << '\n'
          << std::setw(kLabelWidth) << static_cast<int>(100.0 * q) << "%:"
          << "   " << sorted[i];
    }
  }
  return out.str();
}

std::unique_ptr<Timer> startTimer(const std::shared_ptr<TimingStats>& owner,
                                  const std::string& label) {
  // This local share keeps the object alive between the null test and the timer's construction,
  // even if the owner is replaced.
  std::shared_ptr<TimingStats> stats = std::atomic_load(&owner);
  if (!stats) {
    return nullptr;
  }
  return std::make_unique<Timer>(std::move(stats), label);
}

}  // namespace util
