/*
 * Checks the text that writePosesJson leaves on disk, one JSON object per key frame and line. The
 * fixture's written() writes a map to a file, requires a silent stderr and hands back the text,
 * which the tests compare whole or parse line by line. The last test calls the writer directly,
 * because it expects warnings that written() would reject.
 */
#include "slam/serialization/poses_json.hpp"

#include "slam/map.hpp"

#include "support/temporary_directory.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>
#include <string>

namespace {

class PosesJson : public testsupport::TemporaryDirectoryTest {
 protected:
  std::string written(const slam::Map& map,
                      const Eigen::Matrix4d& imuToOutput = Eigen::Matrix4d::Identity(),
                      const Eigen::Matrix4d& imuToCamera = Eigen::Matrix4d::Identity()) {
    const std::string file = path("poses.jsonl");
    testing::internal::CaptureStderr();
    slam::writePosesJson(map, imuToOutput, imuToCamera, file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return readFile(file);
  }
};

Eigen::Matrix4d transform(const Eigen::Vector3d& position, const Eigen::AngleAxisd& rotation) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.block<3, 3>(0, 0) = rotation.toRotationMatrix();
  matrix.block<3, 1>(0, 3) = position;
  return matrix;
}

TEST_F(PosesJson, KeyFrameIsOneCompactLineWithKeysInOrder) {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  map->addKeyFrame(7).time = 12.5;
  EXPECT_EQ(written(*map),
            "{\"id\":7,\"orientation\":{\"w\":1.0,\"x\":0.0,\"y\":0.0,\"z\":0.0},"
            "\"position\":{\"x\":0.0,\"y\":0.0,\"z\":0.0},\"time\":12.5}\n");
  // The file name is the same as for the call above, so an empty result also needs the earlier
  // line to be replaced rather than appended to.
  EXPECT_EQ(written(*slam::Map::create()), "");
}

TEST_F(PosesJson, LinksListTheirKeyFramesAndWeightColours) {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  map->addKeyFrame(3);
  map->addKeyFrame(9);
  map->addKeyFrame(12);
  // Added as 12 to 9 before 12 to 3, yet expected below as [3,9]: the ids come out ascending. A
  // link is listed on the line of its first key frame, so key frame 3, which is only a second end,
  // has neither key.
  map->addKeyFrameLink(12, 9).weight = 0.5;
  map->addKeyFrameLink(12, 3);
  map->addKeyFrameLink(9, 3).weight = 0.0;
  const std::string text = written(*map);
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].contains("loopClosureIds"));
  EXPECT_FALSE(lines[0].contains("loopClosureLinkColors"));
  EXPECT_EQ(lines[1]["loopClosureIds"], nlohmann::json::parse("[3]"));
  EXPECT_EQ(lines[1]["loopClosureLinkColors"], nlohmann::json::parse(R"(["#ff0000"])"));
  EXPECT_EQ(lines[2]["loopClosureIds"], nlohmann::json::parse("[3,9]"));
  // Red falls and green rises with the weight, cut to whole numbers: 0.5 * 255 = 127.5 gives 7f
  // for both. The link whose weight is not set comes out full green, the opposite end from weight
  // 0.
  EXPECT_EQ(lines[2]["loopClosureLinkColors"], nlohmann::json::parse(R"(["#00ff00","#7f7f00"])"));
}

// The output frame's pose: key frame pose (camera to map) after IMU to camera after output to
// IMU. Distinct turns and shifts on each factor catch a swapped or uninverted one.
TEST_F(PosesJson, PoseIsTheOutputFrameInTheMap) {
  const Eigen::AngleAxisd quarterZ(M_PI / 2, Eigen::Vector3d::UnitZ());
  const Eigen::AngleAxisd quarterX(M_PI / 2, Eigen::Vector3d::UnitX());
  const Eigen::Matrix4d mapFromCamera = transform({1, 0, 0}, quarterZ);
  const Eigen::Matrix4d imuToCamera = transform({0, 1, 0}, quarterX);
  const Eigen::Matrix4d imuToOutput = transform({0, 0, 1}, Eigen::AngleAxisd::Identity());

  std::unique_ptr<slam::Map> map = slam::Map::create();
  map->addKeyFrame(1).pose = util::RigidPose::fromMatrix(mapFromCamera);
  const nlohmann::json line = nlohmann::json::parse(written(*map, imuToOutput, imuToCamera));

  // For the position, the inverse takes the origin to (0,0,-1), imuToCamera turns and shifts that
  // to (0,2,0), and mapFromCamera takes it to (-1,0,0). Without the inverse the result would be
  // (1,0,0).
  const Eigen::Matrix4d expected = mapFromCamera * imuToCamera * imuToOutput.inverse();
  const Eigen::Vector3d position(
      line["position"]["x"], line["position"]["y"], line["position"]["z"]);
  EXPECT_TRUE(position.isApprox(expected.block<3, 1>(0, 3), 1e-12)) << position.transpose();
  const Eigen::Quaterniond orientation(line["orientation"]["w"],
                                       line["orientation"]["x"],
                                       line["orientation"]["y"],
                                       line["orientation"]["z"]);
  // Rotation matrices are compared because a quaternion and its negative are the same rotation.
  EXPECT_TRUE(orientation.toRotationMatrix().isApprox(expected.block<3, 3>(0, 0), 1e-12));
}

TEST_F(PosesJson, UnwritablePathIsOneWarningNamingIt) {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  map->addKeyFrame(1);
  struct Case {
    std::string file;
    std::string warning;
  };
  // The first path fails on opening, as its folder does not exist. Linux's /dev/full opens but
  // refuses data, which reaches the second warning; the key frame added above gives the writer
  // something to write.
  const Case cases[] = {
      {path("missing/poses.jsonl"),
       "Quillmere WARN: could not open " + path("missing/poses.jsonl") +
           " to write the key-frame poses\n"},
      {"/dev/full", "Quillmere WARN: could not write the key-frame poses to /dev/full\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    slam::writePosesJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), c.file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
  }
}

}  // namespace
