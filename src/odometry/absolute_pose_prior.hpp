#pragma once

#include "odometry/sample_sync.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace tracker {
struct Frame;
}

namespace odometry {

class StateView;
struct OdometryFusionParameters;
struct SlamOptimizerParameters;

// An absolute measurement for a SLAM key frame, from a GNSS fix or an external pose. A
// value-initialised record (all zeros, `valid` false) means no prior.
struct AbsolutePosePrior {
  bool valid = false;
  double time = 0.0;  // the sample's, seconds
  // GNSS: ENU metres; external pose: the sample's position.
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();  // scaled by the factor²
  bool hasOrientation = false;
  // The sample's orientation; the identity when there is none (all zeros in a record without a
  // prior). Eigen's storage: x, y, z, w.
  Eigen::Quaterniond orientation = Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
  Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();  // diagonal, square radians
  // From the sample's frame at the sample time into the key frame's first camera.
  Eigen::Matrix4f sampleToCamera = Eigen::Matrix4f::Zero();
};

// A·B⁻¹·C, B inverted as a general 4×4 matrix.
Eigen::Matrix4d multiplyWithInverse(const Eigen::Matrix4d& a,
                                    const Eigen::Matrix4d& b,
                                    const Eigen::Matrix4d& c);

// The prior of a GNSS fix for the key frame of the current frame set. With a `view`, the fix is
// placed at the trail pose nearest to its time and `sampleToCamera` carries the output frame
// (`imuToOutput`) of that pose into the first camera of `frames` at the newest trail pose; a fix
// with no trail pose near it gives no prior. Without a view `sampleToCamera` is the identity. The
// covariance is scaled by `gnssUncertaintyFactor`²; a GNSS prior has no orientation. `frames`
// must not be empty when a view is given.
AbsolutePosePrior absolutePosePriorFromGnss(const GnssSample& sample,
                                            const StateView* view,
                                            const std::vector<tracker::Frame*>& frames,
                                            const OdometryFusionParameters& parameters,
                                            const Eigen::Matrix4d& imuToOutput);

// The same for an external pose (the sample is the device pose): covariances scaled by
// `externalPoseUncertaintyFactor`², with the orientation and its variance on every axis while
// `absolutePosePriorOrientationEnabled` is set.
AbsolutePosePrior absolutePosePriorFromExternalPose(const SampleSync::PoseSample& sample,
                                                    const StateView* view,
                                                    const std::vector<tracker::Frame*>& frames,
                                                    const OdometryFusionParameters& parameters,
                                                    const SlamOptimizerParameters& slam);

}  // namespace odometry
