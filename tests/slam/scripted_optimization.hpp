#pragma once

#include "slam/optimization_problem.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace slam {
class Map;
class MapOptimizer;
}  // namespace slam

// A map optimizer that answers from a script instead of solving, for tests of the components
// that own one: it records the problems it is given and the maps it solves, and reports scripted
// reprojection residuals. Every call is logged in order.
namespace scripted {

struct ReprojectionResidual {
  int keyFrameId = 0;
  int mapPointId = 0;
  int cameraId = 0;
  bool outlier = false;
  double value = 0.0;
};

struct OptimizationScript {
  // One per optimize call, in order; beyond them a call answers 1 (not improved).
  std::deque<int> results;
  // Runs inside each optimize call on the map it solves (to move what the solver would move).
  std::function<void(slam::Map& workingMap)> solve;
  // What visitReprojectionResiduals reports after every solve (those whose observation the
  // visited map lacks are skipped, as the real visitor skips them).
  std::vector<ReprojectionResidual> residuals;

  // "optimize" and "visitReprojectionResiduals".
  std::vector<std::string> log;
  // The problem each optimize call was given, and the vioPrior flags of the key frames of the map
  // it solved, by id.
  std::vector<slam::OptimizationProblem> problems;
  std::vector<std::vector<std::pair<std::int32_t, bool>>> vioPriors;
};

// The script every scripted optimizer reads from; tests reset it first.
OptimizationScript& optimizationScript();

std::unique_ptr<slam::MapOptimizer> makeMapOptimizer();

}  // namespace scripted
