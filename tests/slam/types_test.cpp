/*
 * Tests the data types of the SLAM map: how key frames and cameras copy, how constraints between
 * key frames are filled and merged, and how an observation's pixel and depth become a map
 * position. Expected positions are worked out with `makePose` and `apply`, one
 * rotate-then-translate step at a time, so they do not rest on the library's own composition of
 * poses. In the `UpdateMapPoint` tests `observe` projects a known point forward and
 * `updateMapPoint` has to undo that. The merge tests must add and link key frames 1, 2 and 3 and
 * fill both constraints before they merge.
 */
#include "slam/types.hpp"

#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "tracker/point_cloud.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

util::RigidPose makePose(const Eigen::Vector3d& position, const Eigen::AngleAxisd& rotation) {
  return util::RigidPose::fromPositionAndOrientation(position, Eigen::Quaterniond(rotation));
}

// Rotates first and then translates, so in a nested call the inner pose acts first: `apply(b,
// apply(a, p))` takes p through a, then through b.
Eigen::Vector3d apply(const util::RigidPose& pose, const Eigen::Vector3d& point) {
  return pose.orientation * point + pose.position;
}

TEST(KeyFrame, CopiesShareThePointCloud) {
  auto source = std::make_unique<slam::KeyFrame>();
  auto cloud = std::make_shared<tracker::PointCloud>();
  cloud->points.emplace_back(1.0f, 2.0f, 3.0f);
  source->pointCloud = cloud;
  // A weak pointer does not keep the cloud alive. Once the local `cloud` is reset, the key frame
  // is the only owner left, so `watch` expires exactly when the last key frame lets go.
  const std::weak_ptr<const tracker::PointCloud> watch = cloud;
  cloud.reset();

  slam::KeyFrame copy;
  // The target starts with a cloud that nothing else owns, so an assignment that failed to release
  // it would leave `replaced` alive.
  copy.pointCloud = std::make_shared<tracker::PointCloud>();
  const std::weak_ptr<const tracker::PointCloud> replaced = copy.pointCloud;
  copy.assign(*source);
  EXPECT_EQ(copy.pointCloud, source->pointCloud);
  EXPECT_TRUE(replaced.expired()) << "assignment must release the cloud the target held";
  // With the source destroyed, only the copy can keep the cloud alive. The ASSERT after this stops
  // the test before the copy's cloud is read if it has gone.
  source.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(copy.pointCloud->points.size(), 1u);
}

TEST(KeyFrame, ClearKeepsIdTimeAndPoses) {
  slam::KeyFrame previous;
  slam::KeyFrame keyFrame;
  // Id, time and position get values of their own here, so that a `clear` that reset them would
  // show; the fields set after them must all fall back.
  keyFrame.id = 4;
  keyFrame.time = 2.5;
  keyFrame.pose.position = Eigen::Vector3d(1.0, 2.0, 3.0);
  keyFrame.vioPrior = true;
  keyFrame.previous = &previous;
  keyFrame.pointCloud = std::make_shared<tracker::PointCloud>();
  keyFrame.absolutePosePrior.present = true;
  keyFrame.absolutePosePrior.hasOrientation = true;
  keyFrame.clear();
  EXPECT_EQ(keyFrame.id, 4);
  EXPECT_EQ(keyFrame.time, 2.5);
  EXPECT_EQ(keyFrame.pose.position, Eigen::Vector3d(1.0, 2.0, 3.0));
  EXPECT_FALSE(keyFrame.vioPrior);
  EXPECT_EQ(keyFrame.previous, nullptr);
  EXPECT_EQ(keyFrame.pointCloud, nullptr);
  EXPECT_FALSE(keyFrame.absolutePosePrior.present);
  EXPECT_FALSE(keyFrame.absolutePosePrior.hasOrientation);
}

