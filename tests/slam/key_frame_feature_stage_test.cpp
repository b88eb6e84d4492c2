// The key-frame feature stage with the real ORB extractor and matchers and the real triangulator.

#include "slam/key_frame_feature_stage.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/key_frame_cameras.hpp"
#include "slam/key_frame_source.hpp"
#include "slam/key_frame_step.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "slam/orb_extractor.hpp"
#include "tracker/feature.hpp"
#include "tracker/synthetic_stereo_rig.hpp"
#include "tracker/tracker_frames.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace {

using Ids = std::vector<std::int32_t>;

// The rendered textured plane 2 m in front of the synthetic stereo rig, as one- or two-camera
// frame sets; the map holds the rig's cameras and key frame 5 pending at the identity pose.
class FeatureStageTest : public testing::Test {
 protected:
  FeatureStageTest() : rig_(synthetic::makeStereoRig()) {
    const synthetic::TexturedPlane plane = synthetic::noisePlane(2.0);
    images_[0] = synthetic::renderPlane(rig_, 0, plane);
    images_[1] = synthetic::renderPlane(rig_, 1, plane);
  }

  std::shared_ptr<tracker::FrameSet> frameSet(int cameras) {
    if (!series_[cameras - 1]) {
      std::vector<std::shared_ptr<const tracker::Camera>> trackerCameras;
      std::vector<Eigen::Matrix4d> imuToCameras;
      for (int i = 0; i < cameras; ++i) {
        trackerCameras.push_back(rig_.cameras[i]);
        imuToCameras.push_back(rig_.imuToCameras[i]);
      }
      series_[cameras - 1] = std::make_unique<tracker_frames::FrameSetSeries>(
          parameters_.tracker, trackerCameras, imuToCameras);
    }
    std::vector<cv::Mat> pictures(images_, images_ + cameras);
    return series_[cameras - 1]->withBitmaps(pictures);
  }

  void setUpMap() {
    for (int i = 0; i < 2; ++i) {
      slam::Camera& camera = map_->addCamera(i);
      camera.pose = util::RigidPose::fromMatrix(rig_.imuToCameras[i]);
      camera.model = slam::CameraModel::fromTrackerCamera(
          support::defaultPart<odometry::SlamOptimizerParameters>(), rig_.cameras[i]);
    }
    map_->beginKeyFrame(5);
  }

  bool process(slam::KeyFrameFeatureStage& stage,
               const tracker::FrameSet& frames,
               const std::vector<tracker::Feature>* tracks,
               bool linked) {
    return stage.process(
        *map_,
        *map_->pendingKeyFrame(),
        {frames, tracks, trackToMapPoint_, mapPointToTrack_},
        {map_->camera(0), static_cast<float>(rig_.cameras[0]->getFocalLength()), 1},
        {linked, util::RigidPose::identity()});
  }

  // The ORB features the stage extracts from camera 0's image.
  std::vector<slam::OrbPoint> features() const {
    const auto extractor =
        slam::createOrbExtractor(images_[0].cols,
                                 images_[0].rows,
                                 parameters_.part<odometry::TrackerDetectorParameters>(),
                                 features_);
    std::vector<slam::OrbPoint> points;
    extractor->extract(images_[0], points);
    return points;
  }

  // A track of map point `mapPointId` (observed by the pending key frame) at a pixel of camera 0.
  tracker::Feature trackAt(std::int32_t trackId, std::int32_t mapPointId, float x, float y) {
    map_->addMapPoint(mapPointId).position = Eigen::Vector3d(0.1 * mapPointId, 0.0, 2.0);
    map_->addObservation(5, mapPointId).depth = 2.0f;
    trackToMapPoint_[trackId] = mapPointId;
    mapPointToTrack_[mapPointId] = trackId;
    tracker::Feature track;
    track.id = trackId;
    track.cameras = {0, -1};
    track.status = {tracker::Feature::Status::TRACKED, tracker::Feature::Status::NONE};
    track.pixels[0] = {x, y};
    track.depth = 2.0f;
    return track;
  }

