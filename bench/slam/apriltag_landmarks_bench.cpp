#include "slam/apriltag_landmarks.hpp"
#include "slam/map.hpp"
#include "util/rigid_pose.hpp"

#include "tagged_room.hpp"
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// One 640x480 key frame of one camera with the first `range(0)` of four tags 1 to 3 m away in
// view: detection, the library's pose, refinement and the landmark writes of each.
void BM_AprilTagLandmarksProcess(benchmark::State& state) {
  std::vector<TaggedRoom::Tag> tags = TaggedRoom::fourTags();
  tags.resize(static_cast<std::size_t>(state.range(0)));
  TaggedRoom room(sim::CameraKind::PINHOLE, 0.1, tags);
  const auto frameSet = room.frameSet(false);
  const auto landmarks = createLandmarks(room.parameters, room.descriptions());
  const util::RigidPose pose = room.map->pendingKeyFrame()->pose;
  std::int32_t id = 1;
  for (auto _ : state) {
    state.PauseTiming();
    slam::KeyFrame& keyFrame = room.map->beginKeyFrame(++id);
    keyFrame.pose = pose;
    keyFrame.vioPose = pose;
    state.ResumeTiming();
    landmarks->process(*frameSet, *room.map);
  }
  state.counters["observations"] = static_cast<double>(room.map->observedLandmarkIds(id).size());
}
BENCHMARK(BM_AprilTagLandmarksProcess)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
