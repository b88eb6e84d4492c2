// The SLAM pipeline's step on the box world: what the result says, which branch the step takes,
// what it publishes to a debug sink, and how it recovers from a failing input.

#include "slam/engine/sync_slam.hpp"

#include "codegen/odometry_fusion_parameters.hpp"
#include "codegen/slam_icp_parameters.hpp"
#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_loop_closure_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "codegen/slam_reconstruction_parameters.hpp"
#include "codegen/tracker_depth_parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "slam/serialization/binary_map.hpp"
#include "slam/serialization/map_export.hpp"
#include "tracker/feature.hpp"

#include "engine_walk.hpp"
#include "recording_sink.hpp"
#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using engine_test::EngineWalk;
using engine_test::RecordingSink;

void expectConsistent(const slam::Map& map) {
  EXPECT_EQ(map.pendingKeyFrame(), nullptr);
  slam::MapSearch::create()->checkConsistency(map);
}

bool published(const std::vector<std::string>& calls, const std::string& prefix) {
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
    return call.rfind(prefix, 0) == 0;
  });
}

class SyncSlamTest : public testing::Test {
 protected:
  std::unique_ptr<slam::SyncSlam> makePipeline(slam::DebugPublisher* sink = nullptr) {
    return slam::SyncSlam::create(walk_.parameters.whole, walk_.input(0), nullptr, sink);
  }

  // Processes inputs `count` inputs, one every walk step from frame `firstFrame`.
  void walk(slam::SyncSlam& pipeline, int count, int firstFrame = 0) {
    for (int i = 0; i < count; ++i) {
      pipeline.process(walk_.input(firstFrame + i * walk_.frameStep), result_);
    }
  }

  EngineWalk walk_;
  slam::Slam::Result result_;
};

TEST_F(SyncSlamTest, FirstCandidatesAreSkippedWithTheirOdometryPose) {
  auto pipeline = makePipeline();
  for (int i = 0; i < 2; ++i) {
    const slam::Slam::Input input = walk_.input(i * walk_.frameStep);
    EXPECT_FALSE(pipeline->process(input, result_));
    ASSERT_EQ(result_.keyFrames.size(), 1u);
    EXPECT_EQ(result_.keyFrames[0].frameNumber, input.frameNumber);
    EXPECT_EQ(result_.keyFrames[0].pose, input.poseTrail.front().pose);
    EXPECT_TRUE(result_.mapPoints.empty());
    EXPECT_FALSE(result_.status);
    EXPECT_EQ(pipeline->map().keyFrameCount(), 0u);
  }
  EXPECT_TRUE(pipeline->process(walk_.input(2 * walk_.frameStep), result_));
  EXPECT_EQ(pipeline->map().keyFrameCount(), 1u);
}

TEST_F(SyncSlamTest, TrackedResultDescribesTheNewestKeyFramesAndTheirMapPoints) {
  auto pipeline = makePipeline();
  walk(*pipeline, 10);
  const slam::Map& map = pipeline->map();
  ASSERT_TRUE(result_.status);
  ASSERT_EQ(result_.keyFrames.size(), 5u);
  const slam::KeyFrame* keyFrame = &map.keyFramesReversed().begin()->second;
  for (const slam::Slam::Result::KeyFrame& item : result_.keyFrames) {
    ASSERT_NE(keyFrame, nullptr);
    EXPECT_EQ(item.frameNumber, keyFrame->frameNumber);
    EXPECT_TRUE(item.pose.isApprox(keyFrame->pose.inverse().toMatrix(), 1e-6));
    keyFrame = keyFrame->previous;
  }
  EXPECT_EQ(result_.keyFrames.front().frameNumber, 9 * walk_.frameStep);

  ASSERT_GT(result_.mapPoints.size(), 100u);
  for (std::size_t i = 0; i < result_.mapPoints.size(); ++i) {
    const slam::Slam::Result::MapPoint& point = result_.mapPoints[i];
    // Exact odometry: every map point sits on its wall point.
    ASSERT_GE(point.trackId, 1);
    EXPECT_LT((point.position - walk_.world().points()[point.trackId - 1]).norm(), 1e-6)
        << (point.position - walk_.world().points()[point.trackId - 1]).transpose();
    ASSERT_FALSE(point.observations.empty());
    for (const auto& observation : point.observations) {
      const auto& entry =
          result_.keyFrames.at(observation.keyFrameIndex).observations.at(observation.entryIndex);
      EXPECT_EQ(entry.mapPointIndex, i);
    }
  }
  // Key frame 0 sees every map point of the result, at its normalized image position.
  const slam::Slam::Result::KeyFrame& newest = result_.keyFrames.front();
  EXPECT_EQ(newest.observations.size(), result_.mapPoints.size());
  for (const auto& entry : newest.observations) {
    const Eigen::Vector3d point =
        walk_.world().points()[result_.mapPoints[entry.mapPointIndex].trackId - 1];
    const Eigen::Vector4d inCamera = newest.pose * point.homogeneous();
    EXPECT_NEAR(entry.x, inCamera.x() / inCamera.z(), 1e-5);
    EXPECT_NEAR(entry.y, inCamera.y() / inCamera.z(), 1e-5);
  }
  expectConsistent(map);
}

