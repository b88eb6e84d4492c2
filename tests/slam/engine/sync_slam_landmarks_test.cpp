// The SLAM step with AprilTag landmarks: the tags of one rendered view of the simulator's room
// anchor the map, and a key frame whose odometry disagrees with the tags makes the step start the
// map again.

#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_loop_closure_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/engine/sync_slam.hpp"
#include "slam/map.hpp"

#include "support/temporary_directory.hpp"
#include "tagged_room.hpp"
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

class SyncSlamLandmarksTest : public testsupport::TemporaryDirectoryTest {
 protected:
  SyncSlamLandmarksTest() : room_(sim::CameraKind::PINHOLE, 0.1, TaggedRoom::fourTags()) {}

  // The room's tags as a description file.
  std::string writeDescriptions() {
    std::string json = "[";
    for (const slam::AprilTagDescription& description : room_.descriptions()) {
      const Eigen::Matrix4d tagToWorld = description.tagToWorld.toMatrix();
      json += (json.size() > 1 ? ",{" : "{") + std::string("\"id\":") +
              std::to_string(description.id) + ",\"size\":" + std::to_string(description.size) +
              ",\"family\":\"tag36h11\",\"tagToWorld\":[";
      for (int r = 0; r < 4; ++r) {
        json += r == 0 ? "[" : ",[";
        for (int c = 0; c < 4; ++c) {
          char number[40];
          std::snprintf(number, sizeof number, "%s%.17g", c == 0 ? "" : ",", tagToWorld(r, c));
          json += number;
        }
        json += "]";
      }
      json += "]}";
    }
    json += "]";
    const std::string file = path("tags.json");
    writeFile(file, json);
    return file;
  }

  // The rendered view as input `frameNumber`, the odometry putting its camera `shift` (world)
  // from where it is; the trail also holds the view before, at the true pose.
  slam::Slam::Input input(int frameNumber, const Eigen::Vector3d& shift) {
    slam::Slam::Input input;
    input.frameSet = room_.frameSet(false);
    input.frameNumber = frameNumber;
    Eigen::Matrix4d worldFromCamera = room_.worldFromCamera[0];
    worldFromCamera.topRightCorner<3, 1>() += shift;
    for (const Eigen::Matrix4d& pose : {worldFromCamera, room_.worldFromCamera[0]}) {
      slam::Slam::Input::TrailPose& entry = input.poseTrail.emplace_back();
      entry.pose = pose.inverse();
      entry.frameNumber = frameNumber - static_cast<int>(input.poseTrail.size()) + 1;
      entry.time = 0.1 * entry.frameNumber;
      entry.positionUncertainty = 1e-4 * Eigen::Matrix3d::Identity();
      entry.orientationUncertainty = 1e-6 * Eigen::Matrix3d::Identity();
    }
    return input;
  }

  TaggedRoom room_;
};

// With `landmarkResetMapOnNConsecutiveFails` 1 the failed closure clears the map and the same
// input starts it again; with 0 the map keeps both key frames.
TEST_F(SyncSlamLandmarksTest, FailedLandmarkClosureStartsTheMapAgain) {
  support::ParameterRecord& parameters = room_.parameters;
  odometry::SlamLandmarkParameters& landmarks = parameters.part<odometry::SlamLandmarkParameters>();
  landmarks.aprilTagPath = writeDescriptions();
  parameters.part<odometry::SlamLoopClosureParameters>().skipFirstNCandidates = 0;
  parameters.part<odometry::SlamOptimizerParameters>().useVioAbsolutePrior = false;
  for (const std::uint32_t limit : {1u, 0u}) {
    SCOPED_TRACE(limit);
    landmarks.landmarkResetMapOnNConsecutiveFails = limit;
    auto pipeline = slam::SyncSlam::create(
        parameters.whole, input(1, Eigen::Vector3d::Zero()), nullptr, nullptr);
    slam::Slam::Result result;
    ASSERT_TRUE(pipeline->process(input(1, Eigen::Vector3d::Zero()), result));
    const slam::Map& map = pipeline->map();
    ASSERT_EQ(map.keyFrameCount(), 1u);
    EXPECT_EQ(map.landmarkCount(), room_.tags.size());
    EXPECT_TRUE(result.status) << "the tags anchor the map";

    // The odometry says the camera moved a metre; the tags say it stayed.
    ASSERT_TRUE(pipeline->process(input(2, Eigen::Vector3d(1.0, 0.0, 0.0)), result));
    if (limit == 1) {
      ASSERT_EQ(map.keyFrameCount(), 1u);
      EXPECT_EQ(map.keyFrames().begin()->second.frameNumber, 2) << "the map started again";
      EXPECT_EQ(map.landmarkCount(), room_.tags.size());
    } else {
      EXPECT_EQ(map.keyFrameCount(), 2u);
    }
  }
}

}  // namespace