  support::ParameterRecord parameters_;
  odometry::SlamMapParameters& slam_ = parameters_.part<odometry::SlamMapParameters>();
  odometry::SlamFeatureParameters& features_ = parameters_.part<odometry::SlamFeatureParameters>();
  odometry::TrackerFrontEndParameters& frontEnd_ =
      parameters_.part<odometry::TrackerFrontEndParameters>();
  odometry::TrackerStereoParameters& stereo_ =
      parameters_.part<odometry::TrackerStereoParameters>();
  synthetic::StereoRig rig_;
  cv::Mat images_[2];
  std::unique_ptr<tracker_frames::FrameSetSeries> series_[2];
  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  std::int32_t nextMapPointId_ = 1000;
  slam::IdMap trackToMapPoint_;
  slam::IdMap mapPointToTrack_;
};

// Whether another full-resolution feature than `index` lies within `radius` pixels of (x, y).
bool crowded(
    const std::vector<slam::OrbPoint>& points, std::size_t index, float x, float y, float radius) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i == index || points[i].descriptors[0].level != 0) continue;
    if (std::hypot(points[i].x - x, points[i].y - y) < radius) return true;
  }
  return false;
}

TEST_F(FeatureStageTest, DoesNothingWithoutKeyPointsToExtract) {
  features_.maxKeypoints = 0;
  setUpMap();
  const auto frames = frameSet(2);
  const auto stage = slam::KeyFrameFeatureStage::create(
      nextMapPointId_, *frames, slam_, features_, parameters_.whole, nullptr);
  EXPECT_FALSE(process(*stage, *frames, nullptr, true));
  EXPECT_TRUE(map_->observedMapPointIds(5).empty());
  EXPECT_EQ(nextMapPointId_, 1000);
}

// With one camera, tracks take over the descriptors of the full-resolution feature they sit on:
// within 2 px, not a feature found only on level 1, and a feature only once.
TEST_F(FeatureStageTest, PairsTracksWithNearbyFullResolutionFeatures) {
  features_.vioKeyPointMatchThresholdPixels = 2.0f;
  stereo_.useStereo = false;
  setUpMap();
  const std::vector<slam::OrbPoint> points = features();
  // Features with no other full-resolution feature within 6 px, by their first level.
  std::vector<std::size_t> alone[2];
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int level = points[i].descriptors[0].level;
    if (level <= 1 && !crowded(points, i, points[i].x, points[i].y, 6.0f)) {
      alone[level].push_back(i);
    }
  }
  ASSERT_GE(alone[0].size(), 3u);
  ASSERT_GE(alone[1].size(), 1u);
  const slam::OrbPoint& a = points[alone[0][0]];
  const slam::OrbPoint& b = points[alone[0][1]];
  const slam::OrbPoint& c = points[alone[1][0]];
  const slam::OrbPoint& d = points[alone[0][2]];

  struct Case {
    const char* name;
    float threshold;
    std::vector<bool> paired;  // map points 1 to 5
  };
  const Case cases[] = {
      {"2 px", 2.0f, {true, false, false, true, false}},
      {"off", -1.0f, {false, false, false, false, false}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    features_.vioKeyPointMatchThresholdPixels = testCase.threshold;
    map_ = slam::Map::create();
    setUpMap();
    const std::vector<tracker::Feature> tracks = {
        trackAt(11, 1, a.x + 1.9f, a.y),  // paired
        trackAt(12, 2, b.x + 2.1f, b.y),  // too far
        trackAt(13, 3, c.x, c.y),         // only a level-1 feature there
        trackAt(14, 4, d.x + 0.5f, d.y),  // takes d
        trackAt(15, 5, d.x - 0.5f, d.y),  // d is taken, nothing else near
    };
    const auto frames = frameSet(1);
    const auto stage = slam::KeyFrameFeatureStage::create(
        nextMapPointId_, *frames, slam_, features_, parameters_.whole, nullptr);
    EXPECT_FALSE(process(*stage, *frames, &tracks, false));
    for (std::int32_t id = 1; id <= 5; ++id) {
      SCOPED_TRACE(id);
      const bool paired = testCase.paired[id - 1];
      EXPECT_EQ(map_->hasDescriptors(id), paired);
      // A paired track's observation takes the distance from the key frame to its map point.
      const double depth = paired ? map_->mapPoint(id, false).position.norm() : 2.0;
      EXPECT_NEAR(map_->observation(5, id).depth, depth, 1e-6);
    }
    if (testCase.threshold < 0.0f) continue;
    // Each descriptor of the feature, seen from the key frame: the direction to the map point and
    // the log of its scale-invariant distance at the descriptor's level.
    std::size_t k = 0;
    for (const slam::MapPointDescriptor descriptor : map_->descriptors(1)) {
      const slam::OrbDescriptor& source = a.descriptors.at(k++);
      const Eigen::Vector3d towards = map_->mapPoint(1, false).position;
      EXPECT_TRUE(descriptor.viewDirection().isApprox(towards.normalized().cast<float>(), 1e-6f));
      EXPECT_NEAR(descriptor.logScale(),
                  std::log(std::pow(1.2, source.level) * towards.norm() / 200.0),
                  1e-5);
      EXPECT_EQ(std::vector<std::uint8_t>(descriptor.data(), descriptor.data() + 32),
                std::vector<std::uint8_t>(source.bytes.begin(), source.bytes.end()));
    }
    EXPECT_EQ(k, a.descriptors.size());
  }
}