TEST_F(SyncSlamTest, SecondLapClosesLoopsAndLinksThem) {
  RecordingSink sink;
  auto pipeline = makePipeline(&sink);
  walk(*pipeline, 25);
  EXPECT_TRUE(published(sink.calls, "setLoopClosureState 7"));
  const slam::Map& map = pipeline->map();
  int links = 0;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    for (const auto& [other, link] : map.keyFrameLinks(id)) {
      ++links;
      EXPECT_LT(other, id);
      const slam::VioConstraint& constraint = map.vioConstraint(keyFrame.previous->id, id);
      EXPECT_TRUE(link.uncertainty.isApprox(constraint.uncertainty *
                                            walk_.loopClosure.loopClosureLinkUncertaintyWeight));
    }
  }
  EXPECT_GT(links, 0);
  EXPECT_TRUE(result_.status);
  expectConsistent(map);
}

// Which way the step goes on the second lap, by setting: closing loops, tracking without them,
// or committing untracked key frames.
TEST_F(SyncSlamTest, StepBranchesOnTheSecondLap) {
  struct Case {
    const char* name;
    void (*set)(EngineWalk&, slam::Slam::Input&);
    bool loopPhase;  // the loop-closure phase ran
    bool tracked;    // the result carries map points
    bool status;
    // Second-lap key frames repeat first-lap ones: without loop links they are dropped.
    std::size_t keyFrames;
  };
  const Case cases[] = {
      {"defaults", [](EngineWalk&, slam::Slam::Input&) {}, true, true, true, 23},
      {"applyLoopClosures off",
       [](EngineWalk& p, slam::Slam::Input&) { p.loopClosure.applyLoopClosures = false; },
       false,
       true,
       true,
       21},
      {"external poses",
       [](EngineWalk&, slam::Slam::Input& input) { input.externalPosesActive = true; },
       false,
       true,
       true,
       21},
      {"local map tracking off",
       [](EngineWalk& p, slam::Slam::Input&) {
         p.slam.localMapTrackingEnabled = false;
         p.loopClosure.applyLoopClosures = false;
       },
       false,
       true,
       false,
       21},
      {"no descriptors: tracking fails",
       [](EngineWalk& p, slam::Slam::Input& input) {
         p.loopClosure.applyLoopClosures = false;
         input.descriptors32.clear();
       },
       false,
       false,
       false,
       21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWalk walk;
    slam::Slam::Input first = walk.input(0);
    c.set(walk, first);
    RecordingSink sink;
    auto pipeline = slam::SyncSlam::create(walk.parameters.whole, first, nullptr, &sink);
    slam::Slam::Result result;
    for (int i = 0; i < 25; ++i) {
      slam::Slam::Input input = walk.input(i * walk.frameStep);
      c.set(walk, input);
      ASSERT_EQ(pipeline->process(input, result), i >= 2);
    }
    EXPECT_EQ(published(sink.calls, "setLoopClosureState 0"), c.loopPhase);
    EXPECT_EQ(!result.mapPoints.empty(), c.tracked);
    EXPECT_EQ(result.keyFrames.size(), c.tracked ? 5u : 1u);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(pipeline->map().keyFrameCount(), c.keyFrames);
    const slam::KeyFrame& newest = pipeline->map().keyFramesReversed().begin()->second;
    EXPECT_TRUE(result.keyFrames.front().pose.isApprox(newest.pose.inverse().toMatrix(), 1e-6));
    expectConsistent(pipeline->map());
  }
}

// With absolute priors the result's status waits until the priors have carried the map
// `absolutePosePriorInitDistanceMeters` (here 2 m, three inputs of the walk) from the first one,
// and then stays, inputs without prior included; tracking alone does not set it.
TEST_F(SyncSlamTest, StatusWithAbsolutePriorsWaitsForTheirDistance) {
  struct Case {
    const char* name;
    int priorsBefore;  // inputs with a lower index carry a prior at the camera's true position
    int firstTrusted;  // the first input whose status is set; -1 none
  };
  const Case cases[] = {
      {"no priors", 0, -1},
      {"priors throughout", 12, 5},
      {"priors end before the distance", 5, -1},
      {"priors end after it", 6, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWalk walk;
    walk.optimization.useAbsolutePosePrior = true;
    walk.optimization.absolutePosePriorInitDistanceMeters = 2.0;
    auto pipeline = slam::SyncSlam::create(walk.parameters.whole, walk.input(0), nullptr, nullptr);
    slam::Slam::Result result;
    for (int i = 0; i < 12; ++i) {
      const int frame = i * walk.frameStep;
      slam::Slam::Input input = walk.input(frame);
      if (i < c.priorsBefore) {
        slam::AbsolutePosePrior& prior = input.absolutePosePrior;
        prior.present = true;
        prior.time = input.poseTrail.front().time;
        prior.position = walk.world().cameraToWorld(frame).position;
        prior.positionCovariance = 1e-4 * Eigen::Matrix3d::Identity();
        prior.transform = Eigen::Matrix4f::Identity();
      }
      pipeline->process(input, result);
      EXPECT_EQ(result.status, c.firstTrusted >= 0 && i >= c.firstTrusted) << i;
    }
    // Tracked all along: the map points are in the result.
    EXPECT_FALSE(result.mapPoints.empty());
    expectConsistent(pipeline->map());
  }
}

// Without loop links, a key frame that repeats an older one's view from the same place goes when
// its successor comes: standing still does not grow the map.
TEST_F(SyncSlamTest, RedundantPredecessorIsRemoved) {
  walk_.loopClosure.applyLoopClosures = false;
  auto pipeline = makePipeline();
  walk(*pipeline, 5);
  for (int i = 0; i < 2; ++i) pipeline->process(walk_.input(4 * walk_.frameStep), result_);
  const std::size_t keyFrames = pipeline->map().keyFrameCount();
  for (int i = 0; i < 4; ++i) {
    pipeline->process(walk_.input(4 * walk_.frameStep), result_);
    EXPECT_EQ(pipeline->map().keyFrameCount(), keyFrames);
    EXPECT_TRUE(result_.status);
  }
  expectConsistent(pipeline->map());
}

TEST_F(SyncSlamTest, FullPointCloudListsEveryMapPoint) {
  walk_.slam.outputFullPointCloud = true;
  auto pipeline = makePipeline();
  walk(*pipeline, 6);
  const slam::Map& map = pipeline->map();
  // The result was filled before the step culled the map.
  std::vector<std::int32_t> ids;
  for (const slam::Slam::Result::MapPoint& item : result_.mapPoints) {
    ids.push_back(item.mapPointId);
    EXPECT_EQ(item.trackId, -1);
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (const auto& [id, mapPoint] : map.mapPoints()) {
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), id)) << id;
  }
  // Those the newest key frames see refer to them.
  EXPECT_FALSE(result_.keyFrames.front().observations.empty());
}

