#include "odometry/ekf_init.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/odometry_filter_parameters.hpp"
#include "codegen/odometry_propagation_parameters.hpp"
#include "codegen/odometry_trail_parameters.hpp"
#include "codegen/odometry_triangulation_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_pose_updates.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/output.hpp"
#include "odometry/state_index_tracks.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame_set.hpp"
#include "util/pose_math.hpp"

#include "support/default_parameters.hpp"
#include "support/numeric_jacobian.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace odometry {
namespace {

constexpr double kGravity = 9.819;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocalLength = 400.0;  // pixels
constexpr int kLandmarks = 60;
constexpr double kFrameInterval = 0.1;  // seconds

// A camera that looks along the IMU's x axis, image x to the IMU's right (-y), image y down (-z).
Eigen::Matrix4d imuToCamera(double baseline) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() << 0, -1, 0, 0, 0, -1, 1, 0, 0;
  m.topRightCorner<3, 1>() << 0.03 - baseline, -0.01, 0.02;
  return m;
}

// Odometry orientation (world to IMU) of an IMU whose axes are turned by `imuToWorld`.
Eigen::Vector4d orientationOf(const Eigen::Matrix3d& imuToWorld) {
  return util::rotationMatrixToQuaternion(imuToWorld.transpose());
}

struct Pose {
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;  // w, x, y, z; maps world to IMU
};

// How one frame is seen: the first `stereo` visible landmarks as stereo tracks of camera 0, the
// next `secondCamera` ones as tracks that only camera 1 sees (with a stereo point in its frame).
// `dropPrevious` first removes the previous frame from the index and the trail, as the back end
// does for a frame it does not keep. The first `outliers` tracks of camera 0 are seen off. A frame
// `frameOffset` seconds off its IMU sample has the observations of tracks the previous frame saw
// moved to the sample's time, as their image velocities move them; the others stay as read.
struct Step {
  int stereo;
  int secondCamera = 0;
  bool dropPrevious = false;
  int outliers = 0;
  double frameOffset = 0.0;
};

// A filter, a state index and a stereo rig of two pinhole cameras 10 cm apart that drive through a
// field of landmarks 4-8 m ahead. The frames are run as the back end runs them: the tracks are
// recorded as pose 0 of the index, the start-up runs, and the trail is augmented. The caller's
// frame numbers differ from the frame indices the index records, as they do after a dropped frame.
class EkfInitRig : public testing::Test {
 protected:
  EkfInitRig() {
    api::CameraModelParameters intrinsics;
    intrinsics.focalLengthX = kFocalLength;
    intrinsics.focalLengthY = kFocalLength;
    intrinsics.principalPointX = 320.0;
    intrinsics.principalPointY = 240.0;
    camera_ = tracker::Camera::build(intrinsics, kWidth, kHeight);

    std::mt19937 engine(11);
    std::uniform_real_distribution<double> ahead(4.0, 8.0), side(-1.5, 1.5), up(-1.0, 1.0);
    for (int i = 0; i < kLandmarks; ++i) {
      landmarks_.emplace_back(ahead(engine), side(engine), up(engine));
    }
  }

