/*
 * Checks the absolute pose estimator on synthetic scenes with a known pose, on spoiled copies of
 * one scene, and on eight fixed matches. makeScene returns the true pose, the correspondences, the
 * matching camera points and the indices of the points it left in place, and the tests hold the
 * estimator's Result against these. Settings are adjusted before an estimator is created from
 * them. The failure cases start from a Result filled with sentinel values, which tells a reset
 * field from one that was not written.
 */
#include "tracker/absolute_pose_ransac.hpp"

#include "codegen/tracker_ransac_parameters.hpp"
#include "tracker/synthetic_views.hpp"

#include "support/default_parameters.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

using Result = tracker::AbsolutePoseRansac::Result;

// correspondences and cameraPoints run in parallel: index i is the same point in both. inliers
// holds indices into them, in rising order.
struct Scene {
  synthetic::Pose pose;
  Eigen::Matrix4d worldToCamera;
  std::vector<theia::FeatureCorrespondence2D3D> correspondences;
  std::vector<Eigen::Vector3d> cameraPoints;
  std::vector<std::int32_t> inliers;
};

// Image noise of 1e-3 and camera points with 1 cm of noise (a stereo triangulation); a share
// `outlierShare` of the image points is moved far beyond the threshold.
Scene makeScene(unsigned seed, int count, double outlierShare) {
  std::mt19937 rng(seed);
  Scene scene;
  scene.pose = synthetic::randomPose(rng, 0.5);
  scene.worldToCamera.setIdentity();
  scene.worldToCamera.topLeftCorner<3, 3>() = scene.pose.rotation;
  scene.worldToCamera.topRightCorner<3, 1>() = scene.pose.translation;
  std::normal_distribution<double> noise(0.0, 0.01);
  for (const Eigen::Vector3d& point : synthetic::pointsInView(scene.pose, count, rng)) {
    Eigen::Vector2d image = synthetic::withNoise(scene.pose.project(point), 1e-3, rng);
    // The draw is made for every point, also with a share of 0.0, where no point is moved. Only
    // the image point changes: the camera point of an outlier stays as accurate as the others.
    if (synthetic::uniform(rng, 0.0, 1.0) < outlierShare) {
      image = synthetic::outlierNear(image, rng);
    } else {
      // Taken before the push_back below, the size is the index this correspondence is about to
      // get.
      scene.inliers.push_back(static_cast<std::int32_t>(scene.correspondences.size()));
    }
    scene.correspondences.push_back({image, point});
    scene.cameraPoints.push_back(scene.pose.toCamera(point) +
                                 Eigen::Vector3d(noise(rng), noise(rng), noise(rng)));
  }
  return scene;
}

// Largest absolute difference between two matching entries, so rotation entries and translation
// components share one tolerance.
double poseError(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  return (a - b).cwiseAbs().maxCoeff();
}

}  // namespace

// Both refinements, with 30 % outliers: the pose is found and every planted inlier with it.
TEST(AbsolutePoseRansac, FindsPlantedInliersAndRefinesThePose) {
  struct Case {
    const char* name;
    bool usePnp;
    bool useWahba;
    // What Result must report, which can differ from what is enabled: with both switches on, the
    // DLS solution is used and the alignment is not.
    bool expectPnp;
    bool expectWahba;
    double tolerance;
  };
  const Case cases[] = {
      {"DLS PnP", true, true, true, false, 0.01},
      {"rigid alignment", false, true, false, true, 0.02},
      {"RANSAC pose alone", false, false, false, false, 0.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker::TrackerSettings parameters = support::trackerSettings();
    parameters.odometry.findPoseUsePnp = c.usePnp;
    parameters.odometry.findPoseUseWahba = c.useWahba;
    const auto ransac = tracker::AbsolutePoseRansac::create(parameters, 20, false);
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(seed);
      const Scene scene = makeScene(seed, 150, 0.3);
      Result result;
      ASSERT_TRUE(ransac->estimate(
          scene.correspondences, scene.cameraPoints, scene.worldToCamera, &result, false));
      EXPECT_EQ(result.inliers, scene.inliers);
      EXPECT_EQ(result.usedPnp, c.expectPnp);
      EXPECT_EQ(result.usedWahba, c.expectWahba);
      EXPECT_LT(poseError(result.worldToCamera, scene.worldToCamera), c.tolerance);
      // The RANSAC pose has another scalar type and runs in the opposite direction, hence the cast
      // and the inverse. It is the pose before refinement and gets the wider bound.
      EXPECT_LT(poseError(result.ransacCameraToWorld.cast<double>(), scene.worldToCamera.inverse()),
                0.05);
    }
  }
}

