#include "codegen/odometry_triangulation_parameters.hpp"
#include "codegen/slam_feature_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/key_frame_point_triangulator.hpp"
#include "slam/map.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/synthetic_stereo_rig.hpp"
#include "tracker/tracker_frames.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include "support/stereo_key_frames.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr double kPlaneDepth = 2.0;

slam::OrbPoint featureAt(float x, float y) {
  slam::OrbPoint feature;
  feature.x = x;
  feature.y = y;
  feature.descriptors.resize(1);
  return feature;
}

// The features a stereo key frame hands over: whole pixels on a grid over the image, away from
// its border.
std::vector<slam::OrbPoint> gridFeatures() {
  std::vector<slam::OrbPoint> features;
  for (int y = 30; y <= 210; y += 20) {
    for (int x = 30; x <= 290; x += 20) {
      features.push_back(featureAt(static_cast<float>(x), static_cast<float>(y)));
    }
  }
  return features;
}

// A distorted stereo pair (0.1 m baseline, slightly turned) looking at a textured plane 2 m in
// front of camera 0, set up as the key-frame creator sets up its cameras; key frame 7 pending at
// the identity pose, so map coordinates are camera 0's.
class StereoTriangulationTest : public testing::Test {
 protected:
  StereoTriangulationTest()
      : rig_(synthetic::makeStereoRig()),
        series_(parameters_.tracker, {rig_.cameras[0], rig_.cameras[1]}, rig_.imuToCameras),
        map_(slam::Map::create()) {
    const synthetic::TexturedPlane plane = synthetic::noisePlane(kPlaneDepth);
    images_[0] = synthetic::renderPlane(rig_, 0, plane);
    images_[1] = synthetic::renderPlane(rig_, 1, plane);
    frameSet_ = series_.withBitmaps({images_[0], images_[1]});
    for (int i = 0; i < 2; ++i) {
      slam::Camera& camera = map_->addCamera(i);
      camera.pose = util::RigidPose::fromMatrix(rig_.imuToCameras[i]);
      camera.model = slam::CameraModel::fromTrackerCamera(
          support::defaultPart<odometry::SlamOptimizerParameters>(), rig_.cameras[i]);
    }
    map_->beginKeyFrame(7);
  }

  std::size_t triangulate(std::vector<slam::OrbPoint>& features) {
    if (!triangulator_) {
      triangulator_ = sim::makePointTriangulator(*frameSet_, nextId_, parameters_.whole);
    }
    return triangulator_->triangulateTrackedFeatures(*map_,
                                                     *frameSet_,
                                                     map_->camera(0),
                                                     map_->camera(1),
                                                     features,
                                                     200.0f,
                                                     nonOverlap_,
                                                     newIds_,
                                                     *map_->pendingKeyFrame());
  }

  // Raw depth in millimetres aligned with camera 0: the plane, except where `holes` says 0 (no
  // depth).
  void attachDepth(const cv::Mat& millimetres) {
    auto depthFrame =
        std::shared_ptr<tracker::DepthFrame>(tracker::DepthFrame::create(parameters_.whole));
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    depthFrame->setup(millimetres.cols,
                      millimetres.rows,
                      true,
                      rig_.cameras[0],
                      rig_.cameras[0],
                      &identity,
                      nullptr,
                      0.001);
    depthFrame->setDepthBitmap(std::shared_ptr<util::Bitmap>(util::Bitmap::fromOpenCV(millimetres)),
                               nullptr);
    frameSet_->frames[0]->depthFrame = depthFrame;
  }

  // Where camera 0's ray through `pixel` meets the plane.
  Eigen::Vector3d onPlane(float x, float y) const {
    Eigen::Vector3d ray;
    EXPECT_TRUE(rig_.cameras[0]->pixelToRay(Eigen::Vector2d(x, y), ray));
    return ray * (kPlaneDepth / ray.z());
  }