  // Starts a fresh filter, index, rig and start-up; call after adjusting `parameters_`.
  void build(bool stereoRig = true) {
    config_ = {};
    config_.cameras.resize(2);
    for (std::size_t c = 0; c < 2; ++c) {
      config_.cameras[c].cameraIndex = c;
      config_.cameras[c].width = kWidth;
      config_.cameras[c].height = kHeight;
      config_.cameras[c].imuToCamera = imuToCamera(0.1 * static_cast<double>(c));
    }
    if (stereoRig) config_.cameras[0].overlaps.push_back({0, 1, 0.0f, 0.0f, 640.0f, 480.0f});
    frames_.clear();
    for (std::size_t c = 0; c < (stereoRig ? 2u : 1u); ++c) {
      frameStore_[c].camera = camera_;
      frameStore_[c].cameraConfig = &config_.cameras[c];
      frames_.push_back(&frameStore_[c]);
    }
    nextFrame_ = 0;
    noise_.seed(3);

    ekf_ = createEKF(support::ekfParameters(parameters_));
    ekf_->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), 0.0);
    // Couple every state entry, so that an update of the wrong pose shows.
    const int dim = ekf_->getStateDimension();
    const double scale = parameters_.part<OdometryPropagationParameters>().noiseScale *
                         parameters_.part<OdometryPropagationParameters>().noiseScale;
    std::srand(5);
    const Eigen::MatrixXd root = Eigen::MatrixXd::Random(dim, dim);
    ekf_->setCovariance(
        scale * 1e-4 * (root * root.transpose() / dim + 0.1 * Eigen::MatrixXd::Identity(dim, dim)));
    index_ = std::make_unique<EkfStateIndex>(parameters_.whole);
    init_ = createEkfInit(parameters_.whole);
    ASSERT_NE(init_, nullptr);
  }

  Pose truePose(int frame) const {
    const double t = still_ ? 0.0 : frame;
    const Eigen::Matrix3d imuToWorld =
        (Eigen::AngleAxisd(0.01 * t, Eigen::Vector3d::UnitZ()) *
         Eigen::AngleAxisd(0.1 - 0.005 * t, Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    return {Eigen::Vector3d(0.04 * t, 0.03 * t, 0.01 * t), orientationOf(imuToWorld)};
  }

  // The filter's belief before the frame's update: the true pose off by `positionError_` and
  // `rotationError_`.
  Pose predictedPose(int frame) const {
    const Pose truth = truePose(frame);
    const Eigen::Matrix3d imuToWorld =
        util::quaternionToRotationMatrix(truth.orientation).transpose() * rotationError_;
    return {truth.position + positionError_, orientationOf(imuToWorld)};
  }

  // Pose `i` of the filter's trail, -1 the current one.
  void setPose(int i, const Pose& pose) {
    Eigen::VectorXd x = ekf_->state();
    x.segment<3>(ekf_->layout().positionIndex(i)) = pose.position;
    x.segment<4>(ekf_->layout().orientationIndex(i)) = pose.orientation;
    ekf_->setState(x);
  }

  // A landmark in camera `c`'s frame at the true pose of `frame`.
  Eigen::Vector3d inCamera(int frame, std::size_t c, int id) const {
    const Pose truth = truePose(frame);
    const Eigen::Matrix4d worldToCamera = util::poseToWorldToCameraMatrix(
        truth.position, truth.orientation, config_.cameras[c].imuToCamera);
    return (worldToCamera * landmarks_[id].homogeneous()).head<3>();
  }

  bool project(const Eigen::Vector3d& point, Eigen::Vector2d& pixel) const {
    return point.z() > 0.0 && camera_->rayToPixel(point, pixel) && camera_->isValidPixel(pixel);
  }

  // Records the tracks of `frame` as pose 0 of the index. Outliers (also the tracks in
  // `outliers_`) are seen 25 pixels away from where their landmark projects, each in another
  // direction so that together they suggest no pose; every camera-0 pixel gets Gaussian noise of
  // `pixelNoise_` pixels.
  void observe(int frame, const Step& step) {
    EkfStateIndex::TrailPose& pose = index_->poses[0];
    pose.frameNumber = frame;
    pose.time = kFrameInterval * frame;
    pose.frameOffset = step.frameOffset;
    pose.observations.clear();
    features_.clear();
    int stereo = 0;
    int secondCamera = 0;
    for (int id = 0; id < kLandmarks; ++id) {
      const bool firstCamera = stereo < step.stereo;
      if (!firstCamera && secondCamera >= step.secondCamera) break;
      const std::size_t c = firstCamera ? 0 : 1;
      const Eigen::Vector3d point = inCamera(frame, c, id);
      Eigen::Vector2d pixel, partnerPixel;
      if (!project(point, pixel) || !project(inCamera(frame, 1 - c, id), partnerPixel)) continue;
      if ((firstCamera && stereo < step.outliers) ||
          std::count(outliers_.begin(), outliers_.end(), id) > 0) {
        pixel += 25.0 * Eigen::Vector2d(std::cos(2.0 * id), std::sin(2.0 * id));
      }
      std::normal_distribution<double> noise(0.0, pixelNoise_);
      if (pixelNoise_ > 0.0) pixel += Eigen::Vector2d(noise(noise_), noise(noise_));
      EkfStateIndex::TrackObservation observation;
      observation.camera[0].pixel = pixel;
      observation.cameraIndex[0] = static_cast<int>(c);
      observation.camera[1].pixel = partnerPixel;
      observation.cameraIndex[1] = static_cast<int>(1 - c);
      // The stereo point at the landmark's depth in the direction of the pixel seen, which a
      // pair's mismatch moves off that pixel.
      Eigen::Vector3d ray;
      ASSERT_TRUE(camera_->pixelToRay(pixel, ray));
      Eigen::Matrix3d jacobian;
      observation.inverseDepthPoint =
          util::inverseDepthTransform(Eigen::Vector3d(ray / ray.z() * point.z()), jacobian);
      observation.inverseDepthPoint.y() += stereoMismatch_ * std::sin(3.0 * id) / kFocalLength;
      observation.stereo = true;
      if (step.frameOffset != 0.0 && index_->poses.size() > 1 &&
          index_->poses[1].observations.contains(id)) {
        for (auto& slot : observation.camera) slot.normalized.x() += 1e-4;
      }
      pose.observations[id] = observation;
      tracker::Feature feature;
      feature.id = id;
      features_.push_back(feature);
      ++(firstCamera ? stereo : secondCamera);
    }
    ASSERT_EQ(stereo, step.stereo) << "too few landmarks in view at frame " << frame;
    ASSERT_EQ(secondCamera, step.secondCamera) << "too few landmarks in view at frame " << frame;
  }

  // Sets up `frame` as the back end does before the start-up runs: drops the previous frame when
  // asked, propagates (the prediction) and records the tracks as pose 0 of the index.
  int prepareFrame(const Step& step) {
    const int frame = nextFrame_++;
    if (step.dropPrevious) {
      index_->dropFirstPose();
      ekf_->dropFirstTrailPose();
    }
    ekf_->resetTime(kFrameInterval * frame);
    setPose(-1, predictedPose(frame));
    observe(frame, step);
    frameSet_.frameIndex = frame;
    frameSet_.number = frame + callerNumberOffset_;
    return frame;
  }

  bool process() {
    return init_->process(*ekf_, *index_, *camera_, {frameSet_, frames_, features_});
  }

  // Adds the frame to the index and the trail, as the back end does after the start-up.
  void finishFrame(int frame) {
    const int slot = index_->addFrame(frame, kFrameInterval * frame);
    ekf_->augmentCameraTrail(slot - 1);
  }

  // One frame; a false result must leave the filter untouched.
  bool runFrame(const Step& step) {
    const int frame = prepareFrame(step);
    const Eigen::VectorXd state = ekf_->state();
    const Eigen::MatrixXd covariance = ekf_->covariance();
    const bool updated = process();
    if (!updated) {
      EXPECT_EQ(ekf_->state(), state) << "frame " << frame;
      EXPECT_EQ(ekf_->covariance(), covariance) << "frame " << frame;
    }
    finishFrame(frame);
    return updated;
  }

  // Runs the next frame and checks that it made exactly one relative pose update, with the
  // `ekfInitR` floor as its covariance, of the current pose against the reference frame's trail
  // pose, measuring the true motion since `referenceFrame`; or, once that frame has left the trail,
  // against the filter's pose and covariance when the reference was taken (`capture_`): a twin
  // filter given that update must end in the same state and covariance.
  void expectUpdateAnchoredTo(int referenceFrame, const Step& step) {
    const int frame = prepareFrame(step);
    const int k = index_->findFrameNumber(referenceFrame);
    ASSERT_NE(k, 0);
    const Pose reference = truePose(referenceFrame);
    const Pose current = truePose(frame);
    const Eigen::Matrix4d currentToReference =
        util::poseToMatrix(reference.position, reference.orientation).inverse() *
        util::poseToMatrix(current.position, current.orientation);
    RelativePoseMeasurement measurement;
    measurement.position = currentToReference.topRightCorner<3, 1>();
    measurement.orientation = orientationOf(currentToReference.topLeftCorner<3, 3>());
    const double floor = parameters_.part<OdometryFilterParameters>().ekfInitR;
    measurement.covariance.setZero();
    measurement.covariance.diagonal() << floor, floor, floor, 4 * floor, 4 * floor, 4 * floor;

    auto twin = createEKF(support::ekfParameters(parameters_));
    twin->setState(ekf_->state());
    twin->setCovariance(ekf_->covariance());
    if (k > 0) {
      twin->relativePoseUpdate(measurement, k - 1);
    } else {
      twin->relativePoseUpdate(measurement, capture_);
    }

    ASSERT_TRUE(process());
    const Eigen::VectorXd& state = ekf_->state();
    EXPECT_LT((state - twin->state()).cwiseAbs().maxCoeff(), 1e-6)
        << "filter " << state.head(10).transpose() << "\ntwin   "
        << twin->state().head(10).transpose();
    const Eigen::MatrixXd& P = ekf_->covariance();
    EXPECT_LT((P - twin->covariance()).cwiseAbs().maxCoeff(), 1e-9 * P.cwiseAbs().maxCoeff());
    finishFrame(frame);
  }

  // The filter's current pose and its plain covariance over the position and quaternion entries.
  HeldPose currentPose() const {
    const std::array<int, 7> entries = ekf_->layout().poseEntries(-1);
    const double scale = parameters_.part<OdometryPropagationParameters>().noiseScale *
                         parameters_.part<OdometryPropagationParameters>().noiseScale;
    HeldPose result{ekf_->getPosition(), ekf_->getOrientation(), {}};
    for (int i = 0; i < 7; ++i) {
      for (int j = 0; j < 7; ++j) {
        result.covariance(i, j) = ekf_->covariance()(entries[i], entries[j]) / scale;
      }
    }
    return result;
  }

  support::ParameterRecord parameters_;
  std::shared_ptr<const tracker::Camera> camera_;
  std::vector<Eigen::Vector3d> landmarks_;
  tracker::FrameSetConfig config_;
  tracker::Frame frameStore_[2];
  std::vector<tracker::Frame*> frames_;
  tracker::FrameSet frameSet_;
  std::unique_ptr<EKF> ekf_;
  std::unique_ptr<EkfStateIndex> index_;
  std::unique_ptr<EkfInit> init_;
  std::vector<tracker::Feature> features_;
  int nextFrame_ = 0;
  Eigen::Vector3d positionError_ = Eigen::Vector3d(0.05, -0.03, 0.02);
  Eigen::Matrix3d rotationError_ =
      Eigen::AngleAxisd(0.03, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  std::vector<int> outliers_;
  double pixelNoise_ = 0.0;
  // Pixels by which stereo points of camera 0 lie off its own observation, up and down, the same
  // for a track in every frame as a rig's calibration mismatch puts them.
  double stereoMismatch_ = 0.0;
  bool still_ = false;  // the rig rests at the pose of frame 0
  std::mt19937 noise_;
  // The caller's frame number is the frame index plus this.
  int callerNumberOffset_ = 1000;
  HeldPose capture_;  // the filter's pose at the frame that took the reference
};

TEST(CreateEkfInit, YieldsNothingWithoutIndependentStereoTriangulation) {
  support::ParameterRecord parameters;
  parameters.part<OdometryTriangulationParameters>().useIndependentStereoTriangulation = false;
  EXPECT_EQ(createEkfInit(parameters.whole), nullptr);
}

TEST(CreateEkfInit, RefusesMonoSettings) {
  support::ParameterRecord parameters;
  parameters.part<TrackerStereoParameters>().useStereo = false;
  EXPECT_THAT([&] { createEkfInit(parameters.whole); },
              testing::ThrowsMessage<std::runtime_error>(
                  testing::StrEq("useIndependentStereoTriangulation needs useStereo")));
}

// The solve's error reaches the measured motion's residual through the map that weighs the
// measurement: a sign or a lever-arm slip there would misstate its covariance.
TEST(RelativePoseBySolveError, MatchesFiniteDifferencesOfTheResidual) {
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  imuToCamera.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(1.2, Eigen::Vector3d(1, -1, 2).normalized()).toRotationMatrix();
  imuToCamera.topRightCorner<3, 1>() << 0.2, -0.1, 0.15;  // a long lever arm shows its term
  const Pose reference{
      Eigen::Vector3d(0.3, -0.2, 1.0),
      orientationOf(
          Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 0).normalized()).toRotationMatrix())};
  const Pose current{
      Eigen::Vector3d(0.5, 0.1, 0.9),
      orientationOf(
          Eigen::AngleAxisd(0.7, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix())};
  // The true motion from the reference camera's frame into the current one, which the solve
  // times the reference camera's pose gives.
  const Eigen::Matrix4d referenceToCurrentCamera =
      imuToCamera * util::poseToMatrix(current.position, current.orientation).inverse() *
      util::poseToMatrix(reference.position, reference.orientation) * imuToCamera.inverse();
  const auto residual = [&](const Eigen::VectorXd& error) -> Eigen::VectorXd {
    Eigen::Matrix4d cameraError = Eigen::Matrix4d::Identity();
    const Eigen::Vector3d angle = error.head<3>();
    if (angle.norm() > 0.0) {
      cameraError.topLeftCorner<3, 3>() =
          Eigen::AngleAxisd(angle.norm(), angle.normalized()).toRotationMatrix();
    }
    cameraError.topRightCorner<3, 1>() = error.tail<3>();
    RelativePoseMeasurement measurement;
    util::inverseTimesMatrixToPose(cameraError * referenceToCurrentCamera * imuToCamera,
                                   imuToCamera,
                                   measurement.position,
                                   measurement.orientation);
    return relativePoseResidual(measurement,
                                reference.position,
                                reference.orientation,
                                current.position,
                                current.orientation,
                                nullptr);
  };
  EXPECT_LT(residual(Eigen::VectorXd::Zero(6)).norm(), 1e-12);
  testsupport::expectJacobianNear(
      residual, Eigen::VectorXd::Zero(6), 1e-6, relativePoseBySolveError(imuToCamera), 1e-6, 1e-9);
}

// Sequences of frames with the start-up's result for each. A reference needs 20 stereo points of
// camera 0 when it is taken; then 3 or more correspondences run the estimator (which wants
// `ekfInitMinInliers` = 10), 2 or fewer drop the reference.
TEST_F(EkfInitRig, TakesUsesAndDropsItsReference) {
  struct FrameResult {
    Step step;
    bool updated;
  };
  struct Case {
    const char* name;
    std::vector<FrameResult> frames;
  };
  const Case cases[] = {
      {"20 points make a reference", {{{20}, false}, {{20}, true}, {{20}, true}}},
      {"19 points make none", {{{19}, false}, {{30}, false}, {{30}, true}}},
      {"second-camera tracks count for no reference",
       {{{19, 10}, false}, {{30}, false}, {{30}, true}}},
      // Only two reference tracks are seen by camera 0, although the previous frame holds them all.
      {"second-camera tracks give no correspondence",
       {{{25}, false}, {{2, 23}, false}, {{30}, false}, {{30}, true}}},
      {"two correspondences drop the reference",
       {{{30}, false}, {{30}, true}, {{2}, false}, {{30}, false}, {{30}, true}}},
      {"three correspondences keep it for a failed estimate",
       {{{30}, false}, {{3}, false}, {{30}, true}}},
      {"too few inliers keep it", {{{30}, false}, {{30, 0, false, 21}, false}, {{30}, true}}},
      {"a reference frame gone from the trail is kept",
       {{{30}, false}, {{30, 0, true}, true}, {{30, 0, true}, true}, {{30}, true}}},
      // Off its sample a start's first frame has no moved points; the next takes the reference.
      {"a first frame off its sample gives none",
       {{{30, 0, false, 0, 0.002}, false},
        {{30, 0, false, 0, 0.002}, false},
        {{30, 0, false, 0, 0.002}, true}}},
      {"off its sample only points the previous frame saw count",
       {{{19}, false},
        {{30, 0, false, 0, 0.002}, false},
        {{30, 0, false, 0, 0.002}, false},
        {{30, 0, false, 0, 0.002}, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(runFrame(c.frames[i].step), c.frames[i].updated);
      EXPECT_FALSE(init_->isDone());
    }
  }
}

TEST_F(EkfInitRig, CountsUpdatesSinceTheReferenceWasLastLost) {
  parameters_.part<OdometryTrailParameters>().cameraTrailLength = 8;  // done after 4 updates
  build();
  const std::vector<Step> steps = {{30}, {30}, {30}, {30}, {2}, {30}, {30}, {30}, {30}};
  const std::vector<bool> updated = {false, true, true, true, false, false, true, true, true};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runFrame(steps[i]), updated[i]);
    EXPECT_FALSE(init_->isDone());
  }
  EXPECT_TRUE(runFrame({30}));
  EXPECT_TRUE(init_->isDone());
}

TEST_F(EkfInitRig, IsDoneAfterHalfTheTrailLength) {
  struct Case {
    int trailLength;
    int updates;
  };
  const Case cases[] = {{1, 0}, {7, 3}, {20, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trailLength);
    parameters_.part<OdometryTrailParameters>().cameraTrailLength = c.trailLength;
    parameters_.part<OdometryTrailParameters>().cameraTrailHanoiLength = 0;
    build();
    EXPECT_EQ(init_->isDone(), c.updates == 0);
    if (c.updates == 0) continue;
    EXPECT_FALSE(runFrame({30}));
    for (int i = 0; i < c.updates; ++i) {
      EXPECT_FALSE(init_->isDone()) << "after " << i << " updates";
      EXPECT_TRUE(runFrame({30}));
    }
    EXPECT_TRUE(init_->isDone());
  }
}

TEST_F(EkfInitRig, MonoRigEndsTheStartUpWithoutTouchingTheFilter) {
  build(false);
  EXPECT_FALSE(init_->isDone());
  const Eigen::VectorXd state = ekf_->state();
  const Eigen::MatrixXd covariance = ekf_->covariance();
  EXPECT_TRUE(process());
  EXPECT_TRUE(init_->isDone());
  EXPECT_EQ(ekf_->state(), state);
  EXPECT_EQ(ekf_->covariance(), covariance);
  // Were it called again, it would still do nothing.
  EXPECT_FALSE(runFrame({30}));
  EXPECT_FALSE(runFrame({30}));
}

// The measured pose is the true motion since the reference frame applied to that frame's present
// trail pose, whatever error the filter had when it took the reference. Tracks that slide off
// their landmark after the reference must not bend it, nor, on a resting rig, stereo points whose
// direction is off camera 0's observation by a pair's mismatch.
TEST_F(EkfInitRig, MeasuresThePoseAnchoredToTheReferenceTrailPose) {
  struct Case {
    const char* name;
    Eigen::Vector3d positionError;
    double rotationError;
    bool correctTrail;  // the reference's trail pose is set to the truth after the reference
    double stereoMismatch;
    bool still;
  };
  const Case cases[] = {
      {"exact filter", Eigen::Vector3d::Zero(), 0.0, false, 0.0, false},
      {"filter off at the reference", Eigen::Vector3d(0.2, -0.1, 0.05), 0.05, false, 0.0, false},
      {"reference pose corrected later", Eigen::Vector3d(0.2, -0.1, 0.05), 0.05, true, 0.0, false},
      {"resting rig, stereo points off camera 0's rays",
       Eigen::Vector3d(0.2, -0.1, 0.05),
       0.05,
       false,
       0.5,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    positionError_ = c.positionError;
    rotationError_ = Eigen::AngleAxisd(c.rotationError, Eigen::Vector3d(1, -1, 2).normalized())
                         .toRotationMatrix();
    stereoMismatch_ = c.stereoMismatch;
    still_ = c.still;
    outliers_.clear();
    build();
    ASSERT_FALSE(runFrame({30}));
    outliers_ = {3, 10, 17, 24};
    if (c.correctTrail) setPose(0, truePose(0));
    for (int frame = 1; frame <= 3; ++frame) {
      SCOPED_TRACE(frame);
      expectUpdateAnchoredTo(0, {30});
    }
  }
}

// Vision sees the motion since the reference frame, not where the two frames lie: moving the
// current and the reference trail pose together by one rigid motion of the world must gain no
// information, while moving the current pose alone gains much.
TEST_F(EkfInitRig, LeavesACommonMoveOfTheCurrentAndReferencePosesUnobserved) {
  build();
  ASSERT_FALSE(runFrame({30}));
  const int frame = prepareFrame({30});
  const int reference = index_->findFrameNumber(0) - 1;
  ASSERT_GE(reference, 0);
  // The trail pose is a copy of the pose it was taken from; the motion since then is as
  // uncertain as a propagation leaves it.
  const double scale = parameters_.part<OdometryPropagationParameters>().noiseScale *
                       parameters_.part<OdometryPropagationParameters>().noiseScale;
  Eigen::MatrixXd P = ekf_->covariance();
  P.topLeftCorner(10, 10) += 1e-2 * scale * Eigen::MatrixXd::Identity(10, 10);
  ekf_->setCovariance(P);
  const EkfStateLayout& layout = ekf_->layout();
  const Eigen::VectorXd x = ekf_->state();
  // The state with pose `trail` (-1 the current one) moved by the motion exp(ω) of the world
  // followed by a shift u: p -> exp(ω×) p + u, and R(q) -> R(q) exp(ω×)ᵀ, i.e. q -> q ⊗ q_ω*.
  auto moved = [&](const Eigen::VectorXd& state, int trail, const Eigen::Matrix<double, 6, 1>& g) {
    Eigen::VectorXd result = state;
    const Eigen::Vector3d omega = g.tail<3>();
    const Eigen::Quaterniond turn =
        omega.norm() > 0.0 ? Eigen::Quaterniond(Eigen::AngleAxisd(omega.norm(), omega.normalized()))
                           : Eigen::Quaterniond::Identity();
    auto position = result.segment<3>(layout.positionIndex(trail));
    position = turn * Eigen::Vector3d(position) + g.head<3>();
    auto orientation = result.segment<4>(layout.orientationIndex(trail));
    orientation =
        util::wxyzFromQuaternion(util::quaternionFromWxyz(orientation) * turn.conjugate());
    return result;
  };
  // Directions in the state by central differences.
  constexpr double kStep = 1e-6;
  auto direction = [&](const Eigen::Matrix<double, 6, 1>& g, bool both) {
    auto apply = [&](double sign) {
      Eigen::VectorXd state = moved(x, -1, sign * kStep * g);
      return both ? moved(state, reference, sign * kStep * g) : state;
    };
    return Eigen::VectorXd((apply(1.0) - apply(-1.0)) / (2.0 * kStep));
  };
  auto information = [](const Eigen::MatrixXd& P, const Eigen::VectorXd& v) {
    return v.dot(P.ldlt().solve(v));
  };
  std::vector<Eigen::VectorXd> common, alone;
  for (int k = 0; k < 6; ++k) {
    common.push_back(direction(Eigen::Matrix<double, 6, 1>::Unit(k), true));
    alone.push_back(direction(Eigen::Matrix<double, 6, 1>::Unit(k), false));
  }
  const Eigen::MatrixXd before = ekf_->covariance();
  ASSERT_TRUE(process());
  const Eigen::MatrixXd after = ekf_->covariance();
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const double prior = information(before, common[k]);
    EXPECT_NEAR(information(after, common[k]), prior, 1e-6 * prior);
    EXPECT_GT(information(after, alone[k]), 100.0 * information(before, alone[k]));
  }
  finishFrame(frame);
}

// A resting device drops its previous frame every frame, so the reference frame soon leaves the
// trail; the start-up must go on measuring and finish.
TEST_F(EkfInitRig, MeasuresFromTheReferencePoseAfterItsFrameLeftTheTrail) {
  parameters_.part<OdometryTrailParameters>().cameraTrailLength = 8;  // done after 4 updates
  build();
  const int frame = prepareFrame({30});
  capture_ = currentPose();
  ASSERT_FALSE(process());
  finishFrame(frame);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(init_->isDone());
    expectUpdateAnchoredTo(0, {30, 0, true});
    ASSERT_LT(index_->findFrameNumber(0), 0);
  }
  EXPECT_TRUE(init_->isDone());
}

