#include "slam/loop_closer.hpp"

#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_loop_closure_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/loop_closure_detector.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_point_merger.hpp"
#include "slam/optimization_problem.hpp"
#include "slam/optimization_problem_builder.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/Geometry>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace slam {

namespace {

constexpr int kAutomaticBackend = 0;

using Entry = OptimizationProblem::Entry;

// A loop's first correction of the key frame counts as this many standard deviations of the
// odometry's drift when the odometry claims more: room for a loop that is right, while the chain
// still holds a correction that the old points alone cannot pin down.
constexpr double kCorrectionSigmas = 3.0;

Entry keyFrameEntry(std::int32_t id) {
  return {OptimizationProblem::KEY_FRAME, id};
}

// The parameters of a closure's own solve: the odometry links weighed at most as their own
// uncertainty. A weight above 1 keeps the local adjustments from twisting key frames, but a loop
// must turn the chain by as much as the odometry may have turned: with the links ten times
// stiffer the closing key frame kept the odometry's orientation and the points' fit shifted its
// position instead, away from both the odometry and the measurement.
odometry::SlamOptimizerParameters closureParameters(
    const odometry::SlamOptimizerParameters& parameters) {
  odometry::SlamOptimizerParameters closure = parameters;
  closure.vioPositionWeight = std::min(closure.vioPositionWeight, 1.0f);
  closure.vioOrientationWeight = std::min(closure.vioOrientationWeight, 1.0f);
  return closure;
}

// Makes the closer's optimizer over the parameters it is to read.
using OptimizerFactory =
    std::function<std::unique_ptr<MapOptimizer>(const odometry::SlamOptimizerParameters&)>;

class LoopCloserImpl final : public LoopCloser {
 public:
  LoopCloserImpl(MapPointMerger& merger,
                 const odometry::SlamLoopClosureParameters& parameters,
                 const odometry::SlamOptimizerParameters& optimization,
                 const odometry::SlamLandmarkParameters& landmarks,
                 DebugPublisher* debugPublisher,
                 const OptimizerFactory& makeOptimizer)
      : parameters_(parameters),
        optimization_(optimization),
        landmarks_(landmarks),
        solveParameters_(closureParameters(optimization)),
        optimizer_(makeOptimizer(solveParameters_)),
        merger_(merger),
        debugPublisher_(debugPublisher),
        workingMap_(Map::create()),
        builder_(OptimizationProblemBuilder::create()) {
    applyOptions_.solvedMap = workingMap_.get();
    // Every key frame that moved carries the points it reaches first along rigidly, whether or not
    // their observations have a depth; the fixed ends reach theirs first and keep them in place.
    applyOptions_.minTranslation = 0.0f;
    applyOptions_.minRotationDegrees = 0.0f;
    applyOptions_.rigid = true;
  }

  bool closeLoop(Map& map,
                 const KeyFrame& keyFrame,
                 const KeyFrame& loopKeyFrame,
                 const util::RigidPose* icpPose,
                 const std::vector<cv::DMatch>& matches,
                 LoopClosureStats& stats) override {
    const char* prefix = icpPose != nullptr ? "ICP:    " : "Sparse: ";
    if (debugPublisher_ != nullptr) stats.attempted = true;
    if (!walkChain(map, keyFrame, loopKeyFrame)) {
      util::warn("%sdetached loop closure\n", prefix);
      return false;
    }
    if (debugPublisher_ != nullptr) stats.pathLength = chain_.size();
    if (chain_.size() < 2) return false;
    const KeyFrame* last = chain_.back();
    chain_.pop_back();
    if (chain_.size() + 1 < parameters_.loopClosureMinPathLength) return false;

    solveParameters_ = closureParameters(optimization_);
    buildChainProblem(map, keyFrame, loopKeyFrame, *last, icpPose, matches);
    int result = solve();
    if (icpPose == nullptr && result != MapOptimizer::FAILED &&
        stiffenToTheLoopsCorrection(map, keyFrame)) {
      buildChainProblem(map, keyFrame, loopKeyFrame, *last, icpPose, matches);
      result = solve();
    }
    keepPointsOfUnmovedKeyFrames(map);
    if (!testAndApply(map, result, stats)) return false;
    if (icpPose != nullptr) map.keyFrame(keyFrame.id, true).pose = *icpPose;
    if (!matches.empty()) merger_.merge(map, keyFrame, matches);
    return true;
  }

