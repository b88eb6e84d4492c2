/*
 * Checks how key frames are made from tracker input, against a simulated walk through a box whose
 * camera poses and points are known exactly. The fixture builds a world and a creator from one
 * parameter record; create() turns a frame into the map's pending key frame, and commit() commits
 * it and resets the creator. Expected values come from the world's own poses and points, reached
 * from an observation through its map point's track: track n shows point n - 1. The tests set
 * their parameters before makeWorld(), because the creator is built there.
 */
#include "slam/key_frame_creator.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "slam/map_point_culling.hpp"
#include "slam/map_search.hpp"
#include "tracker/feature.hpp"

#include "support/box_world.hpp"
#include "support/default_parameters.hpp"
#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::IsNearPose;

// Tracks carry single-precision pixels and depths: map points made from them are that exact.
constexpr double kFloatInput = 1e-6;

// A creator over the box world; its feature stage is off (no key points to extract) unless a test
// says otherwise.
class KeyFrameCreatorTest : public testing::Test {
 protected:
  void SetUp() override { features_.maxKeypoints = 0; }

  // Replaces the world and the creator but leaves map_ and nextMapPointId_ as they are, so a test
  // that loops over cases has to replace map_ itself. The cameras come from the frame set of frame
  // 0.
  void makeWorld(const boxworld::Settings& settings = boxworld::Settings()) {
    world_ = std::make_unique<boxworld::BoxWorld>(parameters_.tracker, settings);
    creator_ = slam::KeyFrameCreator::create(nextMapPointId_,
                                             *world_->input(0).frameSet,
                                             slam_,
                                             parameters_.part<odometry::SlamOptimizerParameters>(),
                                             features_,
                                             parameters_.whole,
                                             nullptr);
  }

  // Keeps the input in lastInput_ so that a test can compare its tracks with the observations made
  // from them. The result is the key frame still pending in the map; it has to be committed or
  // discarded before the next one is made.
  slam::KeyFrame& create(int frame, bool unlinked = false) {
    lastInput_ = world_->input(frame);
    creator_->createKeyFrame(*map_, lastInput_, unlinked);
    return *map_->pendingKeyFrame();
  }

  // What the SLAM step does after a key frame: commit, forget the accumulated motion.
  slam::KeyFrame& commit() {
    slam::KeyFrame& committed = map_->commitPendingKeyFrame();
    creator_->reset();
    return committed;
  }

  // The summed uncertainty of the trail steps of frames `from` down to `to` + 1.
  static slam::PoseUncertainty uncertaintyOfSteps(int from, int to) {
    slam::PoseUncertainty sum = slam::PoseUncertainty::Zero();
    // Step k is the motion that ends in frame k, so from = 12 and to = 8 adds steps 12, 11, 10 and
    // 9. With from equal to to the sum stays zero.
    for (int k = from; k > to; --k) {
      Eigen::Matrix3d orientation;
      Eigen::Matrix3d position;
      boxworld::BoxWorld::stepUncertainty(k, orientation, position);
      // The first nine values are the orientation block and the last nine the position block, each
      // flattened column by column. The cast comes before the sum, so the addition runs in single
      // precision.
      sum.head<9>() +=
          Eigen::Map<const Eigen::Matrix<double, 9, 1>>(orientation.data()).cast<float>();
      sum.tail<9>() += Eigen::Map<const Eigen::Matrix<double, 9, 1>>(position.data()).cast<float>();
    }
    return sum;
  }

  // Previous from current, as the trail's exact poses give it.
  util::RigidPose trueMotion(int previous, int current) const {
    // Read from the right: coordinates in the previous camera go to the world and from there into
    // the current camera.
    return world_->cameraToWorld(current).inverse() * world_->cameraToWorld(previous);
  }

