// Saving and loading the binary map, and the PLY export, through real files in the temporary
// folder (page cache, not the disk). Maps as a long session leaves them: per key frame 400 new map
// points (one 32-byte descriptor each) seen by it and its successor, and a coloured cloud of 2000
// points with normals.
#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "slam/serialization/binary_map.hpp"
#include "slam/serialization/map_export.hpp"
#include "tracker/point_cloud.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace {

// Also the stride of the map-point ids: key frame k owns ids k * 400 to k * 400 + 399, so no two
// key frames create the same id.
constexpr std::int32_t kMapPointsPerKeyFrame = 400;
constexpr int kCloudPoints = 2000;

// The process id in the name keeps benchmark processes running at the same time from writing to
// each other's files.
std::string temporaryFile(const char* name) {
  return (std::filesystem::temp_directory_path() /
          ("quillmere_bench_" + std::to_string(getpid()) + "_" + name))
      .string();
}

// Fills points, normals and colours with the same count, so that entry i of each describes the
// same point.
std::shared_ptr<tracker::PointCloud> makeCloud(std::mt19937& random) {
  std::uniform_real_distribution<float> coordinate(-5.0f, 5.0f);
  auto cloud = std::make_shared<tracker::PointCloud>();
  cloud->points.resize(kCloudPoints);
  for (Eigen::Vector3f& point : cloud->points) {
    // x and y lie in [-5, 5); the shift by 6 puts z in [1, 11), so it stays positive.
    point = {coordinate(random), coordinate(random), coordinate(random) + 6.0f};
  }
  cloud->normals.resize(kCloudPoints);
  for (Eigen::Vector3f& normal : cloud->normals) {
    // The constant -5 in z keeps the vector from having zero length before it is normalised, and
    // every normal points towards smaller z.
    normal = Eigen::Vector3f(coordinate(random), coordinate(random), -5.0f).normalized();
  }
  for (int i = 0; i < kCloudPoints; ++i) {
    cloud->colors.addRgb({static_cast<std::uint8_t>(random()),
                          static_cast<std::uint8_t>(random()),
                          static_cast<std::uint8_t>(random())});
  }
  return cloud;
}

// Normalising four independent normal draws gives a uniformly distributed rotation; each position
// coordinate has a standard deviation of 1.
util::RigidPose randomPose(std::mt19937& random) {
  std::normal_distribution<double> value;
  return util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(value(random), value(random), value(random)),
      Eigen::Quaterniond(value(random), value(random), value(random), value(random)).normalized());
}

// The fixed seed gives the save and load benchmarks the same map for the same argument. With 100
// key frames it holds 40,000 map points and 79,600 observations: 400 per key frame of its own
// points, and 400 more from the second key frame on.
std::unique_ptr<slam::Map> buildMap(std::int32_t keyFrames) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> pixel(0.0f, 640.0f);
  std::unique_ptr<slam::Map> map = slam::Map::create();
  const double pinhole[] = {450.0, 450.0, 320.0, 240.0};
  for (std::int32_t camera = 0; camera < 2; ++camera) {
    map->addCamera(camera).model =
        slam::CameraModel::create(slam::CameraModel::kPinhole, pinhole, 4);
  }
  // Lives across all points: each point overwrites just byte i % 32, so descriptors vary at the
  // cost of one random draw instead of 32.
  tracker::BinaryDescriptor32 descriptor;
  for (std::int32_t k = 1; k <= keyFrames; ++k) {
    slam::KeyFrame& keyFrame = map->addKeyFrame(k);
    keyFrame.time = k * 0.5;
    keyFrame.pose = randomPose(random);
    keyFrame.vioPose = randomPose(random);
    keyFrame.pointCloud = makeCloud(random);
    if (k > 1) {
      map->setPreviousKeyFrame(k, k - 1);
      slam::makeVioConstraint(
          map->addVioConstraint(k - 1, k), randomPose(random), slam::PoseUncertainty::Ones());
    }
    // Starts at 20, because key frame 10 would link to key frame 0, which does not exist. 100 key
    // frames get 9 links (20 to 10, up to 100 to 90).
    if (k > 10 && k % 10 == 0) map->addKeyFrameLink(k, k - 10).relativePose = randomPose(random);
    for (std::int32_t i = 0; i < kMapPointsPerKeyFrame; ++i) {
      const std::int32_t id = k * kMapPointsPerKeyFrame + i;
      map->addMapPoint(id).position = randomPose(random).position;
      descriptor.bytes[i % 32] = static_cast<std::uint8_t>(random());
      map->addDescriptor32(id, descriptor);
      slam::Observation& observation = map->addObservation(k, id);
      observation.depth = 2.0f;
      observation.keyPoints = {{0, pixel(random), pixel(random)},
                               {1, pixel(random), pixel(random)}};
      // Subtracting the stride gives the same point index in the previous key frame: k = 2, i = 5
      // has id 805 and also observes 405. Key frame 1 must be skipped, as ids 0 to 399 are never
      // added.
      if (k > 1) {
        map->addObservation(k, id - kMapPointsPerKeyFrame).keyPoints = {
            {0, pixel(random), pixel(random)}};
      }
    }
  }
  return map;
}

void BM_MapFileSave(benchmark::State& state) {
  const std::unique_ptr<slam::Map> map = buildMap(static_cast<std::int32_t>(state.range(0)));
  const std::string file = temporaryFile("save.bin");
  for (auto _ : state) {
    if (!slam::saveMap(*map, file)) state.SkipWithError("save failed");
  }
  // Read after the loop, while the last saved file still exists; decimal megabytes, not MiB.
  state.counters["megabytes"] = std::filesystem::file_size(file) / 1e6;
  std::filesystem::remove(file);
}
BENCHMARK(BM_MapFileSave)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_MapFileLoad(benchmark::State& state) {
  const std::string file = temporaryFile("load.bin");
  // The source map is a temporary that is freed at the end of this statement, so it takes no
  // memory during the timed loads.
  slam::saveMap(*buildMap(static_cast<std::int32_t>(state.range(0))), file);
  for (auto _ : state) {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::readBinaryMap(*map, file);
    benchmark::DoNotOptimize(map->keyFrameCount());
    // Freeing the map is not part of the load.
    state.PauseTiming();
    // Without this explicit reset the map would be destroyed at the end of the loop body, after
    // timing has resumed.
    map.reset();
    state.ResumeTiming();
  }
  state.counters["megabytes"] = std::filesystem::file_size(file) / 1e6;
  std::filesystem::remove(file);
}
BENCHMARK(BM_MapFileLoad)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// 500 key frames of 2000 points: one million points with colours and normals.
void BM_MapFilePlyExport(benchmark::State& state) {
  std::mt19937 random(11);
  // Key frames get just a pose and a cloud here; cameras, map points and observations are left
  // out.
  std::unique_ptr<slam::Map> map = slam::Map::create();
  for (std::int32_t k = 1; k <= 500; ++k) {
    slam::KeyFrame& keyFrame = map->addKeyFrame(k);
    keyFrame.pose = randomPose(random);
    keyFrame.pointCloud = makeCloud(random);
  }
  const std::string file = temporaryFile("cloud.ply");
  for (auto _ : state) {
    if (!slam::exportPointCloud(*map, file, slam::PointCloudFormat::PLY)) {
      state.SkipWithError("export failed");
    }
  }
  state.counters["megabytes"] = std::filesystem::file_size(file) / 1e6;
  std::filesystem::remove(file);
}
BENCHMARK(BM_MapFilePlyExport)->Unit(benchmark::kMillisecond);

}  // namespace