TEST(Camera, CopiesGetAPlainModelOfTheirOwn) {
  const double pinhole[4] = {400.0, 380.0, 320.0, 240.0};
  const double bal[3] = {250.0, -0.1, 0.02};
  odometry::SlamOptimizerParameters parameters;
  parameters.optimizerCameraModel = odometry::OptimizerCameraModel::PINHOLE;
  struct Case {
    const char* name;
    std::unique_ptr<slam::CameraModel> model;
  };
  // The last case gets a null tracker camera: its copies are compared by type and parameters only,
  // and no pixel is projected in the loop.
  Case cases[] = {
      {"none", slam::CameraModel::create(slam::CameraModel::kNone, nullptr, 0)},
      {"pinhole", slam::CameraModel::create(slam::CameraModel::kPinhole, pinhole, 4)},
      {"bal", slam::CameraModel::create(slam::CameraModel::kBal, bal, 3)},
      {"wrapping a tracker camera", slam::CameraModel::fromTrackerCamera(parameters, nullptr)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    slam::Camera source;
    source.id = 2;
    source.pose = makePose({0.1, 0.0, 0.0}, Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()));
    // Moves the model out of the table, which is why the loop takes each case by non-const
    // reference. A case can be used once.
    source.model = std::move(c.model);

    slam::Camera copy(source);
    slam::Camera assigned;
    assigned = source;
    // Copy construction and assignment are separate paths, so both results go through the same
    // checks.
    for (const slam::Camera* camera : {&copy, &assigned}) {
      EXPECT_EQ(camera->id, 2);
      EXPECT_EQ(camera->pose, source.pose);
      ASSERT_NE(camera->model, nullptr);
      EXPECT_NE(camera->model.get(), source.model.get());
      EXPECT_EQ(camera->model->type(), source.model->type());
      // Must hold before the loop below, which indexes both parameter arrays with the source's
      // count.
      ASSERT_EQ(camera->model->parameterCount(), source.model->parameterCount());
      for (int i = 0; i < source.model->parameterCount(); ++i) {
        EXPECT_EQ(camera->model->parameters()[i], source.model->parameters()[i]);
      }
    }
    // A model without parameters has no element 0 to write. The value 1.5 differs from the first
    // parameters in the table, 400 and 250, so a shared array would be noticed.
    if (source.model->parameterCount() > 0) {
      copy.model->parameters()[0] = 1.5;
      EXPECT_NE(source.model->parameters()[0], 1.5) << "the copy must not share parameters";
    }
  }

  // A copy of a model over a tracker camera is plain: image pixels are its own pixels.
  slam::Camera wrapped;
  wrapped.model = slam::CameraModel::fromTrackerCamera(parameters, nullptr);
  const slam::Camera plain = wrapped;
  Eigen::Vector2f imagePixel;
  // The wrapping model has no tracker camera to ask and refuses, while its copy answers with the
  // input unchanged: (0.1, 0.2) stays (0.1, 0.2).
  EXPECT_FALSE(wrapped.model->toImagePixel({0.1f, 0.2f}, imagePixel));
  ASSERT_TRUE(plain.model->toImagePixel({0.1f, 0.2f}, imagePixel));
  EXPECT_EQ(imagePixel, Eigen::Vector2f(0.1f, 0.2f));

  slam::Camera withoutModel;
  withoutModel.id = 3;
  // A camera may have no model, so copying has to pass the null on instead of dereferencing it.
  const slam::Camera copied = withoutModel;
  EXPECT_EQ(copied.id, 3);
  EXPECT_EQ(copied.model, nullptr);

  slam::Camera self;
  self.model = slam::CameraModel::create(slam::CameraModel::kPinhole, pinhole, 4);
  const slam::CameraModel* before = self.model.get();
  // Cloning a camera onto itself must leave the model in place. Comparing the pointer also catches
  // a clone that replaces the model with an equal one.
  slam::Camera::clone(self, self);
  EXPECT_EQ(self.model.get(), before);
}