  // Each kept feature with its map point's id, the observation at the feature's own pixel and
  // the point on the plane: distance errors relative to the distance of at most `worst`, and of
  // at most `typical` for half of the points.
  void expectPointsOnThePlane(const std::vector<slam::OrbPoint>& kept,
                              bool depthFlag,
                              std::size_t keyPoints,
                              double typical,
                              double worst) {
    ASSERT_EQ(kept.size(), newIds_.size());
    std::vector<double> errors;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      SCOPED_TRACE(k);
      const slam::Observation& observation = map_->observation(7, newIds_[k]);
      EXPECT_EQ(observation.stereoDepth, depthFlag);
      ASSERT_EQ(observation.keyPoints.size(), keyPoints);
      Eigen::Vector2f keyPoint;
      ASSERT_TRUE(
          map_->camera(0).model->undistort(Eigen::Vector2f(kept[k].x, kept[k].y), keyPoint));
      EXPECT_EQ(observation.keyPoints[0].cameraId, 0);
      EXPECT_EQ(Eigen::Vector2f(observation.keyPoints[0].x, observation.keyPoints[0].y), keyPoint);
      const Eigen::Vector3d truth = onPlane(kept[k].x, kept[k].y);
      const Eigen::Vector3d& position = map_->mapPoint(newIds_[k], true).position;
      errors.push_back((position - truth).norm() / truth.norm());
      EXPECT_LT(errors.back(), worst);
      EXPECT_NEAR(observation.depth, position.norm(), 1e-5);
      if (keyPoints == 2) {
        EXPECT_EQ(observation.keyPoints[1].cameraId, 1);
        Eigen::Vector2f projected;
        ASSERT_TRUE(
            slam::projectToPixel(*map_->camera(1).model, rig_.toCamera(1, position), projected));
        EXPECT_LT(
            (projected - Eigen::Vector2f(observation.keyPoints[1].x, observation.keyPoints[1].y))
                .norm(),
            0.01f);
      }
    }
    if (errors.empty()) return;
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    EXPECT_LT(errors[errors.size() / 2], typical);
  }

  support::ParameterRecord parameters_;
  odometry::SlamMapParameters& slam_ = parameters_.part<odometry::SlamMapParameters>();
  synthetic::StereoRig rig_;
  tracker_frames::FrameSetSeries series_;
  cv::Mat images_[2];
  std::shared_ptr<tracker::FrameSet> frameSet_;
  std::unique_ptr<slam::Map> map_;
  std::int32_t nextId_ = 100;
  std::unique_ptr<slam::KeyFramePointTriangulator> triangulator_;
  std::vector<slam::OrbPoint> nonOverlap_ = {featureAt(1, 1)};
  std::vector<std::int32_t> newIds_ = {-1};
};

// Optical flow into the second image and the two rays: nearly every feature becomes a point on
// the plane, also when the second camera's sensor is less sensitive and its black level lower.
// Without `stereoObservations` the second view only gives the depth; with it, it is kept as a
// second key point.
TEST_F(StereoTriangulationTest, FollowsFeaturesIntoTheSecondImage) {
  struct Case {
    double gain;
    double offset;
    bool stereoObservations;
  };
  const cv::Mat equal = images_[1];
  for (const Case& c : {Case{1.0, 0.0, false}, Case{1.0, 0.0, true}, Case{0.82, -4.0, false}}) {
    SCOPED_TRACE(testing::Message() << "gain " << c.gain << " stereo " << c.stereoObservations);
    slam_.stereoObservations = c.stereoObservations;
    cv::Mat second;
    equal.convertTo(second, CV_8U, c.gain, c.offset);
    frameSet_ = series_.withBitmaps({images_[0], second});
    std::vector<slam::OrbPoint> features = gridFeatures();
    const std::size_t total = features.size();
    const std::size_t created = triangulate(features);
    EXPECT_GT(created, total * 8 / 10);
    EXPECT_EQ(features.size(), created);
    EXPECT_TRUE(nonOverlap_.empty());
    expectPointsOnThePlane(
        features, !c.stereoObservations, c.stereoObservations ? 2 : 1, 0.01, 0.1);
    // The first frame keeps the pyramid built for the flow.
    EXPECT_NE(frameSet_->frames[0]->imagePyramid, nullptr);
  }
}

// Depth from the first frame's depth image replaces the flow (the second frame has no image
// here, so flow would throw): a distance of 0 (no depth) and one beyond `triangulationMaxDist`
// make no point. With `stereoObservations` the depth image is not used.
TEST_F(StereoTriangulationTest, ReadsDepthFromTheDepthImage) {
  cv::Mat millimetres(240, 320, CV_16UC1, cv::Scalar(2000));
  millimetres.colRange(100, 140).setTo(0);
  millimetres.colRange(200, 240).setTo(5000);
  attachDepth(millimetres);
  parameters_.part<odometry::OdometryTriangulationParameters>().triangulationMaxDist = 4.0;
  const cv::Mat secondImage = images_[1];
  frameSet_->frames[1]->bitmap.reset();

  std::vector<slam::OrbPoint> features = gridFeatures();
  const std::size_t created = triangulate(features);
  EXPECT_EQ(created, 100u);  // 10 rows of 14 columns, 2 of them without depth, 2 too far
  for (const slam::OrbPoint& feature : features) {
    EXPECT_TRUE(feature.x < 100 || (feature.x >= 140 && feature.x < 200) || feature.x >= 240);
  }
  expectPointsOnThePlane(features, true, 1, 1e-3, 1e-3);
  EXPECT_EQ(frameSet_->frames[0]->imagePyramid, nullptr);

  slam_.stereoObservations = true;
  frameSet_->frames[1]->bitmap = util::Bitmap::fromOpenCV(secondImage);
  features = gridFeatures();
  EXPECT_GT(triangulate(features), 110u);
  expectPointsOnThePlane(features, false, 2, 0.01, 0.1);
}

