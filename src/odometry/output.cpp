/*
 * Fills and queries the odometry output record. A filter's state is copied in first, which
 * attaches an emptied pose trail; entries are then written into that trail, and the record's pose
 * can afterwards be moved along it to another time. Interpolation reads the position and
 * orientation already in the record as the newest end of the trail, so the state copy has to come
 * before it.
 */
#include "odometry/output.hpp"

#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>

#include <stdexcept>
#include <string>

namespace odometry {

namespace {

// A missing list and an index past the end of an existing one both surface as std::out_of_range,
// so the trail queries fail in one way.
const PoseTrailItem& trailItem(const std::shared_ptr<std::vector<PoseTrailItem>>& trail, size_t n) {
  if (!trail) {
    throw std::out_of_range("pose trail index " + std::to_string(n) + " of an empty trail");
  }
  return trail->at(n);
}

}  // namespace

// The tag is saved first because the assignment overwrites the whole record. Other copies keep the
// shared lists alive.
void Output::init() {
  const int32_t keptTag = tag;
  *this = Output();
  tag = keptTag;
}

size_t Output::poseTrailSize() const {
  return poseTrail ? poseTrail->size() : 0;
}

const Eigen::Vector3d& Output::poseTrailPosition(size_t n) const {
  return trailItem(poseTrail, n).position;
}

const Eigen::Vector4d& Output::poseTrailOrientation(size_t n) const {
  return trailItem(poseTrail, n).orientation;
}

double Output::poseTrailTime(size_t n) const {
  return trailItem(poseTrail, n).time;
}

int Output::poseTrailFrameNumber(size_t n) const {
  return trailItem(poseTrail, n).frameNumber;
}

void Output::setGyroBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance) {
  biasMean.gyroscopeAdditive = mean;
  biasCovarianceDiagonal.gyroscopeAdditive = variance;
}

void Output::setAccBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance) {
  biasMean.accelerometerAdditive = mean;
  biasCovarianceDiagonal.accelerometerAdditive = variance;
}

void Output::setAccTransform(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance) {
  biasMean.accelerometerTransform = mean;
  biasCovarianceDiagonal.accelerometerTransform = variance;
}

void Output::setPoseTrailEntry(size_t n,
                               const Eigen::Vector3d& entryPosition,
                               const Eigen::Vector4d& entryOrientation,
                               double entryTime) {
  if (!poseTrail) return;
  // Growing may reallocate, which invalidates references handed out by the trail queries. Writing
  // n = 3 into a one-entry trail leaves entries 1 and 2 zero.
  if (poseTrail->size() < n + 1) poseTrail->resize(n + 1);
  PoseTrailItem& item = (*poseTrail)[n];
  item.time = entryTime;
  item.position = entryPosition;
  item.orientation = entryOrientation;
}

void Output::setFromEkf(const EKF& ekf,
                        const EkfStateIndex& stateIndex,
                        std::shared_ptr<std::vector<PoseTrailItem>> trail) {
  velocity = ekf.getVelocity();
  positionCovariance = ekf.getPositionCovariance();
  velocityCovariance = ekf.getVelocityCovariance();
  setGyroBias(ekf.getBGA(), ekf.getBGAVariance());
  setAccBias(ekf.getBAA(), ekf.getBAAVariance());
  setAccTransform(ekf.getBAT(), ekf.getBATVariance());
  position = ekf.getPosition();
  orientation = ekf.getOrientation();
  // The list must not be null, and it is emptied in place, so any other holder of it sees it
  // emptied too.
  trail->clear();
  poseTrail = std::move(trail);
  if (stateIndex.poses.size() >= 2) {
    const double dt = stateIndex.getTime(0) - stateIndex.getTime(1);
    angularVelocity =
        util::rotationRateBetween(ekf.getTrailOrientation(0), orientation, dt).cast<float>();
  } else {
    angularVelocity.setZero();
  }
}

void Output::interpolateFromPoseTrail(double t, double filterTime, bool interpolate) {
  if (poseTrailSize() == 0) return;
  const std::vector<PoseTrailItem>& trail = *poseTrail;
  if (interpolate && filterTime > t) {
    // (p, q, tn) is the newest known pose at or after t; the first entry before t closes the
    // bracket.
    Eigen::Vector3d p = position;
    Eigen::Vector4d q = orientation;
    double tn = filterTime;
    for (const PoseTrailItem& entry : trail) {
      // Entries run newest first, so this walks back in time, tightening the newer end of the
      // bracket.
      if (entry.time >= t) {
        p = entry.position;
        q = entry.orientation;
        tn = entry.time;
        continue;
      }
      const double ti = entry.time;
      double alpha = t - ti;
      // Here ti < t <= tn, so alpha ends in (0, 1]. With t = 9.7 between entries at 9.6 and 9.8,
      // alpha is 0.1 / 0.2 = 0.5, halfway.
      if (ti < tn) alpha /= tn - ti;
      position = entry.position + alpha * (p - entry.position);
      // Eigen's slerp takes the shorter arc and falls back to linear weights for nearly equal
      // rotations.
      orientation = util::wxyzFromQuaternion(
          util::quaternionFromWxyz(entry.orientation).slerp(alpha, util::quaternionFromWxyz(q)));
      angularVelocity = util::rotationRateBetween(entry.orientation, q, tn - ti).cast<float>();
      return;
    }
    // Every entry is at or after t; only locals have changed, so the record keeps its pose.
    return;
  }
  if (trail.size() >= 2) {
    angularVelocity =
        util::rotationRateBetween(trail[1].orientation, orientation, filterTime - trail[1].time)
            .cast<float>();
  }
}

int trackingStatusToApi(int status) {
  switch (status) {
    case 0:
    case 1:
      return 0;  // INIT
    case 2:
      return 1;  // TRACKING
    case 3:
      return 2;  // LOST_TRACKING
    // No return follows the switch, so control must not come back from this call.
    default:
      util::fatal("invalid label");
  }
}

}  // namespace odometry
