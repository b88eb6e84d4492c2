/*
 * Casts one ray per cell of a pinhole grid from the camera's position into a scene built from the
 * box, and gathers the hits in range into a cloud. Rays are made in the camera frame and rotated
 * into the world only for the intersection.
 */
#include "support/depth_sensor.hpp"

#include "dense-rec/key_frame_scenes.hpp"

#include "support/random.hpp"

#include <cmath>
#include <optional>

namespace support {

tracker::PointCloud castDepthCloud(const Eigen::AlignedBox3d& box,
                                   const util::RigidPose& worldFromCamera,
                                   const DepthSensorSettings& settings) {
  constexpr double kDegrees = 3.14159265358979323846 / 180.0;
  Random random(settings.seed);
  const Eigen::Matrix3d rotation = worldFromCamera.rotationMatrix();
  const Eigen::Vector3d origin = worldFromCamera.position;
  const double halfWidth = std::tan(settings.horizontalFovDeg * kDegrees / 2);
  const double halfHeight = std::tan(settings.verticalFovDeg * kDegrees / 2);
  const auto scene = denserec_test::roomScene(box);
  tracker::PointCloud cloud;
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (int row = 0; row < settings.height; ++row) {
    for (int column = 0; column < settings.width; ++column) {
      // The half-cell offset sends each ray through its cell's centre: at width 100, columns 0 and
      // 99 lie at -0.99 and 0.99 of halfWidth.
      const Eigen::Vector3d ray =
          Eigen::Vector3d(halfWidth * (2.0 * (column + 0.5) / settings.width - 1.0),
                          halfHeight * (2.0 * (row + 0.5) / settings.height - 1.0),
                          1.0)
              .normalized();
      const Eigen::Vector3d direction = rotation * ray;
      const std::optional<denserec_test::Hit> hit = scene->intersect(origin, direction);
      // Written as a negated comparison so that a NaN distance is dropped too.
      if (!hit || !(hit->distance <= settings.maxRange)) continue;
      const Eigen::Vector3d worldNormal = hit->normal;
      const double distance = hit->distance;
      // The ray has unit length, so scaling it by the distance gives the camera-frame point
      // without a transform back.
      const Eigen::Vector3d point = ray * distance + random.normalVector(settings.noise);
      cloud.points.push_back(point.cast<float>());
      cloud.normals.push_back((rotation.transpose() * worldNormal).cast<float>());
      sum += point;
    }
  }
  if (!cloud.points.empty()) {
    cloud.center = (sum / static_cast<double>(cloud.points.size())).cast<float>();
  }
  return cloud;
}

}  // namespace support
