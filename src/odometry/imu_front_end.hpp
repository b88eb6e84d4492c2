#pragma once

#include "odometry/imu_kinematic_state.hpp"

#include <memory>

namespace api {
struct FrameVisualizationData;
}

namespace odometry {

class ImuFrontEndIntegrator;
struct ImuSample;
struct Output;
struct OdometryJumpFilterParameters;

// Outputs poses at the exact times of frames and triggers, ahead of the back end: the back end's
// outputs become anchors, and the IMU samples newer than the latest anchor are integrated forward
// from it. With `jumpFilterFrontEndEnabled` the jump between the old prediction and a new anchor is
// blended in over time instead of being taken at once.
//
// Threads: IMU samples, frames and triggers come from the caller's thread, anchors and the time
// shift from the processing thread; any input operation may run on any thread. An input lock
// serialises every input with the work it triggers; an output lock, taken after it, guards only
// the output queue, so pollOutput() never waits for integration.
class ImuFrontEnd {
 public:
  using KinematicState = ImuKinematicState;

  // The dead-reckoning integrator (imu_front_end_integrator.hpp).
  using Integrator = ImuFrontEndIntegrator;

  // Drops what is queued without producing further outputs.
  virtual ~ImuFrontEnd() = default;

  virtual void addImu(const ImuSample& sample) = 0;

  // A back-end output to anchor on once IMU data newer than it (by `imuFrontEndDelaySeconds`) has
  // arrived. `release`: whether the outputs predicted from it may reach the user.
  virtual void addVioOutput(const Output& output, bool release) = 0;

  // The estimated IMU-to-camera time shift in seconds (IMU time = frame time - shift), applied to
  // frames added from now on; `imuToCameraShiftSeconds` until the first call.
  virtual void setTimeShift(double shift) = 0;

  // A frame at `time` seconds (camera clock): an output is produced at its IMU time with the frame
  // number as its tag, carrying `payload` (may be null), which the front end takes over.
  virtual void addFrame(int frameNumber,
                        std::unique_ptr<api::FrameVisualizationData> payload,
                        double time) = 0;

  // Requests an output at `time` seconds (IMU clock) tagged `tag`.
  virtual void addTrigger(double time, int tag) = 0;

  // Moves the oldest ready output into `out`; false, `out` untouched, when there is none.
  virtual bool pollOutput(Output& out) = 0;
};

// Copies `parameters`; `gravity` and `imuToCameraShiftSeconds` are those keys' values. Throws
// std::runtime_error when `jumpFilterFrontEndEnabled` is set with a `jumpFilterFrontEndAlpha` that
// is not positive.
std::unique_ptr<ImuFrontEnd> buildImuFrontEnd(const OdometryJumpFilterParameters& parameters,
                                              double gravity,
                                              double imuToCameraShiftSeconds);

}  // namespace odometry
