/*
 * Pose and camera geometry for the public records: each method converts to Eigen, computes there
 * and converts back. Pose turns itself into a matrix and can be rebuilt from one; CameraPose
 * combines that transform with its camera model to go from pixel to world ray and from world point
 * to pixel.
 */
#include "api/types.hpp"

#include "api/type_convert.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace quillmere {

Matrix4 Pose::asMatrix() const {
  return api::toMatrix4(api::poseToMatrix(*this));
}

Pose Pose::fromMatrix(double time, const Matrix4& localToWorld) {
  const Eigen::Matrix4d matrix = api::toEigen(localToWorld);
  Pose pose;
  pose.time = time;
  pose.position = api::toVector3d(matrix.topRightCorner<3, 1>());
  pose.orientation =
      api::toQuaternion(util::rotationMatrixToQuaternion(matrix.topLeftCorner<3, 3>()));
  return pose;
}

Matrix4 CameraPose::getCameraToWorldMatrix() const {
  return pose.asMatrix();
}

Matrix4 CameraPose::getWorldToCameraMatrix() const {
  // The general inverse, not the rigid shortcut, so a pose built from a matrix that is not quite
  // rigid still inverts exactly.
  return api::toMatrix4(api::poseToMatrix(pose).inverse());
}

Vector3d CameraPose::getPosition() const {
  return pose.position;
}

bool CameraPose::pixelToWorld(const PixelCoordinates& pixel,
                              Vector3d& origin,
                              Vector3d& direction) const {
  QUILLMERE_CHECK(camera);
  origin = pose.position;
  Vector3d ray;
  const bool valid = camera->pixelToRay(pixel, ray);
  const Eigen::Matrix3d cameraToWorld = api::poseToMatrix(pose).topLeftCorner<3, 3>();
  // Only the rotation is applied, because a direction has no position; the translation is already
  // carried by `origin`.
  direction = api::toVector3d(cameraToWorld * api::toEigen(ray));
  return valid;
}

bool CameraPose::worldToPixel(const Vector3d& point, PixelCoordinates& pixel) const {
  QUILLMERE_CHECK(camera);
  // homogeneous() appends a 1 so that the translation takes part: with identity orientation and
  // the camera at (0, 0, 2), the point (0, 0, 5) becomes (0, 0, 3) in the camera.
  const Eigen::Vector4d inCamera =
      api::poseToMatrix(pose).inverse() * api::toEigen(point).homogeneous();
  return camera->rayToPixel(api::toVector3d(inCamera.head<3>()), pixel);
}

}  // namespace quillmere
