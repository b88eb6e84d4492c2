#pragma once

#include "api/types.hpp"
#include "util/bitmap.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace odometry {
struct OdometryAutoExposureParameters;
}

namespace api {

// Steers a camera's exposure for tracking: measures each frame's mean brightness on a sparse
// grid, integrates its difference to `aeTargetBrightnessValue` and hands a damped correction to
// the auto-exposure callback. Runs on the thread of the frame inputs, which call it once per frame
// before anything else; no lock.
class AutoExposureController {
 public:
  virtual ~AutoExposureController() = default;

  // Measures one frame of `width` x `height` pixels at `data` (`stride` bytes per row, 0 for
  // packed rows) taken at `time` seconds, and may call the callback inside this call. The first
  // frame and frames closer than `aeMinDeltaTime` to the last measured one only set or keep the
  // reference time. GRAY, RGB, BGR, RGBA and BGRA are measured; any other format throws
  // std::runtime_error.
  virtual void processImage(int width,
                            int height,
                            const std::uint8_t* data,
                            quillmere::ColorFormat colorFormat,
                            int stride,
                            double time,
                            int frameNumber) = 0;

  // True once a measured brightness has come within `aeBrightnessErrorTolerance` of the target.
  virtual bool isInitialized() const = 0;
};

// Reads the `ae…` keys of `parameters`. A target above 255, `aeDampingFactor` outside [0.1, 1]
// or `aeStride` 0 throws std::runtime_error. `callback` may be empty: the controller then only
// tracks isInitialized.
std::unique_ptr<AutoExposureController> createAutoExposureController(
    const odometry::OdometryAutoExposureParameters& parameters,
    std::function<void(const quillmere::AutoExposureOutput&)> callback);

}  // namespace api
