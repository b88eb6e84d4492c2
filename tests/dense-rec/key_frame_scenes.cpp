#include "dense-rec/key_frame_scenes.hpp"

#include "api/type_convert.hpp"
#include "slam/mapper/mapper_frame_set.hpp"
#include "slam/mapper/mapping_records.hpp"
#include "tracker/point_cloud.hpp"
#include "util/bitmap.hpp"

#include "support/simulator.hpp"
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace denserec_test {

namespace {

using quillmere::mapping::Frame;
using quillmere::mapping::FramePose;

constexpr double kTwoPi = 6.283185307179586;

class SphereScene final : public Scene {
 public:
  SphereScene(const Eigen::Vector3d& centre, double radius) : centre_(centre), radius_(radius) {}

  std::optional<Hit> intersect(const Eigen::Vector3d& origin,
                               const Eigen::Vector3d& direction) const override {
    const Eigen::Vector3d offset = origin - centre_;
    const double b = offset.dot(direction);
    const double discriminant = b * b - (offset.squaredNorm() - radius_ * radius_);
    if (discriminant < 0.0) return std::nullopt;
    const double t = -b - std::sqrt(discriminant);
    if (t <= 0.0) return std::nullopt;
    return Hit{t, (origin + t * direction - centre_) / radius_};
  }

  Eigen::Vector3d closestPoint(const Eigen::Vector3d& point) const override {
    return centre_ + radius_ * (point - centre_).normalized();
  }

 private:
  Eigen::Vector3d centre_;
  double radius_;
};

class PlaneScene final : public Scene {
 public:
  explicit PlaneScene(double halfSize) : halfSize_(halfSize) {}

  std::optional<Hit> intersect(const Eigen::Vector3d& origin,
                               const Eigen::Vector3d& direction) const override {
    if (direction.z() == 0.0) return std::nullopt;
    const double t = -origin.z() / direction.z();
    const Eigen::Vector3d point = origin + t * direction;
    if (t <= 0.0 || std::abs(point.x()) > halfSize_ || std::abs(point.y()) > halfSize_) {
      return std::nullopt;
    }
    return Hit{t, Eigen::Vector3d(0, 0, origin.z() > 0.0 ? 1.0 : -1.0)};
  }

  Eigen::Vector3d closestPoint(const Eigen::Vector3d& point) const override {
    return {std::clamp(point.x(), -halfSize_, halfSize_),
            std::clamp(point.y(), -halfSize_, halfSize_),
            0.0};
  }

 private:
  double halfSize_;
};

class RoomScene final : public Scene {
 public:
  explicit RoomScene(const Eigen::AlignedBox3d& room) : room_(room) {}

  std::optional<Hit> intersect(const Eigen::Vector3d& origin,
                               const Eigen::Vector3d& direction) const override {
    const double t = sim::distanceToSurface(room_, origin, direction);
    if (!std::isfinite(t) || t <= 0.0) return std::nullopt;
    const Eigen::Vector3d point = origin + t * direction;
    // The face the point lies on; its normal points into the room.
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    double nearest = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
      for (const double side : {-1.0, 1.0}) {
        const double bound = side < 0 ? room_.min()[a] : room_.max()[a];
        const double gap = std::abs(point[a] - bound);
        if (gap < nearest) {
          nearest = gap;
          normal.setZero();
          normal[a] = -side;
        }
      }
    }
    return Hit{t, normal};
  }

  // On the nearest wall, floor or ceiling, within its bounds.
  Eigen::Vector3d closestPoint(const Eigen::Vector3d& point) const override {
    const Eigen::Vector3d inside = point.cwiseMax(room_.min()).cwiseMin(room_.max());
    Eigen::Vector3d best = inside;
    double nearest = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
      for (const double bound : {room_.min()[a], room_.max()[a]}) {
        if (std::abs(inside[a] - bound) < nearest) {
          nearest = std::abs(inside[a] - bound);
          best = inside;
          best[a] = bound;
        }
      }
    }
    return best;
  }

 private:
  Eigen::AlignedBox3d room_;
};

quillmere::Pose toPose(const Eigen::Isometry3d& worldFromCamera) {
  return quillmere::Pose::fromMatrix(0.0, api::toMatrix4(worldFromCamera.matrix()));
}

}  // namespace

std::unique_ptr<Scene> sphereScene(const Eigen::Vector3d& centre, double radius) {
  return std::make_unique<SphereScene>(centre, radius);
}

std::unique_ptr<Scene> planeScene(double halfSize) {
  return std::make_unique<PlaneScene>(halfSize);
}

std::unique_ptr<Scene> roomScene(const Eigen::AlignedBox3d& room) {
  return std::make_unique<RoomScene>(room);
}