// With an exact reference pose the measurement is the true pose itself.
TEST_F(EkfInitRig, PullsAnExactlyAnchoredFilterToTheTruePose) {
  positionError_.setZero();
  rotationError_.setIdentity();
  build();
  ASSERT_FALSE(runFrame({30}));
  // Off by 30 cm and 0.1 rad before the update, with the current pose's variance (1 plain) far
  // above the reference trail pose's and `ekfInitR`, so that the current pose takes the
  // correction.
  positionError_ = Eigen::Vector3d(0.3, 0.0, -0.1);
  rotationError_ = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const double scale = parameters_.part<OdometryPropagationParameters>().noiseScale *
                       parameters_.part<OdometryPropagationParameters>().noiseScale;
  Eigen::MatrixXd P = ekf_->covariance();
  P.topLeftCorner(10, 10) += scale * Eigen::MatrixXd::Identity(10, 10);
  ekf_->setCovariance(P);
  const int frame = prepareFrame({30});
  ASSERT_TRUE(process());
  const Pose truth = truePose(frame);
  EXPECT_LT((ekf_->getPosition() - truth.position).norm(), 1e-3);
  const Eigen::Vector4d q = ekf_->getOrientation();
  EXPECT_LT(std::min((q - truth.orientation).norm(), (q + truth.orientation).norm()), 1e-3);
  EXPECT_LT(ekf_->getPositionCovariance().trace(), 1e-2 * P.topLeftCorner(3, 3).trace());
}

