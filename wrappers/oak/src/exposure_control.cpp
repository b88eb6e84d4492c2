/*
 * Remembers the settings of recent frames under a mutex and turns an auto-exposure result plus the
 * matching settings into a new exposure and gain. The take method relies on entries being added in
 * time order and on its caller passing the very double that add received. The calculation in
 * manualExposure uses no shared state: it searches the exposure range by bisection.
 */
#include "wrappers/oak/src/exposure_control.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillmere::daiPlugin {

namespace {

// The gain at which the response model's brightness vanishes.
constexpr float kGainOffset = 6.9099274f;

}  // namespace

void ExposureHistory::add(std::uint32_t exposureMicroseconds,
                          std::uint32_t sensitivity,
                          double time) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({exposureMicroseconds, sensitivity, time});
  if (entries_.size() > kMaxEntries) entries_.pop_front();
}

std::optional<ExposureEntry> ExposureHistory::take(double time) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!entries_.empty() && entries_.front().time < time) entries_.pop_front();
  if (entries_.empty() || entries_.front().time != time) return std::nullopt;
  const ExposureEntry entry = entries_.front();
  entries_.pop_front();
  return entry;
}

std::deque<ExposureEntry> ExposureHistory::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

ManualExposure manualExposure(const AutoExposureOutput& output, const ExposureEntry& current) {
  // Single precision throughout, as the device's own controller computes it.
  const std::int64_t brightness = output.brightness;
  const float target = (static_cast<float>(current.sensitivity) - kGainOffset) *
                       static_cast<float>(current.exposureMicroseconds) *
                       static_cast<float>(output.change + output.brightness);
  const auto gainFor = [&](std::int64_t exposure) {
    // The added 0.1 keeps the divisor above zero when the brightness is 0.
    const float gain = target / (static_cast<float>(exposure * brightness) + 0.1f) + kGainOffset;
    return static_cast<std::int64_t>(std::round(gain));
  };
  const std::int64_t minGain = output.minGain;
  const std::int64_t maxGain = output.maxGain;
  std::int64_t low = output.minExposureTime;
  std::int64_t high = output.maxExposureTime;
  while (low <= high) {
    const std::int64_t middle = low + ((high - low) >> 1);
    const std::int64_t gain = gainFor(middle);
    // For a positive target the needed gain falls as exposure grows, so too high a gain moves the
    // search to longer exposures. With sensitivity 107, 1000 µs, brightness 100 and change 100,
    // 1034 µs needs gain 201 and 1035 µs needs 200; a maximum of 200 therefore ends with low at
    // 1035.
    if (gain >= minGain && gain > maxGain) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  // When even the longest exposure needs too much gain, low ends one past it.
  const std::int64_t exposure = std::min<std::int64_t>(low, output.maxExposureTime);
  std::int64_t gain = gainFor(exposure);
  if (gain < minGain) {
    gain = minGain;
  } else if (gain > maxGain) {
    gain = maxGain;
  }
  return {static_cast<std::uint32_t>(exposure), static_cast<std::uint32_t>(gain)};
}

}  // namespace quillmere::daiPlugin
