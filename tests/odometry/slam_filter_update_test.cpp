#include "odometry/slam_filter_update.hpp"

#include "codegen/odometry_trail_parameters.hpp"
#include "codegen/slam_filter_update_parameters.hpp"
#include "codegen/slam_icp_parameters.hpp"
#include "odometry/ekf_state_index.hpp"
#include "tracker/debug_visualizer.hpp"
#include "util/pose_math.hpp"

#include "camera_rig.hpp"
#include "recording_ekf.hpp"
#include "support/default_parameters.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
namespace {

using Result = slam::Slam::Result;

constexpr int kTrailLength = 6;
constexpr int kHybridMapSize = 2;

// Sets the scene's trail, hybrid map and update type `type` on `parameters`.
void setSceneParameters(support::ParameterRecord& parameters, SlamEkfUpdateType type) {
  parameters.part<odometry::OdometryTrailParameters>().cameraTrailLength = kTrailLength;
  parameters.part<odometry::OdometryTrailParameters>().hybridMapSize = kHybridMapSize;
  parameters.part<odometry::SlamFilterUpdateParameters>().slamEkfUpdateType = type;
}

// Quaternion (w, x, y, z) of a turn about world z: R(q) maps world vectors into the IMU frame.
Eigen::Vector4d headingQuaternion(double radians) {
  return util::wxyzFromQuaternion(
      Eigen::Quaterniond(Eigen::AngleAxisd(radians, Eigen::Vector3d::UnitZ())));
}

// A level filter moving along x with one camera at the IMU looking along world z, and a SLAM
// result whose key frames are trail poses 0, 1 and 2 (state-index poses 1, 2, 3) as seen in a
// map that is the odometry world moved by `odometryToMap`.
class Scene {
 public:
  explicit Scene(const support::ParameterRecord& parameters) : parameters_(parameters) {
    ekf = std::make_unique<fixtures::RecordingEkf>(support::ekfParameters(parameters_));
    update = SlamFilterUpdate::create(parameters_.part<SlamFilterUpdateParameters>(),
                                      parameters_.part<SlamIcpParameters>());
    index = std::make_unique<EkfStateIndex>(parameters_.whole);
    rig.add(fixtures::cameraAt(Eigen::Vector3d::Zero()));
    for (int k = 1; k <= kTrailLength; ++k) index->addFrame(10 + k, 0.1 * k);
    Eigen::VectorXd state = ekf->state();
    for (int k = 0; k <= kTrailLength; ++k) {
      state.segment<3>(ekf->layout().positionIndex(k - 1)) = position(k);
    }
    ekf->setState(state);
    result.status = true;
    for (int k = 1; k <= 3; ++k) {
      Result::KeyFrame& keyFrame = result.keyFrames.emplace_back();
      keyFrame.frameNumber = 100 + k;
      keyFrame.pose = odometryCamera(k) * odometryToMap.inverse();
      matches.push_back({k, static_cast<std::size_t>(k - 1), keyFrame.frameNumber});
    }
  }

  static Eigen::Vector3d position(int pose) {
    return Eigen::Vector3d(-0.15 * pose, 0.02 * pose, 0);
  }

  static Eigen::Vector3d landmark(int i) {
    return Eigen::Vector3d(-0.6 + 0.2 * i, 0.3 * std::sin(i), 4.0 + i % 3);
  }

  // World-to-camera transform of state-index pose k in the odometry world.
  Eigen::Matrix4d odometryCamera(int k) const {
    return util::poseToWorldToCameraMatrix(ekf->getTrailPosition(k - 1),
                                           ekf->getTrailOrientation(k - 1),
                                           rig.frames[0]->getImuToCamera());
  }

  // A map point at landmark(i) in map coordinates, observed in every key frame of the result at
  // its exact projection.
  Result::MapPoint& addMapPoint(int i, int trackId) {
    const Eigen::Vector3d X = (odometryToMap * landmark(i).homogeneous()).head<3>();
    Result::MapPoint& mapPoint = result.mapPoints.emplace_back();
    mapPoint.mapPointId = 1000 + i;
    mapPoint.trackId = trackId;
    mapPoint.position = X;
    for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
      Result::KeyFrame& keyFrame = result.keyFrames[k];
      const Eigen::Vector3d local = (keyFrame.pose * X.homogeneous()).head<3>();
      mapPoint.observations.push_back({k, keyFrame.observations.size()});
      keyFrame.observations.push_back({result.mapPoints.size() - 1,
                                       static_cast<float>(local.x() / local.z()),
                                       static_cast<float>(local.y() / local.z())});
    }
    return mapPoint;
  }