double areaWithin(const denserec::Mesh& mesh, const Scene& scene, double distance) {
  double total = 0.0;
  double within = 0.0;
  for (const denserec::Mesh::Face& face : mesh.faces) {
    const Eigen::Vector3d a = mesh.vertices[face[0]].cast<double>();
    const Eigen::Vector3d b = mesh.vertices[face[1]].cast<double>();
    const Eigen::Vector3d c = mesh.vertices[face[2]].cast<double>();
    const double area = 0.5 * (b - a).cross(c - a).norm();
    const Eigen::Vector3d centre = (a + b + c) / 3.0;
    total += area;
    if ((centre - scene.closestPoint(centre)).norm() <= distance) within += area;
  }
  return total > 0.0 ? within / total : 0.0;
}

std::array<std::uint8_t, 3> sceneColor(const Eigen::Vector3d& point) {
  const auto channel = [](double phase) {
    return static_cast<std::uint8_t>(std::lround(128.0 + 90.0 * std::sin(phase)));
  };
  return {channel(kTwoPi * point.x() / 1.3),
          channel(kTwoPi * point.y() / 1.1 + 1.0),
          channel(kTwoPi * point.z() / 0.9 + 2.0)};
}

std::shared_ptr<const quillmere::Camera> pinholeCamera(const ViewSettings& settings) {
  const double f = settings.focalLength;
  const double cx = settings.width / 2.0;
  const double cy = settings.height / 2.0;
  return quillmere::Camera::buildPinhole(
      {{{f, 0, cx}, {0, f, cy}, {0, 0, 1}}}, settings.width, settings.height);
}

Eigen::Isometry3d lookAt(const Eigen::Vector3d& position,
                         const Eigen::Vector3d& target,
                         const Eigen::Vector3d& up) {
  const Eigen::Vector3d z = (target - position).normalized();
  const Eigen::Vector3d x = z.cross(up).normalized();
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() << x, y, z;
  pose.translation() = position;
  return pose;
}

quillmere::mapping::KeyFrame renderKeyFrame(const Scene& scene,
                                            std::int64_t id,
                                            const Eigen::Isometry3d& worldFromCamera,
                                            const std::shared_ptr<const quillmere::Camera>& camera,
                                            const ViewSettings& settings) {
  const auto pose =
      std::make_shared<FramePose>(quillmere::CameraPose{toPose(worldFromCamera), camera});
  std::shared_ptr<util::Bitmap> image =
      util::Bitmap::createZeroed(settings.width, settings.height, quillmere::ColorFormat::RGB);
  auto cloud = std::make_shared<tracker::PointCloud>();
  const Eigen::Vector3d origin = worldFromCamera.translation();
  // Without an image only the cloud's pixels are cast.
  const int step = settings.colorImage ? 1 : settings.stride;
  for (int y = 0; y < settings.height; y += step) {
    for (int x = 0; x < settings.width; x += step) {
      quillmere::Vector3d ray;
      if (!camera->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray)) continue;
      const Eigen::Vector3d inCamera = Eigen::Vector3d(ray.x, ray.y, ray.z).normalized();
      const Eigen::Vector3d direction = worldFromCamera.linear() * inCamera;
      const std::optional<Hit> hit = scene.intersect(origin, direction);
      if (!hit) continue;
      const std::array<std::uint8_t, 3> color = sceneColor(origin + hit->distance * direction);
      image->asMat().at<cv::Vec3b>(y, x) = cv::Vec3b(color[0], color[1], color[2]);
      if (x % settings.stride != 0 || y % settings.stride != 0) continue;
      cloud->points.push_back((hit->distance * inCamera).cast<float>());
      if (settings.normals) {
        cloud->normals.push_back(
            (worldFromCamera.linear().transpose() * hit->normal).cast<float>());
      }
      if (settings.colors) cloud->colors.addRgb(color);
    }
  }
  for (const Eigen::Vector3f& point : cloud->points) cloud->center += point;
  if (!cloud->points.empty()) cloud->center /= static_cast<float>(cloud->points.size());

  slam::KeyFrameFrames frames;
  frames.primaryFrame = std::make_shared<Frame>(pose, nullptr, -1.0);
  if (settings.colorImage) frames.rgbFrame = std::make_shared<Frame>(pose, image, -1.0);
  quillmere::mapping::KeyFrame keyFrame;
  keyFrame.id = id;
  keyFrame.frameSet = slam::createMapperFrameSet(frames, slam::createFrameHelperCache());
  keyFrame.pointCloud = slam::createMappingPointCloud(cloud);
  return keyFrame;
}

std::shared_ptr<const quillmere::mapping::MapperOutput> mapperOutput(
    const std::vector<quillmere::mapping::KeyFrame>& keyFrames, bool finalMap) {
  auto map = std::make_shared<quillmere::mapping::Map>();
  for (const quillmere::mapping::KeyFrame& keyFrame : keyFrames) {
    map->keyFrames.emplace(keyFrame.id, std::make_shared<quillmere::mapping::KeyFrame>(keyFrame));
  }
  auto output = std::make_shared<quillmere::mapping::MapperOutput>();
  output->map = std::move(map);
  output->finalMap = finalMap;
  return output;
}

}  // namespace denserec_test
