// One referenced start-up frame (pose RANSAC over the correspondences, then the two filter updates)
// at the default trail, for a growing number of stereo tracks of which a tenth are outliers.
#include "api/camera_model_parameters.hpp"
#include "codegen/parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_init.hpp"
#include "odometry/ekf_state_index.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame_set.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

// Times the processing of one start-up frame against a reference frame, on synthetic landmarks
// seen by a simulated stereo rig. The fixture builds the rig, the landmarks and a levelled filter,
// has frame 0 processed as the reference, and then records frame 1 from a slightly moved position.
// The benchmark processes that same frame 1 again and again, putting the filter's state and
// covariance back before each call. The observations go through the state index and the track ids
// through the feature list, so both have to describe the same frame.
constexpr double kGravity = 9.819;

struct Fixture {
  odometry::Parameters parameters;
  std::shared_ptr<const tracker::Camera> camera;
  tracker::FrameSetConfig config;
  tracker::Frame frames[2];
  std::vector<tracker::Frame*> frameList;
  tracker::FrameSet frameSet;
  std::unique_ptr<odometry::EKF> ekf;
  std::unique_ptr<odometry::EkfStateIndex> index;
  std::unique_ptr<odometry::EkfInit> init;
  std::vector<tracker::Feature> features;
  std::vector<Eigen::Vector3d> landmarks;

  // A forward-looking stereo rig at the world origin (camera z along world x) and `tracks`
  // landmarks 3-10 m ahead. Frame 0 is taken as the reference, frame 1 is ready for `process`.
  explicit Fixture(int tracks) {
    api::CameraModelParameters intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 400.0;
    intrinsics.principalPointX = 320.0;
    intrinsics.principalPointY = 240.0;
    camera = tracker::Camera::build(intrinsics, 640, 480);
    config.cameras.resize(2);
    for (std::size_t c = 0; c < 2; ++c) {
      config.cameras[c].cameraIndex = c;
      config.cameras[c].imuToCamera.setIdentity();
      // Rows are the camera axes in IMU coordinates: camera x is -y, camera y is -z and camera z
      // is x. A point at (5, 1, 2) before the camera becomes (-1, -2, 5), which is 5 m deep.
      config.cameras[c].imuToCamera.topLeftCorner<3, 3>() << 0, -1, 0, 0, 0, -1, 1, 0, 0;
      // The translation is that of the IMU origin in the camera frame, so -0.1 places camera 1 10
      // cm along camera 0's positive x axis, to its right.
      config.cameras[c].imuToCamera(0, 3) = -0.1 * static_cast<double>(c);
      frames[c].camera = camera;
      // Points into config.cameras, so the resize has to come before this loop and the list must
      // not grow afterwards. Together with frameList's pointers to the frames array, it also means
      // that a fixture must not be copied or moved.
      frames[c].cameraConfig = &config.cameras[c];
      frameList.push_back(&frames[c]);
    }
    config.cameras[0].overlaps.push_back({0, 1, 0.0f, 0.0f, 640.0f, 480.0f});

    std::mt19937 engine(1);
    std::uniform_real_distribution<double> ahead(3.0, 10.0), side(-0.6, 0.6);
    for (int i = 0; i < tracks; ++i) {
      const double x = ahead(engine);
      // Scaling the offsets by the distance bounds the viewing angle instead of the position: y/x
      // stays within 0.6 and z/x within 0.42. At a focal length of 400 that is at most 240 and 168
      // pixels from the principal point, inside the 640 x 480 image from the origin.
      landmarks.emplace_back(x, side(engine) * x, 0.7 * side(engine) * x);
    }
    ekf = odometry::createEKF({parameters.odometry, parameters.odometry, parameters.odometry});
    const double variance = std::pow(parameters.odometry.noiseInitialOri, 2);
    ekf->initializeOrientation(Eigen::Vector3d(0, 0, kGravity), variance, variance);
    ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), 0.0);
    index = std::make_unique<odometry::EkfStateIndex>(parameters);
    init = odometry::createEkfInit(parameters);
    // The order matters: observe overwrites features, the frame index and poses[0], so frame 0 has
    // to be processed before frame 1 is recorded.
    observe(0, Eigen::Vector3d::Zero());
    init->process(*ekf, *index, *camera, {frameSet, frameList, features});
    index->addFrame(0, 0.0);
    ekf->augmentCameraTrail(-1);
    observe(1, Eigen::Vector3d(0.05, 0.02, 0.0));
  }

  // Records the landmarks as seen from `position` with the filter's orientation.
  void observe(int frame, const Eigen::Vector3d& position) {
    odometry::EkfStateIndex::TrailPose& pose = index->poses[0];
    pose.frameNumber = frame;
    pose.observations.clear();
    features.clear();
    // The orientation is the filter's own, so apart from the outliers the observations disagree
    // with the filter in position only.
    const Eigen::Matrix4d worldToCamera = util::poseToWorldToCameraMatrix(
        position, ekf->getOrientation(), config.cameras[0].imuToCamera);
    for (int id = 0; id < static_cast<int>(landmarks.size()); ++id) {
      const Eigen::Vector3d point = (worldToCamera * landmarks[id].homogeneous()).head<3>();
      odometry::EkfStateIndex::TrackObservation observation;
      Eigen::Vector2d pixel;
      camera->rayToPixel(point, pixel);
      // Every tenth track becomes an outlier, with a vertical shift that depends on its id: id 0
      // moves by (30, -20) and id 10 by (30, -10), so the outliers do not agree on one common
      // displacement. The inverse depth point below still comes from the unshifted landmark.
      if (id % 10 == 0) pixel += Eigen::Vector2d(30.0, -20.0 + id);
      observation.camera[0].pixel = pixel;
      observation.cameraIndex[0] = 0;
      observation.cameraIndex[1] = 1;
      Eigen::Matrix3d jacobian;
      observation.inverseDepthPoint = util::inverseDepthTransform(point, jacobian);
      observation.stereo = true;
      // The key is the same id that the feature carries, which is what ties the two lists
      // together.
      pose.observations[id] = observation;
      tracker::Feature feature;
      feature.id = id;
      features.push_back(feature);
    }
    frameSet.frameIndex = frame;
  }
};

void BM_EkfInitProcess(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  const Eigen::VectorXd x = fixture.ekf->state();
  const Eigen::MatrixXd P = fixture.ekf->covariance();
  for (auto _ : state) {
    // Every iteration measures the same prior.
    state.PauseTiming();
    // Only the state and covariance are put back; the initialiser, the index and the frames carry
    // over from one iteration to the next.
    fixture.ekf->setState(x);
    fixture.ekf->setCovariance(P);
    state.ResumeTiming();
    const bool updated =
        fixture.init->process(*fixture.ekf,
                              *fixture.index,
                              *fixture.camera,
                              {fixture.frameSet, fixture.frameList, fixture.features});
    // Turns a call that reports no update into a failed run, so that its time is not taken for
    // that of a full step.
    if (!updated) state.SkipWithError("no update");
  }
  state.counters["dimension"] = fixture.ekf->getStateDimension();
}
BENCHMARK(BM_EkfInitProcess)->Arg(20)->Arg(60)->Arg(150)->Unit(benchmark::kMicrosecond);

}  // namespace
