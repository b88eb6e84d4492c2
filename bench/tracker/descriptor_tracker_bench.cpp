#include "codegen/parameters.hpp"
#include "tracker/descriptor_frames.hpp"
#include "tracker/descriptor_tracker.hpp"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 400.0;
constexpr double kBaseline = 0.1;
// The rig sways back and forth with this period, so that the frame sets can be replayed in a loop
// without a jump.
constexpr int kPeriod = 40;

// Keypoints of a stereo rig (10 cm baseline) swaying in front of points 2 to 8 m away: per frame
// set and camera, one 256-bit descriptor per point the camera sees, a few bits of it changed each
// time.
std::vector<std::vector<std::vector<tracker::Descriptor256>>> swayingScene(int points) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> depth(2.0, 8.0);
  std::vector<Eigen::Vector3d> world;
  std::vector<std::array<std::uint8_t, 32>> descriptors;
  for (int k = 0; k < points; ++k) {
    const double z = depth(rng);
    world.emplace_back(0.7 * unit(rng) * z * kWidth / (2 * kFocal),
                       0.7 * unit(rng) * z * kHeight / (2 * kFocal),
                       z);
    descriptors.push_back(descriptor_frames::randomDescriptor<32>(rng));
  }
  std::vector<std::vector<std::vector<tracker::Descriptor256>>> scene(kPeriod);
  for (int f = 0; f < kPeriod; ++f) {
    const double phase = 2.0 * M_PI * f / kPeriod;
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(0.03 * std::sin(phase), Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Vector3d shift(0.1 * std::sin(phase), 0.02 * std::cos(phase), 0.0);
    scene[f].resize(2);
    for (int camera = 0; camera < 2; ++camera) {
      for (int k = 0; k < points; ++k) {
        const Eigen::Vector3d seen =
            turn * world[k] - shift - Eigen::Vector3d(kBaseline * camera, 0.0, 0.0);
        const float x = static_cast<float>(kWidth / 2 + kFocal * seen.x() / seen.z());
        const float y = static_cast<float>(kHeight / 2 + kFocal * seen.y() / seen.z());
        if (x < 0.0f || y < 0.0f || x >= kWidth || y >= kHeight) continue;
        const int flipped = static_cast<int>(rng() % 8);
        scene[f][camera].push_back(
            {x, y, descriptor_frames::withFlippedBits(descriptors[k], flipped), {}});
      }
    }
  }
  return scene;
}

// One frame set of two 640 x 480 cameras with the default settings (epipolar check, outlier
// stage, 800-track budget); argument: keypoints per camera.
void BM_DescriptorTrackerStereoFrameSet(benchmark::State& state) {
  const auto scene = swayingScene(static_cast<int>(state.range(0)));
  descriptor_frames::FrameRig rig(2, kWidth, kHeight, kFocal, kBaseline);
  const std::vector<tracker::FramePairIndex> pairs = {{0, 1, 0.0f, 0.0f, kWidth, kHeight},
                                                      {1, 0, 0.0f, 0.0f, kWidth, kHeight}};
  const odometry::Parameters parameters;
  const auto tracker =
      tracker::DescriptorTracker::create(tracker::FrameDescriptorKind::BITS_256, pairs, parameters);
  const tracker::PredictionFunction predict = descriptor_frames::stayingPrediction();
  tracker::TrackerOutput output;
  int frameIndex = 0;
  const auto step = [&] {
    const auto& frameSet = scene[frameIndex % kPeriod];
    rig.frame(0).descriptors256 = frameSet[0];
    rig.frame(1).descriptors256 = frameSet[1];
    tracker->track(rig.frames(), predict, frameIndex++, output, nullptr, 0.0);
  };
  // Into the steady state: tracks of every age.
  for (int f = 0; f < kPeriod; ++f) step();
  std::size_t stereo = 0;
  std::size_t reported = 0;
  for (auto _ : state) {
    step();
    reported += output.features.size();
    for (const tracker::Feature& track : output.features) stereo += track.isStereo();
  }
  state.counters["tracks"] =
      benchmark::Counter(static_cast<double>(reported), benchmark::Counter::kAvgIterations);
  state.counters["stereo"] =
      benchmark::Counter(static_cast<double>(stereo), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DescriptorTrackerStereoFrameSet)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond);

}  // namespace