  bool closeLoopWithLandmarks(Map& map, const KeyFrame&, LoopClosureStats& stats) override {
    solveParameters_ = closureParameters(optimization_);
    builder_->reset(map);
    builder_->addFixedCameras();
    builder_->addAllKeyFrames(true);
    builder_->exportProblem(problem_);
    OptimizationProblem::copyVariables(problem_, map, *workingMap_);
    return testAndApply(map, solve(), stats);
  }

 private:
  // Fills `chain_` from `keyFrame` back to the fixed end; false when a key frame without
  // predecessor comes first.
  bool walkChain(const Map& map, const KeyFrame& keyFrame, const KeyFrame& loopKeyFrame) {
    chain_.clear();
    const std::uint32_t maxGap = parameters_.loopClosureMaxGap;
    const KeyFrame* current = &keyFrame;
    while (true) {
      chain_.push_back(current);
      const KeyFrame* previous = current->previous;
      // After a loss or on a loaded map a relocalised key frame starts a chain of its own.
      if (previous == nullptr) return false;
      if (!map.hasVioConstraint(previous->id, current->id)) return true;
      // Key frames the map removed as redundant leave holes in the ids, not a break in the chain.
      const std::int64_t gap =
          static_cast<std::int64_t>(current->id) - previous->id - map.removedBefore(current->id);
      if (previous->id == loopKeyFrame.id || (maxGap != 0 && gap > maxGap)) {
        chain_.push_back(previous);
        return true;
      }
      current = previous;
    }
  }

  // The problem over the chain on a fresh working map: the chain free, its ends, the cameras, the
  // key frames its saved links reach and the chain's key frames of the old place fixed, and the key
  // frame tied to the old map points (or held at the ICP pose).
  void buildChainProblem(const Map& map,
                         const KeyFrame& keyFrame,
                         const KeyFrame& loopKeyFrame,
                         const KeyFrame& last,
                         const util::RigidPose* icpPose,
                         const std::vector<cv::DMatch>& matches) {
    builder_->reset(map);
    builder_->addFixedCameras();
    if (icpPose != nullptr) builder_->addFixedKeyFrame(keyFrame.id);
    builder_->addFixedKeyFrame(loopKeyFrame.id);
    if (last.id != loopKeyFrame.id) builder_->addFixedKeyFrame(last.id);
    for (const KeyFrame* member : chain_) builder_->ensureKeyFrame(member->id);
    for (const KeyFrame* member : chain_) {
      for (const auto& [otherId, link] : map.keyFrameLinks(member->id)) {
        if (!builder_->hasKeyFrame(otherId)) builder_->addFixedKeyFrame(otherId);
      }
    }
    builder_->exportProblem(problem_);
    OptimizationProblem::copyVariables(problem_, map, *workingMap_);
    if (icpPose == nullptr) {
      observeOldMapPoints(map, keyFrame, matches);
    } else {
      workingMap_->keyFrame(keyFrame.id, false).pose = *icpPose;
    }
    holdTheChainsTiltOnce();
  }

