#include "slam/types.hpp"

#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace slam {

namespace {
// The site the engine reports an observation without key points from.
constexpr const char* kNoKeyPointCheckSource = "src/slam/types";
constexpr int kNoKeyPointCheckLine = 18;

constexpr double kDegreesPerRadian = 57.29577951308232;
}  // namespace

void KeyFrame::clear() {
  vioPrior = false;
  absolutePosePrior.present = false;
  absolutePosePrior.hasOrientation = false;
  previous = nullptr;
  pointCloud.reset();
}

bool Observation::updateMapPoint(const util::RigidPose& keyFramePose,
                                 const Map& map,
                                 Eigen::Vector3d& position) const {
  if (depth < 0.0f) return false;
  if (keyPoints.empty()) util::checkFailed(kNoKeyPointCheckSource, kNoKeyPointCheckLine);
  const KeyPoint& keyPoint = keyPoints.front();
  const Camera& camera = map.camera(keyPoint.cameraId);
  QUILLMERE_CHECK(camera.model != nullptr);
  Eigen::Vector3d bearing;
  if (!pixelToBearing(*camera.model, Eigen::Vector2f(keyPoint.x, keyPoint.y), bearing)) {
    return false;
  }
  const util::RigidPose keyFrameFromCamera = camera.pose.inverse();
  const Eigen::Vector3d inKeyFrame =
      keyFrameFromCamera.orientation * (bearing * depth) + keyFrameFromCamera.position;
  position = keyFramePose.orientation * inKeyFrame + keyFramePose.position;
  return true;
}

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

void mergeVioConstraints(std::int32_t a, std::int32_t b, std::int32_t c, Map& map) {
  const VioConstraint first = map.vioConstraint(a, b);
  const VioConstraint second = map.vioConstraint(b, c);
  map.removeVioConstraint(a, b);
  map.removeVioConstraint(b, c);
  map.removeKeyFrame(b, false);
  makeVioConstraint(map.addVioConstraint(a, c),
                    second.relativePose * first.relativePose,
                    first.uncertainty + second.uncertainty);
}

util::RigidPose yawCorrection(const util::RigidPose& from, const util::RigidPose& to) {
  const Eigen::Matrix3d yaw = util::yawRotation((to * from.inverse()).rotationMatrix());
  util::RigidPose correction;
  correction.orientation = Eigen::Quaterniond(yaw);
  correction.position = to.position - yaw * from.position;
  return correction;
}

Eigen::Vector3f verticalInKeyFrame(const Eigen::Quaterniond& orientation) {
  return orientation.cast<float>().toRotationMatrix().row(2).transpose();
}

double verticalChangeDegrees(float cosine) {
  // Rounding can take the product of two unit vectors past 1, where acos has no value.
  return std::acos(std::clamp(cosine, -1.0f, 1.0f)) * kDegreesPerRadian;
}

}  // namespace slam
