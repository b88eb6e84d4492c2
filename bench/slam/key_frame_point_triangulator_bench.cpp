/*
 * Times the triangulation of new stereo points for one key frame. Rendering, camera setup and ORB
 * extraction happen once before the loop. Inside it, a new map with both cameras and a begun key
 * frame is prepared while the clock is paused, then the triangulator runs on a copy of the
 * extracted points. The map is released with the clock paused again, so neither its setup nor its
 * destruction counts.
 */
#include "codegen/parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/key_frame_point_triangulator.hpp"
#include "slam/map.hpp"
#include "slam/orb_extractor.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/tracker_frames.hpp"
#include "tracker/tracker_settings.hpp"
#include "util/bitmap.hpp"

#include "support/simulator.hpp"
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace {

// A stereo key frame's new points: the ORB points of a rendered 640 x 480 view of the simulated
// room (`maxKeypoints` 500) followed into the second camera's image and triangulated. The frames
// keep the image pyramids the first run builds, as the odometry's frames hold theirs; each run
// starts from an empty map.
void BM_KeyFramePointTriangulatorStereo(benchmark::State& state) {
  // With one OpenCV thread the measured work stays on the calling thread.
  cv::setNumThreads(1);
  sim::SimulatorSettings settings;
  settings.duration = 8.0;
  const auto simulator = sim::buildSimulator(settings);
  const odometry::Parameters parameters;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  std::vector<Eigen::Matrix4d> imuToCameras;
  for (int i = 0; i < 2; ++i) {
    const api::CameraCalibration calibration = simulator->cameraCalibration(i);
    cameras.push_back(tracker::Camera::build(calibration.modelParameters, 640, 480));
    imuToCameras.push_back(calibration.imuToCamera);
  }
  // The same pixels serve twice: the first image goes to the ORB extractor, and both go into the
  // frame set. The points are therefore found in exactly the image they are followed from.
  const cv::Mat images[2] = {simulator->renderImage(140, 0)->asMat().clone(),
                             simulator->renderImage(140, 1)->asMat().clone()};
  tracker_frames::FrameSetSeries series(parameters.tracker, cameras, imuToCameras);
  const auto frameSet = series.withBitmaps({images[0], images[1]});
  std::vector<slam::OrbPoint> extracted;
  slam::createOrbExtractor(640, 480, parameters.tracker, parameters.slam)
      ->extract(images[0], extracted);

  std::int32_t nextId = 0;
  const auto triangulator = slam::KeyFramePointTriangulator::create(
      *frameSet, nextId, parameters.slam, parameters.slam, parameters);
  std::vector<slam::OrbPoint> features;
  std::vector<slam::OrbPoint> nonOverlap;
  std::vector<std::int32_t> ids;
  std::size_t created = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto map = slam::Map::create();
    for (int i = 0; i < 2; ++i) {
      slam::Camera& camera = map->addCamera(i);
      // Chains first camera to IMU to camera i, so poses are relative to the first camera: for i =
      // 0 the product is the identity up to rounding, for i = 1 it is the stereo transform.
      camera.pose = util::RigidPose::fromMatrix(imuToCameras[i] * imuToCameras[0].inverse());
      camera.model = slam::CameraModel::fromTrackerCamera(parameters.slam, cameras[i]);
    }
    // This reference points into the current iteration's map and must not be used after the map is
    // reset below.
    slam::KeyFrame& keyFrame = map->beginKeyFrame(1);
    // The call gets a fresh copy, so whatever it does to the list cannot carry over into the next
    // run.
    features = extracted;
    state.ResumeTiming();
    created = triangulator->triangulateTrackedFeatures(*map,
                                                       *frameSet,
                                                       map->camera(0),
                                                       map->camera(1),
                                                       features,
                                                       400.0f,
                                                       nonOverlap,
                                                       ids,
                                                       keyFrame);
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  // Together the two counters show how many of the extracted points became map points; the second
  // is the result of the last run.
  state.counters["features"] = static_cast<double>(extracted.size());
  state.counters["points"] = static_cast<double>(created);
}
BENCHMARK(BM_KeyFramePointTriangulatorStereo)->Unit(benchmark::kMillisecond);

}  // namespace
