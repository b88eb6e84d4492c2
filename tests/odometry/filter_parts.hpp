#pragma once

// The filter's parts held together, for the tests that change keys of several of them.

#include "codegen/odometry_filter_parameters.hpp"
#include "codegen/odometry_propagation_parameters.hpp"
#include "codegen/odometry_trail_parameters.hpp"
#include "odometry/ekf_parameters.hpp"

namespace odometry::fixtures {

// Each part at its defaults until a test changes it; the parts must outlive the filters made from
// them.
struct FilterParts {
  operator EkfParameters() const { return {filter, trail, propagation}; }

  OdometryFilterParameters filter;
  OdometryTrailParameters trail;
  OdometryPropagationParameters propagation;
};

}  // namespace odometry::fixtures