// Lidar ICP of the odometry motion runs only where the key frame has a VIO constraint from its
// predecessor: an input whose trail has lost the previous input's frame gets none.
TEST_F(SyncSlamTest, VioIcpRefinesOnlyAnExistingConstraint) {
  walk_.lidar = true;
  walk_.parameters.part<odometry::OdometryFusionParameters>().useLidar = true;
  walk_.icp.icpEnabled = true;
  RecordingSink sink;
  auto pipeline = makePipeline(&sink);
  walk(*pipeline, 4);
  EXPECT_TRUE(result_.icpRefined);
  EXPECT_TRUE(published(sink.calls, "addVioIcpResult 1"));

  slam::Slam::Input unlinked = walk_.input(4 * walk_.frameStep);
  unlinked.poseTrail.resize(1);
  sink.calls.clear();
  ASSERT_TRUE(pipeline->process(unlinked, result_));
  EXPECT_FALSE(result_.icpRefined);
  const slam::Map& map = pipeline->map();
  const slam::KeyFrame& newest = map.keyFramesReversed().begin()->second;
  ASSERT_NE(newest.previous, nullptr);
  EXPECT_FALSE(map.hasVioConstraint(newest.previous->id, newest.id));
  EXPECT_FALSE(published(sink.calls, "addVioIcpResult"));
  expectConsistent(map);
}