// With stereo, a track sitting on a triangulated feature takes over that feature's map point's
// descriptors, and the feature's map point goes.
TEST_F(FeatureStageTest, StereoTracksTakeOverTriangulatedFeatures) {
  features_.vioKeyPointMatchThresholdPixels = 1.0f;
  setUpMap();
  const std::vector<slam::OrbPoint> points = features();
  std::vector<tracker::Feature> tracks;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].descriptors[0].level != 0) continue;
    const auto id = static_cast<std::int32_t>(i) + 1;
    tracks.push_back(trackAt(id, id, points[i].x + 0.3f, points[i].y));
  }
  const auto frames = frameSet(2);
  const auto stage = slam::KeyFrameFeatureStage::create(
      nextMapPointId_, *frames, slam_, features_, parameters_.whole, nullptr);
  ASSERT_TRUE(process(*stage, *frames, &tracks, false));

  std::size_t paired = 0;
  for (const tracker::Feature& track : tracks) paired += map_->hasDescriptors(track.id) ? 1 : 0;
  std::size_t kept = 0;
  for (std::int32_t id = 1000; id < nextMapPointId_; ++id)
    kept += map_->hasMapPoint(id, true) ? 1 : 0;
  EXPECT_GT(paired, tracks.size() / 2);
  // Every triangulated feature under a track went; the others stay, each with its descriptors.
  EXPECT_EQ(kept + paired, static_cast<std::size_t>(nextMapPointId_ - 1000));
  for (std::int32_t id = 1000; id < nextMapPointId_; ++id) {
    if (map_->hasMapPoint(id, true)) {
      EXPECT_TRUE(map_->hasDescriptors(id));
    }
  }
  slam::MapSearch::create()->checkConsistency(*map_);
}

