/*
 * Turns the brightness of incoming frames into exposure change requests with a damped
 * proportional-integral controller. A measured frame gives a mean over a sparse pixel grid; its
 * error to the target feeds a running integral, and error and integral together make the change
 * passed to the callback. The reference time, the integral and the flag for having reached the
 * target carry over between frames. Frames should come in time order, as the time between measured
 * frames weights the integral.
 */
#include "api/auto_exposure.hpp"

#include "codegen/odometry_auto_exposure_parameters.hpp"
#include "util/image_conversion.hpp"
#include "util/text.hpp"
#include "util/timing_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace api {

namespace {

constexpr std::uint32_t kMaxBrightness = 255;
constexpr float kMinDampingFactor = 0.1f;
constexpr float kMaxDampingFactor = 1.0f;
// Anti-windup: the integral stays within the brightness range, so a long dark or bright stretch
// cannot build up more than one full correction.
constexpr float kIntegralLimit = 255.0f;
// Largest change one callback may ask for, in either direction.
constexpr float kMaxChange = 255.0f;

class AutoExposureControllerImpl final : public AutoExposureController {
 public:
  // Checks the controller's own copy of the keys, so a bad value throws before a controller
  // exists.
  AutoExposureControllerImpl(const odometry::OdometryAutoExposureParameters& parameters,
                             std::function<void(const quillmere::AutoExposureOutput&)> callback)
      : callback_(std::move(callback)), keys_(parameters) {
    if (keys_.aeTargetBrightnessValue > kMaxBrightness) {
      throw std::runtime_error(
          util::format("Auto-exposure: invalid target brightness value %d (0-255)",
                       static_cast<int>(keys_.aeTargetBrightnessValue)));
    }
    // Written so that NaN fails too.
    if (!(keys_.aeDampingFactor >= kMinDampingFactor &&
          keys_.aeDampingFactor <= kMaxDampingFactor)) {
      throw std::runtime_error(
          util::format("Auto-exposure: aeDampingFactor (%f) must be in interval (0.1, 1.0)",
                       keys_.aeDampingFactor));
    }
    // A step of 0 would never advance the sampling loops in meanBrightness.
    if (keys_.aeStride == 0) throw std::runtime_error("Auto-exposure: aeStride must be > 0");
    target_ = static_cast<float>(keys_.aeTargetBrightnessValue);
    // An integration time of 0 or less switches the integral term off instead of dividing by it,
    // leaving a purely proportional controller.
    inverseIntegrationTime_ =
        keys_.aeIntegrationTime > 0.0f ? 1.0f / keys_.aeIntegrationTime : 0.0f;
  }

