/*
 * Replays a scripted solver and records what it was asked to solve. optimize() stores the problem
 * and a snapshot of the map, lets the script change the map and returns the next scripted result;
 * the visitors then report the script's verdicts.
 */
#include "stand_in_optimizer.hpp"

#include "slam/map.hpp"

namespace slam_test {

int StandInOptimizer::optimize(slam::Map& map, const slam::OptimizationProblem& problem) {
  script_.problems.push_back(problem);
  // One new entry per solve in each list, so the same index means the same solve in all of them.
  auto& observations = script_.observations.emplace_back();
  auto& vioPriors = script_.vioPriors.emplace_back();
  auto& poses = script_.poses.emplace_back();
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    vioPriors[id] = keyFrame.vioPrior;
    poses[id] = keyFrame.pose;
    for (const std::int32_t point : map.observedMapPointIds(id)) {
      observations.emplace_back(id, point);
    }
  }
  // Runs after the recording, so the snapshots show the map as it came in.
  if (script_.solve) script_.solve(map);
  if (script_.results.empty()) return IMPROVED;
  const int result = script_.results.front();
  script_.results.pop_front();
  return result;
}

void StandInOptimizer::visitReprojectionResiduals(const slam::Map& map,
                                                  const ReprojectionVisitor& visitor) {
  // Counts the visit even when no verdict below is reported.
  ++script_.reprojectionVisits;
  for (const ReprojectionVerdict& verdict : script_.reprojections) {
    if (!map.hasObservation(verdict.keyFrameId, verdict.mapPointId)) continue;
    visitor(
        verdict.keyFrameId, verdict.mapPointId, 0, verdict.outlier, verdict.outlier ? 9.0 : 1.0);
  }
}

void StandInOptimizer::visitOdometryLinkResiduals(const slam::Map&,
                                                  const OdometryLinkVisitor& visitor) {
  for (const bool accepted : script_.acceptedLinks) visitor(1, 2, accepted, accepted ? 1.0 : 99.0);
}

void StandInOptimizer::visitLandmarkResiduals(const slam::Map&, const LandmarkVisitor& visitor) {
  for (const bool outlier : script_.landmarkOutliers) visitor(1, 7, outlier);
}

}  // namespace slam_test
