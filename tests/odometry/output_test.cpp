#include "odometry/output.hpp"

#include <gtest/gtest.h>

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
  output.init();
  EXPECT_EQ(output.tag, 9);
  EXPECT_EQ(output.time, 0);
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(output.frameNumber, -1);
  EXPECT_EQ(output.focalLength, -1.0f);
  EXPECT_EQ(output.orientation, Eigen::Vector4d::Zero());
  EXPECT_EQ(output.poseTrail, nullptr);
}

}  // namespace
}  // namespace odometry