// With lidar scans, loop closures are refined by ICP, and the map is corrected by multiway
// registration after each closure.
TEST_F(SyncSlamTest, LidarLoopClosuresAreRefinedByIcp) {
  walk_.lidar = true;
  walk_.parameters.part<odometry::OdometryFusionParameters>().useLidar = true;
  walk_.icp.icpEnabled = true;
  walk_.icp.icpProximityDetectionEnabled = true;
  walk_.icp.multiwayRegistrationAfterLoopClosure = true;
  RecordingSink sink;
  auto pipeline = makePipeline(&sink);
  walk(*pipeline, 25);
  EXPECT_TRUE(published(sink.calls, "addLoopClosureIcpResult 1"));
  EXPECT_TRUE(published(sink.calls, "setLoopClosureState 7"));
  EXPECT_TRUE(result_.status);
  const slam::Map& map = pipeline->map();
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    const Eigen::Vector3d truth = walk_.world().cameraToWorld(keyFrame.frameNumber).position;
    EXPECT_LT((keyFrame.pose.position - truth).norm(), 0.01) << id;
  }
  expectConsistent(map);
}

// A failing input leaves the committed map as it was and the next input is processed.
TEST_F(SyncSlamTest, ThrowingStepDropsItsKeyFrameAndTheNextOneGoesOn) {
  auto pipeline = makePipeline();
  walk(*pipeline, 5);
  const std::size_t keyFrames = pipeline->map().keyFrameCount();
  const std::size_t mapPoints = pipeline->map().mapPointCount();

  slam::Slam::Input broken = walk_.input(5 * walk_.frameStep);
  broken.tracks.back().cameras[0] = 5;  // a camera the frame set lacks
  EXPECT_THROW(pipeline->process(broken, result_), std::out_of_range);
  EXPECT_EQ(pipeline->map().keyFrameCount(), keyFrames);
  EXPECT_EQ(pipeline->map().mapPointCount(), mapPoints);
  expectConsistent(pipeline->map());

  slam::Slam::Input noTrail = walk_.input(5 * walk_.frameStep);
  noTrail.poseTrail.clear();
  EXPECT_THROW(pipeline->process(noTrail, result_), std::invalid_argument);

  EXPECT_TRUE(pipeline->process(walk_.input(6 * walk_.frameStep), result_));
  EXPECT_TRUE(result_.status);
  EXPECT_EQ(pipeline->map().keyFrameCount(), keyFrames + 1);
  expectConsistent(pipeline->map());
}

