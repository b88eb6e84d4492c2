/*
 * Checks how an Output record is filled and queried: through its setters, from a filter with
 * setFromEkf(), and by interpolateFromPoseTrail() at a given time. The trail is a shared list
 * ordered newest first, and it has to be set before entries can be written to it. Copies of a
 * record share that list, so a change made through one copy is seen by the others. Orientations
 * are w-first quaternions that map world into IMU, which is why a left turn has a negative z part.
 */
#include "odometry/output.hpp"

#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"

#include "support/default_parameters.hpp"
#include "support/pose_matchers.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

// Internal status 1 (tracking without the map match a SLAM mode needs) is still INIT publicly.
TEST(TrackingStatusToApi, MapsInternalStatusesToPublicOnes) {
  const int expected[] = {0, 0, 1, 2};
  for (int status = 0; status < 4; ++status) {
    EXPECT_EQ(trackingStatusToApi(status), expected[status]) << status;
  }
  // Statuses outside 0 to 3 end the process instead of returning a value. EXPECT_DEATH runs the
  // call in a child process, so the test itself goes on.
  EXPECT_DEATH(trackingStatusToApi(4), "Quillmere ERROR: invalid label");
  EXPECT_DEATH(trackingStatusToApi(-1), "Quillmere ERROR: invalid label");
}

TEST(Output, PoseTrailQueriesAreRangeChecked) {
  Output output;
  EXPECT_EQ(output.poseTrailSize(), 0u);
  EXPECT_THROW(output.poseTrailTime(0), std::out_of_range);
  output.poseTrail = std::make_shared<std::vector<PoseTrailItem>>(2);
  (*output.poseTrail)[1].time = 4.5;
  (*output.poseTrail)[1].frameNumber = 7;
  EXPECT_EQ(output.poseTrailTime(1), 4.5);
  EXPECT_EQ(output.poseTrailFrameNumber(1), 7);
  EXPECT_THROW(output.poseTrailPosition(2), std::out_of_range);
  EXPECT_THROW(output.poseTrailOrientation(2), std::out_of_range);
}

// init() readies a record for reuse: the trigger tag written by the pipeline stays.
TEST(Output, InitResetsEverythingButTheTag) {
  Output output;
  output.tag = 9;
  output.time = 3;
  output.status = 2;
  output.frameNumber = 4;
  output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
  output.poseTrail = std::make_shared<std::vector<PoseTrailItem>>(1);
  output.points = std::make_shared<std::vector<VisualUpdatePoint>>(1);
  // A second owner of the list lets the last check tell dropping the pointer from clearing the
  // list, which would empty it for this holder too.
  const std::shared_ptr<std::vector<PoseTrailItem>> held = output.poseTrail;
  output.init();
  EXPECT_EQ(output.tag, 9);
  EXPECT_EQ(output.time, 0);
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(output.frameNumber, -1);
  EXPECT_EQ(output.focalLength, -1.0f);
  EXPECT_EQ(output.orientation, Eigen::Vector4d::Zero());
  EXPECT_EQ(output.poseTrail, nullptr);
  EXPECT_EQ(output.points, nullptr);
  EXPECT_EQ(output.auxiliaryTime, -1.0);
  // Dropping the shared members leaves what others hold intact.
  EXPECT_EQ(held->size(), 1u);
}

TEST(Output, SetPoseTrailEntryGrowsTheTrailAndKeepsFrameNumbers) {
  Output output;
  output.setPoseTrailEntry(2, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0), 4.0);
  EXPECT_EQ(output.poseTrailSize(), 0u) << "no trail list, nothing written";

  output.setPoseTrail(std::make_shared<std::vector<PoseTrailItem>>(1));
  (*output.poseTrail)[0].frameNumber = 11;
  output.setPoseTrailEntry(0, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0, 1, 0, 0), 4.0);
  // Index 2 in a list of one entry grows it to three: entry 1 is the filler and entry 2 takes the
  // pose. Writing a pose leaves frameNumber alone, so entry 0 keeps its 11.
  output.setPoseTrailEntry(2, Eigen::Vector3d(4, 5, 6), Eigen::Vector4d(0, 0, 1, 0), 3.0);
  ASSERT_EQ(output.poseTrailSize(), 3u);
  EXPECT_EQ(output.poseTrailFrameNumber(0), 11);
  EXPECT_EQ(output.poseTrailPosition(0), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(output.poseTrailTime(0), 4.0);
  EXPECT_EQ(output.poseTrailTime(1), 0.0) << "the gap is filled with zero entries";
  EXPECT_EQ(output.poseTrailOrientation(1), Eigen::Vector4d::Zero());
  EXPECT_EQ(output.poseTrailOrientation(2), Eigen::Vector4d(0, 0, 1, 0));
}