// Features outside the stereo overlap are matched one-to-one with the local map of the key frame's
// predecessor and observe what they match: feature A shows map points 11 and 14 equally well and
// takes the first, B shows 12, and 13 (also on A's ray) is observed already and left alone. The
// offered features carry no scale and no viewing direction, so 11's do not stand in the way.
TEST_F(FeatureStageTest, NonOverlapFeaturesObserveLocalMapPointsOnce) {
  features_.matchNonStereoOverlapKeyPoints = true;
  // Camera 1 sees the right half of camera 0's image: features left of it are set aside.
  frontEnd_.overlapRatio = 0.5f;
  setUpMap();
  const std::vector<slam::OrbPoint> points = features();
  const auto isolated = [&](std::size_t index) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i != index &&
          std::hypot(points[i].x - points[index].x, points[i].y - points[index].y) < 12.0f) {
        return false;
      }
    }
    return points[index].x < 140.0f && points[index].descriptors.size() == 1;
  };
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < points.size() && chosen.size() < 2; ++i) {
    if (isolated(i)) chosen.push_back(i);
  }
  ASSERT_EQ(chosen.size(), 2u);
  const slam::OrbPoint& a = points[chosen[0]];
  const slam::OrbPoint& b = points[chosen[1]];

  // Key frame 2 (the predecessor) sees 10; key frame 1 sees 10 to 14.
  map_->addKeyFrame(1);
  map_->addKeyFrame(2).previous = &map_->keyFrame(1, false);
  map_->setPreviousKeyFrame(5, 2);
  const auto add = [&](std::int32_t id, const slam::OrbPoint& feature, float logScale) {
    Eigen::Vector2f slamPixel;
    EXPECT_TRUE(
        map_->camera(0).model->fromImagePixel(Eigen::Vector2f(feature.x, feature.y), slamPixel));
    map_->addMapPoint(id).position = 2.0 * Eigen::Vector3d(slamPixel.x(), slamPixel.y(), 1.0);
    tracker::BinaryDescriptor32 record;
    record.values = {0.0f, 0.0f, -1.0f, 0.0f, logScale};
    record.bytes = feature.descriptors[0].bytes;
    map_->addDescriptor32(id, record);
    map_->addObservation(1, id);
  };
  map_->addMapPoint(10);
  map_->addDescriptor32(10, tracker::BinaryDescriptor32());
  map_->addObservation(1, 10);
  map_->addObservation(2, 10);
  add(11, a, 5.0f);
  add(12, b, -1.0f);
  add(13, a, -1.0f);
  add(14, a, -1.0f);
  map_->addObservation(5, 13).keyPoints = {{0, 0.5f, 0.5f}};

  const auto frames = frameSet(2);
  const auto stage = slam::KeyFrameFeatureStage::create(
      nextMapPointId_, *frames, slam_, features_, parameters_.whole, nullptr);
  process(*stage, *frames, nullptr, false);

  const slam::IdList& observed = map_->observedMapPointIds(5);
  for (const std::int32_t id : {11, 12, 13}) {
    EXPECT_EQ(std::count(observed.begin(), observed.end(), id), 1) << id;
  }
  EXPECT_FALSE(map_->hasObservation(5, 14));
  const auto slamPixelOf = [&](const slam::OrbPoint& feature) {
    Eigen::Vector2f slamPixel;
    EXPECT_TRUE(
        map_->camera(0).model->fromImagePixel(Eigen::Vector2f(feature.x, feature.y), slamPixel));
    return slamPixel;
  };
  for (const auto& [id, feature] : {std::pair<std::int32_t, const slam::OrbPoint*>{11, &a},
                                    std::pair<std::int32_t, const slam::OrbPoint*>{12, &b}}) {
    SCOPED_TRACE(id);
    const slam::Observation& observation = map_->observation(5, id);
    ASSERT_EQ(observation.keyPoints.size(), 1u);
    EXPECT_EQ(observation.depth, -1.0f);
    EXPECT_FALSE(observation.stereoDepth);
    EXPECT_EQ(Eigen::Vector2f(observation.keyPoints[0].x, observation.keyPoints[0].y),
              slamPixelOf(*feature));
  }
  EXPECT_EQ(map_->observation(5, 13).keyPoints[0].x, 0.5f);
  slam::MapSearch::create()->checkConsistency(*map_);
}

