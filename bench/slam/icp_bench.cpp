#include "codegen/parameters.hpp"
#include "slam/icp.hpp"
#include "slam/icp_registration.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "tracker/point_cloud.hpp"

#include "support/depth_sensor.hpp"
#include "support/point_cloud_map.hpp"
#include <benchmark/benchmark.h>

#include <memory>

namespace {

const Eigen::AlignedBox3d& room() {
  static const Eigen::AlignedBox3d box = support::simulatorRoom();
  return box;
}

// A depth view of the room with about `points` rays hitting it, 4:3.
tracker::PointCloud roomCloud(const util::RigidPose& pose, int points, std::uint64_t seed) {
  support::DepthSensorSettings settings;
  settings.width = static_cast<int>(std::lround(std::sqrt(points * 4.0 / 3.0)));
  settings.height = points / settings.width;
  settings.seed = seed;
  return support::castDepthCloud(room(), pose, settings);
}

// One point-to-plane registration (6 DoF, at most 20 iterations) of two views of the room, the
// reading 5 cm and 1 degree off; clouds not downsampled.
void BM_IcpRegistrationRun(benchmark::State& state) {
  odometry::Parameters parameters;
  parameters.slam.icpVoxelSize = 0.0f;
  const auto icp = slam::IcpRegistration::create(parameters.slam, parameters.slam);
  const util::RigidPose pose = support::lookingPose({0.0, 0.0, 1.5}, 0.7, 0.2);
  const auto points = static_cast<int>(state.range(0));
  registration::DataPoints reference = icp->preparePointCloud(roomCloud(pose, points, 1));
  registration::DataPoints reading = icp->preparePointCloud(roomCloud(pose, points, 2));
  icp->applyTransformation(reference, pose);
  icp->applyTransformation(reading, support::perturbed(pose, 1.0, {0.03, -0.03, 0.02}));
  bool success = false;
  for (auto _ : state) {
    util::RigidPose correction;
    success = icp->run(reference, reading, correction, false, "bench", 0.3f, 0.1f);
    benchmark::DoNotOptimize(correction);
  }
  state.counters["success"] = success;
  state.counters["points"] = static_cast<double>(reference.size());
}
BENCHMARK(BM_IcpRegistrationRun)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Preparing a cloud that carries normals: copied in, then downsampled to 0.1 m voxels.
void BM_IcpPreparePointCloud(benchmark::State& state) {
  const odometry::Parameters parameters;
  const auto icp = slam::IcpRegistration::create(parameters.slam, parameters.slam);
  const tracker::PointCloud cloud = roomCloud(
      support::lookingPose({0.0, 0.0, 1.5}, 0.7, 0.2), static_cast<int>(state.range(0)), 1);
  std::int64_t kept = 0;
  for (auto _ : state) kept = icp->preparePointCloud(cloud).size();
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_IcpPreparePointCloud)->Arg(50000)->Unit(benchmark::kMillisecond);

// Refining the newest key frame's VIO pose against a local map of 10 key frames (clouds of 20k
// points, already in the cache) with the default settings.
void BM_IcpRefineVioTransform(benchmark::State& state) {
  const odometry::Parameters parameters;
  auto map = slam::Map::create();
  util::RigidPose previous;
  for (int id = 1; id <= 11; ++id) {
    const util::RigidPose pose =
        support::lookingPose({-1.0 + 0.2 * id, -0.5 + 0.1 * id, 1.5}, 0.4 + 0.06 * id, 0.2);
    support::addCloudKeyFrame(*map,
                              id,
                              id,
                              pose,
                              std::make_shared<tracker::PointCloud>(
                                  roomCloud(pose, 20000, static_cast<std::uint64_t>(id))),
                              id - 1,
                              pose.inverse() * previous);
    previous = pose;
  }
  slam::KeyFrame& current = map->keyFrame(11, false);
  current.pose = support::perturbed(current.pose, 0.5, {0.02, -0.02, 0.01});
  const auto search = slam::MapSearch::create();
  const auto icp =
      slam::ICP::create(parameters.slam, parameters.slam, parameters.slam, search.get());
  bool success = false;
  for (auto _ : state) {
    success = icp->refineVioTransform(*map, map->keyFrame(10, false), current).success;
  }
  state.counters["success"] = success;
}
BENCHMARK(BM_IcpRefineVioTransform)->Unit(benchmark::kMillisecond);

}  // namespace