  // The odometry's uncertainty can claim far more drift over the loop than there is: on a walk
  // whose odometry stays within 2 cm and 0.4 degrees, 0.26 m and 3.6 degrees over 90 steps. Links
  // that loose leave the key frame to the old map points alone, which against points metres away
  // trade a turn for a sideways shift: solves landed worse than both the odometry and the
  // verifier's estimate. Where the first solve moved (or turned) the key frame by less than a
  // third of what the chain claims, the claim is cut until that move is its three-sigma deviation,
  // but never below one step's own uncertainty, and the chain is solved again. A loop that
  // corrects what the odometry may have drifted keeps the links as they are. True when they
  // changed.
  bool stiffenToTheLoopsCorrection(const Map& map, const KeyFrame& keyFrame) {
    PoseUncertainty drift = PoseUncertainty::Zero();
    for (const KeyFrame* member : chain_) {
      drift += map.vioConstraint(member->previous->id, member->id).uncertainty;
    }
    const PoseUncertainty& step = map.vioConstraint(keyFrame.previous->id, keyFrame.id).uncertainty;
    const util::RigidPose& solved = workingMap_->keyFrame(keyFrame.id, false).pose;
    const double moved = (solved.position - keyFrame.pose.position).norm();
    const double turned =
        Eigen::AngleAxisd(keyFrame.pose.orientation.inverse() * solved.orientation).angle();
    // The links scale covariances by this and weigh the position by its trace, the orientation by
    // its size.
    const double factor = optimization_.odometryLinkUncertaintyFactor;
    const auto positionSigma = [factor](const PoseUncertainty& u) {
      return std::sqrt(factor * static_cast<double>(u(9) + u(13) + u(17)));
    };
    const auto orientationSigma = [factor](const PoseUncertainty& u) {
      return std::sqrt(factor * static_cast<double>(u.head<9>().norm()));
    };
    const auto stiffen = [](float& weight, double claimed, double correction, double floor) {
      const double stiffening = claimed / weight / std::max(kCorrectionSigmas * correction, floor);
      if (stiffening <= 1.0) return false;
      weight *= static_cast<float>(stiffening);
      return true;
    };
    const bool position = stiffen(
        solveParameters_.vioPositionWeight, positionSigma(drift), moved, positionSigma(step));
    const bool orientation = stiffen(solveParameters_.vioOrientationWeight,
                                     orientationSigma(drift),
                                     turned,
                                     orientationSigma(step));
    return position || orientation;
  }

  // Each key frame's gravity term holds its tilt to the odometry's, whose error is one bias that
  // changes slowly along the chain rather than an error of each key frame's own. Where the links
  // hold the chain's orientation as firmly as their own uncertainty, the chain tilts as one body
  // and those terms add up: they weigh together as one key frame's, so that the old points' tilt
  // can win over the odometry's. Looser links leave each key frame's tilt to its own term.
  void holdTheChainsTiltOnce() {
    solveParameters_.vioGravitySigma = optimization_.vioGravitySigma;
    if (solveParameters_.vioOrientationWeight < 1.0f) return;
    std::size_t free = 0;
    for (const KeyFrame* member : chain_) {
      if (!problem_.fixed.contains(keyFrameEntry(member->id))) ++free;
    }
    solveParameters_.vioGravitySigma =
        optimization_.vioGravitySigma *
        std::sqrt(static_cast<float>(std::max<std::size_t>(free, 1)));
  }

  // Ties the key frame to the old map points, held fixed: it observes each old point as it
  // observes the own point matched with it. Only its own observations were verified against the
  // old points. Other chain key frames that see an own point are no such evidence: an own point
  // that is itself old (merged at an earlier closure) is seen by the key frames next to the loop
  // key frame, which would be pulled onto its old duplicate, and the odometry links carry the
  // correction along the chain anyway.
  void observeOldMapPoints(const Map& map,
                           const KeyFrame& keyFrame,
                           const std::vector<cv::DMatch>& matches) {
    for (const cv::DMatch& match : matches) {
      const std::int32_t own = match.queryIdx;
      const std::int32_t old = match.trainIdx;
      if (!workingMap_->hasMapPoint(old, false)) {
        workingMap_->addMapPoint(old).assign(map.mapPoint(old, true));
        const Entry entry{OptimizationProblem::POINT, old};
        problem_.entries.push_back(entry);
        problem_.fixed.insert(entry);
        holdTheOldPlace(map, keyFrame, old);
      }
      if (!map.hasObservation(keyFrame.id, own)) continue;
      Observation observation = map.observation(keyFrame.id, own);
      observation.mapPointId = old;
      workingMap_->addObservation(keyFrame.id, old) = std::move(observation);
    }
  }

