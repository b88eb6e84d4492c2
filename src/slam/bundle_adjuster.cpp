/*
 * Picks key frames and points of the map for one of several adjustment scopes, hands them to the
 * optimizer as one problem, and cleans the map from the outcome. A run restarts the run record,
 * fills the builder, exports into the stored problem, solves, optionally applies the results, then
 * removes outliers. Builder, stored problem and record outlive the run, so the queries answer from
 * them until a later run overwrites them. A run stopped by a size gate leaves the map and the
 * stored problem as they were.
 */
#include "slam/bundle_adjuster.hpp"

#include "codegen/slam_map_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/optimization_problem.hpp"
#include "slam/optimization_problem_builder.hpp"

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace slam {

namespace {

// The run record keeps just the pointer, which stays valid because string literals live as long as
// the program.
constexpr const char* kLocalLabel = "local BA";
constexpr const char* kGlobalLabel = "global BA";
constexpr const char* kVioLabel = "VIO BA";
constexpr const char* kLoopClosureLabel = "loop closure BA post";

class BundleAdjusterImpl final : public BundleAdjuster {
 public:
  BundleAdjusterImpl(const odometry::SlamMapParameters& parameters,
                     const odometry::SlamOptimizerParameters& optimization,
                     double triangulationMaxDist,
                     std::unique_ptr<MapOptimizer> optimizer)
      : parameters_(parameters),
        optimization_(optimization),
        maxDistanceSquared_(triangulationMaxDist * triangulationMaxDist),
        optimizer_(std::move(optimizer)),
        builder_(OptimizationProblemBuilder::create()) {
    // Solves run on the map itself: applying re-places the points that were not variables from
    // their depth, and clamps the link weights.
    applyOptions_.minTranslation = 0.0f;
    applyOptions_.minRotationDegrees = 0.0f;
    applyOptions_.rigid = false;
  }

  // The window size decides between the two scopes: with localBAProblemSize 10, a map of 10 key
  // frames is adjusted globally and one of 11 gets a window.
  int localBundleAdjustment(Map& map) override {
    startRun(kLocalLabel);
    if (!optimization_.localBAEnabled) return run_.result;
    const std::size_t keyFrameCount = map.keyFrameCount();
    if (optimization_.localBAIsGlobalBA || keyFrameCount <= optimization_.localBAProblemSize) {
      // Starting again replaces the label, so the record names the adjustment that really ran.
      startRun(kGlobalLabel);
      return globalAfterStart(map);
    }
    if (keyFrameCount < optimization_.minBAKeyFrames) return run_.result;

    builder_->reset(map);
    builder_->addFixedCameras();
    window_.clear();
    std::uint32_t constant = 0;
    // Newest first, so the window fills before the constant key frames. With a window of 3 and 2
    // constant ones, key frames 1 to 8 give 8, 7, 6 free and 5, 4 constant, and the walk stops at
    // 3. Constant key frames bring in no points of their own.
    for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
      if (window_.size() < optimization_.localBAProblemSize) {
        builder_->addKeyFrame(id);
        builder_->addKeyFramePoints(id);
        window_.push_back(id);
      } else if (constant < optimization_.localBAMaxFixedKeyFrames) {
        builder_->addFixedKeyFrame(id);
        ++constant;
      } else {
        break;
      }
    }
    // Must follow the loop: it reads the finished window and skips key frames the builder already
    // has, which keeps the free ones free.
    holdEarlierObservers(map);
    // Returning here skips the export, so the builder holds the new selection while lastProblem_
    // is still the previous problem.
    if (builder_->pointCount() < parameters_.minPoseOptimizationMapPoints) return run_.result;
    builder_->orderEntries();
    builder_->exportProblem(lastProblem_);
    return solveAndFinish(map, true);
  }

  int vioBundleAdjustment(Map& map, const std::vector<std::int32_t>& fixedKeyFrameIds) override {
    startRun(kVioLabel);
    vioKeyFrames_.clear();
    builder_->reset(map);
    builder_->addFixedCameras();
    for (const std::int32_t id : fixedKeyFrameIds) {
      builder_->addFixedKeyFrame(id);
      vioKeyFrames_.insert(id);
    }
    // The set starts with the constant ids, so a failed insert means the key frame is already in
    // the problem and must not be added again as a free one.
    for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
      if (!vioKeyFrames_.insert(id).second) continue;
      builder_->addKeyFrame(id);
      builder_->addKeyFramePoints(id);
    }
    if (builder_->pointCount() < parameters_.minPoseOptimizationMapPoints) return run_.result;
    builder_->orderEntries();
    builder_->exportProblem(lastProblem_);
    // Without the apply step, the optimizer's own changes to the map stand as they are; outlier
    // removal still runs.
    return solveAndFinish(map, false);
  }

  int globalBundleAdjustment(Map& map) override {
    startRun(kGlobalLabel);
    return globalAfterStart(map);
  }

  // Unlike the other runs, this one has no minimum of key frames or points. With key frames 1 to 6
  // and loop key frame 4, 6 and 5 are free, 4 is constant and 1 to 3 stay out. An unknown id never
  // ends the loop early, and then no key frame is held constant.
  int loopClosureBundleAdjustment(Map& map, std::int32_t loopKeyFrameId) override {
    startRun(kLoopClosureLabel);
    builder_->reset(map);
    builder_->addFixedCameras();
    for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
      // The loop key frame's points move with the loop, the key frame itself holds the gauge.
      builder_->addKeyFramePoints(id);
      if (id == loopKeyFrameId) {
        builder_->addFixedKeyFrame(id);
        break;
      }
      builder_->addKeyFrame(id);
    }
    builder_->orderEntries();
    builder_->exportProblem(lastProblem_);
    return solveAndFinish(map, true);
  }

  // Lasts for the object's lifetime, as nothing sets the flag back.
  void disableGaugeFix() override { gaugeFixDisabled_ = true; }

  bool hasPoint(std::int32_t id) const override { return builder_->hasPoint(id); }
  // Reads the exported problem, whereas hasPoint reads the builder; the two can describe different
  // runs after a gate stopped the latest one.
  bool isPointFixed(std::int32_t id) const override {
    return lastProblem_.fixed.contains({OptimizationProblem::POINT, id});
  }
  bool hasKeyFrame(std::int32_t id) const override { return builder_->hasKeyFrame(id); }
  bool isKeyFrameFixed(std::int32_t id) const override {
    return lastProblem_.fixed.contains({OptimizationProblem::KEY_FRAME, id});
  }

  void emptyHook() override {}

  MapOptimizer& mapOptimizer() override { return *optimizer_; }

  // The returned reference is to the stored problem, so the next run that exports changes its
  // contents. The run record restarts here too.
  const OptimizationProblem& buildGlobalProblem(Map& map) override {
    startRun(kGlobalLabel);
    if (passesGlobalGates(map)) buildGlobal(map);
    return lastProblem_;
  }

  const RunRecord& lastRun() const override { return run_; }

 private:
  // The result starts at 1, which is what each early return passes on as "nothing done".
  void startRun(const char* label) { run_ = RunRecord{label, 1, 0, 0}; }

  bool passesGlobalGates(const Map& map) const {
    return map.keyFrameCount() >= optimization_.minBAKeyFrames &&
           map.mapPointCount() >= parameters_.minPoseOptimizationMapPoints;
  }

  int globalAfterStart(Map& map) {
    if (!passesGlobalGates(map)) return run_.result;
    buildGlobal(map);
    return solveAndFinish(map, true);
  }

  // Shifting or turning the whole map leaves its reprojection errors unchanged, so one key frame
  // is held to pin it down, unless landmarks are present or the fix is disabled.
  void buildGlobal(const Map& map) {
    const bool fixGauge = !gaugeFixDisabled_ && map.landmarkCount() == 0;
    builder_->reset(map);
    if (map.keyFrameCount() < optimization_.minBAKeyFramesForCameraOptimization) {
      builder_->addFixedCameras();
    } else {
      builder_->addCameras();
    }
    bool first = true;
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      builder_->addKeyFrame(id);
      if (first && fixGauge) builder_->setKeyFrameFixed(id, true);
      first = false;
    }
    builder_->addAllPointsFiltered({false, optimization_.minBAObservations, 0});
    builder_->exportProblem(lastProblem_);
    // Has to come after the export, which fills lastProblem_ and could overwrite the value.
    lastProblem_.gaugeKeyFrameId = -1;
  }

  // A failed solve returns before anything is applied or removed. A solve that merely brought no
  // improvement goes through both steps. Outliers come last because their distance checks need the
  // final point positions.
  int solveAndFinish(Map& map, bool apply) {
    const int result = optimizer_->optimize(map, lastProblem_);
    run_.result = result;
    if (result == MapOptimizer::FAILED) return result;
    if (apply) {
      applyOptions_.solvedMap = &map;
      applyOptions_.targetMap = &map;
      OptimizationProblem::applyResults(lastProblem_, applyOptions_);
    }
    removeOutliers(map);
    return result;
  }

  void removeOutliers(Map& map);

  // Every key frame outside the window that sees one of the window's points enters held
  // constant: once loops have merged an earlier lap's points into the newest key frames' views,
  // the window would otherwise move those points to fit its own drift alone, and the earlier
  // map's observations of them would be lost to it.
  void holdEarlierObservers(const Map& map) {
    for (const std::int32_t id : window_) {
      for (const std::int32_t pointId : map.observedMapPointIds(id)) {
        for (const std::int32_t observerId : map.observers(pointId)) {
          // Covers the window, the constant key frames and those added earlier in these loops,
          // since one key frame often observes many of the points.
          if (builder_->hasKeyFrame(observerId)) continue;
          if (map.findKeyFrame(observerId, false) != nullptr)
            builder_->addFixedKeyFrame(observerId);
        }
      }
    }
  }

  // The map-to-camera pose of a camera of a key frame, made once per outlier pass: poses do not
  // change during the pass, and a key frame sees hundreds of points.
  const util::RigidPose& mapToCamera(const Map& map,
                                     std::int32_t keyFrameId,
                                     std::int32_t cameraId) {
    // try_emplace inserts an empty pose only for a new pair, and `made` tells whether it still has
    // to be computed. The returned reference is good until the next call, because an insertion may
    // move the table's elements.
    const auto [slot, made] = mapToCameras_.try_emplace({keyFrameId, cameraId});
    if (made) {
      slot->second = util::RigidPose::compose(map.camera(cameraId).pose,
                                              map.keyFrame(keyFrameId, true).pose.inverse());
    }
    return slot->second;
  }

  const odometry::SlamMapParameters& parameters_;
  const odometry::SlamOptimizerParameters& optimization_;
  // Squared once so that it compares directly with a squared norm: a limit of 50 is stored as
  // 2500.
  const double maxDistanceSquared_;
  const std::unique_ptr<MapOptimizer> optimizer_;
  bool gaugeFixDisabled_ = false;
  // The last exported problem. It answers the "fixed" queries and lists the points that outlier
  // removal checks.
  OptimizationProblem lastProblem_;
  const std::unique_ptr<OptimizationProblemBuilder> builder_;
  IdSet touchedPoints_;
  IdSet badGeometryPoints_;
  IdSet vioKeyFrames_;
  std::vector<std::int32_t> window_;  // the free key frames of the local run, newest first
  // Emptied before each geometry check, because poses cached from an earlier run would be stale
  // after a solve.
  absl::flat_hash_map<std::pair<std::int32_t, std::int32_t>, util::RigidPose> mapToCameras_;
  ApplyResultsOptions applyOptions_;
  RunRecord run_;
};

