/*
 * Records the blocks and residuals of an optimisation problem instead of solving it, so that a
 * test can look at what was built. A residual is copied into the list of its own type, and its
 * kind and parameter pointers go through one helper into two parallel lists shared by all kinds.
 * The handle given back is the place in those lists counted from one, which the cost query turns
 * back into an index. Resetting drops the records but keeps the script and the counters, so one
 * adapter can serve several builds.
 */
#include "slam/recording_problem_adapter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace slamtest {

using ResidualHandle = slam::ProblemAdapter::ResidualHandle;

std::size_t RecordingProblemAdapter::indexOf(ResidualHandle handle) {
  // Handle 1 gives index 0. A null handle wraps round to the largest std::size_t and so fails the
  // range check in residualCost.
  return reinterpret_cast<std::uintptr_t>(handle) - 1;
}

ResidualHandle RecordingProblemAdapter::next(Kind kind, std::vector<const double*> blocks) {
  residualKinds.push_back(kind);
  residualBlocks.push_back(std::move(blocks));
  // The size is read after the push, so the first residual gets 1 and no recorded residual gets
  // null. The handle is a number in pointer form and must never be dereferenced.
  return reinterpret_cast<ResidualHandle>(static_cast<std::uintptr_t>(residualKinds.size()));
}

void RecordingProblemAdapter::addCamera(const CameraBlock& camera) {
  cameras.push_back(camera);
}
void RecordingProblemAdapter::addPose(const PoseBlock& pose) {
  poses.push_back(pose);
}
void RecordingProblemAdapter::addPoint(const PointBlock& point) {
  points.push_back(point);
}

ResidualHandle RecordingProblemAdapter::addReprojectionWithDepth(
    const ResidualBlock::ReprojectionWithDepth& residual) {
  // The record is copied, but its pointers still refer to the caller's arrays, which must stay
  // alive while a test reads through them.
  reprojectionsWithDepth.push_back(residual);
  return next(Kind::REPROJECTION_WITH_DEPTH,
              {residual.position, residual.orientation, residual.point});
}
ResidualHandle RecordingProblemAdapter::addReprojection(
    const ResidualBlock::Reprojection& residual) {
  reprojections.push_back(residual);
  // Six blocks against three with depth: the camera's pose and intrinsics are listed here as well.
  // The order fixes their positions in residualBlocks.
  return next(Kind::REPROJECTION,
              {residual.position,
               residual.orientation,
               residual.point,
               residual.cameraPosition,
               residual.cameraOrientation,
               residual.intrinsics});
}
ResidualHandle RecordingProblemAdapter::addRelativePose(
    const ResidualBlock::RelativePose& residual) {
  relativePoses.push_back(residual);
  // The switch variable comes after both poses, at index 4.
  return next(Kind::RELATIVE_POSE,
              {residual.position1,
               residual.orientation1,
               residual.position2,
               residual.orientation2,
               residual.switchVariable});
}
ResidualHandle RecordingProblemAdapter::addPosePrior(const ResidualBlock::PosePrior& residual) {
  posePriors.push_back(residual);
  return next(Kind::POSE_PRIOR, {residual.position, residual.orientation});
}
ResidualHandle RecordingProblemAdapter::addAbsolutePositionPrior(
    const ResidualBlock::AbsolutePositionPrior& residual) {
  absolutePositionPriors.push_back(residual);
  return next(Kind::ABSOLUTE_POSITION_PRIOR, {residual.position, residual.orientation});
}
ResidualHandle RecordingProblemAdapter::addGravityDirection(
    const ResidualBlock::GravityDirection& residual) {
  gravityDirections.push_back(residual);
  return next(Kind::GRAVITY_DIRECTION, {residual.orientation});
}
ResidualHandle RecordingProblemAdapter::addGaugeFix(const ResidualBlock::GaugeFix& residual) {
  gaugeFixes.push_back(residual);
  return next(Kind::GAUGE_FIX, {residual.orientation});
}

// The map problem never uses the operations below: reaching one is a test failure.
void RecordingProblemAdapter::addSpeedAndBiases(const SpeedAndBiasesBlock&) {
  ADD_FAILURE() << "addSpeedAndBiases";
}
ResidualHandle RecordingProblemAdapter::addPositionPrior(const ResidualBlock::PositionPrior&) {
  // ADD_FAILURE fails the test but lets it run on, so something must still be returned; null can't
  // be mistaken for a recorded residual.
  ADD_FAILURE() << "addPositionPrior";
  return nullptr;
}
ResidualHandle RecordingProblemAdapter::addOrientationPrior(
    const ResidualBlock::OrientationPrior&) {
  ADD_FAILURE() << "addOrientationPrior";
  return nullptr;
}
ResidualHandle RecordingProblemAdapter::addImuFactor(const ResidualBlock::ImuFactor&) {
  ADD_FAILURE() << "addImuFactor";
  return nullptr;
}
ResidualHandle RecordingProblemAdapter::addPreIntegratedImuFactor(
    const ResidualBlock::PreIntegratedImuFactor&) {
  ADD_FAILURE() << "addPreIntegratedImuFactor";
  return nullptr;
}
ResidualHandle RecordingProblemAdapter::addVioFactor(const ResidualBlock::VioFactor&) {
  ADD_FAILURE() << "addVioFactor";
  return nullptr;
}
ResidualHandle RecordingProblemAdapter::addSpeedAndBiasesPrior(
    const ResidualBlock::SpeedAndBiasesPrior&) {
  ADD_FAILURE() << "addSpeedAndBiasesPrior";
  return nullptr;
}
void RecordingProblemAdapter::unsupportedA() {
  ADD_FAILURE() << "unsupportedA";
}
void RecordingProblemAdapter::unsupportedB() {
  ADD_FAILURE() << "unsupportedB";
}

double RecordingProblemAdapter::residualCost(ResidualHandle handle) {
  const std::size_t index = indexOf(handle);
  // This compares numbers only, so handles must come from the problem built since the last reset.
  // The check doesn't stop the call, which is why the list access below has its own bound.
  EXPECT_LT(index, residualKinds.size()) << "handle of another problem";
  if (costOf) return costOf(index);
  return index < residualCosts.size() ? residualCosts[index] : 0.0;
}

int RecordingProblemAdapter::solve(int, double) {
  // Counted before the callback runs, so onSolve sees 1 during the first call. The result is read
  // after it, so the callback may also choose solveResult.
  ++solves;
  if (onSolve) onSolve();
  return solveResult;
}

double RecordingProblemAdapter::evaluate(Eigen::MatrixXd*,
                                         Eigen::VectorXd*,
                                         Eigen::MatrixXd*,
                                         Eigen::VectorXd*) {
  // The four output arguments are left untouched; a caller gets the scripted cost alone.
  return evaluatedCost;
}

void RecordingProblemAdapter::reset() {
  ++resets;
  cameras.clear();
  poses.clear();
  points.clear();
  reprojectionsWithDepth.clear();
  reprojections.clear();
  relativePoses.clear();
  posePriors.clear();
  absolutePositionPriors.clear();
  gravityDirections.clear();
  gaugeFixes.clear();
  // These two lists must be cleared together, as one index serves both. Emptying them also makes
  // handles start at 1 again.
  residualKinds.clear();
  residualBlocks.clear();
}

}  // namespace slamtest