  // slam_ and features_ are references into this record, so it has to be declared, and thereby
  // constructed, before them.
  support::ParameterRecord parameters_;
  odometry::SlamMapParameters& slam_ = parameters_.part<odometry::SlamMapParameters>();
  odometry::SlamFeatureParameters& features_ = parameters_.part<odometry::SlamFeatureParameters>();
  std::int32_t nextMapPointId_ = 1;
  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  std::unique_ptr<boxworld::BoxWorld> world_;
  std::unique_ptr<slam::KeyFrameCreator> creator_;
  // Input of the latest create(). Tests that alter an input call createKeyFrame() directly, which
  // leaves this one unchanged.
  slam::Slam::Input lastInput_;
};

TEST_F(KeyFrameCreatorTest, FirstKeyFrameTakesTheOdometryPoseAndTheCameras) {
  boxworld::Settings settings;
  settings.stereo = true;
  makeWorld(settings);
  const slam::KeyFrame& keyFrame = create(6);
  EXPECT_EQ(keyFrame.id, 1);
  EXPECT_EQ(keyFrame.frameNumber, 6);
  EXPECT_DOUBLE_EQ(keyFrame.time, 6 * settings.frameInterval);
  EXPECT_EQ(keyFrame.previous, nullptr);
  EXPECT_TRUE(keyFrame.vioPrior);
  EXPECT_THAT(keyFrame.vioPose, IsNearPose(world_->cameraToWorld(6), 1e-12));
  // Zero tolerance: without a predecessor to chain on, the map pose has to equal the odometry pose
  // exactly.
  EXPECT_THAT(keyFrame.pose, IsNearPose(keyFrame.vioPose, 0.0));
  ASSERT_EQ(map_->cameraIds(), (std::vector<std::int32_t>{0, 1}));
  // Camera poses are relative to the primary camera, which makes camera 0 the identity.
  EXPECT_THAT(map_->camera(0).pose, IsNearPose(util::RigidPose::identity(), 1e-15));
  EXPECT_THAT(map_->camera(1).pose, IsNearPose(world_->cameraFromPrimary(1), 1e-15));
  ASSERT_NE(map_->camera(1).model, nullptr);
  EXPECT_EQ(map_->camera(1).model->type(), slam::CameraModel::kNone);
}

TEST_F(KeyFrameCreatorTest, FixedMapKeyFramesHaveNoVioPrior) {
  slam_.fixedMap = true;
  makeWorld();
  EXPECT_FALSE(create(0).vioPrior);
}

