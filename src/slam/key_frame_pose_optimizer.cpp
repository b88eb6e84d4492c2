/*
 * Solves for a pose on a private working map and writes the result back only when it is accepted.
 * Each call resets the builder, exports the problem, copies its variables into the working map and
 * solves there, so a failed solve leaves the caller's poses as they were. The usual path copies
 * back one pose and drops outlier observations, while the path for absolute priors writes its
 * solution through applyResults. Builder, problem, working map and options are reused, so calls
 * must not overlap.
 */
#include "slam/key_frame_pose_optimizer.hpp"

#include "codegen/slam_map_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/optimization_problem.hpp"
#include "slam/optimization_problem_builder.hpp"

#include <opencv2/core.hpp>

#include <cstddef>
#include <utility>

namespace slam {

namespace {

// A whole-map solution drags the points of key frames that moved at least this far.
constexpr float kMovedMetres = 0.01f;
constexpr float kMovedDegrees = 1.0f;

// The map points that pin the key frame: seen from elsewhere too, and with descriptors.
constexpr PointFilter kAnchorPoints = {true, 2, 1};

class KeyFramePoseOptimizerImpl final : public KeyFramePoseOptimizer {
 public:
  KeyFramePoseOptimizerImpl(const odometry::SlamMapParameters& parameters,
                            const odometry::SlamOptimizerParameters& optimization,
                            std::unique_ptr<MapOptimizer> optimizer)
      : parameters_(parameters),
        optimization_(optimization),
        optimizer_(std::move(optimizer)),
        workingMap_(Map::create()),
        builder_(OptimizationProblemBuilder::create()) {
    // The working map object lives as long as this optimizer and is refilled for each solve, so
    // this pointer is set once. The target map can differ per call and is set just before
    // applying.
    applyOptions_.solvedMap = workingMap_.get();
    applyOptions_.minTranslation = kMovedMetres;
    applyOptions_.minRotationDegrees = kMovedDegrees;
    applyOptions_.rigid = true;
  }

  bool optimize(Map& map, KeyFrame& keyFrame, bool poseOnly) override {
    const odometry::SlamMapParameters& slam = parameters_;
    // This path ignores `poseOnly` and leaves `outlierMapPoints_` as an earlier solve left it.
    if (optimization_.useAbsolutePosePrior && keyFrame.absolutePosePrior.present) {
      return optimizeAllKeyFrames(map);
    }

    const bool withMapPoints = slam.useMapPoints && !poseOnly;
    builder_->reset(map);
    builder_->addFixedCameras();
    builder_->addKeyFrame(keyFrame.id);
    if (keyFrame.previous != nullptr) builder_->addFixedKeyFrame(keyFrame.previous->id);
    if (withMapPoints) builder_->addKeyFramePointsFiltered(keyFrame.id, kAnchorPoints);
    builder_->exportProblem(problem_);
    OptimizationProblem::copyVariables(problem_, map, *workingMap_);
    KeyFrame& working = workingMap_->keyFrame(keyFrame.id, false);
    // Changed on the working copy only, so the caller's key frame keeps its own flag after a
    // pose-only solve.
    working.vioPrior = poseOnly ? false : keyFrame.vioPrior;

    // Counts the points that passed kAnchorPoints, not all that the key frame sees: with a minimum
    // of 10, a key frame that sees 40 points of which 9 passed stops here, before any observation
    // is removed.
    if (withMapPoints && workingMap_->mapPointCount() < slam.minPoseOptimizationMapPoints) {
      return false;
    }
    if (optimizer_->optimize(*workingMap_, problem_) == MapOptimizer::FAILED) return false;

    if (!poseOnly) {
      // Cleared only after a successful solve, so after an earlier return isOutlierMapPoint still
      // answers from a previous one.
      outlierMapPoints_.clear();
      std::size_t inliers = 0;
      // The walk runs over the working map while observations leave the caller's map, so removing
      // them does not disturb it.
      optimizer_->visitReprojectionResiduals(
          *workingMap_, [&](int keyFrameId, int mapPointId, int, bool outlier, double) {
            if (!outlier) {
              ++inliers;
              return;
            }
            outlierMapPoints_.insert(mapPointId);
            map.removeObservation(keyFrameId, mapPointId);
          });
      // Must come before the pose is copied: with a minimum of 20, 30 observations of which 12 are
      // outliers leave 18 inliers, and the old pose stays.
      if (slam.useMapPoints && inliers < slam.minPoseOptimizationMapPointInliers) return false;
    }
    keyFrame.pose = working.pose;
    return true;
  }

  cv::Mat debugImage(const Map&, const cv::Mat& image, const KeyFrame&) override {
    return image.clone();
  }

  bool isUsedMapPoint(std::int32_t) const override { return false; }

  bool isOutlierMapPoint(std::int32_t mapPointId) const override {
    return outlierMapPoints_.contains(mapPointId);
  }

 private:
  // The applied result covers the whole exported problem, not just the pending key frame. Nothing
  // is written to `map` before the solve has succeeded.
  bool optimizeAllKeyFrames(Map& map) {
    builder_->reset(map);
    builder_->addFixedCameras();
    builder_->addAllKeyFrames(true);
    builder_->exportProblem(problem_);
    OptimizationProblem::copyVariables(problem_, map, *workingMap_);
    if (optimizer_->optimize(*workingMap_, problem_) == MapOptimizer::FAILED) return false;
    applyOptions_.targetMap = &map;
    OptimizationProblem::applyResults(problem_, applyOptions_);
    return true;
  }

  const odometry::SlamMapParameters& parameters_;
  const odometry::SlamOptimizerParameters& optimization_;
  const std::unique_ptr<MapOptimizer> optimizer_;
  IdSet outlierMapPoints_;
  const std::unique_ptr<Map> workingMap_;
  OptimizationProblem problem_;
  ApplyResultsOptions applyOptions_;
  const std::unique_ptr<OptimizationProblemBuilder> builder_;
};

}  // namespace

std::unique_ptr<KeyFramePoseOptimizer> KeyFramePoseOptimizer::create(
    const odometry::SlamMapParameters& parameters,
    const odometry::SlamOptimizerParameters& optimization,
    const odometry::SlamLandmarkParameters& landmarks,
    const NoiseParameters& noise) {
  // The final 0 is the backend value that the loop closer names automatic.
  return create(parameters,
                optimization,
                MapOptimizer::create(parameters, optimization, landmarks, noise, 0));
}

std::unique_ptr<KeyFramePoseOptimizer> KeyFramePoseOptimizer::create(
    const odometry::SlamMapParameters& parameters,
    const odometry::SlamOptimizerParameters& optimization,
    std::unique_ptr<MapOptimizer> optimizer) {
  return std::make_unique<KeyFramePoseOptimizerImpl>(
      parameters, optimization, std::move(optimizer));
}

}  // namespace slam