// The failures: what `result` holds afterwards tells how far the estimate got.
TEST(AbsolutePoseRansac, ReportsFailuresWithWhatWasFound) {
  const Scene scene = makeScene(21, 40, 0.0);
  struct Case {
    const char* name;
    unsigned minInliers;
    std::function<void(Scene&)> change;
    bool usePnp;
    bool useWahba;
    bool untouched;      // the sentinel result is left as it was
    bool hasInliers;     // the RANSAC inliers were written
    bool hasRansacPose;  // the RANSAC pose was written
  };
  // Shortens both parallel lists to their first count entries. The scene's inliers and pose keep
  // their old values, which this test does not compare with the result.
  const auto keep = [](std::size_t count) {
    return [count](Scene& s) {
      s.correspondences.resize(count);
      s.cameraPoints.resize(count);
    };
  };
  const Case cases[] = {
      {"fewer correspondences than the minimum", 10, keep(9), true, true, true, false, false},
      {"two correspondences, minimum two", 2, keep(2), true, true, false, false, false},
      {"no correspondence, minimum zero", 0, keep(0), true, true, false, false, false},
      {"no sample gives a pose: one world point for all",
       3,
       [](Scene& s) {
         // With one world point for all, any sample is degenerate, whichever indices are drawn.
         // The result is expected to be reset, with no inliers and an identity pose.
         for (auto& c : s.correspondences) c.worldPoint = s.correspondences[0].worldPoint;
       },
       true,
       true,
       false,
       false,
       false},
      {"fewer inliers than the minimum",
       30,
       [](Scene& s) {
         std::mt19937 rng(3);
         // Moving 15 of the 40 image points leaves 25 inliers, fewer than the 30 asked for. Those
         // found are still written, while worldToCamera stays at identity.
         for (std::size_t i = 0; i < 15; ++i) {
           s.correspondences[i].imagePoint =
               synthetic::outlierNear(s.correspondences[i].imagePoint, rng);
         }
       },
       true,
       true,
       false,
       true,
       false},
      {"three inliers, DLS needs more and no alignment",
       3,
       keep(3),
       true,
       false,
       false,
       true,
       true},
      {"a world point at the origin shrinks the alignment to nothing",
       10,
       [](Scene& s) { s.correspondences.back().worldPoint.setZero(); },
       false,
       true,
       false,
       true,
       true},
      {"nothing left to align, minimum zero",
       0,
       [](Scene& s) { s.correspondences.back().worldPoint.setZero(); },
       false,
       true,
       false,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker::TrackerSettings parameters = support::trackerSettings();
    parameters.odometry.findPoseUsePnp = c.usePnp;
    parameters.odometry.findPoseUseWahba = c.useWahba;
    const auto ransac = tracker::AbsolutePoseRansac::create(parameters, c.minInliers, false);
    Scene changed = scene;
    c.change(changed);
    Result result;
    // Sentinels that a real estimate would not produce: a call that gives up before touching the
    // result leaves them, and any other one has to overwrite them.
    result.worldToCamera = Eigen::Matrix4d::Constant(7.0);
    result.inliers = {99};
    result.usedPnp = true;
    ASSERT_FALSE(ransac->estimate(
        changed.correspondences, changed.cameraPoints, changed.worldToCamera, &result, false));
    if (c.untouched) {
      EXPECT_EQ(result.worldToCamera, Eigen::Matrix4d::Constant(7.0));
      EXPECT_EQ(result.inliers, std::vector<std::int32_t>{99});
      // Nothing was reset in this case, so usedPnp still holds the sentinel true and the checks
      // below would not apply.
      continue;
    }
    EXPECT_FALSE(result.usedPnp);
    EXPECT_FALSE(result.usedWahba);
    EXPECT_EQ(result.inliers.empty(), !c.hasInliers);
    if (c.hasRansacPose) {
      // Three points admit several poses; which one is not the point here.
      EXPECT_NE(result.worldToCamera, Eigen::Matrix4d::Identity());
      // Without a refinement that succeeded, worldToCamera is the RANSAC pose turned round; the
      // bound leaves room for rounding in the conversion.
      EXPECT_LT(
          poseError(result.ransacCameraToWorld.cast<double>(), result.worldToCamera.inverse()),
          1e-5);
    } else {
      EXPECT_EQ(result.worldToCamera, Eigen::Matrix4d::Identity());
    }
  }
}

// Eight matches of a relocalisation in a loaded map, mostly on one wall 5 to 6 m away: the DLS
// solver also returns a stationary point that fits them a hundred pixels worse, and the odometry's
// prior, unrelated to the map, lies nearer to it. The estimate keeps to the poses that fit.
TEST(AbsolutePoseRansac, RefinesToAPoseThatFitsItsInliersNotToTheOneNearestThePrior) {
  const std::vector<theia::FeatureCorrespondence2D3D> correspondences = {
      {{-0.904533, 0.113835}, {0.5811, -5.4103, -1.1613}},
      {{0.513513, -0.309326}, {-5.4445, 0.7343, 0.5527}},
      {{0.478432, -0.392642}, {-5.3815, 0.6237, 0.9145}},
      {{0.556368, -0.341509}, {-5.4922, 0.8734, 0.6392}},
      {{0.116671, 0.049132}, {-4.6922, -1.0874, -0.9362}},
      {{0.482507, -0.299246}, {-5.3851, 0.6277, 0.5398}},
      {{-0.578435, -0.051223}, {-1.4368, -2.8962, -0.2192}},
      {{0.521392, -0.015206}, {-5.4304, 0.7251, -0.6358}},
  };
  Eigen::Matrix4d prior = Eigen::Matrix4d::Identity();
  // With an identity rotation the translation is minus the camera position, so this prior puts the
  // camera at (0.570, 0.132, -0.036).
  prior.topRightCorner<3, 1>() = -Eigen::Vector3d(0.570, 0.132, -0.036);
  tracker::TrackerSettings parameters = support::trackerSettings();
  parameters.odometry.findPoseUsePnp = true;
  parameters.odometry.findPoseUseWahba = false;
  const auto ransac = tracker::AbsolutePoseRansac::create(parameters, 6, false);
  // Alignment is switched off, so the camera points get the right count but no values.
  const std::vector<Eigen::Vector3d> unusedCameraPoints(correspondences.size());
  Result result;
  ASSERT_TRUE(ransac->estimate(correspondences, unusedCameraPoints, prior, &result, false));
  ASSERT_TRUE(result.usedPnp);
  ASSERT_EQ(result.inliers.size(), correspondences.size());
  const Eigen::Matrix3d rotation = result.worldToCamera.topLeftCorner<3, 3>();
  const Eigen::Vector3d translation = result.worldToCamera.topRightCorner<3, 1>();
  for (const theia::FeatureCorrespondence2D3D& c : correspondences) {
    const Eigen::Vector3d inCamera = rotation * c.worldPoint + translation;
    // Half the RANSAC threshold's distance, about two pixels here; the other pose leaves some
    // points over a hundred pixels off.
    EXPECT_LT((inCamera.hnormalized() - c.imagePoint).norm(), 5e-3);
  }
}

TEST(AbsolutePoseRansac, RepeatsItsResultForTheSameSeed) {
  const Scene scene = makeScene(31, 60, 0.5);
  support::ParameterRecord parameterRecord;
  odometry::TrackerRansacParameters& trackerParameters =
      parameterRecord.part<odometry::TrackerRansacParameters>();
  tracker::TrackerSettings parameters = support::trackerSettings(parameterRecord.tracker);
  // Equal limits fix the number of iterations at ten. With about half of the image points moved,
  // so few samples make the outcome depend on which ones are drawn, and a run that drew others
  // would be likely to differ.
  trackerParameters.ransac3MaxIterations = 10;
  trackerParameters.ransac3MinIterations = 10;
  Result first;
  for (int run = 0; run < 2; ++run) {
    // A new estimator and a fresh Result per run, so that equal results cannot come from state
    // kept in either.
    const auto ransac = tracker::AbsolutePoseRansac::create(parameters, 5, true);
    Result result;
    ransac->estimate(
        scene.correspondences, scene.cameraPoints, scene.worldToCamera, &result, false);
    if (run == 0) {
      first = result;
    } else {
      // Exact comparison without a tolerance: the same samples must lead to the same numbers.
      EXPECT_EQ(result.inliers, first.inliers);
      EXPECT_EQ(result.worldToCamera, first.worldToCamera);
    }
  }
}
