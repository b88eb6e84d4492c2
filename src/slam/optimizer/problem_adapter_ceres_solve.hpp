#pragma once

#include <ceres/solver.h>

// The solve of the Ceres problem adapter, split out so that tests can check its parts. Only the
// optimizer's own sources and tests include this header (it pulls in Ceres).

namespace slam {

class ProblemAdapter;

// Ceres' defaults, made explicit where the build could differ (Eigen's sparse library rather than
// SuiteSparse), with the Schur solver for bundle adjustment (free points, no free inertial state),
// `maxIterations` and the first trust-region radius 1/initialLambda (λ > 0), 1e16 (λ = 0) or the
// default 1e4 (otherwise); one thread.
ceres::Solver::Options solverOptions(bool hasFreePoints,
                                     bool hasFreeImuStates,
                                     int maxIterations,
                                     double initialLambda);

// 2 when the solve failed or ended above a cost of 1e10, 0 when it lowered the cost, else 1.
int solveResult(const ceres::Solver::Summary& summary);

// The summary of the last solve of an adapter made by createCeresProblemAdapter.
const ceres::Solver::Summary& lastSolveSummary(const ProblemAdapter& ceresAdapter);

}  // namespace slam