// The state index records the running frame index; the caller's frame numbers may skip, repeat or
// name another frame of the trail, and must not decide which trail pose anchors the measurement.
TEST_F(EkfInitRig, FindsTheReferenceFrameByItsFrameIndex) {
  callerNumberOffset_ = -2;  // the reference frame's number is the index of an older trail pose
  build();
  for (int frame = 0; frame < 3; ++frame) ASSERT_FALSE(runFrame({19}));
  ASSERT_FALSE(runFrame({30}));
  expectUpdateAnchoredTo(3, {30});
  expectUpdateAnchoredTo(3, {30});
}

// A frame handed in twice has no trail pose yet to anchor a measurement to.
TEST_F(EkfInitRig, DoesNotMeasureTheReferenceFrameAgainstItself) {
  build();
  const int frame = prepareFrame({30});
  ASSERT_FALSE(process());
  const Eigen::VectorXd state = ekf_->state();
  const Eigen::MatrixXd covariance = ekf_->covariance();
  EXPECT_FALSE(process());
  EXPECT_EQ(ekf_->state(), state);
  EXPECT_EQ(ekf_->covariance(), covariance);
  finishFrame(frame);
  expectUpdateAnchoredTo(frame, {30});
}

class RecordingVisualizer final : public DebugVisualizer {
 public:
  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  void visualizeEkfInitPoints(const std::vector<Eigen::Vector3f>& points) override {
    pointLists.push_back(points);
  }
  void visualizeEkfInitPose(const Eigen::Matrix4f& cameraToWorld) override {
    poses.push_back(cameraToWorld);
  }