  // The key frame is tied to the old points, and so to where their observers stand: the chain's
  // key frames that saw an old point before the loop's minimum elapsed time (later ones saw it
  // merged at an earlier closure) are the old place and stay with their points. Left free, the
  // solve bent them along with the chain, away from the points the key frame was put against: on
  // the walk a first closure put the key frame 2 cm from the old place's key frames where the
  // odometry had it 0.7 cm away.
  void holdTheOldPlace(const Map& map, const KeyFrame& keyFrame, std::int32_t old) {
    const double oldest = keyFrame.time - parameters_.minLoopClosureElapsedSeconds;
    for (const std::int32_t observer : map.observers(old)) {
      if (builder_->hasKeyFrame(observer) && map.keyFrame(observer, true).time <= oldest) {
        problem_.fixed.insert(keyFrameEntry(observer));
      }
    }
  }

  // A free key frame carries the points it observes along rigidly when the solution is applied,
  // but a point that a key frame the closure does not move also observes (an old place's point
  // merged into the chain at an earlier closure) belongs to that key frame: dragged along, the old
  // place's points took on each closure's correction, and the next loop to that place measured it
  // instead of the drift. Such points are held as the unmoved key frames put them.
  void keepPointsOfUnmovedKeyFrames(const Map& map) {
    freeKeyFrames_.clear();
    for (const KeyFrame* member : chain_) {
      if (!problem_.fixed.contains(keyFrameEntry(member->id))) freeKeyFrames_.insert(member->id);
    }
    for (const KeyFrame* member : chain_) {
      if (!freeKeyFrames_.contains(member->id)) continue;
      for (const std::int32_t pointId : map.observedMapPointIds(member->id)) {
        const Entry entry{OptimizationProblem::POINT, pointId};
        if (!map.hasMapPoint(pointId, false) || problem_.fixed.contains(entry)) continue;
        const auto& observers = map.observers(pointId);
        const bool heldElsewhere = std::any_of(observers.begin(), observers.end(), [&](auto k) {
          return !freeKeyFrames_.contains(k);
        });
        if (!heldElsewhere) continue;
        problem_.entries.push_back(entry);
        problem_.fixed.insert(entry);
      }
    }
  }

  // Solves the problem on the working map without VIO priors.
  int solve() {
    for (auto& [id, keyFrame] : workingMap_->keyFrames()) keyFrame.vioPrior = false;
    return optimizer_->optimize(*workingMap_, problem_);
  }

  // Writes the solution of the working map back when its solve did not fail and it passes every
  // test.
  bool testAndApply(Map& map, int result, LoopClosureStats& stats) {
    if (result == MapOptimizer::FAILED) {
      if (debugPublisher_ != nullptr) stats.optimizerFailed = true;
      return false;
    }
    if (!gravityDirectionChangeOk(map, stats)) return false;

    std::size_t rejectedLinks = 0;
    optimizer_->visitOdometryLinkResiduals(*workingMap_, [&](int, int, bool accepted, double) {
      if (!accepted) ++rejectedLinks;
    });
    if (rejectedLinks != 0) {
      if (debugPublisher_ != nullptr) stats.odometryLinkRejected = true;
      return false;
    }
    if (landmarks_.useLandmarks) {
      std::size_t inlierGroups = 0;
      optimizer_->visitLandmarkResiduals(*workingMap_, [&](int, int, bool outlier) {
        if (!outlier) ++inlierGroups;
      });
      if (inlierGroups < landmarks_.landmarkMinInliers) return false;
    }
    // Each key frame that moves (solved, or held at an ICP pose) takes its odometry pose along by
    // the same turn about the vertical and shift: its VIO prior then pulls towards the corrected
    // map, as those of the key frames made after the loop do, instead of dragging it back to where
    // the odometry drifted.
    for (const Entry& entry : problem_.entries) {
      if (entry.kind != OptimizationProblem::KEY_FRAME) continue;
      KeyFrame& keyFrame = map.keyFrame(entry.id, true);
      const util::RigidPose& solved = workingMap_->keyFrame(entry.id, false).pose;
      if (solved != keyFrame.pose) {
        keyFrame.vioPose = yawCorrection(keyFrame.pose, solved) * keyFrame.vioPose;
      }
    }
    applyOptions_.targetMap = &map;
    OptimizationProblem::applyResults(problem_, applyOptions_);
    return true;
  }

