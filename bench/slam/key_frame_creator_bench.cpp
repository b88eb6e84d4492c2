/*
 * Times the creation of one key frame from a prepared SLAM input, first from synthetic tracks,
 * then from rendered stereo images. Both benchmarks build the input, creator and map up front and
 * pass them to a shared loop that times the creation call alone. The loop undoes the creation
 * after a run, so the next one finds the map's key frames as they were: one committed key frame in
 * the first benchmark, none in the second.
 */
#include "codegen/parameters.hpp"
#include "slam/key_frame_creator.hpp"
#include "slam/map.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/tracker_frames.hpp"
#include "tracker/tracker_settings.hpp"
#include "util/bitmap.hpp"

#include "support/box_world.hpp"
#include "support/simulator.hpp"
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

// Times making `input`'s key frame; the pending key frame is dropped outside the timing.
void timeKeyFrames(benchmark::State& state,
                   slam::KeyFrameCreator& creator,
                   slam::Map& map,
                   const slam::SlamInput& input) {
  for (auto _ : state) {
    // The new key frame stays pending in the map, so it is discarded and the creator reset before
    // the next run. Key frames committed before the loop stay.
    creator.createKeyFrame(map, input, false);
    state.PauseTiming();
    map.discardPendingKeyFrame();
    creator.reset();
    state.ResumeTiming();
  }
}

// Makes key frame 2 from the box world's frame 4 after key frame 1 (frame 0) was committed: about
// 300 tracks, most of them of map points of key frame 1, without the feature stage.
void BM_KeyFrameCreatorTracks(benchmark::State& state) {
  odometry::Parameters parameters;
  // Allowing no keypoints is what switches the feature stage off.
  parameters.slam.maxKeypoints = 0;
  boxworld::Settings settings;
  settings.pointCount = 1650;
  boxworld::BoxWorld world(parameters.tracker, settings);
  std::int32_t nextMapPointId = 1;
  const slam::SlamInput first = world.input(0);
  const slam::SlamInput input = world.input(4);
  const auto creator = slam::KeyFrameCreator::create(nextMapPointId,
                                                     *first.frameSet,
                                                     parameters.slam,
                                                     parameters.slam,
                                                     parameters.slam,
                                                     parameters,
                                                     nullptr);
  auto map = slam::Map::create();
  // Frame 0 has to be committed before the timed loop: the loop's discard then leaves it in place,
  // and the tracks of frame 4 can meet its map points.
  creator->createKeyFrame(*map, first, false);
  map->commitPendingKeyFrame();
  creator->reset();
  timeKeyFrames(state, *creator, *map, input);
  state.counters["tracks"] = static_cast<double>(input.tracks.size());
}
BENCHMARK(BM_KeyFrameCreatorTracks)->Unit(benchmark::kMicrosecond);

// The same with the feature stage on a rendered 640 x 480 stereo view of the simulated room: ORB
// extraction, stereo triangulation and pairing 300 tracks with the features (1 px).
void BM_KeyFrameCreatorStereoFeatures(benchmark::State& state) {
  // Keeps OpenCV's parallel loops on the calling thread, so the time does not depend on the number
  // of cores.
  cv::setNumThreads(1);
  odometry::Parameters parameters;
  parameters.slam.vioKeyPointMatchThresholdPixels = 1.0f;
  sim::SimulatorSettings settings;
  settings.duration = 8.0;
  const auto simulator = sim::buildSimulator(settings);
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  std::vector<Eigen::Matrix4d> imuToCameras;
  for (int i = 0; i < 2; ++i) {
    const api::CameraCalibration calibration = simulator->cameraCalibration(i);
    cameras.push_back(tracker::Camera::build(calibration.modelParameters, 640, 480));
    imuToCameras.push_back(calibration.imuToCamera);
  }
  tracker_frames::FrameSetSeries series(parameters.tracker, cameras, imuToCameras);
  // Cloning gives the frame set pixels of its own, whatever becomes of the rendered image objects.
  const auto frameSet = series.withBitmaps({simulator->renderImage(140, 0)->asMat().clone(),
                                            simulator->renderImage(140, 1)->asMat().clone()});

  slam::SlamInput input;
  input.frameSet = frameSet;
  input.frameNumber = 140;
  slam::SlamInput::TrailPose item;
  // The trail holds camera-from-world, hence the inverse, for the same frame 140 as the images.
  item.pose = sim::worldFromCamera(*simulator, 140, 0).inverse();
  item.frameNumber = 140;
  input.poseTrail.push_back(item);
  // The fixed seed repeats the same pixels in every run of the program; the ranges keep them 20 px
  // away from the borders of the 640 x 480 image.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> x(20.0f, 620.0f);
  std::uniform_real_distribution<float> y(20.0f, 460.0f);
  for (std::int32_t id = 1; id <= 300; ++id) {
    tracker::Feature track;
    track.id = id;
    // The track exists in the first camera only: -1 and NONE leave the second slot empty.
    track.cameras = {0, -1};
    track.status = {tracker::Feature::Status::TRACKED, tracker::Feature::Status::NONE};
    // These pixels do not come from the image, so a track pairs with a feature only where one
    // happens to lie within the threshold set above.
    track.pixels[0] = {x(random), y(random)};
    track.depth = 2.0f;
    input.tracks.push_back(track);
  }

  std::int32_t nextMapPointId = 1;
  const auto creator = slam::KeyFrameCreator::create(nextMapPointId,
                                                     *frameSet,
                                                     parameters.slam,
                                                     parameters.slam,
                                                     parameters.slam,
                                                     parameters,
                                                     nullptr);
  auto map = slam::Map::create();
  timeKeyFrames(state, *creator, *map, input);
}
BENCHMARK(BM_KeyFrameCreatorStereoFeatures)->Unit(benchmark::kMillisecond);

}  // namespace
