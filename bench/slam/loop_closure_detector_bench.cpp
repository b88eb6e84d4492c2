#include "codegen/parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/key_frame_matcher.hpp"
#include "slam/loop_closure_detector.hpp"
#include "slam/loop_closure_verifier.hpp"
#include "slam/map.hpp"
#include "slam/orb_matcher.hpp"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

// Loop-closure detection for the newest of 200 key frames, as a whole and stage by stage:
// candidate selection, descriptor matching of the key frame's map points with the candidates,
// verification of those matches, and matching by reprojection from the verified pose.
//
// The map is what SLAM holds after one lap of a 60 m round: key frames 0.3 m apart on a circle,
// looking ahead and out at a textured cylinder 3 m away, each observing about 300 of its points
// (shared with its neighbours, as tracking shares them); the newest key frame is back at the
// first one's place with map points of its own, made along a drifted odometry.

namespace {

constexpr int kKeyFrames = 200;
constexpr double kWalkRadius = 60.0 / (2.0 * M_PI);
constexpr double kWallRadius = kWalkRadius + 3.0;
constexpr double kWallHeight = 3.0;
constexpr double kCameraHeight = 1.5;
constexpr double kSecondsPerKeyFrame = 0.35;
constexpr int kWallPoints = 3800;
constexpr std::int32_t kNewPointIds = 100000;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Camera to world at `angle` on the walk, looking level and 45 degrees outward from the direction
// of the walk, image rows downward.
util::RigidPose cameraOnWalk(double angle) {
  const Eigen::Vector3d outward(std::cos(angle), std::sin(angle), 0.0);
  const Eigen::Vector3d ahead(-std::sin(angle), std::cos(angle), 0.0);
  const Eigen::Vector3d view = (ahead + outward).normalized();
  const Eigen::Vector3d down(0.0, 0.0, -1.0);
  Eigen::Matrix3d rotation;
  rotation << down.cross(view), down, view;
  return util::RigidPose::fromPositionAndOrientation(
      kWalkRadius * outward + Eigen::Vector3d(0.0, 0.0, kCameraHeight),
      Eigen::Quaterniond(rotation));
}

struct Scene {
  odometry::Parameters parameters;
  std::unique_ptr<slam::Map> map = slam::Map::create();
  std::int32_t newest = kKeyFrames;
  // The map points the detector takes as candidates for the newest key frame: those of key frames
  // old enough (none shares 50 map points with it) that lie in front of it.
  std::vector<std::int32_t> candidates;
  std::vector<cv::DMatch> descriptorMatches;
  slam::LoopClosureVerification verification;
  std::vector<slam::MatchFeature> features;
};

// Observes the wall points that `pose` sees inside the image: the old points themselves, or new
// map points from `*nextId` on, placed as seen from `mapPose` with a few descriptor bits flipped.
void observeWall(slam::Map& map,
                 std::int32_t keyFrameId,
                 const util::RigidPose& pose,
                 const std::vector<Eigen::Vector3d>& wall,
                 const std::vector<tracker::BinaryDescriptor32>& descriptors,
                 const util::RigidPose& mapPose,
                 std::int32_t* nextId,
                 std::mt19937& random) {
  const slam::CameraModel& model = *map.camera(0).model;
  const util::RigidPose cameraFromWorld = pose.inverse();
  for (std::size_t i = 0; i < wall.size(); ++i) {
    const Eigen::Vector3d inCamera =
        cameraFromWorld.orientation * wall[i] + cameraFromWorld.position;
    Eigen::Vector2f pixel;
    if (!slam::projectToPixel(model, inCamera, pixel) || pixel.x() < 0.0f || pixel.y() < 0.0f ||
        pixel.x() >= kWidth || pixel.y() >= kHeight) {
      continue;
    }
    auto id = static_cast<std::int32_t>(i);
    if (nextId != nullptr) {
      id = (*nextId)++;
      map.addMapPoint(id).position = mapPose.orientation * inCamera + mapPose.position;
      tracker::BinaryDescriptor32 descriptor = descriptors[i];
      for (int flip = 0; flip < 20; ++flip) {
        const auto bit = static_cast<unsigned>(random() % 256);
        descriptor.bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      }
      map.addDescriptor32(id, descriptor);
    }
    slam::Observation& observation = map.addObservation(keyFrameId, id);
    observation.depth = static_cast<float>(inCamera.norm());
    observation.stereoDepth = true;
    observation.keyPoints = {{0, pixel.x(), pixel.y()}};
  }
}

Scene& scene() {
  static Scene* const scene = [] {
    auto* s = new Scene();
    slam::Map& map = *s->map;
    const double intrinsics[4] = {400.0, 400.0, 0.5 * kWidth, 0.5 * kHeight};
    map.addCamera(0).model = slam::CameraModel::create(slam::CameraModel::kPinhole, intrinsics, 4);
    std::mt19937 random(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Eigen::Vector3d> wall;
    std::vector<tracker::BinaryDescriptor32> descriptors;
    for (int i = 0; i < kWallPoints; ++i) {
      const double angle = 2.0 * M_PI * unit(random);
      wall.emplace_back(
          kWallRadius * std::cos(angle), kWallRadius * std::sin(angle), kWallHeight * unit(random));
      tracker::BinaryDescriptor32 descriptor;
      for (std::uint8_t& byte : descriptor.bytes) byte = static_cast<std::uint8_t>(random());
      map.addMapPoint(i).position = wall.back();
      map.addDescriptor32(i, descriptor);
      descriptors.push_back(descriptor);
    }
    for (std::int32_t id = 1; id < kKeyFrames; ++id) {
      slam::KeyFrame& keyFrame = map.addKeyFrame(id);
      keyFrame.time = kSecondsPerKeyFrame * id;
      keyFrame.pose = cameraOnWalk(2.0 * M_PI * (id - 1) / (kKeyFrames - 1));
      keyFrame.vioPose = keyFrame.pose;
      observeWall(map, id, keyFrame.pose, wall, descriptors, keyFrame.pose, nullptr, random);
    }
    // Unobserved wall points are none of the map's.
    for (int i = 0; i < kWallPoints; ++i) {
      if (map.observerCount(i) == 0) map.removeMapPoint(i, false);
    }
    const util::RigidPose truth = cameraOnWalk(0.0);
    const util::RigidPose drift = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(0.5, -0.4, 0.0),
        Eigen::Quaterniond(Eigen::AngleAxisd(2.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ())));
    slam::KeyFrame& newest = map.addKeyFrame(s->newest);
    newest.time = kSecondsPerKeyFrame * s->newest;
    newest.pose = drift * truth;
    newest.vioPose = newest.pose;
    std::int32_t nextId = kNewPointIds;
    observeWall(map, s->newest, truth, wall, descriptors, newest.pose, &nextId, random);

    const slam::Camera& camera = map.camera(0);
    const util::RigidPose keyFrameFromMap = newest.pose.inverse();
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      if (newest.time - keyFrame.time < s->parameters.slam.minLoopClosureElapsedSeconds) break;
      for (const std::int32_t point : map.observedMapPointIds(id)) {
        if (std::find(s->candidates.begin(), s->candidates.end(), point) != s->candidates.end()) {
          continue;
        }
        Eigen::Vector2f pixel;
        const Eigen::Vector3d& position = map.mapPoint(point, false).position;
        if (slam::projectToPixel(*camera.model,
                                 keyFrameFromMap.orientation * position + keyFrameFromMap.position,
                                 pixel)) {
          s->candidates.push_back(point);
        }
      }
    }
    slam::OrbMatcher::create(s->parameters.slam)
        ->matchWithMap(map, s->newest, s->candidates, s->descriptorMatches);
    std::vector<cv::DMatch> verified = s->descriptorMatches;
    slam::LoopClosureVerifier::create(s->parameters.slam, s->parameters, nullptr)
        ->verify(map, newest, camera, verified, s->verification);
    for (const slam::Observation& observation : map.keyFrameObservations(s->newest)) {
      const slam::KeyPoint& keyPoint = observation.keyPoints.front();
      Eigen::Vector2f pixel;
      camera.model->distort(Eigen::Vector2f(keyPoint.x, keyPoint.y), pixel);
      for (const slam::MapPointDescriptor descriptor : map.descriptors(observation.mapPointId)) {
        s->features.push_back({pixel.x(), pixel.y(), observation.mapPointId, descriptor});
      }
    }
    return s;
  }();
  return *scene;
}

