#pragma once

#include "slam/optimizer/problem_adapter.hpp"

#include <memory>

namespace odometry {
struct SlamOptimizerParameters;
}

namespace slam {

struct NoiseParameters;

// The problem adapter on Ceres Solver. Reads force2d and keeps a copy of `noise`, here.
// Observations carry a Huber loss with parameter pixelNoiseHuberK; solves run single-threaded.
std::unique_ptr<ProblemAdapter> createCeresProblemAdapter(
    const odometry::SlamOptimizerParameters& parameters, const NoiseParameters& noise);

}  // namespace slam
