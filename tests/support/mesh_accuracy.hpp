#pragma once

#include "dense-rec/mesh.hpp"

#include "support/simulator_pillars.hpp"
#include "support/trajectory_error.hpp"
#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

// Judging a dense mesh of the simulated hall against the hall's true surfaces.

namespace support {

// Calls `visit(point, area)` for the centroids of the four mid-edge subtriangles of every face of
// `mesh`, moved into the world by `toWorld`, each with a quarter of its face's area.
template <typename Visit>
void forEachAreaSample(const denserec::Mesh& mesh, const YawTranslation& toWorld, Visit visit) {
  for (const denserec::Mesh::Face& face : mesh.faces) {
    std::array<Eigen::Vector3d, 3> c;
    for (int k = 0; k < 3; ++k) c[k] = toWorld.apply(mesh.vertices.at(face[k]).cast<double>());
    const double area = 0.5 * (c[1] - c[0]).cross(c[2] - c[0]).norm();
    const Eigen::Vector3d ab = 0.5 * (c[0] + c[1]);
    const Eigen::Vector3d bc = 0.5 * (c[1] + c[2]);
    const Eigen::Vector3d ca = 0.5 * (c[2] + c[0]);
    visit((c[0] + ab + ca) / 3.0, 0.25 * area);
    visit((c[1] + bc + ab) / 3.0, 0.25 * area);
    visit((c[2] + ca + bc) / 3.0, 0.25 * area);
    visit((ab + bc + ca) / 3.0, 0.25 * area);
  }
}

// The share of `mesh`'s area within `tolerance` metres of the room's walls, floor and ceiling and
// the pillars' sides, once moved into the world by `toWorld`, judged at the subtriangle centroids
// of forEachAreaSample, so that a large triangle half on the surface counts half. NaN for a mesh
// without area.
inline double areaNearSurfaces(const denserec::Mesh& mesh,
                               const Eigen::AlignedBox3d& room,
                               const std::vector<Eigen::AlignedBox3d>& pillars,
                               double tolerance,
                               const YawTranslation& toWorld = YawTranslation()) {
  double total = 0.0;
  double near = 0.0;
  forEachAreaSample(mesh, toWorld, [&](const Eigen::Vector3d& point, double area) {
    total += area;
    if (sim::distanceToSurfaces(room, pillars, point) <= tolerance) near += area;
  });
  return total > 0.0 ? near / total : NAN;
}

// The middle value of `values` (the upper one of an even count); NaN when there are none.
template <typename T>
T median(std::vector<T> values) {
  if (values.empty()) return T(NAN);
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace support