  std::vector<std::vector<Eigen::Vector3f>> pointLists;
  std::vector<Eigen::Matrix4f> poses;
};

// Each referenced frame shows the reference points matched so far and the measured camera pose.
TEST_F(EkfInitRig, ShowsMatchedReferencePointsAndTheMeasuredCameraPose) {
  positionError_.setZero();
  rotationError_.setIdentity();
  build();
  RecordingVisualizer visualizer;
  init_->setDebugVisualizer(&visualizer);
  ASSERT_FALSE(runFrame({30}));
  EXPECT_TRUE(visualizer.pointLists.empty());
  ASSERT_TRUE(runFrame({30}));
  const std::vector<tracker::Feature> matched = features_;
  ASSERT_TRUE(runFrame({25}));
  ASSERT_EQ(visualizer.pointLists.size(), 2u);
  EXPECT_TRUE(visualizer.pointLists[0].empty());
  ASSERT_EQ(visualizer.pointLists[1].size(), matched.size());
  for (std::size_t i = 0; i < matched.size(); ++i) {
    const Eigen::Vector3d& landmark = landmarks_[matched[i].id];
    EXPECT_LT((visualizer.pointLists[1][i].cast<double>() - landmark).norm(), 1e-5) << i;
  }
  ASSERT_EQ(visualizer.poses.size(), 2u);
  for (int frame = 1; frame <= 2; ++frame) {
    const Pose truth = truePose(frame);
    const Eigen::Matrix4d cameraToWorld =
        util::poseMatrixTimesInverse(truth.position, truth.orientation, imuToCamera(0.0));
    EXPECT_LT((visualizer.poses[frame - 1].cast<double>() - cameraToWorld).cwiseAbs().maxCoeff(),
              1e-5)
        << frame;
  }
  // The points gather until a new reference is taken.
  ASSERT_FALSE(runFrame({2}));
  ASSERT_EQ(visualizer.pointLists.size(), 3u);
  EXPECT_EQ(visualizer.pointLists[2].size(), matched.size() + 25);
  ASSERT_FALSE(runFrame({30}));
  ASSERT_TRUE(runFrame({30}));
  ASSERT_EQ(visualizer.pointLists.size(), 4u);
  EXPECT_TRUE(visualizer.pointLists[3].empty());
  init_->setDebugVisualizer(nullptr);
  ASSERT_TRUE(runFrame({30}));
  EXPECT_EQ(visualizer.poses.size(), 3u);
  EXPECT_EQ(visualizer.pointLists.size(), 4u);
}

