/*
 * Renders synthetic key frames from shapes whose surface is known exactly, and measures how much
 * of a reconstructed mesh lies near that surface. The factories return a Scene; renderKeyFrame
 * casts world-space rays into it, colours the hits with sceneColor and wraps image, cloud and pose
 * as a mapper key frame, and mapperOutput gathers such frames into a map. Cloud points are stored
 * relative to the camera, so the pose passed to renderKeyFrame is what places them in the world.
 * areaWithin asks the same Scene for nearest surface points.
 */
#include "dense-rec/key_frame_scenes.hpp"

#include "api/type_convert.hpp"
#include "slam/mapper/mapper_frame_set.hpp"
#include "slam/mapper/mapping_records.hpp"
#include "tracker/point_cloud.hpp"
#include "util/bitmap.hpp"

#include "support/random.hpp"
#include "support/simulator.hpp"
#include "support/simulator_pillars.hpp"
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace denserec_test {

namespace {

using quillmere::mapping::Frame;
using quillmere::mapping::FramePose;

constexpr double kTwoPi = 6.283185307179586;

class SphereScene final : public Scene {
 public:
  SphereScene(const Eigen::Vector3d& centre, double radius) : centre_(centre), radius_(radius) {}

  // Solves |offset + t * direction| = radius for t. The direction must have unit length, since the
  // quadratic's leading coefficient is taken as 1. From (0, 0, -5) along +z towards a unit sphere
  // at the origin, b is -5, the discriminant 25 - 24 = 1 and t = 4.
  std::optional<Hit> intersect(const Eigen::Vector3d& origin,
                               const Eigen::Vector3d& direction) const override {
    const Eigen::Vector3d offset = origin - centre_;
    const double b = offset.dot(direction);
    const double discriminant = b * b - (offset.squaredNorm() - radius_ * radius_);
    if (discriminant < 0.0) return std::nullopt;
    // The smaller root is the near side. From inside the sphere it is negative, so the ray counts
    // as a miss and the sphere is visible only from outside.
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
    // Negative t is a hit behind the origin. An origin lying on the plane gives t = 0 and misses
    // too.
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

// The axis whose bound of `box` lies nearest to `point`, a point on the box's surface.
int faceAxis(const Eigen::AlignedBox3d& box, const Eigen::Vector3d& point) {
  // The strict comparison below keeps the lowest axis on a tie, so a point on an edge or corner
  // gets one definite face. nearestOnBox also passes inner points, for which this finds the
  // closest wall.
  int axis = 0;
  double nearest = std::numeric_limits<double>::infinity();
  for (int a = 0; a < 3; ++a) {
    const double gap =
        std::min(std::abs(point[a] - box.min()[a]), std::abs(point[a] - box.max()[a]));
    if (gap < nearest) {
      nearest = gap;
      axis = a;
    }
  }
  return axis;
}

// The point of the box's surface nearest to `point`, from inside or outside.
Eigen::Vector3d nearestOnBox(const Eigen::AlignedBox3d& box, const Eigen::Vector3d& point) {
  // Clamping moves a point only if it lies outside, and then the result is already the answer. A
  // point inside comes back unchanged and is pushed to its closest face: in the box from 0 to 1,
  // (0.5, 0.9, 0.5) has gaps 0.5, 0.1 and 0.5 and becomes (0.5, 1, 0.5).
  Eigen::Vector3d nearest = point.cwiseMax(box.min()).cwiseMin(box.max());
  if (nearest != point) return nearest;
  const int axis = faceAxis(box, point);
  nearest[axis] = std::abs(point[axis] - box.min()[axis]) < std::abs(point[axis] - box.max()[axis])
                      ? box.min()[axis]
                      : box.max()[axis];
  return nearest;
}

class HallScene final : public Scene {
 public:
  HallScene(const Eigen::AlignedBox3d& room, std::vector<Eigen::AlignedBox3d> pillars)
      : room_(room), pillars_(std::move(pillars)) {}

  std::optional<Hit> intersect(const Eigen::Vector3d& origin,
                               const Eigen::Vector3d& direction) const override {
    double t = sim::distanceToSurface(room_, origin, direction);
    const Eigen::AlignedBox3d* hit = &room_;
    // Pillars are tested one at a time because the normal depends on which box was hit, not just
    // on how far away it is. The room wins a tie.
    for (const Eigen::AlignedBox3d& pillar : pillars_) {
      const double toPillar = sim::distanceToPillars({pillar}, origin, direction);
      if (toPillar < t) {
        t = toPillar;
        hit = &pillar;
      }
    }
    if (!std::isfinite(t) || t <= 0.0) return std::nullopt;
    // Axis-aligned faces: the normal facing the ray's origin is against the ray on the face's axis.
    const int axis = faceAxis(*hit, origin + t * direction);
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    normal[axis] = direction[axis] > 0.0 ? -1.0 : 1.0;
    return Hit{t, normal};
  }

  Eigen::Vector3d closestPoint(const Eigen::Vector3d& point) const override {
    Eigen::Vector3d best = nearestOnBox(room_, point);
    for (const Eigen::AlignedBox3d& pillar : pillars_) {
      const Eigen::Vector3d onPillar = nearestOnBox(pillar, point);
      if ((onPillar - point).squaredNorm() < (best - point).squaredNorm()) best = onPillar;
    }
    return best;
  }

 private:
  Eigen::AlignedBox3d room_;
  std::vector<Eigen::AlignedBox3d> pillars_;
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
  return std::make_unique<HallScene>(room, std::vector<Eigen::AlignedBox3d>());
}

std::unique_ptr<Scene> hallScene(const Eigen::AlignedBox3d& room,
                                 const std::vector<Eigen::AlignedBox3d>& pillars) {
  return std::make_unique<HallScene>(room, pillars);
}

// Judges each face by its centre alone and counts its area entirely in or out. With areas 3 and 1
// and only the larger face near the surface, the result is 0.75.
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
    // The sine keeps values between 38 and 218, so the cast to eight bits cannot wrap.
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
  // Builds x right, y down and z forward: looking along +x with up = +z gives x = (0, -1, 0) and y
  // = (0, 0, -1). The target must differ from the position and `up` must not be parallel to the
  // view, or a vector vanishes and leaves no valid axis.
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
  support::Random random(settings.noiseSeed);
  // Without an image only the cloud's pixels are cast.
  const int step = settings.colorImage ? 1 : settings.stride;
  for (int y = 0; y < settings.height; y += step) {
    for (int x = 0; x < settings.width; x += step) {
      quillmere::Vector3d ray;
      if (!camera->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray)) continue;
      const Eigen::Vector3d inCamera = Eigen::Vector3d(ray.x, ray.y, ray.z).normalized();
      // Rotation keeps the unit length that intersect expects, so the hit distance holds in both
      // the camera and the world frame.
      const Eigen::Vector3d direction = worldFromCamera.linear() * inCamera;
      const std::optional<Hit> hit = scene.intersect(origin, direction);
      // A missed pixel stays black in the zeroed image and adds no cloud point.
      if (!hit) continue;
      const std::array<std::uint8_t, 3> color = sceneColor(origin + hit->distance * direction);
      image->asMat().at<cv::Vec3b>(y, x) = cv::Vec3b(color[0], color[1], color[2]);
      // The image takes each hit, the cloud only those on the stride grid: at 160 by 120 with
      // stride 4, at most 40 * 30 = 1200 points.
      if (x % settings.stride != 0 || y % settings.stride != 0) continue;
      Eigen::Vector3d point = hit->distance * inCamera;
      Eigen::Vector3d normal = worldFromCamera.linear().transpose() * hit->normal;
      if (settings.stereoBaseline > 0.0) {
        const double focalBaseline = settings.focalLength * settings.stereoBaseline;
        // With focal length 140 and baseline 0.1 the product is 14, so depth 3 has disparity
        // 4.667, rounded to 4.6875, and becomes depth 2.987. Scaling the whole point keeps it on
        // its pixel's ray.
        const double disparity = std::round(16.0 * focalBaseline / point.z()) / 16.0;
        // A disparity under 1/32 pixel rounds to zero and has no finite depth. The point is
        // dropped, though its image pixel is already coloured.
        if (disparity <= 0.0) continue;
        point *= focalBaseline / disparity / point.z();
        normal = -Eigen::Vector3d::UnitZ();
      }
      if (settings.normalNoise > 0.0) {
        normal += settings.normalNoise *
                  Eigen::Vector3d(random.normal(), random.normal(), random.normal());
        normal.normalize();
        // The camera is the origin of these coordinates, so a positive dot product means that the
        // noise has turned the normal away from it.
        if (normal.dot(point) > 0.0) normal = -normal;
      }
      // Normals and colours match points by index, so a pixel must not be skipped between these
      // pushes.
      cloud->points.push_back(point.cast<float>());
      if (settings.normals) cloud->normals.push_back(normal.cast<float>());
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
  // The ids are read before the map is moved into the output, which leaves `map` null.
  for (const auto& entry : map->keyFrames) output->updatedKeyFrames.push_back(entry.first);
  output->map = std::move(map);
  output->finalMap = finalMap;
  return output;
}

}  // namespace denserec_test