  void processImage(int width,
                    int height,
                    const std::uint8_t* data,
                    quillmere::ColorFormat colorFormat,
                    int stride,
                    double time,
                    int frameNumber) override {
    const std::shared_ptr<util::TimingStats> stats =
        std::atomic_load(&util::autoExposureTimingStats);
    if (stats) stats->nextFrame();

    if (lastTime_ < 0.0) {
      lastTime_ = time;
      return;
    }
    const float dt = static_cast<float>(time - lastTime_);
    // A skipped frame leaves lastTime_ alone, so the gap keeps growing until it is long enough.
    // With a minimum of 0.1 s and frames at 0, 0.04, 0.08 and 0.12 s, the last one is measured
    // with dt 0.12.
    if (dt < keys_.aeMinDeltaTime) return;
    lastTime_ = time;

    const float mean = meanBrightness(width, height, data, colorFormat, stride);
    const float error = target_ - mean;
    // Runs before the tolerance check, so frames close to the target still move the integral.
    integral_ = std::clamp(integral_ + dt * error, -kIntegralLimit, kIntegralLimit);

    // Close enough to the target: no change is requested, and the flag stays set even if
    // brightness drifts away later.
    if (std::abs(mean - static_cast<float>(keys_.aeTargetBrightnessValue)) <=
        static_cast<float>(keys_.aeBrightnessErrorTolerance)) {
      initialized_ = true;
      return;
    }
    if (!callback_) return;

    // With target 100, mean 60, dt 0.1 s, an integral of 0 before this frame, integration time 2 s
    // and damping 0.5: the error is 40, the integral 4, and the correction (4 * 0.5 + 40) * 0.5 =
    // 21.
    const float correction = (integral_ * inverseIntegrationTime_ + error) * keys_.aeDampingFactor;
    quillmere::AutoExposureOutput output;
    // An integration time below 1 s can push the correction past the limit: a full integral of 255
    // at 0.5 s already adds 510 before damping.
    if (correction < -kMaxChange) {
      output.change = -static_cast<std::int32_t>(kMaxChange);
    } else if (correction > kMaxChange) {
      output.change = static_cast<std::int32_t>(kMaxChange);
    } else {
      output.change = static_cast<std::int32_t>(std::lround(correction));
    }
    // Drops the fraction, so 99.8 is reported as 99; a mean of byte samples always fits.
    output.brightness = static_cast<std::uint8_t>(mean);
    output.minExposureTime = keys_.aeMinExposureTime;
    output.maxExposureTime = keys_.aeMaxExposureTime;
    output.minGain = keys_.aeMinGain;
    output.maxGain = keys_.aeMaxGain;
    output.time = time;
    output.frameNumber = frameNumber;
    callback_(output);
  }

  bool isInitialized() const override { return initialized_; }

 private:
  // Mean over every `aeStride`-th row and column inside a border of `aeImageBorderMaskPixels`;
  // 0 when the border leaves no pixel.
  float meanBrightness(int width,
                       int height,
                       const std::uint8_t* data,
                       quillmere::ColorFormat colorFormat,
                       int stride) const {
    const int channels = util::eightBitChannels(colorFormat);
    if (channels == 0) {
      throw std::runtime_error(util::format("Auto-exposure: Unsupported color format: %d",
                                            static_cast<int>(colorFormat)));
    }
    // Without a positive stride the rows count as packed: 640 RGB pixels take 1920 bytes.
    const std::int64_t rowBytes = stride > 0 ? stride : static_cast<std::int64_t>(width) * channels;
    const std::int64_t border = keys_.aeImageBorderMaskPixels;
    const std::int64_t step = keys_.aeStride;
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    // The bounds are signed, so a border wider than half the image gives an empty loop instead of
    // wrapping around. Width 10, border 2 and step 3 sample columns 2 and 5.
    for (std::int64_t y = border; y < height - border; y += step) {
      const std::uint8_t* row = data + y * rowBytes;
      for (std::int64_t x = border; x < width - border; x += step) {
        const std::uint8_t* pixel = row + x * channels;
        // Averaging the first three channels makes their order irrelevant, so RGB and BGR measure
        // alike and alpha is ignored. The division is whole-number: 255, 255 and 254 give 254.
        sum += channels == 1 ? pixel[0] : (pixel[0] + pixel[1] + pixel[2]) / 3;
        ++count;
      }
    }
    return count == 0 ? 0.0f : static_cast<float>(sum) / static_cast<float>(count);
  }

  const std::function<void(const quillmere::AutoExposureOutput&)> callback_;
  // The record is fixed once the session is built; a copy keeps the controller independent of
  // its owner's lifetime.
  const odometry::OdometryAutoExposureParameters keys_;
  float target_ = 0.0f;
  float inverseIntegrationTime_ = 0.0f;
  // Sum of brightness error times seconds.
  float integral_ = 0.0f;
  double lastTime_ = -1.0;  // seconds; negative until the first frame
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<AutoExposureController> createAutoExposureController(
    const odometry::OdometryAutoExposureParameters& parameters,
    std::function<void(const quillmere::AutoExposureOutput&)> callback) {
  return std::make_unique<AutoExposureControllerImpl>(parameters, std::move(callback));
}

}  // namespace api
