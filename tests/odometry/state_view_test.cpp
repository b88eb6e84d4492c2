/*
 * Checks the views through which poses, trail items and landmarks are read, whether the data comes
 * from a finished output or straight from the filter and its state index. A recording stub first
 * shows which limits and permissions getLandmarkWithLimits() passes on. The output view answers
 * from what the last update() stored, while the filter view reads the index as it stands and needs
 * update() only to learn the cameras. In both, trail number -1 means the current pose and 0 the
 * newest trail item.
 */
#include "odometry/state_view.hpp"

#include "codegen/odometry_trail_parameters.hpp"
#include "codegen/odometry_triangulation_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/output.hpp"
#include "util/pose_math.hpp"

#include "camera_rig.hpp"
#include "support/default_parameters.hpp"
#include <Eigen/Geometry>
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
  // The fixed answers from here on only complete the interface; the test looks at getLandmark()
  // alone.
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
    // The limits are kept in parameter order in one vector, so a single comparison shows a value
    // that arrived in the wrong place.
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

  // Mutable because getLandmark() is const. The starting values differ from the track and limits
  // the test passes, so a call that never arrives is noticed.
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
  // Triangulation is expected only in the first row, where both switches are off; either one alone
  // is enough to forbid it.
  const Case cases[] = {
      {false, false, true}, {false, true, false}, {true, false, false}, {true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "useStereo " << c.useStereo << ", noTriangulation " << c.noTriangulation);
    support::ParameterRecord parameters;
    parameters.part<TrackerStereoParameters>().useStereo = c.useStereo;
    // The one minimum serves as both lower limits, which is why the view should be asked for (0.5,
    // 0.5, 40).
    parameters.part<OdometryTriangulationParameters>().triangulationMinDist = 0.5;
    parameters.part<OdometryTriangulationParameters>().triangulationMaxDist = 40.0;
    RecordingView view;
    Eigen::Vector3d point;
    EXPECT_TRUE(getLandmarkWithLimits(view,
                                      12,
                                      parameters.part<OdometryTriangulationParameters>(),
                                      parameters.part<TrackerStereoParameters>(),
                                      c.noTriangulation,
                                      point));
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
  // The tests treat status 2 as valid and status 3 as lost.
  output.status = 2;
  output.time = 10.0;
  output.frameNumber = 40;
  output.position = {1, 2, 3};
  // cos 45° = sin 45° = sqrt(0.5), so (h, 0, 0, h) with w first is a quarter turn about z.
  const double h = std::sqrt(0.5);
  output.orientation = {h, 0, 0, h};
  output.poseTrail = std::make_shared<std::vector<PoseTrailItem>>();
  // Trail items run from newest to oldest and continue the current pose: 10.0 s and frame 40, then
  // 9.5 s and 39, then 9.0 s and 38.
  output.poseTrail->push_back({9.5, 39, {0, 0, 0}, {1, 0, 0, 0}});
  output.poseTrail->push_back({9.0, 38, {-1, 0, 0}, {1, 0, 0, 0}});
  output.points = std::make_shared<std::vector<VisualUpdatePoint>>();
  // The two points of track 5 have different positions, so a lookup reveals which of them was
  // kept.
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
  // This maps IMU to camera coordinates, p + (0.1, 0, 0), so the camera centre, which maps to
  // zero, lies at -0.1 on the IMU's x axis.
  imuToCamera(0, 3) = 0.1;  // the camera sits 0.1 m along IMU -x
  const Eigen::Matrix4d cameraToWorld = view->cameraToWorld(imuToCamera);
  EXPECT_TRUE(cameraToWorld.col(0).head(3).isApprox(Eigen::Vector3d(0, -1, 0), 1e-12))
      << cameraToWorld;
  // The IMU's x axis is world -y, so -0.1 along it adds +0.1 to world y: (1, 2, 3) becomes (1,
  // 2.1, 3).
  EXPECT_TRUE(cameraToWorld.col(3).head(3).isApprox(Eigen::Vector3d(1, 2.1, 3), 1e-12))
      << cameraToWorld;
  EXPECT_TRUE((view->worldToCamera(imuToCamera) * cameraToWorld)
                  .isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  const Eigen::Matrix4d trail = view->trailCameraToWorld(Eigen::Matrix4d::Identity());
  EXPECT_TRUE(trail.isApprox(Eigen::Matrix4d::Identity(), 1e-12)) << "trail item 0 is the origin";
  // Trail item 0 has the identity pose, so world-to-camera reduces to the IMU-to-camera transform.
  EXPECT_TRUE(view->trailWorldToCamera(imuToCamera).isApprox(imuToCamera, 1e-12));

  // trackingOutput() builds new vectors on each call, so dropping this trail leaves other outputs
  // alone. Without a trail, the trail transform falls back to the current pose.
  Output noTrail = trackingOutput();
  noTrail.poseTrail.reset();
  view->update(noTrail, false);
  EXPECT_TRUE(view->trailCameraToWorld(imuToCamera).isApprox(cameraToWorld, 1e-12));
}

TEST(OutputStateView, AnswersTrailAndLandmarksFromTheStoredOutput) {
  const auto view = createOutputStateView();
  EXPECT_FALSE(view->isValid());
  EXPECT_EQ(view->getTrailLength(), 0);
  // Before the first update the answer is the identity whatever is passed in; the odd constant
  // matrix would show up if it were multiplied in.
  EXPECT_EQ(view->cameraToWorld(Eigen::Matrix4d::Constant(2.0)), Eigen::Matrix4d::Identity());

  view->update(trackingOutput(), false);
  EXPECT_EQ(view->getTrailLength(), 2);
  EXPECT_EQ(view->getTrailPosition(-1), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(view->getTrailPosition(1), Eigen::Vector3d(-1, 0, 0));
  EXPECT_EQ(view->getTrailTime(-1), 10.0);
  EXPECT_EQ(view->getTrailTime(0), 9.5);
  EXPECT_EQ(view->getTrailFrameNumber(-1), 40);
  EXPECT_EQ(view->getTrailFrameNumber(1), 38);
  // The two items are numbered 0 and 1, so 2 is the first number past the end and throws.
  EXPECT_THROW(view->getTrailPosition(2), std::out_of_range);
  // Time 9.1 is 0.1 s from item 1 and 0.4 s from item 0. The tie below is exact, as 9.0, 9.25 and
  // 9.5 have exact binary values. Times outside the trail give the nearest end.
  EXPECT_EQ(view->findTrailPoseByTime(9.1), 1);
  EXPECT_EQ(view->findTrailPoseByTime(9.25), 0) << "ties go to the newer item";
  EXPECT_EQ(view->findTrailPoseByTime(100.0), 0);

  Eigen::Vector3d point;
  // Stored points need no permission to triangulate, and a maximum distance of 0 does not exclude
  // them.
  EXPECT_TRUE(view->getLandmark(5, false, point, 0.0, 0.0, 0.0));
  EXPECT_EQ(point, Eigen::Vector3d(6, 6, 6)) << "the later point of an id wins";
  // A stored point does carry the id -1, but that marks a point without a track and must not be
  // found as one.
  EXPECT_FALSE(view->getLandmark(-1, true, point, 0.0, 0.0, 0.0));

  // A lost output keeps answering from its data but is not valid.
  Output lost = trackingOutput();
  lost.status = 3;
  lost.points.reset();
  // With true as the second argument the points of the previous update survive an output that has
  // none; the update with false further down drops them.
  view->update(lost, true);
  EXPECT_FALSE(view->isValid());
  // The length reads 0 while the output is lost, although the search by time below still finds the
  // stored items.
  EXPECT_EQ(view->getTrailLength(), 0);
  EXPECT_EQ(view->findTrailPoseByTime(9.1), 1);
  EXPECT_TRUE(view->getLandmark(5, false, point, 0.0, 0.0, 0.0)) << "points kept";
  view->update(lost, false);
  EXPECT_FALSE(view->getLandmark(5, false, point, 0.0, 0.0, 0.0));
}

// A filter with the current pose and two trail poses (frames 2, 1, 0 at 0.2, 0.1, 0.0 s), turned
// about the vertical, and one camera 0.1 m to the right of the IMU.
class EkfStateViewTest : public ::testing::Test {
 protected:
  // The trail length must be set before the filter and the index are created, since both are built
  // from these parameters.
  EkfStateViewTest() {
    parameters_.part<OdometryTrailParameters>().cameraTrailLength = 4;
    ekf_ = createEKF(support::ekfParameters(parameters_));
    index_ = std::make_unique<EkfStateIndex>(parameters_.whole);
    // The index starts with one pose and each added frame becomes pose 0, so poses 0, 1 and 2 hold
    // frames 2, 1 and 0.
    index_->addFrame(1, 0.1);
    index_->addFrame(2, 0.2);
    Eigen::VectorXd state = ekf_->state();
    // Index pose k is filter pose k - 1: pose 0 goes to the current state at -1, poses 1 and 2 to
    // the trail at 0 and 1.
    for (int k = 0; k < 3; ++k) {
      state.segment<3>(ekf_->layout().positionIndex(k - 1)) = position(k);
      state.segment<4>(ekf_->layout().orientationIndex(k - 1)) = orientation(k);
    }
    ekf_->setState(state);
    rig_.add(fixtures::cameraAt(kCameraOffset));
    view_ = createEkfStateView(*ekf_, *index_);
  }

  // Pose number k follows the index, 0 being the current one. The positions differ between poses,
  // which gives triangulation its baseline: pose 2 lies at (-1, 0.2, 0).
  static Eigen::Vector3d position(int pose) { return Eigen::Vector3d(-0.5 * pose, 0.1 * pose, 0); }
  static Eigen::Vector4d orientation(int pose) {
    return util::wxyzFromQuaternion(
        Eigen::Quaterniond(Eigen::AngleAxisd(0.1 * pose, Eigen::Vector3d::UnitY())));
  }
  // The camera's coordinates of world point X at a pose.
  static Eigen::Vector3d inCamera(int pose, const Eigen::Vector3d& X) {
    // The orientation takes world vectors into the IMU frame, and the camera is only shifted, not
    // turned, against the IMU. At pose 0 the point (0.3, -0.2, 4) becomes (0.2, -0.2, 4).
    return util::quaternionToRotationMatrix(orientation(pose)) * (X - position(pose)) -
           kCameraOffset;
  }
  // Normalized image coordinates, without focal length or image centre: (0.2, -0.2, 4) gives
  // (0.05, -0.05).
  static Eigen::Vector2d observe(int pose, const Eigen::Vector3d& X) {
    const Eigen::Vector3d c = inCamera(pose, X);
    return c.head<2>() / c.z();
  }

  // The track's primary observations at the poses, and a stereo point at `stereoPose` if >= 0.
  void observe(const Eigen::Vector3d& X, const std::vector<int>& poses, int stereoPose) {
    for (int k : poses) {
      // Creates the entry if the track has none at this pose. An existing entry keeps its other
      // fields, so an old stereo point stays unless the observations are cleared first.
      EkfStateIndex::TrackObservation& o = index_->poses[k].observations[kTrack];
      o.cameraIndex[0] = 0;
      o.camera[0].normalized = observe(k, X);
      if (k == stereoPose) {
        const Eigen::Vector3d c = inCamera(k, X);
        // Stored as x/z, y/z and 1/z in the camera of this pose, not in world coordinates: (0.2,
        // -0.2, 4) becomes (0.05, -0.05, 0.25).
        o.inverseDepthPoint = Eigen::Vector3d(c.x() / c.z(), c.y() / c.z(), 1.0 / c.z());
      }
    }
  }

  static constexpr int kTrack = 3;
  inline static const Eigen::Vector3d kCameraOffset{0.1, 0.0, 0.0};
  support::ParameterRecord parameters_;
  std::unique_ptr<EKF> ekf_;
  std::unique_ptr<EkfStateIndex> index_;
  fixtures::CameraRig rig_;
  // Declared last and so destroyed first, before the filter and index it was created from.
  std::unique_ptr<EkfStateView> view_;
};

// The transforms put the camera where the filter pose and the IMU-to-camera transform say, at the
// current pose and at the newest trail pose.
TEST_F(EkfStateViewTest, CameraTransformsFollowTheFilterPoses) {
  const Eigen::Matrix4d imuToCamera = fixtures::cameraAt(kCameraOffset);
  const Eigen::Vector3d X(0.3, -0.2, 4.0);
  struct Case {
    const char* name;
    Eigen::Matrix4d cameraToWorld;
    Eigen::Matrix4d worldToCamera;
    int pose;
  };
  const Case cases[] = {
      {"current pose", view_->cameraToWorld(imuToCamera), view_->worldToCamera(imuToCamera), 0},
      {"newest trail pose",
       view_->trailCameraToWorld(imuToCamera),
       view_->trailWorldToCamera(imuToCamera),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares with inCamera(), which works out the same point from position and orientation
    // without the view's matrices.
    EXPECT_TRUE((c.worldToCamera * X.homogeneous()).head<3>().isApprox(inCamera(c.pose, X), 1e-12));
    EXPECT_TRUE((c.cameraToWorld * c.worldToCamera).isIdentity(1e-12));
  }
}

TEST_F(EkfStateViewTest, NumbersTheTrailFromTheNewestStoredPose) {
  EXPECT_TRUE(view_->isValid());
  EXPECT_EQ(view_->getTrailLength(), 2);
  EXPECT_EQ(view_->getTrailFrameNumber(-1), 2);
  // Trail item 0 is index pose 1, hence frame 1 and not frame 2.
  EXPECT_EQ(view_->getTrailFrameNumber(0), 1);
  EXPECT_EQ(view_->getTrailPosition(1), position(2));
  EXPECT_THROW(view_->getTrailFrameNumber(2), std::out_of_range);
  EXPECT_EQ(view_->findTrailPoseByTime(0.1), 0);
  EXPECT_EQ(view_->findTrailPoseByTime(-3.0), 1);
  EXPECT_EQ(view_->findTrailPoseByTime(0.05), 0) << "ties go to the newer pose";

  // An index with only its starting pose has no trail, even though the filter is the same. The
  // search by time still returns 0 then, so its result does not prove that such an item exists.
  EkfStateIndex fresh(parameters_.whole);
  const auto freshView = createEkfStateView(*ekf_, fresh);
  EXPECT_EQ(freshView->getTrailLength(), 0);
  EXPECT_EQ(freshView->findTrailPoseByTime(0.1), 0);
}

// A stored stereo point is the landmark whenever there is one; otherwise only an allowed two-view
// triangulation of the newest and oldest observations, in front of the camera and not too near.
TEST_F(EkfStateViewTest, PlacesLandmarksFromStereoPointsOrTriangulation) {
  const Eigen::Vector3d X(0.3, -0.2, 4.0);
  // About 4.06 m, so the two cases built from it set a minimum near 4.16 m and a maximum near 3.96
  // m, just missing the point on either side.
  const double distance = inCamera(1, X).norm();
  struct Case {
    const char* name;
    int stereoPose;
    bool allowTriangulation;
    double minTriangulated;
    double minDistance;
    double maxDistance;
    bool found;
  };
  // A maximum of 0 switches the upper limit off; otherwise the point 4 m away could not pass the
  // fourth case. In the last case the ordinary minimum of 0.25 would accept the point, so the
  // minimum of 100 for triangulated points is what rejects it.
  const Case cases[] = {
      {"stereo point", 1, false, 0.25, 0.25, 1e6, true},
      {"stereo point nearer than the minimum", 1, false, 0.0, distance + 0.1, 0.0, false},
      {"stereo point farther than the maximum", 1, false, 0.0, 0.0, distance - 0.1, false},
      {"stereo point with the limits off", 1, false, 0.0, -1.0, 0.0, true},
      {"no stereo point, no triangulation", -1, false, 0.25, 0.25, 1e6, false},
      {"triangulated", -1, true, 0.25, 0.25, 1e6, true},
      {"triangulated but too near", -1, true, 100.0, 0.25, 1e6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one index, and a stereo point left from an earlier case would answer those
    // that expect none.
    index_->poses[0].observations.clear();
    index_->poses[1].observations.clear();
    index_->poses[2].observations.clear();
    observe(X, {0, 1, 2}, c.stereoPose);
    view_->update(rig_.frames);
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    EXPECT_EQ(
        view_->getLandmark(
            kTrack, c.allowTriangulation, point, c.minTriangulated, c.minDistance, c.maxDistance),
        c.found);
    if (c.found) {
      EXPECT_TRUE(point.isApprox(X, 1e-9)) << point.transpose();
    }
  }
}

TEST_F(EkfStateViewTest, RefusesTriangulatedPointsBehindTheCameraAndUnknownCameras) {
  const Eigen::Vector3d X(0.3, -0.2, 4.0);
  Eigen::Vector3d point;
  // Two observations, at the newest and the oldest pose, are enough for the triangulation and give
  // it the widest baseline here.
  observe(X, {0, 2}, -1);
  EXPECT_THROW(view_->getLandmark(kTrack, true, point, 0.0, 0.0, 0.0), std::out_of_range)
      << "no camera before the first update";
  view_->update(rig_.frames);
  // Observations of a point behind the cameras: the rays meet at negative depth.
  const Eigen::Vector3d behind(0.3, -0.2, -4.0);
  // Dividing by the negative depth mirrors the coordinates, (0.2, -0.2, -4) giving (-0.05, 0.05),
  // so each observation looks ordinary and only the intersection of the rays reveals the wrong
  // side. These are written after update(), which works because the view reads the index at the
  // time of the call.
  index_->poses[0].observations[kTrack].camera[0].normalized = observe(0, behind);
  index_->poses[2].observations[kTrack].camera[0].normalized = observe(2, behind);
  EXPECT_FALSE(view_->getLandmark(kTrack, true, point, 0.0, 0.0, 0.0));
}

}  // namespace
}  // namespace odometry