TEST(VioConstraint, MakeFillsAndMarksValid) {
  slam::VioConstraint constraint;
  const util::RigidPose pose =
      makePose({1.0, -2.0, 0.5}, Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
  slam::PoseUncertainty uncertainty;
  // Entry i holds i, so each of the 18 entries is different and a swapped or transposed element
  // breaks the comparison.
  for (int i = 0; i < 18; ++i) uncertainty(i) = static_cast<float>(i);
  slam::makeVioConstraint(constraint, pose, uncertainty);
  EXPECT_EQ(constraint.valid, 1);
  EXPECT_EQ(slam::constraintPose(constraint), pose);
  EXPECT_EQ(slam::constraintUncertainty(constraint), uncertainty);
}

// Each test gets a fresh map holding camera 1. The baseline and the key frame pose both turn and
// shift, so leaving out a transform or inverting it by mistake moves the result.
class UpdateMapPoint : public testing::Test {
 protected:
  void SetUp() override {
    const double pinhole[4] = {400.0, 380.0, 320.0, 240.0};
    slam::Camera& camera = map_->addCamera(1);
    // Primary camera to camera 1: a stereo baseline with a small turn.
    camera.pose = makePose({-0.12, 0.01, 0.0}, Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()));
    camera.model = slam::CameraModel::create(slam::CameraModel::kPinhole, pinhole, 4);
  }

  // The observation camera 1 makes of `point` (map coordinates) from a key frame at `keyFramePose`.
  slam::Observation observe(const util::RigidPose& keyFramePose, const Eigen::Vector3d& point) {
    const slam::Camera& camera = map_->camera(1);
    // Map to primary camera by the inverse key frame pose, then primary camera to camera 1 by the
    // camera's own pose. `updateMapPoint` has to walk this chain backwards.
    const Eigen::Vector3d inCamera = apply(camera.pose, apply(keyFramePose.inverse(), point));
    Eigen::Vector2f pixel;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(slam::projectToPixel(*camera.model, inCamera, pixel));
    slam::Observation observation;
    observation.keyPoints.push_back({1, pixel.x(), pixel.y()});
    // Depth is the distance along the ray, not the z coordinate: a point at (3, 0, 4) in the
    // camera has depth 5.
    observation.depth = static_cast<float>(inCamera.norm());
    return observation;
  }

  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  const util::RigidPose keyFramePose_ = makePose(
      {3.0, -1.0, 0.5}, Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, 1.0, -0.3).normalized()));
};

TEST_F(UpdateMapPoint, PlacesThePointWhereItWasSeen) {
  const Eigen::Vector3d point(4.0, 0.5, 3.0);
  Eigen::Vector3d position;
  ASSERT_TRUE(observe(keyFramePose_, point).updateMapPoint(keyFramePose_, *map_, position));
  // The observation stores pixel and depth as floats, so the point comes back only to about float
  // precision; hence 1e-5 here.
  EXPECT_LT((position - point).norm(), 1e-5) << position.transpose();
}

TEST_F(UpdateMapPoint, ZeroDepthGivesTheCameraCentre) {
  slam::Observation observation = observe(keyFramePose_, {4.0, 0.5, 3.0});
  // Zero counts as a known depth, unlike the negative one in the next test. The point then falls
  // on the camera centre whatever the bearing, so float rounding of the pixel drops out and the
  // tolerance can be 1e-12.
  observation.depth = 0.0f;
  Eigen::Vector3d position;
  ASSERT_TRUE(observation.updateMapPoint(keyFramePose_, *map_, position));
  const Eigen::Vector3d centre =
      apply(keyFramePose_, apply(map_->camera(1).pose.inverse(), Eigen::Vector3d::Zero()));
  EXPECT_LT((position - centre).norm(), 1e-12);
}

TEST_F(UpdateMapPoint, NoPositionWithoutDepthOrBearing) {
  const Eigen::Vector3d untouched(7.0, 8.0, 9.0);
  Eigen::Vector3d position = untouched;
  slam::Observation unknownDepth = observe(keyFramePose_, {4.0, 0.5, 3.0});
  // A negative depth means unknown. The call must return false and leave the output alone, which
  // the preset (7, 8, 9) makes visible.
  unknownDepth.depth = -1.0f;
  EXPECT_FALSE(unknownDepth.updateMapPoint(keyFramePose_, *map_, position));
  EXPECT_EQ(position, untouched);

  // The first parameter is the horizontal focal length. At zero `observe` can still project, with
  // every x landing on 320, but the way back from pixel to ray has no answer.
  map_->camera(1).model->parameters()[0] = 0.0;  // no longer unprojects
  EXPECT_FALSE(
      observe(keyFramePose_, {4.0, 0.5, 3.0}).updateMapPoint(keyFramePose_, *map_, position));
  EXPECT_EQ(position, untouched);

  // The depth is valid, so the call gets as far as looking up camera 5, which the map does not
  // have. That is reported by an exception, not by returning false.
  slam::Observation unknownCamera;
  unknownCamera.depth = 1.0f;
  unknownCamera.keyPoints.push_back({5, 0.0f, 0.0f});
  EXPECT_THROW(unknownCamera.updateMapPoint(keyFramePose_, *map_, position), std::out_of_range);
}

