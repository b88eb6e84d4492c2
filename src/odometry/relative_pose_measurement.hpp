#pragma once

#include <Eigen/Core>

namespace odometry {

// The current IMU pose measured in the frame of a reference IMU pose, for
// `EKF::relativePoseUpdate`: the pose G_ref⁻¹ G_cur, G = [R(q)ᵀ p; 0 0 0 1] being a pose's
// IMU-to-world transform.
struct RelativePoseMeasurement {
  Eigen::Vector3d position;     // the current IMU's origin in reference IMU coordinates
  Eigen::Vector4d orientation;  // w, x, y, z; maps reference IMU vectors into the current IMU's
  // Plain covariance of the error ξ = (τ, φ), the small motion of the current IMU in its own
  // frame that takes the measured pose to the true one: G_true = G_measured [exp(φ×) τ; 0 0 0 1].
  Eigen::Matrix<double, 6, 6> covariance;
};

}  // namespace odometry