  // Whether every free key frame's vertical axis stayed within the threshold of where its
  // odometry orientation puts it; stores the largest change.
  bool gravityDirectionChangeOk(const Map& map, LoopClosureStats& stats) const {
    float minCosine = 1.0f;
    for (const auto& [id, solved] : workingMap_->keyFrames()) {
      if (problem_.fixed.contains(keyFrameEntry(id))) continue;
      const Eigen::Vector3f odometry =
          verticalInKeyFrame(map.keyFrame(id, true).vioPose.orientation);
      minCosine = std::min(minCosine, odometry.dot(verticalInKeyFrame(solved.pose.orientation)));
    }
    const double change = verticalChangeDegrees(minCosine);
    stats.maxGravityChangeDegrees = change;
    return change <= parameters_.loopClosureKeyFrameMaxGravityDirectionChangeThreshold;
  }

  const odometry::SlamLoopClosureParameters& parameters_;
  const odometry::SlamOptimizerParameters& optimization_;
  const odometry::SlamLandmarkParameters& landmarks_;
  // Read by the optimizer; the link weights and the gravity sigma are set for each chain.
  odometry::SlamOptimizerParameters solveParameters_;
  const std::unique_ptr<MapOptimizer> optimizer_;
  MapPointMerger& merger_;
  DebugPublisher* const debugPublisher_;
  // Overwritten by every call.
  std::vector<const KeyFrame*> chain_;
  absl::flat_hash_set<std::int32_t> freeKeyFrames_;
  OptimizationProblem problem_;
  const std::unique_ptr<Map> workingMap_;
  ApplyResultsOptions applyOptions_;
  const std::unique_ptr<OptimizationProblemBuilder> builder_;
};

}  // namespace

std::unique_ptr<LoopCloser> LoopCloser::create(
    MapPointMerger& merger,
    const odometry::SlamMapParameters& map,
    const odometry::SlamLoopClosureParameters& parameters,
    const odometry::SlamOptimizerParameters& optimization,
    const odometry::SlamLandmarkParameters& landmarks,
    const NoiseParameters& noise,
    DebugPublisher* debugPublisher) {
  return std::make_unique<LoopCloserImpl>(
      merger,
      parameters,
      optimization,
      landmarks,
      debugPublisher,
      [&map, &landmarks, &noise](const odometry::SlamOptimizerParameters& solve) {
        return MapOptimizer::create(map, solve, landmarks, noise, kAutomaticBackend);
      });
}

std::unique_ptr<LoopCloser> LoopCloser::create(
    MapPointMerger& merger,
    const odometry::SlamLoopClosureParameters& parameters,
    const odometry::SlamOptimizerParameters& optimization,
    const odometry::SlamLandmarkParameters& landmarks,
    DebugPublisher* debugPublisher,
    std::unique_ptr<MapOptimizer> optimizer) {
  return std::make_unique<LoopCloserImpl>(
      merger,
      parameters,
      optimization,
      landmarks,
      debugPublisher,
      [&optimizer](const odometry::SlamOptimizerParameters&) { return std::move(optimizer); });
}

}  // namespace slam
