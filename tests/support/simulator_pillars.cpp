#include "support/simulator_pillars.hpp"

#include "support/simulator.hpp"
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

// A ray meets a box from outside where it has entered all three slabs: t = max over the axes of
// the near bound's t, if that is below every far bound's t. The axis of that t names the face,
// the lower side when the ray points up the axis. Drawing takes the floor-to-ceiling pillars'
// two horizontal slabs only, in float, as it runs for every pixel. Texture lookups follow the room's: the faces
// share paintRoom's layout and the footprint is t·(pixel angle)/(|cos incidence|·texel size).

namespace sim {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Entry {
  double t = kInfinity;
  int axis = 0;
};

// Where the ray enters `box` from outside, t infinite when it misses or starts inside.
Entry enter(const Eigen::AlignedBox3d& box,
            const Eigen::Vector3d& origin,
            const Eigen::Vector3d& direction) {
  double near = -kInfinity;
  double far = kInfinity;
  int axis = 0;
  for (int k = 0; k < 3; ++k) {
    if (direction(k) == 0.0) {
      if (origin(k) < box.min()(k) || origin(k) > box.max()(k)) return {};
      continue;
    }
    const double a = (box.min()(k) - origin(k)) / direction(k);
    const double b = (box.max()(k) - origin(k)) / direction(k);
    const double low = std::min(a, b);
    if (low > near) {
      near = low;
      axis = k;
    }
    far = std::min(far, std::max(a, b));
  }
  if (!(near > 0.0 && near <= far)) return {};
  return {near, axis};
}

// Distance from a point inside `box` to its nearest face; negative outside.
double insideDistance(const Eigen::AlignedBox3d& box, const Eigen::Vector3d& point) {
  const Eigen::Vector3d below = point - box.min();
  const Eigen::Vector3d above = box.max() - point;
  return std::min(below.minCoeff(), above.minCoeff());
}

}  // namespace

std::vector<Pillar> paintPillars(const Eigen::AlignedBox3d& room,
                                 const std::vector<Eigen::AlignedBox3d>& boxes,
                                 std::uint64_t textureSeed,
                                 double plainFraction) {
  std::vector<Pillar> pillars;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].min().z() != room.min().z() || boxes[i].max().z() != room.max().z() ||
        !room.contains(boxes[i])) {
      throw std::runtime_error("simulator: pillar " + std::to_string(i) +
                               " does not stand from the floor to the ceiling inside the room");
    }
    pillars.push_back({boxes[i], paintRoom(boxes[i], textureSeed + i + 1, plainFraction)});
  }
  return pillars;
}

void drawPillars(const std::vector<Pillar>& pillars,
                 const Eigen::AlignedBox3d& room,
                 const float* rayX,
                 const float* rayY,
                 const float* rayZ,
                 const float* rayAngle,
                 const Eigen::Matrix3d& worldFromCamera,
                 const Eigen::Vector3d& centre,
                 cv::Mat& pixels) {
  // Pillars stand from floor to ceiling, so a ray meets one where it has entered both of its
  // horizontal slabs; the room's surface decides whether that lies inside the room.
  struct Footprint {
    float lowerX, upperX, lowerY, upperY;
  };
  std::vector<Footprint> footprints;
  for (const Pillar& pillar : pillars) {
    footprints.push_back({static_cast<float>(pillar.box.min().x() - centre.x()),
                          static_cast<float>(pillar.box.max().x() - centre.x()),
                          static_cast<float>(pillar.box.min().y() - centre.y()),
                          static_cast<float>(pillar.box.max().y() - centre.y())});
  }
  const Eigen::Matrix3f rotation = worldFromCamera.cast<float>();
  std::uint8_t* out = pixels.ptr<std::uint8_t>();
  const std::size_t count = pixels.total();
  for (std::size_t index = 0; index < count; ++index) {
    if (rayAngle[index] == 0.0f) continue;
    const Eigen::Vector3f ray = rotation * Eigen::Vector3f(rayX[index], rayY[index], rayZ[index]);
    const float inverseX = 1.0f / ray.x();
    const float inverseY = 1.0f / ray.y();
    float nearest = std::numeric_limits<float>::infinity();
    std::size_t hit = pillars.size();
    int axis = 0;
    for (std::size_t k = 0; k < footprints.size(); ++k) {
      const Footprint& f = footprints[k];
      const float ax = f.lowerX * inverseX;
      const float bx = f.upperX * inverseX;
      const float ay = f.lowerY * inverseY;
      const float by = f.upperY * inverseY;
      const float nearX = std::min(ax, bx);
      const float nearY = std::min(ay, by);
      const float near = std::max(nearX, nearY);
      const float far = std::min(std::max(ax, bx), std::max(ay, by));
      if (near > 0.0f && near <= far && near < nearest) {
        nearest = near;
        hit = k;
        axis = nearX >= nearY ? 0 : 1;
      }
    }
    if (hit == pillars.size()) continue;
    const Eigen::Vector3d direction = ray.cast<double>();
    const double t = nearest;
    // Most rays miss every pillar; only the others need the room's surface.
    if (t >= distanceToSurface(room, centre, direction)) continue;
    const Pillar& pillar = pillars[hit];
    const int face = 2 * axis + (direction(axis) > 0.0 ? 0 : 1);
    const Eigen::Vector3d point = centre + t * direction;
    const int uAxis = axis == 0 ? 1 : 0;
    const float u = static_cast<float>((point(uAxis) - pillar.box.min()(uAxis)) / kTexelSize - 0.5);
    const float v = static_cast<float>((point.z() - pillar.box.min().z()) / kTexelSize - 0.5);
    const double footprint = t * rayAngle[index] / (std::abs(direction(axis)) * kTexelSize);
    const float value =
        sampleMipmapped(pillar.faces[face], u, v, static_cast<float>(std::log2(footprint)));
    out[index] = static_cast<std::uint8_t>(value + 0.5f);
  }
}

double distanceToPillars(const std::vector<Eigen::AlignedBox3d>& pillars,
                         const Eigen::Vector3d& origin,
                         const Eigen::Vector3d& direction) {
  double distance = kInfinity;
  for (const Eigen::AlignedBox3d& box : pillars) {
    distance = std::min(distance, enter(box, origin, direction).t);
  }
  return distance;
}

double distanceToSurfaces(const Eigen::AlignedBox3d& room,
                          const std::vector<Eigen::AlignedBox3d>& pillars,
                          const Eigen::Vector3d& point) {
  const double inRoom = insideDistance(room, point);
  double distance = inRoom >= 0.0 ? inRoom : room.exteriorDistance(point);
  for (const Eigen::AlignedBox3d& box : pillars) {
    const double inPillar = insideDistance(box, point);
    distance = std::min(distance, inPillar >= 0.0 ? inPillar : box.exteriorDistance(point));
  }
  return distance;
}

}  // namespace sim
