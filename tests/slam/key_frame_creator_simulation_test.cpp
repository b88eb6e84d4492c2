// Key frames made from rendered views of the simulated room, through the creator and its feature
// stage with the real ORB extractor, matcher and triangulator, against the room's true surface.

#include "codegen/tracker_stereo_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/key_frame_cameras.hpp"
#include "slam/key_frame_creator.hpp"
#include "slam/key_frame_feature_stage.hpp"
#include "slam/key_frame_source.hpp"
#include "slam/key_frame_step.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/tracker_frames.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include "support/simulator.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Provides a simulated two-camera rig whose images are rendered on request and whose true poses
// and room surface are known, so results can be checked without recorded data. A test that changes
// parameters_ must do so before it builds its frame series and stage from them.
class KeyFrameCreatorSimulationTest : public testing::Test {
 protected:
  KeyFrameCreatorSimulationTest() {
    sim::SimulatorSettings settings;
    // Has to be long enough to contain frame 380, the highest frame number the tests name.
    settings.duration = 20.0;
    simulator_ = sim::buildSimulator(settings);
    for (int i = 0; i < 2; ++i) {
      const api::CameraCalibration calibration = simulator_->cameraCalibration(i);
      imuToCameras_.push_back(calibration.imuToCamera);
      cameras_.push_back(tracker::Camera::build(
          calibration.modelParameters, settings.imageWidth, settings.imageHeight));
    }
  }

  // Camera 0 to world at frame `frame`.
  util::RigidPose worldFromCamera(std::size_t frame) const {
    return util::RigidPose::fromMatrix(sim::worldFromCamera(*simulator_, frame, 0));
  }

  // Runs the stage on the pending key frame of `map`, without tracks.
  bool process(slam::KeyFrameFeatureStage& stage,
               slam::Map& map,
               const tracker::FrameSet& frames,
               const util::RigidPose& relativePose) const {
    // The one empty id map serves for both id arguments. The call dereferences the pending key
    // frame, so beginKeyFrame must have run and commitPendingKeyFrame must not have followed yet.
    const slam::IdMap none;
    return stage.process(map,
                         *map.pendingKeyFrame(),
                         {frames, nullptr, none, none},
                         {map.camera(0), static_cast<float>(cameras_[0]->getFocalLength()), 1},
                         {false, relativePose});
  }

  std::shared_ptr<tracker::FrameSet> frameSet(tracker_frames::FrameSetSeries& series,
                                              std::size_t frame,
                                              int cameras) {
    std::vector<cv::Mat> images;
    for (int i = 0; i < cameras; ++i) {
      // The clone gives each matrix pixels of its own, so it does not depend on how long the
      // rendered bitmap lives.
      images.push_back(simulator_->renderImage(frame, i)->asMat().clone());
    }
    return series.withBitmaps(images);
  }

  // Relative distance errors of the pending key frame's map points seen from `centre` against the
  // room's surface along the same rays.
  std::vector<double> distanceErrors(const slam::Map& map, const Eigen::Vector3d& centre) const {
    std::vector<double> errors;
    for (const std::int32_t id : map.observedMapPointIds(map.pendingKeyFrame()->id)) {
      // Map points and the centre are both in world coordinates. A point 2.06 m along its ray
      // where the surface is at 2 m gives an error of 0.03; points in front of the surface and
      // behind it count alike.
      const Eigen::Vector3d ray = map.mapPoint(id, true).position - centre;
      const double truth = sim::distanceToSurface(simulator_->room(), centre, ray.normalized());
      errors.push_back(std::abs(ray.norm() - truth) / truth);
    }
    return errors;
  }

  const odometry::SlamMapParameters& slam() const {
    return parameters_.part<odometry::SlamMapParameters>();
  }
  const odometry::SlamFeatureParameters& features() const {
    return parameters_.part<odometry::SlamFeatureParameters>();
  }

  support::ParameterRecord parameters_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::vector<Eigen::Matrix4d> imuToCameras_;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
  // As a member of the fixture it outlives the creator and the stage that receive it, which are
  // locals of the tests.
  std::int32_t nextMapPointId_ = 1;
};

// The limit itself counts as within. With no errors the division is 0.0 / 0.0, and the resulting
// NaN fails the EXPECT_GE checks of the callers.
double shareWithin(const std::vector<double>& errors, double limit) {
  std::size_t within = 0;
  for (const double error : errors) within += error <= limit ? 1 : 0;
  return static_cast<double>(within) / static_cast<double>(errors.size());
}

