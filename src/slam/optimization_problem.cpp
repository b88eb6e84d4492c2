#include "slam/optimization_problem.hpp"

#include "slam/map.hpp"

#include <algorithm>
#include <cmath>

namespace slam {

namespace {

constexpr double kPi = 3.14159265358979323846;

bool isFixed(const OptimizationProblem& problem, std::int32_t kind, std::int32_t id) {
  return problem.fixed.contains(OptimizationProblem::Entry{kind, id});
}

// The rotation angle of `pose`, degrees. The cosine is clamped: rounding can take it past ±1 for
// a pose that did not turn, and acos would then give NaN, which passes no threshold.
double rotationDegrees(const util::RigidPose& pose) {
  const double cosine = std::clamp((pose.rotationMatrix().trace() - 1.0) * 0.5, -1.0, 1.0);
  return 180.0 * std::acos(cosine) / kPi;
}

// Whether the key frame moved less than the gate between `before` (target) and `after` (solved).
bool belowMovementGate(const util::RigidPose& before,
                       const util::RigidPose& after,
                       const ApplyResultsOptions& options) {
  const float minTranslationSquared = options.minTranslation * options.minTranslation;
  const util::RigidPose change = util::RigidPose::compose(before.inverse(), after);
  return change.position.squaredNorm() < minTranslationSquared &&
         rotationDegrees(change) < options.minRotationDegrees;
}

// `copiedPoints`: the points of `working`, in a set that is quicker to ask than the map.
void copyKeyFrameRelations(const OptimizationProblem& problem,
                           const Map& source,
                           const IdSet& copiedPoints,
                           Map& working,
                           KeyFrame& copy) {
  const std::int32_t id = copy.id;
  const KeyFrame& original = source.keyFrame(id, true);
  const bool fixed = isFixed(problem, OptimizationProblem::KEY_FRAME, id);

  if (original.previous != nullptr) {
    const std::int32_t previousId = original.previous->id;
    copy.previous = working.findKeyFrame(previousId, false);
    if (copy.previous != nullptr && source.hasVioConstraint(previousId, id)) {
      working.addVioConstraint(previousId, id) = source.vioConstraint(previousId, id);
    }
  }

  // A constant key frame on a constant point constrains nothing. A pose problem copies no points:
  // then no key frame's observations need a look.
  if (!copiedPoints.empty()) {
    for (const std::int32_t pointId : source.observedMapPointIds(id)) {
      if (!copiedPoints.contains(pointId)) continue;
      if (fixed && isFixed(problem, OptimizationProblem::POINT, pointId)) continue;
      working.addObservation(id, pointId).assign(source.observation(id, pointId));
    }
  }

  if (!fixed) {
    for (const std::int32_t landmarkId : source.observedLandmarkIds(id)) {
      if (!working.hasLandmark(landmarkId)) {
        working.addLandmark(landmarkId).assign(source.landmark(landmarkId));
      }
    }
    for (const LandmarkObservation& observation : source.keyFrameLandmarkObservations(id)) {
      working.addLandmarkObservation(id, observation.landmarkId).assign(observation);
    }
  }

  for (const auto& [otherId, link] : source.keyFrameLinks(id)) {
    if (working.findKeyFrame(otherId, false) == nullptr) continue;
    if (fixed && isFixed(problem, OptimizationProblem::KEY_FRAME, otherId)) continue;
    working.addKeyFrameLink(id, otherId) = link;
  }
}

}  // namespace

void OptimizationProblem::resolve(OptimizationProblem& destination,
                                  const Map& map,
                                  const OptimizationProblem* given) {
  if (given != nullptr && !given->entries.empty()) {
    if (given != &destination) destination = *given;
    return;
  }
  if (given == nullptr) {
    destination.fixed.clear();
  } else if (given != &destination) {
    destination.fixed = given->fixed;
  }
  destination.gaugeKeyFrameId = -1;
  std::vector<Entry>& entries = destination.entries;
  entries.clear();
  for (const std::int32_t id : map.cameraIds()) entries.push_back({CAMERA, id});
  for (const auto& [id, keyFrame] : map.keyFrames()) entries.push_back({KEY_FRAME, id});
  for (const auto& [id, point] : map.mapPoints()) entries.push_back({POINT, id});
}

void OptimizationProblem::copyVariables(const OptimizationProblem& problem,
                                        const Map& source,
                                        Map& working) {
  working.clear();
  IdSet copiedPoints;
  for (const Entry& entry : problem.entries) {
    switch (entry.kind) {
      case KEY_FRAME: {
        KeyFrame& copy = working.addKeyFrame(entry.id);
        copy.assign(source.keyFrame(entry.id, true));
        copy.previous = nullptr;
        break;
      }
      case POINT:
        working.addMapPoint(entry.id).assign(source.findMapPoint(entry.id, true));
        copiedPoints.insert(entry.id);
        if (source.hasDescriptors(entry.id)) source.copyDescriptors(entry.id, working);
        break;
      case CAMERA:
        Camera::clone(source.camera(entry.id), working.addCamera(entry.id));
        break;
      default:
        break;
    }
  }
  for (auto& [id, copy] : working.keyFrames()) {
    copyKeyFrameRelations(problem, source, copiedPoints, working, copy);
  }
}

void OptimizationProblem::applyResults(const OptimizationProblem& problem,
                                       ApplyResultsOptions& options) {
  const Map& solved = *options.solvedMap;
  Map& target = *options.targetMap;
  absl::flat_hash_set<std::int32_t>& handled = options.handledPoints;
  handled.clear();
  // The target's map points not handled yet, counted down as they are found (a lookup that
  // succeeds finds one): at 0 no key frame has a point left to drag, and on a map walked again
  // and again that comes long before the last key frame.
  std::size_t unhandled = target.mapPointCount() + target.pendingMapPointCount();

  for (const Entry& entry : problem.entries) {
    if (entry.kind != POINT || !handled.insert(entry.id).second) continue;
    if (problem.fixed.contains(entry)) {
      if (target.hasMapPoint(entry.id, true)) --unhandled;
      continue;
    }
    target.findMapPoint(entry.id, true).position = solved.findMapPoint(entry.id, true).position;
    --unhandled;
  }

  const float minTranslationSquared = options.minTranslation * options.minTranslation;
  const bool gated = minTranslationSquared > 0.0f || options.minRotationDegrees > 0.0f;
  for (const Entry& entry : problem.entries) {
    if (entry.kind != KEY_FRAME) continue;
    const std::int32_t id = entry.id;
    const KeyFrame& after = solved.keyFrame(id, true);
    KeyFrame& before = target.keyFrame(id, true);
    const bool fixed = problem.fixed.contains(entry);

    const bool dragsPoints =
        !gated || (!fixed && !belowMovementGate(before.pose, after.pose, options));
    if (dragsPoints && unhandled != 0) {
      // Moves a point attached to the key frame from its old place to its new one.
      const util::RigidPose delta = util::RigidPose::compose(after.pose, before.pose.inverse());
      const Eigen::Matrix3d deltaRotation = delta.rotationMatrix();
      // By the id list: most points are handled already, and their records need no lookup.
      for (const std::int32_t pointId : target.observedMapPointIds(id)) {
        if (!handled.insert(pointId).second) continue;
        if (fixed) {
          if (target.hasMapPoint(pointId, true)) --unhandled;
          continue;
        }
        Eigen::Vector3d& position = target.findMapPoint(pointId, true).position;
        --unhandled;
        if (options.rigid) {
          position = deltaRotation * position + delta.position;
        } else {
          target.observation(id, pointId).updateMapPoint(after.pose, solved, position);
        }
      }
    }

    for (const auto& [otherId, link] : solved.keyFrameLinks(id)) {
      if (target.hasKeyFrameLink(id, otherId)) {
        target.findOrCreateKeyFrameLink(id, otherId).weight = std::clamp(link.weight, 0.0, 1.0);
      } else {
        target.addKeyFrameLink(id, otherId) = link;
      }
    }

    before.pose = after.pose;
  }
}

}  // namespace slam