// What one step publishes, in order: the frame's odometry pose and candidate matches, every key
// frame by ascending id with its links, then every map point by ascending id.
TEST_F(SyncSlamTest, DebugFrameListsKeyFramesThenMapPoints) {
  RecordingSink sink;
  auto pipeline = makePipeline(&sink);
  walk(*pipeline, 2);
  EXPECT_TRUE(sink.calls.empty()) << "skipped inputs publish nothing";
  walk(*pipeline, 3, 2 * walk_.frameStep);
  const std::vector<std::string> frame = sink.lastFrame();
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(frame[0], "beginFrame");
  EXPECT_EQ(frame[1], "addPose -2 16");
  EXPECT_EQ(frame[2].rfind("addCandidateMatches", 0), 0u);
  EXPECT_EQ(frame.back(), "endFrame");
  const std::vector<std::string> expectedKeyFrames = {"addPose 1 ",
                                                      "addPose 2 ",
                                                      "addKeyFrameLink 2 1 0",
                                                      "addKeyFrameLink 1 2 1",
                                                      "addPose 3 ",
                                                      "addKeyFrameLink 3 2 0",
                                                      "addKeyFrameLink 1 3 1",
                                                      "addKeyFrameLink 2 3 1"};
  std::vector<std::string> keyFrameCalls;
  std::vector<int> mapPointIds;
  bool mapPointsStarted = false;
  for (const std::string& call : frame) {
    if (call.rfind("addMapPoint ", 0) == 0) {
      mapPointsStarted = true;
      mapPointIds.push_back(std::stoi(call.substr(12)));
    } else if (call.rfind("addPose ", 0) == 0 && call != "addPose -2 16") {
      EXPECT_FALSE(mapPointsStarted);
      keyFrameCalls.push_back(call.substr(0, call.find(' ', 8) + 1));
    } else if (call.rfind("addKeyFrameLink", 0) == 0) {
      EXPECT_FALSE(mapPointsStarted);
      keyFrameCalls.push_back(call);
    }
  }
  EXPECT_EQ(keyFrameCalls, expectedKeyFrames);
  EXPECT_EQ(mapPointIds.size(), pipeline->map().mapPointCount());
  EXPECT_TRUE(std::is_sorted(mapPointIds.begin(), mapPointIds.end()));
}

class SyncSlamMapFileTest : public testsupport::TemporaryDirectoryTest {
 protected:
  // Saves the map of 22 inputs of the walk to walk.bin and sets the next pipelines to load it
  // fixed, relocalizing from their first input on, and to save to the `mapSavePath` set before.
  void saveWalkMap() {
    const std::string savePath = walk_.slam.mapSavePath;
    walk_.slam.mapSavePath = path("walk.bin");
    {
      auto pipeline =
          slam::SyncSlam::create(walk_.parameters.whole, walk_.input(0), nullptr, nullptr);
      for (int i = 0; i < 22; ++i) pipeline->process(walk_.input(i * walk_.frameStep), result_);
    }
    walk_.slam.mapSavePath = savePath;
    walk_.slam.mapLoadPath = path("walk.bin");
    walk_.slam.fixedMap = true;
    walk_.loopClosure.skipFirstNCandidates = 0;
  }

  std::unique_ptr<slam::SyncSlam> fixedMapPipeline(slam::DebugPublisher* debugPublisher = nullptr) {
    return slam::SyncSlam::create(walk_.parameters.whole, walk_.input(0), nullptr, debugPublisher);
  }

  // A pipeline on the walk's map, loaded and fixed.
  std::unique_ptr<slam::SyncSlam> loadedFixedMap(slam::DebugPublisher* debugPublisher = nullptr) {
    saveWalkMap();
    return fixedMapPipeline(debugPublisher);
  }

  EngineWalk walk_;
  slam::Slam::Result result_;
};

