#include "dense-rec/sync_reconstruction.hpp"

#include "codegen/parameters.hpp"
#include "dense-rec/key_frame_scenes.hpp"
#include "dense-rec/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using denserec::Mesh;
using denserec::QueuedKeyFrame;
using denserec::SyncReconstruction;
using denserec_test::Scene;
using denserec_test::ViewSettings;

constexpr double kPi = 3.14159265358979323846;

// Views from `distance` around `target`, at the given elevations (degrees), `perRing` per ring.
std::vector<QueuedKeyFrame> viewsAround(const Scene& scene,
                                        const Eigen::Vector3d& target,
                                        double distance,
                                        const std::vector<double>& elevations,
                                        int perRing,
                                        const ViewSettings& settings) {
  const auto camera = denserec_test::pinholeCamera(settings);
  std::vector<QueuedKeyFrame> queue;
  for (const double elevation : elevations) {
    for (int k = 0; k < perRing; ++k) {
      const double azimuth = 2.0 * kPi * (k + 0.5 * (queue.size() % 2)) / perRing;
      const double e = elevation * kPi / 180.0;
      const Eigen::Vector3d position =
          target + distance * Eigen::Vector3d(std::cos(e) * std::cos(azimuth),
                                              std::cos(e) * std::sin(azimuth),
                                              std::sin(e));
      const Eigen::Isometry3d pose =
          denserec_test::lookAt(position, target, Eigen::Vector3d::UnitZ());
      queue.push_back(
          {denserec_test::renderKeyFrame(
               scene, static_cast<std::int64_t>(queue.size() + 1), pose, camera, settings),
           nullptr});
    }
  }
  return queue;
}

struct SurfaceError {
  double maxDistance = 0.0;
  double meanColorError = 0.0;
  std::size_t vertices = 0;
};

// Over the vertices of the faces.
SurfaceError surfaceError(const Mesh& mesh, const Scene& scene) {
  SurfaceError error;
  std::vector<bool> used(mesh.vertices.size(), false);
  for (const Mesh::Face& face : mesh.faces) {
    for (const std::uint32_t v : face) used[v] = true;
  }
  double colorSum = 0.0;
  for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
    if (!used[v]) continue;
    const Eigen::Vector3d position = mesh.vertices[v].cast<double>();
    const Eigen::Vector3d surface = scene.closestPoint(position);
    error.maxDistance = std::max(error.maxDistance, (position - surface).norm());
    const std::array<std::uint8_t, 3> expected = denserec_test::sceneColor(surface);
    const std::array<std::uint8_t, 3> actual = mesh.colors.colorAt(v);
    for (int c = 0; c < 3; ++c) colorSum += std::abs(int(expected[c]) - int(actual[c])) / 3.0;
    ++error.vertices;
  }
  error.meanColorError = error.vertices ? colorSum / error.vertices : 0.0;
  return error;
}

TEST(SyncReconstruction, Explore) {
  odometry::Parameters parameters;
  const auto sphere = denserec_test::sphereScene({0, 0, 1}, 0.5);
  ViewSettings settings;
  const std::vector<QueuedKeyFrame> queue =
      viewsAround(*sphere, {0, 0, 1}, 1.6, {-40, 0, 40}, 6, settings);
  const auto reconstruction = SyncReconstruction::create(parameters.slam);
  Mesh mesh;
  reconstruction->process(queue, mesh);
  const SurfaceError error = surfaceError(mesh, *sphere);
  std::printf("vertices %zu faces %zu used %zu max %g colour %g\n",
              mesh.vertices.size(),
              mesh.faces.size(),
              error.vertices,
              error.maxDistance,
              error.meanColorError);
  mesh.saveObj("/tmp/i40_sphere.obj");
}

}  // namespace