void countScene(benchmark::State& state, const Scene& s) {
  state.counters["keyFrames"] = static_cast<double>(s.map->keyFrameCount());
  state.counters["ownPoints"] = static_cast<double>(s.map->observedMapPointIds(s.newest).size());
  state.counters["mapPoints"] = static_cast<double>(s.map->mapPointCount());
  state.counters["candidates"] = static_cast<double>(s.candidates.size());
}

void BM_LoopClosureDetectorDetect(benchmark::State& state) {
  Scene& s = scene();
  const auto detector = slam::LoopClosureDetector::create(
      s.parameters.slam, s.parameters.slam, s.parameters.slam, s.parameters, nullptr);
  slam::LoopClosureCandidate candidate;
  const slam::KeyFrame& newest = s.map->keyFrame(s.newest, false);
  for (auto _ : state) {
    detector->detect(*s.map, newest, s.map->camera(0), false, true, candidate);
    benchmark::DoNotOptimize(candidate.matches.data());
  }
  countScene(state, s);
  state.counters["loopMatches"] = static_cast<double>(candidate.matches.size());
}
BENCHMARK(BM_LoopClosureDetectorDetect)->Unit(benchmark::kMillisecond);

// Detection with neither way of matching: candidate selection alone.
void BM_LoopClosureDetectorCandidates(benchmark::State& state) {
  Scene& s = scene();
  const auto detector = slam::LoopClosureDetector::create(
      s.parameters.slam, s.parameters.slam, s.parameters.slam, s.parameters, nullptr);
  slam::LoopClosureCandidate candidate;
  const slam::KeyFrame& newest = s.map->keyFrame(s.newest, false);
  for (auto _ : state) {
    detector->detect(*s.map, newest, s.map->camera(0), false, false, candidate);
    benchmark::ClobberMemory();
  }
  countScene(state, s);
}
BENCHMARK(BM_LoopClosureDetectorCandidates)->Unit(benchmark::kMillisecond);