// A map saved at the end of one run, loaded fixed in the next: the first input relocalizes
// against it, from then on each new key frame replaces its predecessor, and the map saved at the
// end is the loaded one, without the last of them, and not adjusted before the save.
TEST_F(SyncSlamMapFileTest, LoadedFixedMapRelocalizesAndDoesNotGrow) {
  walk_.slam.mapSavePath = path("again.bin");
  walk_.optimization.globalBABeforeSave = true;
  saveWalkMap();
  {
    // A key frame 3 cm off its points, which an adjustment would move.
    std::unique_ptr<slam::Map> file = slam::Map::create();
    slam::readBinaryMap(*file, path("walk.bin"));
    std::next(file->keyFrames().begin(), 5)->second.pose.position.x() += 0.03;
    ASSERT_TRUE(slam::saveMap(*file, path("walk.bin")));
  }
  auto pipeline = fixedMapPipeline();
  const std::size_t loaded = pipeline->map().keyFrameCount();
  const std::int32_t largestId = pipeline->map().keyFramesReversed().begin()->first;
  ASSERT_GT(loaded, 10u);
  std::vector<util::RigidPose> loadedPoses;
  for (const auto& [id, keyFrame] : pipeline->map().keyFrames()) {
    loadedPoses.push_back(keyFrame.pose);
  }

  // Half a lap further: a place the map knows.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pipeline->process(walk_.input((30 + i) * walk_.frameStep), result_));
    EXPECT_TRUE(result_.status) << i;
    EXPECT_LE(pipeline->map().keyFrameCount(), loaded + 1);
    EXPECT_GT(pipeline->map().keyFramesReversed().begin()->first, largestId);
  }
  pipeline.reset();
  std::unique_ptr<slam::Map> saved = slam::Map::create();
  slam::readBinaryMap(*saved, path("again.bin"));
  EXPECT_EQ(saved->keyFrameCount(), loaded);
  EXPECT_EQ(saved->keyFramesReversed().begin()->first, largestId);
  ASSERT_EQ(saved->keyFrameCount(), loadedPoses.size());
  auto loadedPose = loadedPoses.begin();
  for (const auto& [id, keyFrame] : saved->keyFrames()) {
    // The file keeps the poses to the last bits of their quaternions.
    EXPECT_LT((keyFrame.pose.position - loadedPose->position).norm(), 1e-12) << id;
    EXPECT_LT(keyFrame.pose.orientation.angularDistance(loadedPose->orientation), 1e-12) << id;
    ++loadedPose;
  }
}

// On a loaded fixed map: an input that cannot be placed is dropped (and published once, flagged,
// after the map's key frames); once placed, repeated tracking failures make the device lost
// again, and the next input with descriptors relocalizes.
TEST_F(SyncSlamMapFileTest, FixedMapDropsWhatItCannotPlaceAndGetsLost) {
  RecordingSink sink;
  auto pipeline = loadedFixedMap(&sink);
  const slam::Map& map = pipeline->map();
  const std::size_t loaded = map.keyFrameCount();
  const auto withoutDescriptors = [&](int frame) {
    slam::Slam::Input input = walk_.input(frame);
    input.descriptors32.clear();
    return input;
  };

  ASSERT_TRUE(pipeline->process(withoutDescriptors(180), result_));
  EXPECT_FALSE(result_.status);
  ASSERT_EQ(result_.keyFrames.size(), 1u);
  EXPECT_EQ(result_.keyFrames[0].frameNumber, 180);
  EXPECT_EQ(map.keyFrameCount(), loaded);
  const std::vector<std::string> frame = sink.lastFrame();
  const auto flagged = std::find_if(frame.begin(), frame.end(), [](const std::string& call) {
    return call.rfind("addPose ", 0) == 0 && call.substr(call.rfind(' ')) == " 4";
  });
  ASSERT_NE(flagged, frame.end());
  EXPECT_EQ(std::count_if(frame.begin(),
                          frame.end(),
                          [](const std::string& call) {
                            return call.rfind("addPose ", 0) == 0 &&
                                   call.substr(call.rfind(' ')) == " 4";
                          }),
            1);
  EXPECT_FALSE(published({frame.begin(), flagged}, "addMapPoint"));
  EXPECT_FALSE(published({flagged, frame.end()}, "addPose 1 "));

  ASSERT_TRUE(pipeline->process(walk_.input(186), result_));
  EXPECT_TRUE(result_.status);
  EXPECT_FALSE(result_.mapPoints.empty());
  const std::uint32_t failuresToLost = walk_.slam.localMapTrackingFailuresToLost;
  for (std::uint32_t i = 1; i <= failuresToLost; ++i) {
    ASSERT_TRUE(pipeline->process(withoutDescriptors(186 + 6 * static_cast<int>(i)), result_));
    EXPECT_TRUE(result_.mapPoints.empty());
    EXPECT_LE(map.keyFrameCount(), loaded + 1);
  }
  // Lost: the pending key frame was dropped with its predecessor, the relocalized one.
  EXPECT_EQ(map.keyFrameCount(), loaded);
  ASSERT_TRUE(pipeline->process(walk_.input(216), result_));
  EXPECT_FALSE(result_.mapPoints.empty());
  EXPECT_EQ(map.keyFrameCount(), loaded + 1);
}

