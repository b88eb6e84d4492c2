#pragma once

#include "slam/map_optimizer.hpp"
#include "slam/optimization_problem.hpp"
#include "util/rigid_pose.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace slam_test {

// One residual verdict a stand-in optimizer reports.
struct ReprojectionVerdict {
  std::int32_t keyFrameId = 0;
  std::int32_t mapPointId = 0;
  bool outlier = false;
};

// What a stand-in optimizer does and what it saw.
struct SolverScript {
  // One result per solve, in order; beyond them IMPROVED.
  std::deque<int> results;
  // Moves what a solver would move, on the map it solves.
  std::function<void(slam::Map& map)> solve;
  // The verdicts the visitors report after every solve: reprojections (skipped where the visited
  // map lacks the observation, as the optimizer skips them), VIO constraints by their accepted
  // flag, landmark groups by their outlier flag.
  std::vector<ReprojectionVerdict> reprojections;
  std::vector<bool> acceptedLinks;
  std::vector<bool> landmarkOutliers;

  // Of every solve: the problem, and of the map it solved the (key frame, map point) pairs of the
  // observations, the key frames' VIO-prior flags and poses.
  std::vector<slam::OptimizationProblem> problems;
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> observations;
  std::vector<std::map<std::int32_t, bool>> vioPriors;
  std::vector<std::map<std::int32_t, util::RigidPose>> poses;
  int reprojectionVisits = 0;
};

// A map optimizer that solves nothing: it records the problem and the map it is given, changes
// the map as its script says and answers the script's verdicts. `script` must outlive it.
class StandInOptimizer final : public slam::MapOptimizer {
 public:
  explicit StandInOptimizer(SolverScript& script) : script_(script) {}

  int optimize(slam::Map& map, const slam::OptimizationProblem& problem) override;
  void visitReprojectionResiduals(const slam::Map& map,
                                  const ReprojectionVisitor& visitor) override;
  void visitOdometryLinkResiduals(const slam::Map& map,
                                  const OdometryLinkVisitor& visitor) override;
  void visitLandmarkResiduals(const slam::Map& map, const LandmarkVisitor& visitor) override;
  void emptyHook() override {}
  void optimizerHook(void*, void*, void*, void*, void*) override {}
  double evaluateProblem(slam::Map&,
                         const slam::OptimizationProblem&,
                         Eigen::MatrixXd*,
                         Eigen::VectorXd*,
                         Eigen::MatrixXd*,
                         Eigen::VectorXd*) override {
    return 0.0;
  }
  int backendKind() const override { return 1; }

 private:
  SolverScript& script_;
};

}  // namespace slam_test