// The overlap is the part of camera 0's image that camera 1 sees, left and top edges included.
TEST_F(StereoTriangulationTest, SetsAsideFeaturesOutsideTheStereoOverlap) {
  std::vector<tracker::Frame*> frames;
  frameSet_->getTrackedFrames(frames);
  std::vector<tracker::FramePair> pairs;
  tracker::FrameSet::getFramePairs(frames, pairs);
  const auto pair = std::find_if(pairs.begin(), pairs.end(), [](const tracker::FramePair& p) {
    return p.firstIndex == 1 && p.secondIndex == 0;
  });
  ASSERT_NE(pair, pairs.end());
  ASSERT_GT(pair->x0, 1.0f);
  const float y = 100.0f;
  const std::vector<slam::OrbPoint> all = {featureAt(pair->x0, y),
                                           featureAt(std::nextafter(pair->x0, 0.0f), y),
                                           featureAt(150.0f, y),
                                           featureAt(150.0f, pair->y0),
                                           featureAt(150.0f, std::nextafter(pair->y0, 0.0f)),
                                           featureAt(pair->x1, y)};
  const bool outside[] = {false, true, false, false, true, true};
  for (const bool setAside : {false, true}) {
    SCOPED_TRACE(setAside);
    parameters_.part<odometry::SlamFeatureParameters>().matchNonStereoOverlapKeyPoints = setAside;
    std::vector<slam::OrbPoint> features = all;
    triangulate(features);
    std::vector<float> expectedAside;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (setAside && outside[i]) expectedAside.push_back(all[i].x + all[i].y);
    }
    std::vector<float> aside;
    for (const slam::OrbPoint& feature : nonOverlap_) aside.push_back(feature.x + feature.y);
    EXPECT_EQ(aside, expectedAside);
    // No point comes from a feature set aside, and each new id still belongs to its feature.
    expectPointsOnThePlane(features, true, 1, 0.01, 0.1);
    for (const slam::OrbPoint& feature : features) {
      for (const slam::OrbPoint& other : nonOverlap_) {
        EXPECT_FALSE(feature.x == other.x && feature.y == other.y);
      }
    }
  }
}

// A prediction that fails (every point 3 m in front of camera 0 lies behind a camera turned
// around) drops the feature from every output.
TEST_F(StereoTriangulationTest, DropsFeaturesWhosePredictionFails) {
  slam_.predictOpticalFlowSlamStereo = true;
  std::vector<slam::OrbPoint> features = gridFeatures();
  EXPECT_GT(triangulate(features), features.size() * 8 / 10);

  map_->camera(1).pose = util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(-0.1, 0.0, 0.0), Eigen::Quaterniond(0.0, 0.0, 1.0, 0.0));
  features = gridFeatures();
  EXPECT_EQ(triangulate(features), 0u);
  EXPECT_TRUE(features.empty());
  EXPECT_TRUE(nonOverlap_.empty());
  EXPECT_TRUE(newIds_.empty());
}

TEST_F(StereoTriangulationTest, NeedsTwoImagesForTheFlow) {
  std::vector<slam::OrbPoint> none;
  EXPECT_EQ(triangulate(none), 0u);
  EXPECT_TRUE(nonOverlap_.empty());
  EXPECT_TRUE(newIds_.empty());

  frameSet_->frames[1]->bitmap.reset();
  std::vector<slam::OrbPoint> features = gridFeatures();
  EXPECT_THROW(triangulate(features), std::invalid_argument);

  tracker_frames::FrameSetSeries mono(
      parameters_.tracker, {rig_.cameras[0]}, {rig_.imuToCameras[0]});
  frameSet_ = mono.withBitmaps({images_[0]});
  triangulator_.reset();
  features = gridFeatures();
  EXPECT_THROW(triangulate(features), std::out_of_range);
}

}  // namespace
