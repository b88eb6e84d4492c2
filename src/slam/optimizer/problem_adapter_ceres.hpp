#pragma once

#include "slam/optimizer/problem_adapter.hpp"

#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

// The problem adapter on Ceres Solver. Reads force2d and the noise parameters once, here.
// Observations carry a Huber loss with parameter pixelNoiseHuberK; solves run single-threaded.
std::unique_ptr<ProblemAdapter> createCeresProblemAdapter(const odometry::Parameters& parameters);

}  // namespace slam