  void apply(DebugVisualizer* visualizer = nullptr) {
    update->apply(
        *ekf, *index, rig.frames, result, matches, odometryToMap.inverse(), engine, visualizer);
  }

  Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
  std::unique_ptr<fixtures::RecordingEkf> ekf;
  std::unique_ptr<EkfStateIndex> index;
  fixtures::CameraRig rig;
  Result result;
  std::vector<SlamKeyFrameMatch> matches;
  std::mt19937 engine{0};
  std::unique_ptr<SlamFilterUpdate> update;

 private:
  const support::ParameterRecord& parameters_;
};

TEST(SlamFilterUpdate, ResultWithStatusZeroChangesNothing) {
  for (const SlamEkfUpdateType type : {SlamEkfUpdateType::HYBRID_MAP,
                                       SlamEkfUpdateType::KEYFRAMES,
                                       SlamEkfUpdateType::ORB,
                                       SlamEkfUpdateType::POSES}) {
    SCOPED_TRACE(static_cast<int>(type));
    support::ParameterRecord parameters;
    setSceneParameters(parameters, type);
    Scene scene(parameters);
    scene.addMapPoint(0, 5);
    scene.addMapPoint(1, -1);
    scene.result.status = false;
    const Eigen::VectorXd state = scene.ekf->state();
    const Eigen::MatrixXd covariance = scene.ekf->covariance();
    scene.apply();
    EXPECT_EQ(scene.ekf->state(), state);
    EXPECT_EQ(scene.ekf->covariance(), covariance);
    EXPECT_THAT(scene.index->hybridMapSlots, testing::Each(-1));
  }
}

// The offset map's points go into the hybrid map where the filter, in its own frame, sees them.
TEST(SlamFilterUpdate, HybridMapTakesFreeSlotsForMatchedTracksInResultOrder) {
  support::ParameterRecord parameters;
  setSceneParameters(parameters, SlamEkfUpdateType::HYBRID_MAP);
  Scene scene(parameters);
  scene.odometryToMap.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).matrix();
  scene.odometryToMap.topRightCorner<3, 1>() = Eigen::Vector3d(1.0, 2.0, 0.0);
  scene.addMapPoint(0, -1);  // no track: never takes a slot
  scene.addMapPoint(1, 7);
  scene.addMapPoint(2, 8);
  scene.addMapPoint(3, 9);  // the map is full by then
  scene.apply();
  EXPECT_EQ(scene.index->hybridMapSlots, (std::vector<int>{7, 8}));
  EXPECT_EQ(scene.ekf->promotedSlots, (std::vector<int>{0, 1}));
  EXPECT_TRUE(scene.ekf->getHybridMapPoint(1).isApprox(Scene::landmark(2), 1e-12));
}

