#include "odometry/state_view.hpp"

#include "codegen/parameters.hpp"
#include "odometry/output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

// Records what getLandmark was asked.
class RecordingView final : public StateView {
 public:
  bool isValid() const override { return true; }
  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d&) const override { return {}; }
  Eigen::Matrix4d trailCameraToWorld(const Eigen::Matrix4d&) const override { return {}; }
  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d&) const override { return {}; }
  Eigen::Matrix4d trailWorldToCamera(const Eigen::Matrix4d&) const override { return {}; }
  bool getLandmark(int trackId,
                   bool allowTriangulation,
                   Eigen::Vector3d& worldPoint,
                   double minTriangulatedDistance,
                   double minDistance,
                   double maxDistance) const override {
    askedTrack = trackId;
    askedTriangulation = allowTriangulation;
    askedLimits = {minTriangulatedDistance, minDistance, maxDistance};
    worldPoint = {1, 2, 3};
    return true;
  }
  int getTrailLength() const override { return 0; }
  Eigen::Vector3d getTrailPosition(int) const override { return {}; }
  Eigen::Vector4d getTrailOrientation(int) const override { return {}; }
  double getTrailTime(int) const override { return 0.0; }
  int getTrailFrameNumber(int) const override { return 0; }
  int findTrailPoseByTime(double) const override { return 0; }

  mutable int askedTrack = -1;
  mutable bool askedTriangulation = false;
  mutable Eigen::Vector3d askedLimits = Eigen::Vector3d::Zero();
};

// With stereo, landmarks must come from stereo points only; the limits must reach the view in
// the right places.
TEST(GetLandmarkWithLimits, TriangulatesOnlyWithoutStereoAndWhenAllowed) {
  struct Case {
    bool useStereo;
    bool noTriangulation;
    bool expected;
  };
  const Case cases[] = {
      {false, false, true}, {false, true, false}, {true, false, false}, {true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "useStereo " << c.useStereo << ", noTriangulation " << c.noTriangulation);
    Parameters parameters;
    parameters.tracker.useStereo = c.useStereo;
    parameters.odometry.triangulationMinDist = 0.5;
    parameters.odometry.triangulationMaxDist = 40.0;
    RecordingView view;
    Eigen::Vector3d point;
    EXPECT_TRUE(getLandmarkWithLimits(view, 12, parameters, c.noTriangulation, point));
    EXPECT_EQ(point, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(view.askedTrack, 12);
    EXPECT_EQ(view.askedTriangulation, c.expected);
    EXPECT_EQ(view.askedLimits, Eigen::Vector3d(0.5, 0.5, 40.0));
  }
}

// A tracking output at (1, 2, 3) whose world-to-IMU orientation turns world x onto IMU y, with a
// two-item pose trail and three points (one without a track id, one id given twice).
Output trackingOutput() {
  Output output;
  output.status = 2;
  output.time = 10.0;
  output.frameNumber = 40;
  output.position = {1, 2, 3};
  const double h = std::sqrt(0.5);
  output.orientation = {h, 0, 0, h};
  output.poseTrail = std::make_shared<std::vector<PoseTrailItem>>();
  output.poseTrail->push_back({9.5, 39, {0, 0, 0}, {1, 0, 0, 0}});
  output.poseTrail->push_back({9.0, 38, {-1, 0, 0}, {1, 0, 0, 0}});
  output.points = std::make_shared<std::vector<VisualUpdatePoint>>();
  output.points->push_back({5, 0, {1, 1}, {5, 5, 5}});
  output.points->push_back({-1, 0, {1, 1}, {9, 9, 9}});
  output.points->push_back({5, 0, {1, 1}, {6, 6, 6}});
  return output;
}

// The output's orientation takes world vectors into the IMU frame (world x onto IMU y), so the
// IMU's x axis points along world -y; a rotation read the other way round would give +y.
TEST(OutputStateView, TransformsFollowTheOutputPoseConvention) {
  const auto view = createOutputStateView();
  view->update(trackingOutput(), false);
  ASSERT_TRUE(view->isValid());
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  imuToCamera(0, 3) = 0.1;  // the camera sits 0.1 m along IMU -x
  const Eigen::Matrix4d cameraToWorld = view->cameraToWorld(imuToCamera);
  EXPECT_TRUE(cameraToWorld.col(0).head(3).isApprox(Eigen::Vector3d(0, -1, 0), 1e-12))
      << cameraToWorld;
  EXPECT_TRUE(cameraToWorld.col(3).head(3).isApprox(Eigen::Vector3d(1, 2.1, 3), 1e-12))
      << cameraToWorld;
  EXPECT_TRUE((view->worldToCamera(imuToCamera) * cameraToWorld)
                  .isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  const Eigen::Matrix4d trail = view->trailCameraToWorld(Eigen::Matrix4d::Identity());
  EXPECT_TRUE(trail.isApprox(Eigen::Matrix4d::Identity(), 1e-12)) << "trail item 0 is the origin";
  EXPECT_TRUE(view->trailWorldToCamera(imuToCamera).isApprox(imuToCamera, 1e-12));

  Output noTrail = trackingOutput();
  noTrail.poseTrail.reset();
  view->update(noTrail, false);
  EXPECT_TRUE(view->trailCameraToWorld(imuToCamera).isApprox(cameraToWorld, 1e-12));
}

TEST(OutputStateView, AnswersTrailAndLandmarksFromTheStoredOutput) {
  const auto view = createOutputStateView();
  EXPECT_FALSE(view->isValid());
  EXPECT_EQ(view->getTrailLength(), 0);
  EXPECT_EQ(view->cameraToWorld(Eigen::Matrix4d::Constant(2.0)), Eigen::Matrix4d::Identity());

  view->update(trackingOutput(), false);
  EXPECT_EQ(view->getTrailLength(), 2);
  EXPECT_EQ(view->getTrailPosition(-1), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(view->getTrailPosition(1), Eigen::Vector3d(-1, 0, 0));
  EXPECT_EQ(view->getTrailTime(-1), 10.0);
  EXPECT_EQ(view->getTrailTime(0), 9.5);
  EXPECT_EQ(view->getTrailFrameNumber(-1), 40);
  EXPECT_EQ(view->getTrailFrameNumber(1), 38);
  EXPECT_THROW(view->getTrailPosition(2), std::out_of_range);
  EXPECT_EQ(view->findTrailPoseByTime(9.1), 1);
  EXPECT_EQ(view->findTrailPoseByTime(9.25), 0) << "ties go to the newer item";
  EXPECT_EQ(view->findTrailPoseByTime(100.0), 0);

  Eigen::Vector3d point;
  EXPECT_TRUE(view->getLandmark(5, false, point, 0.0, 0.0, 0.0));
  EXPECT_EQ(point, Eigen::Vector3d(6, 6, 6)) << "the later point of an id wins";
  EXPECT_FALSE(view->getLandmark(-1, true, point, 0.0, 0.0, 0.0));

  // A lost output keeps answering from its data but is not valid.
  Output lost = trackingOutput();
  lost.status = 3;
  lost.points.reset();
  view->update(lost, true);
  EXPECT_FALSE(view->isValid());
  EXPECT_EQ(view->getTrailLength(), 0);
  EXPECT_EQ(view->findTrailPoseByTime(9.1), 1);
  EXPECT_TRUE(view->getLandmark(5, false, point, 0.0, 0.0, 0.0)) << "points kept";
  view->update(lost, false);
  EXPECT_FALSE(view->getLandmark(5, false, point, 0.0, 0.0, 0.0));
}

}  // namespace
}  // namespace odometry