TEST_F(UpdateMapPoint, WithoutKeyPointsIsABug) {
  slam::Observation observation;
  // A valid depth keeps the unknown-depth return from hiding the missing key point.
  observation.depth = 1.0f;
  Eigen::Vector3d position;
  // The statement runs in a child process, which must die with a message on stderr that matches
  // the pattern; the test process carries on.
  EXPECT_DEATH(observation.updateMapPoint(keyFramePose_, *map_, position),
               "Quillmere ERROR: src/slam/types:18");
}

TEST(MergeVioConstraints, ComposesAndReplacesTheDroppedKeyFrame) {
  const auto map = slam::Map::create();
  for (int id = 1; id <= 3; ++id) map->addKeyFrame(id);
  map->setPreviousKeyFrame(2, 1);
  map->setPreviousKeyFrame(3, 2);
  // Turns about different axes do not commute, so the order of composition shows.
  const util::RigidPose twoFromOne =
      makePose({1.0, 0.0, 0.0}, Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()));
  const util::RigidPose threeFromTwo =
      makePose({0.0, 2.0, 0.5}, Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitX()));
  slam::PoseUncertainty first = slam::PoseUncertainty::Constant(0.5f);
  // Entry i is i, so after adding the constant 0.5 the merged entry 3 must be 3.5. The sum is
  // taken entry by entry, without turning either block by the poses.
  slam::PoseUncertainty second = slam::PoseUncertainty::LinSpaced(18, 0.0f, 17.0f);
  slam::makeVioConstraint(map->addVioConstraint(1, 2), twoFromOne, first);
  slam::makeVioConstraint(map->addVioConstraint(2, 3), threeFromTwo, second);

  // Merging drops key frame 2 along with both constraints, and key frame 3 then follows key frame
  // 1 directly.
  slam::mergeVioConstraints(1, 2, 3, *map);

  EXPECT_FALSE(map->hasVioConstraint(1, 2));
  EXPECT_FALSE(map->hasVioConstraint(2, 3));
  EXPECT_EQ(map->findKeyFrame(2, true), nullptr);
  EXPECT_EQ(map->keyFrame(3, false).previous, &map->keyFrame(1, false));
  const slam::VioConstraint& merged = map->vioConstraint(1, 3);
  EXPECT_EQ(merged.valid, 1);
  // The merged pose is compared by what it does to a point: first the step from 1 to 2, then the
  // step from 2 to 3.
  const Eigen::Vector3d point(0.3, -0.7, 2.0);
  EXPECT_LT(
      (apply(merged.relativePose, point) - apply(threeFromTwo, apply(twoFromOne, point))).norm(),
      1e-12);
  EXPECT_EQ(merged.uncertainty, first + second);
}

TEST(MergeVioConstraints, AddsAlignedTranslations) {
  const auto map = slam::Map::create();
  for (int id = 1; id <= 3; ++id) map->addKeyFrame(id);
  map->setPreviousKeyFrame(2, 1);
  map->setPreviousKeyFrame(3, 2);
  const slam::PoseUncertainty block = slam::PoseUncertainty::Ones();
  util::RigidPose t1;
  t1.position = Eigen::Vector3d(1.0, 2.0, 3.0);
  util::RigidPose t2;
  t2.position = Eigen::Vector3d(-0.5, 0.5, 4.0);
  slam::makeVioConstraint(map->addVioConstraint(1, 2), t1, block);
  slam::makeVioConstraint(map->addVioConstraint(2, 3), t2, block);
  slam::mergeVioConstraints(1, 2, 3, *map);
  // Without rotation the translations simply add: 1 - 0.5, 2 + 0.5 and 3 + 4. These values are
  // exact in binary, so no tolerance is needed.
  EXPECT_EQ(map->vioConstraint(1, 3).relativePose.position, Eigen::Vector3d(0.5, 2.5, 7.0));
  EXPECT_EQ(map->vioConstraint(1, 3).uncertainty, 2.0f * block);
  EXPECT_EQ(map->keyFrameCount(), 2u);
}

}  // namespace
