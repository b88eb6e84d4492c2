#include "odometry/output.hpp"

#include "util/diagnostics.hpp"

#include <stdexcept>
#include <string>

namespace odometry {

namespace {

const PoseTrailItem& trailItem(const std::shared_ptr<std::vector<PoseTrailItem>>& trail, size_t n) {
  if (!trail) {
    throw std::out_of_range("pose trail index " + std::to_string(n) + " of an empty trail");
  }
  return trail->at(n);
}

}  // namespace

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

int trackingStatusToApi(int status) {
  switch (status) {
    case 0:
    case 1:
      return 0;  // INIT
    case 2:
      return 1;  // TRACKING
    case 3:
      return 2;  // LOST_TRACKING
    default:
      util::fatal("invalid label");
  }
}

}  // namespace odometry
