// One Hesai PandarXT-32 scan (32 rings × 2000 columns, 64000 points) taken while driving through a
// box-shaped room, with the default stride 4; without and with normals.
#include "codegen/parameters.hpp"
#include "odometry/lidar_scan_preprocessing.hpp"
#include "odometry/output.hpp"
#include "odometry/state_view.hpp"
#include "tracker/point_cloud.hpp"
#include "util/lidar_sample.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Together these set the scan's size: 32 × 2000 = 64000 points, with the columns spread evenly
// over one turn and over kScanSeconds.
constexpr int kRings = 32;
constexpr int kColumns = 2000;
constexpr double kScanSeconds = 0.1;

// Quaternion with w first. The minus on z makes it the inverse of a turn by +angle about z, so it
// takes world vectors into the turned frame; yawed(0.6) is about (0.955, 0, 0, -0.296).
Eigen::Vector4d yawed(double angle) {
  return Eigen::Vector4d(std::cos(angle / 2), 0, 0, -std::sin(angle / 2));
}

// Ranges of rays from the centre of a 16 × 12 × 4 m room, sensor 1.5 m above the floor.
double rangeInRoom(const Eigen::Vector3d& direction) {
  const Eigen::Vector3d low(-8, -6, -1.5), high(8, 6, 2.5);
  double nearest = std::numeric_limits<double>::infinity();
  for (int axis = 0; axis < 3; ++axis) {
    // A ray parallel to a pair of walls never meets them. Without the skip, a zero component would
    // pick the low wall and divide a negative number by zero, and the resulting minus infinity
    // would win the minimum. Ring 16 is level, so its z takes this path.
    if (direction(axis) == 0) continue;
    // The wall has the sign of the component, so each quotient is a positive distance and the
    // smallest is the first hit. At ring 0, column 0, the floor at -1.5 / -0.276 = 5.44 m beats
    // the wall at 8 / 0.961 = 8.32 m.
    const double wall = direction(axis) > 0 ? high(axis) : low(axis);
    nearest = std::min(nearest, wall / direction(axis));
  }
  return nearest;
}

struct Fixture {
  odometry::Parameters parameters;
  util::LidarSample scan;
  std::unique_ptr<odometry::OutputStateView> view = odometry::createOutputStateView();

  explicit Fixture(bool normals) {
    parameters.lidars.push_back({2, Eigen::Matrix4d::Identity()});
    parameters.tracker.pointCloudNormalsEnabled = normals;
    parameters.tracker.pointCloudNormalsMaxNeighbourDistance = 1.0f;
    scan.kind = 2;
    scan.points.resize(kRings * kColumns);
    for (int column = 0; column < kColumns; ++column) {
      const double azimuth = 2 * M_PI * column / kColumns;
      for (int ring = 0; ring < kRings; ++ring) {
        // Rings run from -16° to +15° in steps of 1°.
        const double elevation = (-16 + ring) * M_PI / 180;
        const Eigen::Vector3d direction(std::cos(elevation) * std::cos(azimuth),
                                        std::cos(elevation) * std::sin(azimuth),
                                        std::sin(elevation));
        const Eigen::Vector3d p = direction * rangeInRoom(direction);
        // The rings of one column lie side by side, so point times never decrease along the array.
        util::LidarPoint& point = scan.points[ring + column * kRings];
        point.x = static_cast<float>(p.x());
        point.y = static_cast<float>(p.y());
        point.z = static_cast<float>(p.z());
        // Times run from 1.0 to 1.09995 s, inside the span of the trail poses below.
        point.time = 1.0 + kScanSeconds * column / kColumns;
        point.intensity = 40.0f;
        point.valid = 1;
      }
    }
    // Driving at 2 m/s and turning at 0.5 rad/s; trail poses every 50 ms.
    odometry::Output output;
    output.status = 2;
    output.time = 1.2;
    output.setPosition(Eigen::Vector3d(2.4, 0, 0));
    output.setOrientation(yawed(0.6));
    output.setPoseTrail(std::make_shared<std::vector<odometry::PoseTrailItem>>());
    for (int i = 0; i < 8; ++i) {
      // Newest first, from 1.15 down to 0.80 s. Position 2t and yaw 0.5t continue to the output's
      // own 2.4 m and 0.6 rad at 1.2 s.
      const double t = 1.15 - 0.05 * i;
      output.setPoseTrailEntry(i, Eigen::Vector3d(2 * t, 0, 0), yawed(0.5 * t), t);
    }
    view->update(output, false);
  }
};

void BM_LidarScanPreprocessing(benchmark::State& state) {
  Fixture fixture(state.range(0) != 0);
  // Declared outside the loop, so the buffers persist from one iteration to the next.
  tracker::PointCloud cloud;
  std::vector<odometry::LidarPoint> work;
  for (auto _ : state) {
    odometry::preprocessLidarScan(fixture.scan,
                                  Eigen::Matrix4d::Identity(),
                                  cloud,
                                  *fixture.view,
                                  fixture.parameters.odometry,
                                  fixture.parameters.tracker,
                                  fixture.parameters,
                                  work);
    benchmark::DoNotOptimize(cloud.points.data());
  }
  state.counters["points out"] = static_cast<double>(cloud.points.size());
}
BENCHMARK(BM_LidarScanPreprocessing)
    ->ArgName("normals")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
