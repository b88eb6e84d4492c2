// One frame's visual update at the default settings (stereo, trail of 20, at most 10
// triangulations and 5 filter updates) over 200 stereo tracks, each seen by both cameras at all 21
// poses with half-pixel noise and the stereo points the bookkeeping stores. The tracker is not
// part of it. Every iteration starts from the same filter, index and visual-update state.
#include "codegen/parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/output.hpp"
#include "odometry/state_view.hpp"
#include "odometry/visual_update.hpp"
#include "odometry/visual_update_frame.hpp"
#include "odometry/visual_update_output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/two_view_triangulation.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr int kTrackCount = 200;
constexpr double kBaseline = 0.1;
constexpr double kFocalLength = 500.0;

// Builds the synthetic input once in the constructor and keeps a snapshot of the filter, so that
// reset() can return to it before each timed update. The steps depend on each other: trail poses
// are added before observations are written to them, and positions are set before the view and the
// snapshot are taken.
struct Scene {
  Scene() {
    const int trail = parameters.odometry.cameraTrailLength;
    ekf = odometry::createEKF({parameters.odometry, parameters.odometry, parameters.odometry});
    index = std::make_unique<odometry::EkfStateIndex>(parameters);
    api::CameraModelParameters model;
    model.focalLengthX = model.focalLengthY = kFocalLength;
    model.principalPointX = 320.0;
    model.principalPointY = 240.0;
    const std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(model, 640, 480);
    for (int c = 0; c < 2; ++c) {
      configs[c].cameraIndex = static_cast<std::size_t>(c);
      configs[c].width = 640;
      configs[c].height = 480;
      configs[c].imuToCamera = Eigen::Matrix4d::Identity();
      // The transform maps IMU coordinates to camera coordinates, so camera 1, which sits at x =
      // +0.1, gets a translation of -0.1. The projection below and firstFromSecond rely on the
      // same placement.
      configs[c].imuToCamera(0, 3) = -kBaseline * c;
      frameStorage[c].camera = camera;
      frameStorage[c].cameraConfig = &configs[c];
      frames.push_back(&frameStorage[c]);
    }

    for (int k = 1; k <= trail; ++k) index->addFrame(k, 0.1 * k);
    Eigen::VectorXd x = ekf->state();
    // Pose k takes positionIndex(k - 1): with a trail of 20, the arguments run from -1 for pose 0
    // to 19 for pose 20.
    for (int k = 0; k <= trail; ++k) {
      x.segment<3>(ekf->layout().positionIndex(k - 1)) = position(k);
    }
    ekf->setState(x);

    // The fixed seed gives repeated runs of the same build the same points and noise, which keeps
    // their timings comparable.
    std::mt19937 engine(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // Noise is added in normalized coordinates, so half a pixel becomes 0.5 / 500 = 0.001.
    std::normal_distribution<double> noise(0.0, 0.5 / kFocalLength);
    Eigen::Matrix4d firstFromSecond = Eigen::Matrix4d::Identity();
    firstFromSecond(0, 3) = kBaseline;
    for (int id = 0; id < kTrackCount; ++id) {
      // Depth lies between 2 and 8 and the poses all have z = 0, so the division by local.z()
      // never meets zero or a point behind the camera.
      const Eigen::Vector3d X(
          2.0 * uniform(engine), 1.5 * uniform(engine), 5.0 + 3.0 * uniform(engine));
      for (int k = 0; k <= trail; ++k) {
        odometry::EkfStateIndex::TrackObservation& o = index->poses[k].observations[id];
        for (int c = 0; c < 2; ++c) {
          // Only translation is applied, which takes all cameras as aligned with the world axes.
          // For X = (0, 0, 5) at pose 20, camera 1 is at (-0.9, 0.2, 0), so local is (0.9, -0.2,
          // 5) and the noiseless pixel is (410, 220).
          const Eigen::Vector3d local = X - position(k) - Eigen::Vector3d(kBaseline * c, 0, 0);
          o.cameraIndex[c] = c;
          o.camera[c].normalized =
              local.head<2>() / local.z() + Eigen::Vector2d(noise(engine), noise(engine));
          o.camera[c].uncorrectedNormalized = o.camera[c].normalized;
          o.camera[c].pixel = kFocalLength * o.camera[c].normalized + Eigen::Vector2d(320, 240);
        }
        // Triangulating the noisy projections instead of storing X gives each stereo point an
        // error that matches its observations.
        o.stereo = util::triangulateTwoView(o.camera[0].normalized,
                                            o.camera[1].normalized,
                                            firstFromSecond,
                                            o.inverseDepthPoint,
                                            &o.pointCovariance,
                                            &o.pointJacobian);
      }
      tracker::Feature feature;
      // The id is both the key of the observations and the position in tracks, so the candidates 0
      // to 199 fit either meaning.
      feature.id = id;
      feature.cameras = {0, 1};
      feature.status = {tracker::Feature::Status::TRACKED, tracker::Feature::Status::TRACKED};
      const Eigen::Vector2d& pixel = index->poses[0].observations[id].camera[0].pixel;
      feature.pixels[0] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
      tracks.push_back(feature);
    }
    view = odometry::createEkfStateView(*ekf, *index);
    view->update(frames);
    // Taken after setState, so that reset() brings back the trail positions too and not the
    // filter's initial state.
    state = ekf->state();
    covariance = ekf->covariance();
  }

  static Eigen::Vector3d position(int pose) {
    return Eigen::Vector3d(-0.05 * pose, 0.01 * pose, 0.0);
  }

  // Back to the state before the first update: the filter, and the observations' used flags.
  void reset() {
    ekf->setState(state);
    ekf->setCovariance(covariance);
    // Both loops go by reference, since clearing the flag on copies would leave the index
    // unchanged.
    for (auto& pose : index->poses) {
      for (auto& entry : pose.observations) entry.second.used = false;
    }
  }

  odometry::Parameters parameters;
  std::unique_ptr<odometry::EKF> ekf;
  std::unique_ptr<odometry::EkfStateIndex> index;
  tracker::FrameSetConfig::CameraConfig configs[2];
  tracker::Frame frameStorage[2];
  // Points into frameStorage, whose frames point into configs, so a Scene has to stay where it was
  // constructed.
  std::vector<tracker::Frame*> frames;
  std::vector<tracker::Feature> tracks;
  std::unique_ptr<odometry::EkfStateView> view;
  Eigen::VectorXd state;
  Eigen::MatrixXd covariance;
};

void BM_VisualUpdateFrame(benchmark::State& benchmarkState) {
  Scene scene;
  std::vector<odometry::VisualUpdatePoint> points;
  odometry::VisualUpdateStats stats;
  std::vector<std::size_t> candidates(scene.tracks.size());
  int successful = 0;
  for (auto _ : benchmarkState) {
    // Restoring the filter and creating a fresh visual update stay outside the measured time.
    benchmarkState.PauseTiming();
    scene.reset();
    auto visualUpdate = odometry::createVisualUpdate(scene.parameters);
    // Refilled each time, so that no change to the list carries over into the next iteration.
    std::iota(candidates.begin(), candidates.end(), 0);
    benchmarkState.ResumeTiming();
    visualUpdate->update(*scene.ekf,
                         *scene.index,
                         *scene.view,
                         {scene.frames, scene.tracks, {}, {}, true, true},
                         candidates,
                         {points, stats, nullptr});
    // Overwritten each time: the iterations start alike, so the last count stands for all of them.
    // A count of zero would show that the timing covers no successful update.
    successful = stats.successfulUpdates;
  }
  benchmarkState.counters["updates"] = successful;
  benchmarkState.counters["stateDimension"] = scene.ekf->getStateDimension();
}
BENCHMARK(BM_VisualUpdateFrame)->Unit(benchmark::kMillisecond);

}  // namespace