// The pose is applied with the uncertainty its solve shows: noise-free pixels leave the `ekfInitR`
// floor, noisy ones a variance that covers the measured poses' real error without burying them.
TEST_F(EkfInitRig, WeighsThePoseByTheSolvesOwnUncertainty) {
  struct Case {
    double pixelNoise;
    double minClaimedToError;  // the claimed standard deviation against the RMS error
    double maxClaimedToError;
  };
  // Noise-free, the pose is exact and the claim is the floor. (Noise near the RANSAC's inlier
  // threshold is truncated by it, and the claim then falls below the error.)
  const Case cases[] = {{0.0, 0.0, 1e9}, {0.5, 0.5, 4.0}, {1.0, 0.5, 4.0}};
  const double noiseScale2 = parameters_.part<OdometryPropagationParameters>().noiseScale *
                             parameters_.part<OdometryPropagationParameters>().noiseScale;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixelNoise);
    positionError_.setZero();
    rotationError_.setIdentity();
    pixelNoise_ = c.pixelNoise;
    build();
    RecordingVisualizer visualizer;
    init_->setDebugVisualizer(&visualizer);
    ASSERT_FALSE(runFrame({40}));
    double claimed = 0.0;
    double error = 0.0;
    constexpr int kFrames = 8;
    for (int i = 0; i < kFrames; ++i) {
      const int frame = prepareFrame({40});
      // A current pose far wider than any measurement on an all but exact reference pose: the
      // posterior is the measurement's covariance.
      const int dim = ekf_->getStateDimension();
      Eigen::MatrixXd P = 1e-12 * noiseScale2 * Eigen::MatrixXd::Identity(dim, dim);
      P.topLeftCorner(10, 10) += noiseScale2 * Eigen::MatrixXd::Identity(10, 10);
      ekf_->setCovariance(P);
      ASSERT_TRUE(process());
      claimed += ekf_->getPositionCovariance().trace() / (3.0 * noiseScale2);
      const Pose truth = truePose(frame);
      const Eigen::Vector3d trueCentre =
          util::poseMatrixTimesInverse(truth.position, truth.orientation, imuToCamera(0.0))
              .topRightCorner<3, 1>();
      const Eigen::Vector3d centre = visualizer.poses.back().topRightCorner<3, 1>().cast<double>();
      error += (centre - trueCentre).squaredNorm() / 3.0;
      finishFrame(frame);
    }
    claimed = std::sqrt(claimed / kFrames);
    error = std::sqrt(error / kFrames);
    std::printf("pixel noise %.1f: claimed %.2f mm, error %.2f mm\n",
                c.pixelNoise,
                1e3 * claimed,
                1e3 * error);
    if (c.pixelNoise == 0.0) {
      EXPECT_NEAR(claimed, std::sqrt(parameters_.part<OdometryFilterParameters>().ekfInitR), 1e-5);
      continue;
    }
    EXPECT_GE(claimed, c.minClaimedToError * error);
    EXPECT_LE(claimed, c.maxClaimedToError * error);
  }
}