// Each case makes key frame 1 from `first` and commits it, then key frame 2 from `second`.
TEST_F(KeyFrameCreatorTest, ConstraintCarriesTheMotionSinceThePreviousInput) {
  struct Case {
    const char* name;
    int first;
    int second;
    bool unlinked;
    bool constraint;
    int stepsTo;  // the uncertainty sums the steps from `second` down to this frame + 1
  };
  // In the second case nothing moves between 12 and 12, yet the uncertainty of step 12 is expected
  // (stepsTo is 11), so the constraint does not claim a perfectly known motion.
  const Case cases[] = {
      {"four frames back", 8, 12, false, true, 8},
      {"the same frame again", 12, 12, false, true, 11},
      {"out of the trail", 0, 20, false, false, 0},
      {"unlinked", 8, 12, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a new map and a new creator the key frame ids start at 1 again, which is what lets each
    // case look up the constraint between 1 and 2.
    map_ = slam::Map::create();
    makeWorld();
    create(c.first);
    const slam::KeyFrame& first = commit();
    // Capturing starts after the first key frame is committed, so the text compared below comes
    // from making the second one alone.
    testing::internal::CaptureStderr();
    const slam::KeyFrame& second = create(c.second, c.unlinked);
    const std::string warnings = testing::internal::GetCapturedStderr();

    // The link does not depend on the constraint: out of the trail, the second key frame still has
    // its predecessor but no constraint to it.
    EXPECT_EQ(second.previous, c.unlinked ? nullptr : &first);
    const slam::VioConstraint* constraint = map_->findVioConstraint(1, 2);
    ASSERT_EQ(constraint != nullptr, c.constraint);
    EXPECT_THAT(second.vioPose, IsNearPose(world_->cameraToWorld(c.second), 1e-12));
    EXPECT_THAT(second.pose, IsNearPose(second.vioPose, 1e-9));
    if (c.constraint) {
      EXPECT_EQ(constraint->valid, 1);
      EXPECT_THAT(constraint->relativePose, IsNearPose(trueMotion(c.first, c.second), 1e-9));
      EXPECT_TRUE(constraint->uncertainty.isApprox(uncertaintyOfSteps(c.second, c.stepsTo), 1e-6))
          << constraint->uncertainty.transpose();
    }
    // A distance equal to the trail length already counts as missing. The unlinked case is only 4
    // frames apart and must stay silent, since leaving out the constraint is intended there.
    const bool missing = c.second - c.first >= static_cast<int>(boxworld::Settings().trailLength);
    EXPECT_EQ(warnings,
              missing ? "Quillmere WARN: missing key frame in pose trail, skipping VIO constraint\n"
                      : "");
  }
}

// The map pose follows the predecessor's map pose, not the odometry: a predecessor moved by the
// optimiser carries its successor along.
TEST_F(KeyFrameCreatorTest, MapPoseChainsOnThePredecessorsMapPose) {
  makeWorld();
  create(0);
  slam::KeyFrame& first = commit();
  const util::RigidPose shift = util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(0.3, -0.2, 0.1),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ())));
  // Multiplying from the left moves the key frame in the world, as an optimiser would, while its
  // vioPose stays where it was.
  first.pose = shift * first.pose;
  const slam::KeyFrame& second = create(4);
  // The chain is the moved pose times the relative motion: shift * T0 * (T0 inverse * T4) = shift
  // * T4, with Tk the true pose of frame k.
  EXPECT_THAT(second.pose, IsNearPose(shift * world_->cameraToWorld(4), 1e-9));
  EXPECT_THAT(second.vioPose, IsNearPose(world_->cameraToWorld(4), 1e-12));
}

// With force2d the stored map pose loses its height, but the map points are still placed from the
// pose with its height.
TEST_F(KeyFrameCreatorTest, Force2dFlattensOnlyTheStoredPose) {
  parameters_.part<odometry::SlamOptimizerParameters>().force2d = true;
  makeWorld();
  const slam::KeyFrame& keyFrame = create(0);
  EXPECT_EQ(keyFrame.pose.position.z(), 0.0);
  EXPECT_DOUBLE_EQ(keyFrame.vioPose.position.z(), boxworld::Settings().cameraHeight);
  ASSERT_FALSE(lastInput_.tracks.empty());
  for (const slam::Observation& observation : map_->keyFrameObservations(keyFrame.id)) {
    const std::int32_t track = creator_->trackOfMapPoint(observation.mapPointId);
    // Points placed from the flattened pose would be off by the camera height, far more than the
    // tolerance.
    EXPECT_TRUE(map_->mapPoint(observation.mapPointId, true)
                    .position.isApprox(world_->points()[track - 1], kFloatInput));
  }
}

