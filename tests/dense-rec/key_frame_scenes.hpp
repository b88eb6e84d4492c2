#pragma once

#include "api/mapping.hpp"
#include "dense-rec/mesh.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Key frames of analytic scenes for the dense reconstruction: pinhole views rendered by ray
// casting into a colour image and a point cloud with normals (facing the camera) and colours,
// wrapped in the mapper's own records. Scenes are coloured by one smooth function of the world
// position, so a reconstruction's colours can be checked anywhere on the surface.

namespace denserec_test {

struct Hit {
  double distance;
  // Unit surface normal facing the ray's origin.
  Eigen::Vector3d normal;
};

class Scene {
 public:
  virtual ~Scene() = default;
  // The first surface point along the unit `direction` from `origin`; none when the ray misses.
  virtual std::optional<Hit> intersect(const Eigen::Vector3d& origin,
                                       const Eigen::Vector3d& direction) const = 0;
  // The surface point nearest to `point`.
  virtual Eigen::Vector3d closestPoint(const Eigen::Vector3d& point) const = 0;
};

std::unique_ptr<Scene> sphereScene(const Eigen::Vector3d& centre, double radius);
// The square |x|, |y| <= halfSize of the plane z = 0, seen from either side.
std::unique_ptr<Scene> planeScene(double halfSize);
// The inside of an axis-aligned box, seen from within.
std::unique_ptr<Scene> roomScene(const Eigen::AlignedBox3d& room);
// The inside of the room with the pillars (boxes from floor to ceiling) standing in it.
std::unique_ptr<Scene> hallScene(const Eigen::AlignedBox3d& room,
                                 const std::vector<Eigen::AlignedBox3d>& pillars);

// The share of `mesh`'s area whose face centres lie within `distance` of the surface; 0 for a mesh
// without area.
double areaWithin(const denserec::Mesh& mesh, const Scene& scene, double distance);

// The scenes' colour at a world point, red, green, blue.
std::array<std::uint8_t, 3> sceneColor(const Eigen::Vector3d& point);

struct ViewSettings {
  int width = 160;
  int height = 120;
  double focalLength = 140.0;  // pixels; the principal point is the image centre
  // Every `stride`-th pixel of each row and column gives a cloud point.
  int stride = 1;
  bool normals = true;
  bool colors = true;
  // The colour image travels as the frame set's `rgbFrame`.
  bool colorImage = true;
  // Depth as a stereo pair this far apart (metres) measures it with a block matcher: disparities
  // in steps of 1/16 pixel, so depth in plateaus whose normals face along the optical axis. 0:
  // exact depth and normals.
  double stereoBaseline = 0.0;
  // Each normal tilted at random: a vector of this standard deviation per axis added before it is
  // normalised again (about 35 degrees for 0.5), as normals from a few noisy neighbours are.
  double normalNoise = 0.0;
  std::uint64_t noiseSeed = 1;
};

std::shared_ptr<const quillmere::Camera> pinholeCamera(const ViewSettings& settings);

// Camera to world for a camera at `position` looking at `target`, image rows along -`up`.
Eigen::Isometry3d lookAt(const Eigen::Vector3d& position,
                         const Eigen::Vector3d& target,
                         const Eigen::Vector3d& up);

// One key frame of `scene` seen by `camera` placed at `worldFromCamera`.
quillmere::mapping::KeyFrame renderKeyFrame(const Scene& scene,
                                            std::int64_t id,
                                            const Eigen::Isometry3d& worldFromCamera,
                                            const std::shared_ptr<const quillmere::Camera>& camera,
                                            const ViewSettings& settings);

// A mapper output of `keyFrames`, every one of them listed as updated.
std::shared_ptr<const quillmere::mapping::MapperOutput> mapperOutput(
    const std::vector<quillmere::mapping::KeyFrame>& keyFrames, bool finalMap = false);

}  // namespace denserec_test
