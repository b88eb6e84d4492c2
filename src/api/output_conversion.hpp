#pragma once

#include "api/gnss_vio_output.hpp"
#include "api/types.hpp"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <mutex>

namespace odometry {
struct Output;
struct OdometryRunParameters;
}  // namespace odometry

namespace recorder {
class Recorder;
}

namespace util {
class WgsToLocalConverter;
}

namespace api {

class OutputProcessor;

// Turns the odometry's output records into the session's pooled public outputs, in the output
// frame that `imuToOutput` selects, and hands them on: to the recorder when recording, then to
// the output processor. Keeps the session's travelled distance and its JSON extras.
//
// Threads: convert runs on the thread that processes samples and, for IMU-rate outputs, on the
// input thread that polls the IMU front end. The output mutex serialises conversions with each
// other and with releasePool; it is held while an output is handed to the output processor, which
// may wait for room. The GNSS converter locks itself.
class OutputConversion {
 public:
  virtual ~OutputConversion() = default;

  // The odometry's output callback. Drops the output, with a warning, when all 100 pooled outputs
  // are still held by their readers, and silently once the pool is released.
  virtual void convert(const odometry::Output& output) = 0;

  // Releases the output pool (outputs still held stay valid); later conversions drop their
  // outputs. Waits for a conversion that is handing its output on.
  virtual void releasePool() = 0;
};

// The session's collaborators, all outliving the conversion.
struct OutputConversionContext {
  // Reads `outputJsonExtras` and `outputJsonPoseTrail`.
  const odometry::OdometryRunParameters* parameters = nullptr;
  Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();  // the record's
  // The session's cameras as they are now; any thread. Never returns null.
  std::function<std::shared_ptr<const OutputCameras>()> cameras;
  util::WgsToLocalConverter* gnssConverter = nullptr;
  recorder::Recorder* recorder = nullptr;  // null: not recording
  OutputProcessor* outputProcessor = nullptr;
};

std::unique_ptr<OutputConversion> createOutputConversion(const OutputConversionContext& context);

// For readers that keep outputs as long as they like (the Python module): a session's pooled
// output as a record of its own, so the pool slot is free again when the caller drops `output`.
// The copy shares the output's cameras and GNSS output, which are not pooled, and leaves out the
// frame diagnostics, which only the engine's views read. Any other output is returned as it is.
std::shared_ptr<const quillmere::VioOutput> unpooledOutput(
    std::shared_ptr<const quillmere::VioOutput> output);

// The public pose of an odometry pose: `position` (world) and `orientation` (w, x, y, z, world to
// IMU) carried into the output frame, local-to-world. With the identity `imuToOutput` it is the
// position with the conjugate orientation; otherwise the inverse of imuToOutput · [R | -R·p].
quillmere::Pose toOutputPose(const Eigen::Matrix4d& imuToOutput,
                             const Eigen::Vector3d& position,
                             const Eigen::Vector4d& orientation,
                             double time);

}  // namespace api
