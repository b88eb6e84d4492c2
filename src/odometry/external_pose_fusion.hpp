#pragma once

#include "odometry/sample_sync.hpp"

#include <memory>
#include <optional>

namespace odometry {

class EKF;
class EkfStateIndex;
struct OdometryFusionParameters;

// Feeds absolute poses from an outside source into the filter. The first usable pose (every pose
// with `fixToExternalPose`) moves the whole filter state rigidly so that the trail pose nearest in
// time takes the external position and heading, keeping the filter's tilt; later poses are
// position measurements with the external covariance scaled by `externalPoseUncertaintyFactor`².
// It also keeps the 10 newest poses for the key frames' absolute priors.
//
// Threads: the back end's processing thread only; no lock.
class ExternalPoseFusion {
 public:
  virtual ~ExternalPoseFusion() = default;

  // Drops the pose silently when it is less accurate than a positive
  // `maxExternalPoseUncertainty` or, with a filter, when its nearest pose in `stateIndex` is the
  // oldest one the index can hold (index `cameraTrailLength`); otherwise queues it and, with a
  // filter and `useExternalPoseVioFusion`, acts on the filter. `stateIndex` is required with a
  // filter; without one the pose is only queued.
  virtual void addSample(const SampleSync::PoseSample& sample,
                         EKF* ekf,
                         const EkfStateIndex* stateIndex) = 0;

  // Whether an external pose has set the filter's pose.
  virtual bool isPoseSet() const = 0;

  // As GnssFusion::popUntil: consumes the queued poses up to the one nearest in time to `t`.
  virtual std::optional<SampleSync::PoseSample> popUntil(double t) = 0;

  // Nothing queued, pose not set. Reads its keys at every call, so `parameters` must outlive it.
  static std::unique_ptr<ExternalPoseFusion> create(const OdometryFusionParameters& parameters);
};

}  // namespace odometry