// Works in three passes: drop the observations the optimizer flags, test the solved points against
// every camera still seeing them, then cull among the touched points. The order matters, since
// dropped observations no longer take part in the geometry test and lower the observer counts used
// for culling.
void BundleAdjusterImpl::removeOutliers(Map& map) {
  touchedPoints_.clear();
  badGeometryPoints_.clear();
  optimizer_->visitReprojectionResiduals(
      map, [&](int keyFrameId, int mapPointId, int, bool outlier, double) {
        if (!outlier) return;
        map.removeObservation(keyFrameId, mapPointId);
        touchedPoints_.insert(mapPointId);
        ++run_.outlierObservationCount;
      });

  // A point behind or too far from a camera that sees it was triangulated wrongly; the others
  // get, as their depth, the distance the adjusted geometry implies, which later re-placements
  // of the point use.
  mapToCameras_.clear();
  for (const OptimizationProblem::Entry& entry : lastProblem_.entries) {
    if (entry.kind != OptimizationProblem::POINT || !map.hasMapPoint(entry.id, false)) continue;
    const Eigen::Vector3d& position = map.findMapPoint(entry.id, false).position;
    for (const std::int32_t keyFrameId : map.observers(entry.id)) {
      Observation& observation = map.observation(keyFrameId, entry.id);
      bool first = true;
      for (const KeyPoint& keyPoint : observation.keyPoints) {
        const util::RigidPose& mapToCamera = this->mapToCamera(map, keyFrameId, keyPoint.cameraId);
        const Eigen::Vector3d inCamera = mapToCamera.orientation * position + mapToCamera.position;
        // One failing camera is enough to condemn the point, while a z of exactly 0 passes. With a
        // limit of 50, a point at (0, 3, 4) has squared norm 25 against 2500 and gets depth 5, the
        // straight-line distance rather than z.
        if (inCamera.z() < 0.0 || inCamera.squaredNorm() > maxDistanceSquared_) {
          badGeometryPoints_.insert(entry.id);
          touchedPoints_.insert(entry.id);
        } else if (first && !observation.stereoDepth) {
          observation.depth = static_cast<float>(inCamera.norm());
        }
        // Cleared even when the first key point failed, so a later camera's distance is not stored
        // in its place.
        first = false;
      }
    }
  }

  // As the map-point culling judges points: too few observers left, or bad geometry.
  const std::int64_t minObservers = parameters_.mapPointCullingMinObservationCount;
  // Points that lost no observation and passed the geometry test are not judged, however few
  // observers they have. With a minimum of 3, a touched point going from 4 observers to 3 stays,
  // and one going from 3 to 2 is removed.
  for (const std::int32_t id : touchedPoints_) {
    if (map.hasMapPoint(id, false)) {
      const bool weak = static_cast<std::int64_t>(map.observerCount(id)) < minObservers;
      if (!weak && !badGeometryPoints_.contains(id)) continue;
      map.removeMapPoint(id, false);
    }
    // Also reached by touched points that had already left the map, so they are counted as removed
    // too.
    ++run_.removedPointCount;
  }
}

}  // namespace

std::unique_ptr<BundleAdjuster> BundleAdjuster::create(
    const odometry::SlamMapParameters& parameters,
    const odometry::SlamOptimizerParameters& optimization,
    const odometry::SlamLandmarkParameters& landmarks,
    double triangulationMaxDist,
    const NoiseParameters& noise) {
  return create(parameters,
                optimization,
                triangulationMaxDist,
                MapOptimizer::create(parameters, optimization, landmarks, noise, 0));
}

// Takes ownership of `optimizer`, which must not be null because each solve dereferences it
// unchecked.
std::unique_ptr<BundleAdjuster> BundleAdjuster::create(
    const odometry::SlamMapParameters& parameters,
    const odometry::SlamOptimizerParameters& optimization,
    double triangulationMaxDist,
    std::unique_ptr<MapOptimizer> optimizer) {
  return std::make_unique<BundleAdjusterImpl>(
      parameters, optimization, triangulationMaxDist, std::move(optimizer));
}

}  // namespace slam