// The stereo points as the visual update's track bookkeeping triangulates them from the tracker's
// pixels of both cameras: with an exact filter every measured camera pose is the true one.
TEST_F(EkfInitRig, StartsUpFromTracksRecordedByTheVisualUpdate) {
  positionError_.setZero();
  rotationError_.setIdentity();
  build();
  RecordingVisualizer visualizer;
  init_->setDebugVisualizer(&visualizer);
  Output output;
  std::vector<std::size_t> recorded;
  for (int frame = 0; frame <= 3; ++frame) {
    SCOPED_TRACE(frame);
    ekf_->resetTime(kFrameInterval * frame);
    setPose(-1, predictedPose(frame));
    index_->poses[0].frameNumber = frame;
    index_->poses[0].time = kFrameInterval * frame;
    features_.clear();
    for (int id = 0; id < kLandmarks && features_.size() < 30; ++id) {
      tracker::Feature feature;
      feature.id = id;
      bool visible = true;
      for (std::size_t c = 0; c < 2; ++c) {
        Eigen::Vector2d pixel;
        visible = visible && project(inCamera(frame, c, id), pixel);
        feature.cameras[c] = static_cast<std::int32_t>(c);
        feature.status[c] = tracker::Feature::Status::TRACKED;
        feature.pixels[c] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
      }
      if (visible) features_.push_back(feature);
    }
    updateStateIndexTracks(*index_,
                           features_,
                           output,
                           recorded,
                           frames_,
                           parameters_.part<OdometryTriangulationParameters>(),
                           nullptr);
    ASSERT_EQ(recorded.size(), 30u);
    frameSet_.frameIndex = frame;
    EXPECT_EQ(process(), frame > 0);
    finishFrame(frame);
  }
  ASSERT_EQ(visualizer.poses.size(), 3u);
  for (int frame = 1; frame <= 3; ++frame) {
    const Pose truth = truePose(frame);
    const Eigen::Matrix4d cameraToWorld =
        util::poseMatrixTimesInverse(truth.position, truth.orientation, imuToCamera(0.0));
    EXPECT_LT((visualizer.poses[frame - 1].cast<double>() - cameraToWorld).cwiseAbs().maxCoeff(),
              1e-4)
        << frame;
  }
}

// Noisy pixels and outliers make the RANSAC's draws matter: the same seed gives the same filter.
TEST_F(EkfInitRig, RepeatsItsUpdatesForAFixedSeed) {
  pixelNoise_ = 0.5;
  outliers_ = {1, 8, 15, 22, 29};
  Eigen::VectorXd states[2];
  Eigen::MatrixXd covariances[2];
  for (int run = 0; run < 2; ++run) {
    build();
    ASSERT_FALSE(runFrame({30}));
    for (int frame = 1; frame <= 4; ++frame) ASSERT_TRUE(runFrame({30}));
    states[run] = ekf_->state();
    covariances[run] = ekf_->covariance();
  }
  EXPECT_EQ(states[0], states[1]);
  EXPECT_EQ(covariances[0], covariances[1]);
}

}  // namespace
}  // namespace odometry