// The alignment maps the latest odometry pose towards the committed key frame's map pose by yaw
// and translation only: a tilt of the correction is dropped.
TEST_F(KeyFrameCreatorTest, VioPriorStepDecaysOrJumpsToTheYawCorrection) {
  const double yaw = 10.0 * M_PI / 180.0;
  const util::RigidPose correction = util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(1.0, 2.0, 0.5),
      Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                         Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX())));
  struct Case {
    const char* name;
    bool reset;
    double fraction;  // of the way from the identity to the yaw correction
  };
  // For the 10 degree yaw, one decaying step turns the alignment by 0.1 degree and covers 1% of
  // the translation; a reset takes over all of it at once.
  const Case cases[] = {{"decay", false, 0.01}, {"reset", true, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    map_ = slam::Map::create();
    makeWorld();
    const util::RigidPose raw = world_->cameraToWorld(0);
    create(0);
    // The creator already knows the raw pose of frame 0 from create(0), so passing the corrected
    // pose gives it both ends of the alignment.
    creator_->vioPriorStep(correction * raw, c.reset);
    // The pending key frame is dropped so that frame 0 can be made again, this time with the new
    // alignment applied.
    map_->discardPendingKeyFrame();
    // The new vioPose is the alignment times the raw pose, so multiplying by the inverse raw pose
    // leaves the alignment alone.
    const util::RigidPose alignment = create(0).vioPose * raw.inverse();

    const Eigen::Quaterniond yawOnly(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
    util::RigidPose target;
    target.orientation = yawOnly;
    // This translation makes the yaw-only alignment carry the raw camera position exactly onto the
    // corrected one, although the tilt is missing from the rotation.
    target.position = (correction * raw).position - (yawOnly * raw.position);
    util::RigidPose expected;
    expected.orientation = Eigen::Quaterniond::Identity().slerp(c.fraction, yawOnly);
    expected.position = c.fraction * target.position;
    EXPECT_THAT(alignment, IsNearPose(expected, 1e-9));
  }
}

TEST_F(KeyFrameCreatorTest, TracksKeepTheirMapPointWhileTheMapHoldsIt) {
  makeWorld();
  const slam::KeyFrame& first = create(0);
  std::map<std::int32_t, std::int32_t> pointOfTrack;
  for (const slam::Observation& observation : map_->keyFrameObservations(first.id)) {
    const std::int32_t track = creator_->trackOfMapPoint(observation.mapPointId);
    ASSERT_NE(track, -1);
    pointOfTrack[track] = observation.mapPointId;
    EXPECT_TRUE(map_->mapPoint(observation.mapPointId, true)
                    .position.isApprox(world_->points()[track - 1], kFloatInput));
    ASSERT_EQ(observation.keyPoints.size(), 1u);
    EXPECT_EQ(observation.keyPoints[0].cameraId, 0);
    EXPECT_FALSE(observation.stereoDepth);
  }
  EXPECT_EQ(pointOfTrack.size(), lastInput_.tracks.size());
  EXPECT_EQ(creator_->trackOfMapPoint(-7), -1);
  commit();

  // Frame 4 again sees tracks of frame 0: the same map points, except the one removed meanwhile.
  // A track listed twice makes one observation; a new track without depth makes none; a known
  // track without depth still observes its map point.
  slam::Slam::Input input = world_->input(4);
  std::vector<std::int32_t> seenAgain;
  for (const tracker::Feature& track : input.tracks) {
    if (pointOfTrack.count(track.id) > 0) seenAgain.push_back(track.id);
  }
  // Two shared tracks are needed: one loses its map point, the other its depth.
  ASSERT_GE(seenAgain.size(), 2u);
  const std::int32_t culledTrack = seenAgain[0];
  const std::int32_t knownWithoutDepth = seenAgain[1];
  // The creator still links this track to the removed id, so it has to notice that the map no
  // longer holds the point and make a new one.
  map_->removeMapPoint(pointOfTrack[culledTrack], true);
  for (tracker::Feature& track : input.tracks) {
    if (track.id == knownWithoutDepth) track.depth = -1.0f;
  }
  // Copied by value, because the push_back calls below may reallocate the vector.
  const tracker::Feature repeated = input.tracks.back();
  tracker::Feature noDepth = input.tracks.front();
  noDepth.id = 10000;
  noDepth.depth = -1.0f;
  input.tracks.push_back(repeated);
  input.tracks.push_back(noDepth);
  // Read before the key frame is made, so it separates ids given earlier from those given to new
  // points.
  const std::int32_t firstNewId = nextMapPointId_;
  creator_->createKeyFrame(*map_, input, false);
  const slam::KeyFrame& second = *map_->pendingKeyFrame();

  std::set<std::int32_t> tracksSeen;
  for (const slam::Observation& observation : map_->keyFrameObservations(second.id)) {
    const std::int32_t track = creator_->trackOfMapPoint(observation.mapPointId);
    EXPECT_TRUE(tracksSeen.insert(track).second) << "track " << track << " twice";
    const auto earlier = pointOfTrack.find(track);
    if (earlier != pointOfTrack.end() && track != culledTrack) {
      EXPECT_EQ(observation.mapPointId, earlier->second);
    } else {
      EXPECT_GE(observation.mapPointId, firstNewId);
    }
    if (track == knownWithoutDepth) {
      EXPECT_EQ(observation.depth, -1.0f);
    }
  }
  EXPECT_EQ(tracksSeen.count(10000), 0u);
  EXPECT_EQ(tracksSeen.count(culledTrack), 1u);
  EXPECT_EQ(tracksSeen.count(knownWithoutDepth), 1u);
  // Tracks of frame 0 that frame 4 lost are forgotten.
  for (const auto& [track, point] : pointOfTrack) {
    if (tracksSeen.count(track) == 0) {
      EXPECT_EQ(creator_->trackOfMapPoint(point), -1);
    }
  }
}

TEST_F(KeyFrameCreatorTest, StereoViewsBecomeKeyPointsOrADepthFlag) {
  boxworld::Settings settings;
  settings.stereo = true;
  for (const bool stereoObservations : {false, true}) {
    SCOPED_TRACE(stereoObservations);
    slam_.stereoObservations = stereoObservations;
    map_ = slam::Map::create();
    makeWorld(settings);
    const slam::KeyFrame& keyFrame = create(0);
    int stereoTracks = 0;
    for (const slam::Observation& observation : map_->keyFrameObservations(keyFrame.id)) {
      const std::int32_t track = creator_->trackOfMapPoint(observation.mapPointId);
      const tracker::Feature& feature = *std::find_if(
          lastInput_.tracks.begin(), lastInput_.tracks.end(), [&](const tracker::Feature& f) {
            return f.id == track;
          });
      const bool stereo = feature.isStereo();
      stereoTracks += stereo ? 1 : 0;
      // A stereo track gives either a second key point or the stereoDepth flag, not both: two key
      // points and no flag with stereoObservations on, one key point and the flag with it off. A
      // track seen by one camera gives one key point and no flag.
      EXPECT_EQ(observation.stereoDepth, stereo && !stereoObservations);
      ASSERT_EQ(observation.keyPoints.size(), stereo && stereoObservations ? 2u : 1u);
      if (observation.keyPoints.size() == 2) {
        // Camera 1's key point is the point's normalized position in camera 1.
        const slam::KeyPoint& keyPoint = observation.keyPoints[1];
        EXPECT_EQ(keyPoint.cameraId, 1);
        const util::RigidPose toSecond =
            world_->cameraFromPrimary(1) * world_->cameraToWorld(0).inverse();
        const Eigen::Vector3d inSecond =
            toSecond.orientation * world_->points()[track - 1] + toSecond.position;
        EXPECT_NEAR(keyPoint.x, inSecond.x() / inSecond.z(), 1e-5);
        EXPECT_NEAR(keyPoint.y, inSecond.y() / inSecond.z(), 1e-5);
      }
    }
    // Makes sure that the stereo branch above really ran for a fair number of tracks.
    EXPECT_GT(stereoTracks, 10);
  }
}

TEST_F(KeyFrameCreatorTest, TrackDescriptorsLookFromTheirCameraAtTheMapPoint) {
  makeWorld();
  slam::Slam::Input input = world_->input(0);
  // Descriptor entries run parallel to the tracks: entry i belongs to track i. Only the first one
  // is filled in.
  input.descriptors32.resize(input.tracks.size());
  tracker::BinaryDescriptor32 record;
  record.values[3] = 2.0f;  // key-point size
  record.bytes[0] = 0xA5;
  input.descriptors32.front().views[0] = record;
  creator_->createKeyFrame(*map_, input, false);
  // Relies on observations being listed in track order, so the front id belongs to the first track
  // and the back id to one without descriptors.
  const std::int32_t first = map_->observedMapPointIds(1).front();
  ASSERT_TRUE(map_->hasDescriptors(first));
  const slam::MapPointDescriptor descriptor = *map_->descriptors(first).begin();
  const Eigen::Vector3d towards =
      world_->points()[input.tracks.front().id - 1] - world_->cameraToWorld(0).position;
  EXPECT_TRUE(descriptor.viewDirection().isApprox(towards.normalized().cast<float>(), 1e-6f));
  EXPECT_EQ(descriptor.keyPointSize(), 2.0f);
  // The scale is the distance divided by key-point size times 320: with size 2 the divisor is 640,
  // so a distance of 6.4 would give log(0.01), about -4.6.
  EXPECT_NEAR(descriptor.logScale(), std::log(towards.norm() / (2.0 * 320.0)), 1e-5);
  EXPECT_EQ(descriptor.data()[0], 0xA5);
  EXPECT_FALSE(map_->hasDescriptors(map_->observedMapPointIds(1).back()));
}

TEST_F(KeyFrameCreatorTest, NextKeyFrameIdMovesForward) {
  makeWorld();
  create(0);
  commit();
  // The id after 1 would be 2; the jump to 7 leaves 2 to 6 unused.
  creator_->setNextKeyFrameId(7);
  EXPECT_EQ(create(4).id, 7);
}

TEST_F(KeyFrameCreatorTest, NextKeyFrameIdNeverGoesBack) {
  makeWorld();
  // A death test runs its statement in a child process, so this creator is unharmed and can make a
  // key frame next. The two expected messages name different checks: 0 is refused from the start,
  // 1 once key frame 1 exists.
  EXPECT_DEATH(creator_->setNextKeyFrameId(0), "Quillmere ERROR: src/slam/key_frame_creator:109");
  create(0);
  EXPECT_DEATH(creator_->setNextKeyFrameId(1), "Quillmere ERROR: src/slam/key_frame_creator:110");
}

// Two loops of the box walk, a key frame every 4 frames, through creation, commit and culling as
// the SLAM step runs them: the constraints are the true motion, each track is one map point at its
// true place, and the map stays at `maxMapSize` key frames.
TEST_F(KeyFrameCreatorTest, BoxWorldWalkKeepsTheMapExactAndBounded) {
  slam_.maxMapSize = 10;
  makeWorld();
  const auto culling = slam::MapPointCulling::create(slam_);
  const auto search = slam::MapSearch::create();
  const int loop = boxworld::Settings().framesPerLoop;
  int previousFrame = -1;
  for (int frame = 0; frame < 2 * loop; frame += 4) {
    SCOPED_TRACE(frame);
    const slam::KeyFrame& keyFrame = create(frame);
    // Checked here with the key frame still pending, and again below after commit and culling.
    search->checkConsistency(*map_);
    if (keyFrame.previous != nullptr) {
      const slam::VioConstraint& constraint =
          map_->vioConstraint(keyFrame.previous->id, keyFrame.id);
      EXPECT_THAT(constraint.relativePose, IsNearPose(trueMotion(previousFrame, frame), 1e-9));
    }
    std::set<std::int32_t> tracks;
    for (const slam::Observation& observation : map_->keyFrameObservations(keyFrame.id)) {
      const std::int32_t track = creator_->trackOfMapPoint(observation.mapPointId);
      ASSERT_GT(track, 0);
      EXPECT_TRUE(tracks.insert(track).second);
      EXPECT_TRUE(map_->mapPoint(observation.mapPointId, true)
                      .position.isApprox(world_->points()[track - 1], kFloatInput));
    }
    EXPECT_EQ(tracks.size(), lastInput_.tracks.size());

    slam::KeyFrame& committed = commit();
    // The predecessor's weak points go before cull() runs, while the key frame that previous
    // points to is still in the map.
    if (committed.previous != nullptr) culling->removeWeakMapPoints(*map_, *committed.previous);
    culling->cull(*map_);
    search->checkConsistency(*map_);
    // Frame 0 gives 1 key frame and frame 36 gives 10; at frame 40 the eleventh is made and
    // culling has to bring the count back to 10.
    EXPECT_EQ(map_->keyFrameCount(), std::min<std::size_t>(frame / 4 + 1, 10));
    previousFrame = frame;
  }
}

}  // namespace