// Observations no odometry track holds are matched against the local map (own points of the
// predecessor included); an observation of a map point only the key frame sees moves onto the map
// point matched. Own points 20 to 23 lie apart on a row; 11, 12 and 10 lie on the rays of 20, 21
// and 23 with one of their descriptors.
TEST_F(FeatureStageTest, ReassociatesUnsharedObservationsOntoLocalMapPoints) {
  stereo_.useStereo = false;
  setUpMap();
  map_->discardPendingKeyFrame();
  map_->addKeyFrame(1);
  map_->addKeyFrame(2).previous = &map_->keyFrame(1, false);
  map_->beginKeyFrame(3);
  map_->setPreviousKeyFrame(3, 2);
  std::mt19937 random(3);
  const auto descriptor = [&random]() {
    tracker::BinaryDescriptor32 record;
    for (std::uint8_t& byte : record.bytes) byte = static_cast<std::uint8_t>(random());
    return record;
  };
  // Normalised x of the own points' key points, 0.1 (about 6 degrees) apart.
  const auto rowX = [](std::int32_t id) { return 0.1f * static_cast<float>(id - 20) - 0.15f; };
  const auto add = [&](std::int32_t keyFrame,
                       std::int32_t id,
                       std::vector<tracker::BinaryDescriptor32> descriptors,
                       float depth) {
    if (!map_->hasMapPoint(id, true)) {
      if (keyFrame == 3) {
        map_->addPendingMapPoint(id);
      } else {
        map_->addMapPoint(id);
      }
      for (const tracker::BinaryDescriptor32& record : descriptors) {
        map_->addDescriptor32(id, record);
      }
    }
    slam::Observation& observation = map_->addObservation(keyFrame, id);
    observation.depth = depth;
    observation.keyPoints = {{0, id >= 20 ? rowX(id) : 0.5f, 0.0f}};
  };
  const std::vector<tracker::BinaryDescriptor32> own20 = {descriptor()};
  const std::vector<tracker::BinaryDescriptor32> own21 = {descriptor()};
  const std::vector<tracker::BinaryDescriptor32> own23 = {descriptor(), descriptor()};
  add(1, 10, {own23[1]}, 1.0f);
  add(1, 11, {own20[0]}, 1.0f);
  add(1, 12, {own21[0]}, 1.0f);
  add(1, 21, own21, 1.0f);
  add(2, 10, {}, 1.0f);
  add(2, 13, {descriptor()}, 1.0f);
  add(3, 20, own20, 2.0f);           // only key frame 3: may move
  add(3, 21, own21, 2.1f);           // seen by key frame 1 too: stays
  add(3, 22, {descriptor()}, 2.2f);  // an odometry track's: not offered
  add(3, 23, own23, 2.3f);           // its second descriptor shows 10
  mapPointToTrack_[22] = 7;
  // 10, 11 and 12 on the rays of 23, 20 and 21, 2 m out.
  const util::RigidPose primaryFromCamera = map_->camera(0).pose.inverse();
  for (const auto& [id, ownId] :
       {std::pair<std::int32_t, std::int32_t>{10, 23}, {11, 20}, {12, 21}}) {
    const Eigen::Vector3d ray = Eigen::Vector3d(rowX(ownId), 0.0, 1.0).normalized() * 2.0;
    map_->mapPoint(id, false).position =
        primaryFromCamera.orientation * ray + primaryFromCamera.position;
  }
  // A frame set without pixels: nothing extracted, only the re-association runs.
  std::vector<std::shared_ptr<tracker::Image>> images = {
      std::make_shared<tracker_frames::StubImage>(rig_.cameras[0], 0)};
  tracker_frames::FrameSetSeries series(
      parameters_.tracker, {rig_.cameras[0]}, {rig_.imuToCameras[0]});
  const auto frames = series.withImages(images);
  const auto stage = slam::KeyFrameFeatureStage::create(
      nextMapPointId_, *frames, slam_, features_, parameters_.whole, nullptr);
  EXPECT_FALSE(stage->process(*map_,
                              *map_->pendingKeyFrame(),
                              {*frames, nullptr, trackToMapPoint_, mapPointToTrack_},
                              {map_->camera(0), 200.0f, 1},
                              {true, util::RigidPose::identity()}));

  EXPECT_EQ(map_->observedMapPointIds(3), (Ids{21, 22, 11, 10}));
  EXPECT_FALSE(map_->hasMapPoint(20, true));
  EXPECT_FALSE(map_->hasMapPoint(23, true));
  EXPECT_EQ(map_->observation(3, 11).depth, 2.0f);
  EXPECT_EQ(map_->observation(3, 11).keyPoints[0].x, rowX(20));
  EXPECT_EQ(map_->observation(3, 10).depth, 2.3f);
  EXPECT_EQ(map_->observation(3, 21).depth, 2.1f);
  slam::MapSearch::create()->checkConsistency(*map_);
}

}  // namespace
