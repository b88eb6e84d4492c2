#include "codegen/parameters.hpp"
#include "slam/loop_closer.hpp"
#include "slam/loop_closure_detector.hpp"
#include "slam/map.hpp"
#include "slam/map_point_merger.hpp"
#include "slam/optimizer/noise_parameters.hpp"

#include "support/synthetic_map.hpp"
#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr std::int32_t kCurrent = 51;
constexpr std::int32_t kNewPointIds = 100000;
// The key frames before the current one that tracked its map points.
constexpr std::int32_t kTrackingKeyFrames = 2;

struct Scene {
  synthetic::SyntheticMap ring;
  std::vector<cv::DMatch> matches;
};

// One lap of 51 key frames 0.3 m apart around a room, each seeing about 300 of its wall points
// with stereo depths, placed along an odometry that drifted 0.2 m and 1.5 degrees by the end: the
// last key frame is back at the first one's place. It and the two before it observe new map
// points instead of the old ones they see; those the first key frame sees too are the loop's
// matches, and the chain back to the first key frame has 50 free key frames.
Scene makeScene() {
  synthetic::MapSettings settings;
  settings.keyFrameCount = kCurrent;
  settings.ringTurns = static_cast<double>(kCurrent) / (kCurrent - 1);
  settings.roomHalfWidth = 8.0;
  settings.ringRadius = 2.4;
  settings.pointCount = 1700;
  settings.stereoDepthFraction = 1.0;
  settings.pixelNoise = 0.5;
  Scene scene{synthetic::makeSyntheticMap(settings), {}};
  slam::Map& map = *scene.ring.map;

  for (auto& [id, keyFrame] : map.keyFrames()) {
    const double step = id - 1;
    const util::RigidPose drift = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(0.004 * step, -0.003 * step, 0.0),
        Eigen::Quaterniond(
            Eigen::AngleAxisd(0.03 * M_PI / 180.0 * step, Eigen::Vector3d::UnitZ())));
    keyFrame.pose = drift * keyFrame.pose;
    keyFrame.vioPose = keyFrame.pose;
  }
  for (std::int32_t id = 2; id <= kCurrent; ++id) {
    slam::VioConstraint& constraint = map.vioConstraint(id - 1, id);
    constraint.relativePose =
        map.keyFrame(id, false).pose.inverse() * map.keyFrame(id - 1, false).pose;
  }

  const slam::KeyFrame& current = map.keyFrame(kCurrent, false);
  const util::RigidPose mapFromTruth =
      current.pose * scene.ring.trueKeyFramePoses.at(kCurrent).inverse();
  const std::vector<std::int32_t> seen = map.observedMapPointIds(kCurrent);
  for (const std::int32_t old : seen) {
    const std::int32_t own = kNewPointIds + old;
    map.addMapPoint(own).position =
        mapFromTruth.orientation * scene.ring.truePoints.at(old) + mapFromTruth.position;
    for (std::int32_t id = kCurrent - kTrackingKeyFrames; id <= kCurrent; ++id) {
      if (!map.hasObservation(id, old)) continue;
      slam::Observation observation = map.observation(id, old);
      observation.mapPointId = own;
      map.addObservation(id, own) = observation;
      map.removeObservation(id, old);
    }
    if (map.hasMapPoint(old, false) && map.hasObservation(1, old)) {
      scene.matches.emplace_back(own, old, -1, 0.0f);
    }
  }
  return scene;
}

void BM_LoopCloserCloseLoop(benchmark::State& state) {
  const odometry::Parameters parameters;
  const auto merger = slam::MapPointMerger::create(parameters.slam);
  const auto closer = slam::LoopCloser::create(*merger,
                                               parameters.slam,
                                               parameters.slam,
                                               parameters.slam,
                                               parameters.slam,
                                               slam::NoiseParameters::defaults(),
                                               nullptr);
  slam::LoopClosureStats stats;
  std::size_t matches = 0;
  std::size_t closed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scene scene = makeScene();
    slam::Map& map = *scene.ring.map;
    matches = scene.matches.size();
    state.ResumeTiming();
    closed += closer->closeLoop(
        map, map.keyFrame(kCurrent, false), map.keyFrame(1, false), nullptr, scene.matches, stats);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["closedFraction"] =
      static_cast<double>(closed) / static_cast<double>(state.iterations());
  // The key frames' distance from the truth (metres, root mean square) before and after.
  Scene scene = makeScene();
  slam::Map& map = *scene.ring.map;
  state.counters["errorBefore"] = synthetic::keyFramePositionRms(scene.ring);
  closer->closeLoop(
      map, map.keyFrame(kCurrent, false), map.keyFrame(1, false), nullptr, scene.matches, stats);
  state.counters["errorAfter"] = synthetic::keyFramePositionRms(scene.ring);
}
BENCHMARK(BM_LoopCloserCloseLoop)->Unit(benchmark::kMillisecond);

}  // namespace
