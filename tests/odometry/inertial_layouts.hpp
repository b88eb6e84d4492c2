#pragma once

// The four inertial state sizes of the filter, for the tests of its propagation.

#include "filter_parts.hpp"

namespace odometry::fixtures {

struct LayoutCase {
  const char* name;
  double noiseInitialBAT;
  bool estimateTimeShift;
};

// The four inertial sizes 16, 17, 19 and 20.
inline const LayoutCase kLayouts[] = {
    {"16: no BAT, no SFT", 0.0, false},
    {"17: SFT", 0.0, true},
    {"19: BAT", 1e-3, false},
    {"20: BAT and SFT", 1e-3, true},
};

inline FilterParts layoutParameters(const LayoutCase& c) {
  FilterParts parameters;
  parameters.trail.noiseInitialBAT = c.noiseInitialBAT;
  parameters.trail.estimateImuCameraTimeShift = c.estimateTimeShift;
  parameters.trail.cameraTrailLength = 0;
  return parameters;
}

}  // namespace odometry::fixtures