// A stereo input at its true pose, without odometry tracks: the feature stage's points lie within
// 5 % of their distance from the room's surface.
TEST_F(KeyFrameCreatorSimulationTest, StereoKeyFramePointsLieOnTheRoom) {
  tracker_frames::FrameSetSeries series(parameters_.tracker, cameras_, imuToCameras_);
  // Creation already needs a frame set, so frame 120 is rendered here and once more in the loop.
  const auto creator =
      slam::KeyFrameCreator::create(nextMapPointId_,
                                    *frameSet(series, 120, 2),
                                    slam(),
                                    support::defaultPart<odometry::SlamOptimizerParameters>(),
                                    features(),
                                    parameters_.whole,
                                    nullptr);
  const auto search = slam::MapSearch::create();
  std::vector<double> errors;
  for (const std::size_t frame : {120, 140, 380}) {
    SCOPED_TRACE(frame);
    auto map = slam::Map::create();
    slam::SlamInput input;
    input.frameSet = frameSet(series, frame, 2);
    input.frameNumber = static_cast<std::int32_t>(frame);
    slam::SlamInput::TrailPose item;
    // The trail holds camera-from-world poses, the inverse of what worldFromCamera returns. Its
    // single entry carries the frame number of the input, which ties the pose to this image.
    item.pose = worldFromCamera(frame).inverse().toMatrix();
    item.frameNumber = input.frameNumber;
    input.poseTrail.push_back(item);
    creator->createKeyFrame(*map, input, false);
    // Checks the map before its points are measured.
    search->checkConsistency(*map);
    const std::vector<double> frameErrors = distanceErrors(*map, worldFromCamera(frame).position);
    EXPECT_GT(frameErrors.size(), 100u);
    errors.insert(errors.end(), frameErrors.begin(), frameErrors.end());
    // The next round starts with an empty map, so the creator must drop what it still holds from
    // this key frame.
    creator->reset();
  }
  // The points of the three frames are pooled, so a frame with more points weighs more in the
  // share.
  const double share = shareWithin(errors, 0.05);
  EXPECT_GE(share, 0.95) << errors.size() << " points";
  std::printf("stereo key-frame points within 5 %% of their distance: %.1f %% of %zu\n",
              100.0 * share,
              errors.size());
}

// One camera: the first key frame has no previous features to triangulate against, the second,
// 0.3 m on, makes its points from the matches with the first at the relative pose it is given.
TEST_F(KeyFrameCreatorSimulationTest, MonocularKeyFramesTriangulateAgainstTheirPredecessor) {
  // Has to come before the series and the stage are built, since both take their settings from
  // parameters_.
  parameters_.part<odometry::TrackerStereoParameters>().useStereo = false;
  tracker_frames::FrameSetSeries series(parameters_.tracker, {cameras_[0]}, {imuToCameras_[0]});
  const std::size_t first = 130;
  std::size_t second = first + 1;
  // Moves on frame by frame until the camera is at least 0.3 m in a straight line from where it
  // was at frame 130, which gives the triangulation its baseline.
  while ((worldFromCamera(second).position - worldFromCamera(first).position).norm() < 0.3) {
    ++second;
  }
  auto map = slam::Map::create();
  // This test drives the stage without the creator, so it has to add camera 0 itself; process()
  // reads it back through map.camera(0).
  map->addCamera(0).model = slam::CameraModel::fromTrackerCamera(
      support::defaultPart<odometry::SlamOptimizerParameters>(), cameras_[0]);
  const auto firstFrames = frameSet(series, first, 1);
  const auto stage = slam::KeyFrameFeatureStage::create(
      nextMapPointId_, *firstFrames, slam(), features(), parameters_.whole, nullptr);

  map->beginKeyFrame(1).pose = worldFromCamera(first);
  EXPECT_FALSE(process(*stage, *map, *firstFrames, util::RigidPose::identity()));
  EXPECT_TRUE(map->observedMapPointIds(1).empty());
  // Key frame 1 must leave the pending place before key frame 2 is begun, because process() works
  // on whichever key frame is pending.
  map->commitPendingKeyFrame();

  slam::KeyFrame& keyFrame = map->beginKeyFrame(2);
  keyFrame.pose = worldFromCamera(second);
  // Names key frame 1 as the predecessor whose features the new ones are matched with.
  map->setPreviousKeyFrame(2, 1);
  // World coordinates cancel out in this product, leaving the step from the first camera's
  // coordinates to the second's.
  const util::RigidPose currentFromPrevious =
      worldFromCamera(second).inverse() * worldFromCamera(first);
  ASSERT_TRUE(process(*stage, *map, *frameSet(series, second, 1), currentFromPrevious));
  const std::vector<double> errors = distanceErrors(*map, keyFrame.pose.position);
  // An assertion, unlike in the stereo test, so shareWithin is not reached with an empty list.
  ASSERT_GT(errors.size(), 100u);
  const double share = shareWithin(errors, 0.05);
  // The share asked for is lower than the 0.95 of the stereo test.
  EXPECT_GE(share, 0.9) << errors.size() << " points";
  std::printf("monocular key-frame points within 5 %% of their distance: %.1f %% of %zu\n",
              100.0 * share,
              errors.size());
}

}  // namespace
