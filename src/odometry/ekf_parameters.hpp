#pragma once

namespace odometry {

struct OdometryFilterParameters;
struct OdometryTrailParameters;
struct OdometryPropagationParameters;

// The parts of the odometry block the filter reads; each must outlive the filter. A caller holding
// the block passes it for every part (`{odometry, odometry, odometry}`); a copy refers to the same
// parts.
struct EkfParameters {
  const OdometryFilterParameters& filter;
  // The layout of the state: the trail, the hybrid-map size, whether the accelerometer transform
  // (its initial deviation) and the time shift are estimated.
  const OdometryTrailParameters& trail;
  // Gravity, the process noise and the noise scale.
  const OdometryPropagationParameters& propagation;
};

}  // namespace odometry