// A loaded map's key frames keep the times of the recording that made them, here later than any
// of the new inputs': once lost, the device relocalizes with the next input all the same.
TEST_F(SyncSlamMapFileTest, LostOnAMapRecordedLaterRelocalizesAtOnce) {
  auto pipeline = loadedFixedMap();
  const auto earlier = [&](int frame, bool descriptors) {
    slam::Slam::Input input = walk_.input(frame);
    for (auto& pose : input.poseTrail) pose.time -= 1000.0;
    if (!descriptors) input.descriptors32.clear();
    return input;
  };
  ASSERT_TRUE(pipeline->process(earlier(186, true), result_));
  ASSERT_FALSE(result_.mapPoints.empty());
  for (std::uint32_t i = 1; i <= walk_.slam.localMapTrackingFailuresToLost; ++i) {
    ASSERT_TRUE(pipeline->process(earlier(186 + 6 * static_cast<int>(i), false), result_));
  }
  ASSERT_TRUE(pipeline->process(earlier(216, true), result_));
  EXPECT_FALSE(result_.mapPoints.empty());
}

TEST(SyncSlamParametersTest, RefusesSettingsItCannotRunWith) {
  struct Case {
    const char* name;
    void (*set)(support::ParameterRecord&);
    const char* message;
  };
  const Case cases[] = {
      {"map without fixedMap",
       [](support::ParameterRecord& p) {
         p.part<odometry::SlamMapParameters>().mapLoadPath = "any.bin";
       },
       "mapLoadPath requires: -fixedMap"},
      {"missing map file",
       [](support::ParameterRecord& p) {
         p.part<odometry::SlamMapParameters>().mapLoadPath = "/nonexistent/map.bin";
         p.part<odometry::SlamMapParameters>().fixedMap = true;
       },
       "failed to open /nonexistent/map.bin for reading"},
      {"point-to-plane ICP without normals",
       [](support::ParameterRecord& p) {
         p.part<odometry::SlamIcpParameters>().icpEnabled = true;
         p.part<odometry::SlamIcpParameters>().icpMaxCorrespondenceAngle = 0.0f;
       },
       "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled"},
      {"correspondence angle without normals",
       [](support::ParameterRecord& p) {
         p.part<odometry::SlamIcpParameters>().icpEnabled = true;
         p.part<odometry::SlamIcpParameters>().icpPointToPlane = false;
       },
       "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled"},
      {"AprilTags of no size",
       [](support::ParameterRecord& p) {
         p.part<odometry::SlamLandmarkParameters>().aprilTagEnabled = true;
       },
       "Invalid aprilTagSize"},
      {"dense reconstruction without output",
       [](support::ParameterRecord& p) {
         p.part<odometry::SlamReconstructionParameters>().recEnabled = true;
       },
       "recEnabled"},
  };
  for (const Case& c : cases) {
    support::ParameterRecord parameters;
    c.set(parameters);
    try {
      slam::SyncSlam::checkParameters(parameters.whole, nullptr);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.name << ": " << error.what();
    }
  }
  support::ParameterRecord normals;
  normals.part<odometry::SlamIcpParameters>().icpEnabled = true;
  normals.part<odometry::TrackerDepthParameters>().pointCloudNormalsEnabled = true;
  EXPECT_NO_THROW(slam::SyncSlam::checkParameters(normals.whole, nullptr));
}

}  // namespace
