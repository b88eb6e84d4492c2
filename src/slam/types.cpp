/*
 * Implements the out-of-line parts of the SLAM map records: resetting a key frame, deep-copying a
 * camera, filling a VIO constraint, and geometry about the map's vertical. Both camera copy
 * operations go through `clone`, so the rule for duplicating a model lives in one place.
 */
#include "slam/types.hpp"

#include "slam/camera_model.hpp"
#include "util/pose_math.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace slam {

namespace {
constexpr double kDegreesPerRadian = 57.29577951308232;
}  // namespace

// Only the prior's two flags are reset; its numbers stay behind, so readers must test the flags
// first.
void KeyFrame::clear() {
  vioPrior = false;
  absolutePosePrior.present = false;
  absolutePosePrior.hasOrientation = false;
  previous = nullptr;
  pointCloud.reset();
}

// Defaulted here, where CameraModel is complete: the header only forward-declares it, and
// `unique_ptr` needs the full type to delete it.
Camera::Camera() = default;
Camera::~Camera() = default;
Camera::Camera(Camera&& other) noexcept = default;
Camera& Camera::operator=(Camera&& other) noexcept = default;

Camera::Camera(const Camera& other) {
  clone(other, *this);
}

Camera& Camera::operator=(const Camera& other) {
  clone(other, *this);
  return *this;
}

void Camera::clone(const Camera& source, Camera& destination) {
  // Without this, self-assignment would swap the camera's own model for a plain rebuilt one.
  if (&source == &destination) return;
  destination.id = source.id;
  destination.pose = source.pose;
  destination.model = source.model == nullptr ? nullptr
                                              : CameraModel::create(source.model->type(),
                                                                    source.model->parameters(),
                                                                    source.model->parameterCount());
}

void makeVioConstraint(VioConstraint& constraint,
                       const util::RigidPose& relativePose,
                       const PoseUncertainty& uncertainty) {
  constraint.valid = 1;
  constraint.relativePose = relativePose;
  constraint.uncertainty = uncertainty;
}

util::RigidPose yawCorrection(const util::RigidPose& from, const util::RigidPose& to) {
  const Eigen::Matrix3d yaw = util::yawRotation((to * from.inverse()).rotationMatrix());
  util::RigidPose correction;
  correction.orientation = Eigen::Quaterniond(yaw);
  // Applied to `from`, the yaw and this shift land on `to`'s position: with a 90 degree yaw,
  // `from` at (1, 0, 0) turns to (0, 1, 0), so reaching (0, 2, 0) takes a shift of (0, 1, 0).
  correction.position = to.position - yaw * from.position;
  return correction;
}

Eigen::Vector3f verticalInKeyFrame(const Eigen::Quaterniond& orientation) {
  // The rotation maps key frame to map, so its third row is the map's z axis in key-frame
  // coordinates.
  return orientation.cast<float>().toRotationMatrix().row(2).transpose();
}

double verticalChangeDegrees(float cosine) {
  // Rounding can take the product of two unit vectors past 1, where acos has no value.
  return std::acos(std::clamp(cosine, -1.0f, 1.0f)) * kDegreesPerRadian;
}

}  // namespace slam
