#pragma once

#include "slam/optimizer/problem_adapter.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace slamtest {

// A problem adapter without a solver: it keeps a copy of every block and residual record it is
// given, in order, answers residual costs from a script and returns a scripted solve result.
// Residual handles count from 1 in the order residuals were added, over all kinds.
class RecordingProblemAdapter final : public slam::ProblemAdapter {
 public:
  enum class Kind {
    REPROJECTION_WITH_DEPTH,
    REPROJECTION,
    RELATIVE_POSE,
    POSE_PRIOR,
    ABSOLUTE_POSITION_PRIOR,
    GRAVITY_DIRECTION,
    GAUGE_FIX,
  };

  std::vector<CameraBlock> cameras;
  std::vector<PoseBlock> poses;
  std::vector<PointBlock> points;
  std::vector<ResidualBlock::ReprojectionWithDepth> reprojectionsWithDepth;
  std::vector<ResidualBlock::Reprojection> reprojections;
  std::vector<ResidualBlock::RelativePose> relativePoses;
  std::vector<ResidualBlock::PosePrior> posePriors;
  std::vector<ResidualBlock::AbsolutePositionPrior> absolutePositionPriors;
  std::vector<ResidualBlock::GravityDirection> gravityDirections;
  std::vector<ResidualBlock::GaugeFix> gaugeFixes;
  // Kind and parameter blocks (in the record's order) of each residual, by handle − 1.
  std::vector<Kind> residualKinds;
  std::vector<std::vector<const double*>> residualBlocks;
  int resets = 0;
  int finishes = 0;
  int solves = 0;
  int acceptedSolutions = 0;

  // What solve returns, and what it does to the registered arrays first.
  int solveResult = 0;
  std::function<void()> onSolve;
  // residualCost of handle h is costOf(h − 1) when set, else residualCosts[h − 1], 0 beyond the
  // list.
  std::function<double(std::size_t index)> costOf;
  std::vector<double> residualCosts;
  double evaluatedCost = 0.0;

  static std::size_t indexOf(ResidualHandle handle);

  void addCamera(const CameraBlock& camera) override;
  void addPose(const PoseBlock& pose) override;
  void addPoint(const PointBlock& point) override;
  void addSpeedAndBiases(const SpeedAndBiasesBlock& speedAndBiases) override;
  ResidualHandle addReprojectionWithDepth(
      const ResidualBlock::ReprojectionWithDepth& residual) override;
  ResidualHandle addReprojection(const ResidualBlock::Reprojection& residual) override;
  ResidualHandle addRelativePose(const ResidualBlock::RelativePose& residual) override;
  ResidualHandle addPositionPrior(const ResidualBlock::PositionPrior& residual) override;
  ResidualHandle addOrientationPrior(const ResidualBlock::OrientationPrior& residual) override;
  ResidualHandle addPosePrior(const ResidualBlock::PosePrior& residual) override;
  ResidualHandle addAbsolutePositionPrior(
      const ResidualBlock::AbsolutePositionPrior& residual) override;
  ResidualHandle addGravityDirection(const ResidualBlock::GravityDirection& residual) override;
  ResidualHandle addGaugeFix(const ResidualBlock::GaugeFix& residual) override;
  ResidualHandle addImuFactor(const ResidualBlock::ImuFactor& residual) override;
  ResidualHandle addPreIntegratedImuFactor(
      const ResidualBlock::PreIntegratedImuFactor& residual) override;
  ResidualHandle addVioFactor(const ResidualBlock::VioFactor& residual) override;
  ResidualHandle addSpeedAndBiasesPrior(
      const ResidualBlock::SpeedAndBiasesPrior& residual) override;
  void unsupportedA() override;
  void finishProblem() override { ++finishes; }
  double residualCost(ResidualHandle handle) override;
  int solve(int maxIterations, double initialLambda) override;
  void acceptSolution() override { ++acceptedSolutions; }
  void optimizerHook(void*, void*, void*, void*, void*) override {}
  void unsupportedB() override;
  double evaluate(Eigen::MatrixXd* jacobian,
                  Eigen::VectorXd* residuals,
                  Eigen::MatrixXd* jacobianTransposeJacobian,
                  Eigen::VectorXd* negativeGradient) override;
  void reset() override;

 private:
  ResidualHandle next(Kind kind, std::vector<const double*> blocks);
};

}  // namespace slamtest