void BM_LoopClosureDetectorDescriptorMatching(benchmark::State& state) {
  Scene& s = scene();
  const auto matcher = slam::OrbMatcher::create(s.parameters.slam);
  std::vector<cv::DMatch> matches;
  for (auto _ : state) {
    matcher->matchWithMap(*s.map, s.newest, s.candidates, matches);
    benchmark::DoNotOptimize(matches.data());
  }
  countScene(state, s);
  state.counters["matches"] = static_cast<double>(matches.size());
}
BENCHMARK(BM_LoopClosureDetectorDescriptorMatching)->Unit(benchmark::kMillisecond);

void BM_LoopClosureDetectorVerification(benchmark::State& state) {
  Scene& s = scene();
  const auto verifier = slam::LoopClosureVerifier::create(s.parameters.slam, s.parameters, nullptr);
  slam::LoopClosureVerification verification;
  std::vector<cv::DMatch> matches;
  const slam::KeyFrame& newest = s.map->keyFrame(s.newest, false);
  for (auto _ : state) {
    matches = s.descriptorMatches;
    verifier->verify(*s.map, newest, s.map->camera(0), matches, verification);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = static_cast<double>(s.descriptorMatches.size());
  state.counters["inliers"] = static_cast<double>(matches.size());
}
BENCHMARK(BM_LoopClosureDetectorVerification)->Unit(benchmark::kMillisecond);

// The key frame's map points against the candidates, seen from the verified pose.
void BM_LoopClosureDetectorReprojectionMatching(benchmark::State& state) {
  Scene& s = scene();
  const auto matcher = slam::KeyFrameMatcher::create(s.parameters.slam);
  slam::KeyFrame keyFrame = s.map->keyFrame(s.newest, false);
  keyFrame.pose = s.verification.pose.inverse();
  const auto notOwn = [&s](const slam::MapPoint& point) {
    return !s.map->hasObservation(s.newest, point.id);
  };
  std::size_t matchCount = 0;
  for (auto _ : state) {
    matchCount =
        matcher->match(*s.map, keyFrame, s.map->camera(0), s.candidates, s.features, notOwn, false)
            .size();
    benchmark::DoNotOptimize(matchCount);
  }
  countScene(state, s);
  state.counters["features"] = static_cast<double>(s.features.size());
  state.counters["matches"] = static_cast<double>(matchCount);
}
BENCHMARK(BM_LoopClosureDetectorReprojectionMatching)->Unit(benchmark::kMillisecond);

}  // namespace