// The filter orientation of a device yawed by `angle` about world z (it maps world into IMU).
Eigen::Vector4d yawed(double angle) {
  // Half angles make a unit quaternion, and the minus sign inverts the yaw: turning the device by
  // +angle turns world vectors by -angle as the IMU sees them.
  return Eigen::Vector4d(std::cos(angle / 2), 0, 0, -std::sin(angle / 2));
}

// The angular velocity comes from the newest trail pose to the current one over the interval of
// the index's two newest poses: world frame, so a left turn is +z.
TEST(Output, SetFromEkfCopiesTheFilterAndDerivesTheTurnRate) {
  const auto ekf = createEKF(support::ekfParameters());
  // This is a copy, so the filter is unchanged until setState() below. Index -1 addresses the
  // current pose and 0 the newest trail pose.
  Eigen::VectorXd state = ekf->state();
  const EkfStateLayout& layout = ekf->layout();
  state.segment<3>(layout.positionIndex(-1)) = Eigen::Vector3d(1, 2, 3);
  state.segment<3>(layout.index(EkfVariable::VEL)) = Eigen::Vector3d(0.5, 0, 0);
  state.segment<4>(layout.orientationIndex(-1)) = yawed(0.3);
  state.segment<4>(layout.orientationIndex(0)) = yawed(0.25);
  ekf->setState(state);
  EkfStateIndex index(support::defaultParameters());  // starts with one pose
  index.poses[0].time = 0.9;

  Output output;
  auto trail = std::make_shared<std::vector<PoseTrailItem>>(3);
  // The record shares the caller's list and empties it, so the three entries are gone for the
  // caller as well. One index pose gives no interval to divide by, and the rate is zero.
  output.setFromEkf(*ekf, index, trail);
  EXPECT_EQ(output.poseTrail, trail);
  EXPECT_EQ(output.poseTrailSize(), 0u) << "the trail list is emptied";
  EXPECT_EQ(output.getPosition(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(output.getVelocity(), Eigen::Vector3d(0.5, 0, 0));
  EXPECT_EQ(output.getOrientation(), yawed(0.3));
  EXPECT_EQ(output.getPositionCovariance(), ekf->getPositionCovariance());
  EXPECT_EQ(output.getGyroBiasVariance(), ekf->getBGAVariance());
  EXPECT_EQ(output.getAccTransform(), ekf->getBAT());
  EXPECT_EQ(output.angularVelocity, Eigen::Vector3f::Zero()) << "one index pose";

  // The second pose gives an interval of 1.0 - 0.9 = 0.1 s. The yaw goes from 0.25 to 0.3 rad, so
  // the rate is 0.05 / 0.1 = 0.5 rad/s.
  index.addFrame(1, 1.0);
  output.setFromEkf(*ekf, index, trail);
  EXPECT_TRUE(output.angularVelocity.isApprox(Eigen::Vector3f(0, 0, 0.5), 1e-5))
      << output.angularVelocity.transpose();
}

// A trail of a device yawing at 0.5 rad/s and moving on a bent path; the filter time is 1.0.
class OutputTrailTest : public ::testing::Test {
 protected:
  static constexpr double kFilterTime = 1.0;
  static constexpr double kYawRate = 0.5;

  void SetUp() override {
    output_.setPosition(Eigen::Vector3d(10, 0, 0));
    output_.setOrientation(yawed(kYawRate * kFilterTime));
    output_.setVelocity(Eigen::Vector3d(7, 8, 9));
    // A rate unlike the one the trail gives, so that a computed rate can be told from one left
    // untouched.
    output_.angularVelocity = Eigen::Vector3f(-1, -1, -1);
    output_.setPoseTrail(std::make_shared<std::vector<PoseTrailItem>>());
    const double times[] = {0.95, 0.9, 0.8, 0.7};
    const Eigen::Vector3d positions[] = {{9, 0, 0}, {8, 1, 0}, {6, 3, 0}, {2, 5, 1}};
    for (int i = 0; i < 4; ++i) {
      output_.setPoseTrailEntry(i, positions[i], yawed(kYawRate * times[i]), times[i]);
    }
  }

  Output output_;
};

TEST_F(OutputTrailTest, InterpolatesBetweenTheEntriesAroundTheTime) {
  struct Case {
    const char* name;
    double time;
    Eigen::Vector3d position;
  };
  // At 0.725 the weight of entry 2 is (0.725 - 0.7) / 0.1 = 0.25, so x is 2 + 0.25 * (6 - 2) = 3.
  // At 0.975 the current pose at 1.0 acts as the newer neighbour: halfway from x = 9 to 10 is 9.5.
  const Case cases[] = {
      {"between entries 2 and 3", 0.75, {4, 4, 0.5}},
      {"a quarter of the way from entry 3", 0.725, {3, 4.5, 0.75}},
      {"on entry 1", 0.9, {8, 1, 0}},
      {"between entry 0 and the current pose", 0.975, {9.5, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output output = output_;
    output.interpolateFromPoseTrail(c.time, kFilterTime, true);
    EXPECT_TRUE(output.getPosition().isApprox(c.position, 1e-12))
        << output.getPosition().transpose();
    EXPECT_THAT(output.getOrientation(),
                testsupport::IsNearQuaternion(yawed(kYawRate * c.time), 1e-12));
    EXPECT_TRUE(output.angularVelocity.isApprox(Eigen::Vector3f(0, 0, kYawRate), 1e-5))
        << output.angularVelocity.transpose();
    EXPECT_EQ(output.getVelocity(), Eigen::Vector3d(7, 8, 9));
  }
}

TEST_F(OutputTrailTest, TakesTheRateFromEntryOneWhenNotInterpolating) {
  struct Case {
    const char* name;
    double time;
    bool interpolate;
  };
  const Case cases[] = {
      {"no interpolation asked", 0.75, false},
      {"at the filter time", kFilterTime, true},
      {"after the filter time", 1.2, true},
  };
  // The current pose has to stay, but the -1 rate is still replaced: entry 1 at 0.9 s gives (0.5 -
  // 0.45) / (1.0 - 0.9) = 0.5 rad/s.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output output = output_;
    output.interpolateFromPoseTrail(c.time, kFilterTime, c.interpolate);
    EXPECT_EQ(output.getPosition(), Eigen::Vector3d(10, 0, 0));
    EXPECT_EQ(output.getOrientation(), yawed(kYawRate * kFilterTime));
    EXPECT_TRUE(output.angularVelocity.isApprox(Eigen::Vector3f(0, 0, kYawRate), 1e-5))
        << output.angularVelocity.transpose();
  }
}

TEST_F(OutputTrailTest, LeavesThePoseBeforeTheWholeTrail) {
  Output output = output_;
  // The oldest entry is at 0.7 s, so 0.5 has no older neighbour: pose and rate both stay as they
  // were.
  output.interpolateFromPoseTrail(0.5, kFilterTime, true);
  EXPECT_EQ(output.getPosition(), Eigen::Vector3d(10, 0, 0));
  EXPECT_EQ(output.angularVelocity, Eigen::Vector3f(-1, -1, -1));

  Output single = output_;
  // The copies share the fixture's list, so this shortens it for output and output_ too; the call
  // above needs the full trail and so comes first.
  single.poseTrail->resize(1);
  single.interpolateFromPoseTrail(kFilterTime, kFilterTime, false);
  EXPECT_EQ(single.angularVelocity, Eigen::Vector3f(-1, -1, -1)) << "one entry: no rate";
}

}  // namespace
}  // namespace odometry