// KEYFRAMES measures each map point through the key frames' SLAM poses, ORB through the SLAM key
// points of map points that no track is matched to, in the key frames still in the trail.
TEST(SlamFilterUpdate, MapPointsUpdateTheFilterUpToTheLimit) {
  struct Case {
    const char* name;
    SlamEkfUpdateType type;
    int limit;
    std::vector<int> expectedRows;
  };
  const Case cases[] = {
      {"KEYFRAMES, every point", SlamEkfUpdateType::KEYFRAMES, 10, {6, 6, 6, 6}},
      {"KEYFRAMES, stops at the limit", SlamEkfUpdateType::KEYFRAMES, 2, {6, 6}},
      // Points 0 and 3 are matched to tracks; the key frame left out of the trail drops a row
      // pair of every other point.
      {"ORB, unmatched points in trail key frames", SlamEkfUpdateType::ORB, 10, {4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    setSceneParameters(parameters, c.type);
    parameters.part<odometry::SlamFilterUpdateParameters>().slamMaxSuccessfulVisualUpdates =
        c.limit;
    Scene scene(parameters);
    for (int i = 0; i < 4; ++i) scene.addMapPoint(i, i % 3 == 0 ? 20 + i : -1);
    if (c.type == SlamEkfUpdateType::ORB) scene.matches.pop_back();
    const Eigen::MatrixXd covariance = scene.ekf->covariance();
    scene.apply();
    EXPECT_EQ(scene.ekf->updateRows, c.expectedRows);
    EXPECT_LT(scene.ekf->covariance().trace(), covariance.trace());
  }
}

// When no map point passes, the filter moves onto the first matched key frame's SLAM position
// and heading.
TEST(SlamFilterUpdate, WithoutAnAcceptedMapPointTheFilterMovesOntoTheFirstKeyFrame) {
  struct Case {
    const char* name;
    SlamEkfUpdateType type;
    int trackId;  // of every map point
  };
  const Case cases[] = {
      {"KEYFRAMES, every point rejected", SlamEkfUpdateType::KEYFRAMES, -1},
      {"ORB, only points matched to tracks", SlamEkfUpdateType::ORB, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    setSceneParameters(parameters, c.type);
    Scene scene(parameters);
    for (int i = 0; i < 3; ++i) scene.addMapPoint(i, c.trackId);
    // A certain filter, and a first key frame whose SLAM pose, 1 m off along y and turned by
    // 0.3 rad, puts the map points far from where the filter sees them.
    const int dimension = scene.ekf->getStateDimension();
    scene.ekf->setCovariance(1e-8 * Eigen::MatrixXd::Identity(dimension, dimension));
    const Eigen::Vector3d slamPosition = Scene::position(1) + Eigen::Vector3d(0.0, 1.0, 0.0);
    const Eigen::Vector4d slamOrientation = headingQuaternion(0.3);
    scene.result.keyFrames[0].pose = util::poseToWorldToCameraMatrix(
        slamPosition, slamOrientation, scene.rig.frames[0]->getImuToCamera());
    scene.apply();
    EXPECT_TRUE(scene.ekf->updateRows.empty());
    EXPECT_TRUE(scene.ekf->getTrailPosition(0).isApprox(slamPosition, 1e-12));
    const Eigen::Vector4d orientation = scene.ekf->getTrailOrientation(0);
    EXPECT_NEAR(std::abs(orientation.dot(slamOrientation)), 1.0, 1e-12);
  }
}

// The filter runs in its own frame, offset from the map: each map point is measured where the
// filter sees it, so a filter that agrees with the map up to that offset takes every point and
// stays where it is.
TEST(SlamFilterUpdate, MapPointsOfAnOffsetMapAreMeasuredInTheFiltersFrame) {
  for (const SlamEkfUpdateType type : {SlamEkfUpdateType::KEYFRAMES, SlamEkfUpdateType::ORB}) {
    SCOPED_TRACE(static_cast<int>(type));
    support::ParameterRecord parameters;
    setSceneParameters(parameters, type);
    Scene scene(parameters);
    scene.odometryToMap.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).matrix();
    scene.odometryToMap.topRightCorner<3, 1>() = Eigen::Vector3d(1.0, 2.0, 0.0);
    for (int k = 1; k <= 3; ++k) {
      scene.result.keyFrames[k - 1].pose = scene.odometryCamera(k) * scene.odometryToMap.inverse();
    }
    for (int i = 0; i < 3; ++i) scene.addMapPoint(i, -1);
    const int dimension = scene.ekf->getStateDimension();
    scene.ekf->setCovariance(1e-8 * Eigen::MatrixXd::Identity(dimension, dimension));
    const Eigen::VectorXd state = scene.ekf->state();
    scene.apply();
    EXPECT_EQ(scene.ekf->updateRows.size(), 3u);
    EXPECT_TRUE(scene.ekf->state().isApprox(state, 1e-9));
  }
}

// A map point behind one of the key frames has no measurement there: it is skipped, not updated
// with a stale or mirrored projection, however loose the test. Behind the newest key frame it
// also warns.
TEST(SlamFilterUpdate, KeyFramesSkipMapPointsBehindAnyKeyFrame) {
  struct Case {
    const char* name;
    std::size_t keyFrameBehind;
    bool warns;
  };
  const Case cases[] = {
      {"behind the newest key frame", 0, true},
      {"behind an older key frame", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    setSceneParameters(parameters, SlamEkfUpdateType::KEYFRAMES);
    parameters.part<odometry::SlamFilterUpdateParameters>().slamVisualUpdateTrackChiTestOutlierR =
        1e9f;
    Scene scene(parameters);
    scene.addMapPoint(0, -1);
    scene.addMapPoint(1, -1);
    // Turned half a circle about y, the key frame looks away from every map point.
    Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
    turn.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).matrix();
    scene.result.keyFrames[c.keyFrameBehind].pose =
        turn * scene.result.keyFrames[c.keyFrameBehind].pose;
    const Eigen::Vector3d before = scene.ekf->getTrailPosition(0);
    testing::internal::CaptureStderr();
    scene.apply();
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(scene.ekf->updateRows.empty());
    EXPECT_EQ(warnings.find("Quillmere WARN: should not happen") != std::string::npos, c.warns);
    // Nothing passed, so the filter took the first key frame's pose, which is its own.
    EXPECT_TRUE(scene.ekf->getTrailPosition(0).isApprox(before, 1e-12));
  }
}

class SlamPoseRecorder final : public DebugVisualizer {
 public:
  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  void addSlamPose(const Eigen::Matrix4f& cameraToWorld) override {
    events.push_back("pose " + std::to_string(cameraToWorld(0, 3)));
  }
  void clearSlamPoses() override { events.push_back("clear"); }

  std::vector<std::string> events;
};

// The key frames' SLAM poses measure their trail poses. With the filter's own orientation, the
// oldest matched key frame keeps the filter's pose and the others follow it by the SLAM motions;
// without it the SLAM poses, relative or absolute, are measured in the filter's frame, which runs
// offset (turned too) from the map. Either way a map that is the odometry world moved rigidly
// measures the filter's own poses.
TEST(SlamFilterUpdate, PosesMeasureTheMatchedTrailPoses) {
  Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
  odometryToMap.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).matrix();
  odometryToMap.topRightCorner<3, 1>() = Eigen::Vector3d(1.0, 2.0, 0.0);
  struct Case {
    const char* name;
    bool useVioOrientation;
    bool absolute;
  };
  const Case cases[] = {
      {"relative, anchored on the filter", true, false},
      {"relative SLAM poses", false, false},
      {"absolute SLAM poses", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    setSceneParameters(parameters, SlamEkfUpdateType::POSES);
    odometry::SlamFilterUpdateParameters& slam =
        parameters.part<odometry::SlamFilterUpdateParameters>();
    slam.slamEkfUpdateUseVioOrientation = c.useVioOrientation;
    slam.slamEkfUpdateAbsolutePoses = c.absolute;
    Scene scene(parameters);
    scene.odometryToMap = odometryToMap;
    for (std::size_t k = 0; k < 3; ++k) {
      scene.result.keyFrames[k].pose =
          scene.odometryCamera(static_cast<int>(k) + 1) * odometryToMap.inverse();
    }
    SlamPoseRecorder recorder;
    scene.apply(&recorder);
    ASSERT_EQ(scene.ekf->poseUpdateCalls.size(), 1u);
    const auto& call = scene.ekf->poseUpdateCalls[0];
    EXPECT_EQ(call.relative, !c.absolute);
    ASSERT_EQ(call.poses.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(call.poses[k].trailIndex, k);
      EXPECT_TRUE(call.poses[k].position.isApprox(Scene::position(k + 1), 1e-9)) << k;
      EXPECT_NEAR(
          std::abs(call.poses[k].orientation.dot(scene.ekf->getTrailOrientation(k))), 1.0, 1e-9)
          << k;
    }
    ASSERT_EQ(recorder.events.size(), 4u);
    EXPECT_EQ(recorder.events[0], "clear");
  }
}

TEST(SlamFilterUpdate, PoseUpdatesNeedTwoKeyFramesAndIcpItsRefinement) {
  struct Case {
    const char* name;
    SlamEkfUpdateType type;
    bool icpEnabled;
    bool icpRefined;
    std::vector<std::size_t> keyFrames;  // of the matches
    std::size_t expectedPoses;           // 0: no update
  };
  const Case cases[] = {
      {"POSES with one key frame in the trail", SlamEkfUpdateType::POSES, false, false, {0}, 0},
      {"ICP refined", SlamEkfUpdateType::ICP, true, true, {0, 1, 2}, 2},
      {"ICP not refined", SlamEkfUpdateType::ICP, true, false, {0, 1, 2}, 0},
      {"ICP switched off", SlamEkfUpdateType::ICP, false, true, {0, 1, 2}, 0},
      {"ICP without key frames 0 and 1", SlamEkfUpdateType::ICP, true, true, {1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    setSceneParameters(parameters, c.type);
    parameters.part<odometry::SlamIcpParameters>().icpEnabled = c.icpEnabled;
    Scene scene(parameters);
    scene.result.icpRefined = c.icpRefined;
    std::vector<SlamKeyFrameMatch> matches;
    for (std::size_t k : c.keyFrames) matches.push_back(scene.matches.at(k));
    scene.matches = matches;
    scene.apply();
    if (c.expectedPoses == 0) {
      EXPECT_TRUE(scene.ekf->poseUpdateCalls.empty());
    } else {
      ASSERT_EQ(scene.ekf->poseUpdateCalls.size(), 1u);
      EXPECT_EQ(scene.ekf->poseUpdateCalls[0].poses.size(), c.expectedPoses);
    }
  }
}

}  // namespace
}  // namespace odometry
