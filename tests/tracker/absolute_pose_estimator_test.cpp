/*
 * Plants a known camera pose and known inliers in generated 2D-3D matches and checks that the
 * RANSAC-type estimator finds them again. makeScene supplies the matches and threePointParameters
 * the settings; a test builds an estimator from the settings, calls estimate and reads the pose
 * and the summary. Scenes and sampling are both seeded, so the exact comparisons can be repeated.
 * Further tests pin down the iteration limits, reseeding, input that yields no pose, and a type
 * that build refuses.
 */
#include "tracker/absolute_pose_estimator.hpp"

#include "tracker/synthetic_views.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The pose takes world points into the camera. The inliers are ascending indices into
// correspondences, so they can be compared with the estimator's list element by element.
struct Scene {
  synthetic::Pose pose;
  std::vector<theia::FeatureCorrespondence2D3D> correspondences;
  std::vector<int> inliers;
};

// `count` observations with noise of 1e-3; a share `outlierShare` of them, at random positions
// unless `outliersLast`, is moved 0.1 to 0.3 away, far beyond the threshold of 1e-4 (squared).
Scene makeScene(unsigned seed, int count, double outlierShare, bool outliersLast = false) {
  std::mt19937 rng(seed);
  Scene scene{synthetic::randomPose(rng, 2.0), {}, {}};
  const std::vector<Eigen::Vector3d> points = synthetic::pointsInView(scene.pose, count, rng);
  // Adding 0.5 rounds to the nearest count. For 150 observations and a share of 0.3 that is 45,
  // even if the product comes out just below 45, where plain truncation would give 44.
  const int outlierCount = static_cast<int>(outlierShare * count + 0.5);
  std::vector<bool> outlier(count, false);
  // For 150 observations and 45 outliers, outliersLast marks indices 149 down to 105. Otherwise
  // the first 45 are marked and the shuffle then spreads them.
  for (int i = 0; i < outlierCount; ++i) outlier[outliersLast ? count - 1 - i : i] = true;
  if (!outliersLast) std::shuffle(outlier.begin(), outlier.end(), rng);
  for (int i = 0; i < count; ++i) {
    Eigen::Vector2d image = synthetic::withNoise(scene.pose.project(points[i]), 1e-3, rng);
    if (outlier[i]) {
      image = synthetic::outlierNear(image, rng);
    } else {
      scene.inliers.push_back(i);
    }
    scene.correspondences.push_back({image, points[i]});
  }
  return scene;
}

theia::RansacParameters threePointParameters(unsigned seed) {
  theia::RansacParameters parameters;
  parameters.rng = std::make_shared<theia::RandomNumberGenerator>(seed);
  // The threshold is a squared error, so 1e-4 means a distance of 0.01: ten times the scene's
  // noise of 1e-3, and a tenth of the smallest outlier shift.
  parameters.errorThreshold = 1e-4;
  parameters.failureProbability = 1e-4;
  parameters.minInlierRatio = 0.1;
  parameters.minIterations = 50;
  parameters.maxIterations = 500;
  parameters.useMle = true;
  return parameters;
}

// The centre is the world point that the pose maps to the camera's origin: R·X + t = 0 gives X =
// −Rᵀ·t. The estimator reports this position rather than t, so the two must be converted before
// they are compared.
Eigen::Vector3d cameraCentre(const synthetic::Pose& pose) {
  return -pose.rotation.transpose() * pose.translation;
}

}  // namespace

TEST(ReusableCalibratedAbsolutePoseEstimator, FindsPlantedInliersAmongThirtyPercentOutliers) {
  struct Case {
    const char* name;
    theia::RansacType type;
    bool useMle;
    bool outliersLast;
  };
  // PROSAC draws from the front of the list first and expects the best matches there, so only its
  // case puts the outliers last.
  const Case cases[] = {
      {"RANSAC, truncated cost", theia::RansacType::RANSAC, true, false},
      {"RANSAC, inlier count", theia::RansacType::RANSAC, false, false},
      {"PROSAC on data ranked best first", theia::RansacType::PROSAC, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed varies the scene alone; the sampler starts from 4649 each time.
    for (unsigned seed = 1; seed <= 5; ++seed) {
      const Scene scene = makeScene(seed, 150, 0.3, c.outliersLast);
      theia::RansacParameters parameters = threePointParameters(4649);
      parameters.useMle = c.useMle;
      const auto estimator =
          theia::ReusableCalibratedAbsolutePoseEstimator::build(parameters, c.type);
      theia::CalibratedAbsolutePose pose;
      theia::RansacSummary summary;
      ASSERT_TRUE(estimator->estimate(scene.correspondences, &pose, &summary));
      // The whole list has to match, so a single missed inlier or accepted outlier fails the test.
      EXPECT_EQ(summary.inliers, scene.inliers) << "seed " << seed;
      EXPECT_LT(synthetic::rotationDistance(pose.rotation, scene.pose.rotation), 0.02);
      EXPECT_LT((pose.position - cameraCentre(scene.pose)).norm(), 0.1);
      EXPECT_EQ(summary.inputCount, 150);
      EXPECT_GT(summary.confidence, 0.999);
    }
  }
}

TEST(ReusableCalibratedAbsolutePoseEstimator, StopsAtMinimumIterationsOnCleanData) {
  const Scene scene = makeScene(2, 60, 0.0);
  const theia::RansacParameters parameters = threePointParameters(1);
  const auto estimator =
      theia::ReusableCalibratedAbsolutePoseEstimator::build(parameters, theia::RansacType::RANSAC);
  theia::CalibratedAbsolutePose pose;
  theia::RansacSummary summary;
  ASSERT_TRUE(estimator->estimate(scene.correspondences, &pose, &summary));
  // When all matches fit, hardly any samples are needed for the required confidence, so the
  // minimum of 50 decides when to stop.
  EXPECT_EQ(summary.iterations, 50);
  EXPECT_EQ(summary.inliers.size(), 60u);
}

TEST(ReusableCalibratedAbsolutePoseEstimator, RepeatsItsResultAfterReseeding) {
  const Scene scene = makeScene(3, 100, 0.4);
  const theia::RansacParameters parameters = threePointParameters(4649);
  const auto estimator =
      theia::ReusableCalibratedAbsolutePoseEstimator::build(parameters, theia::RansacType::RANSAC);
  theia::CalibratedAbsolutePose first;
  theia::CalibratedAbsolutePose second;
  theia::RansacSummary firstSummary;
  theia::RansacSummary secondSummary;
  ASSERT_TRUE(estimator->estimate(scene.correspondences, &first, &firstSummary));
  // This object is not handed to the estimator. The test relies on its construction alone to
  // restart the random draws, so removing it as an unused variable would let the second call
  // continue the sequence where the first one ended.
  theia::RandomNumberGenerator reseed(4649);
  ASSERT_TRUE(estimator->estimate(scene.correspondences, &second, &secondSummary));
  EXPECT_EQ(firstSummary.inliers, secondSummary.inliers);
  EXPECT_EQ(firstSummary.iterations, secondSummary.iterations);
  EXPECT_EQ(first.rotation, second.rotation);
  EXPECT_EQ(first.position, second.position);
}

// The estimator reads the caller's record at every call.
TEST(ReusableCalibratedAbsolutePoseEstimator, AppliesChangedIterationLimitsAtTheNextCall) {
  const Scene scene = makeScene(4, 80, 0.3);
  theia::RansacParameters parameters = threePointParameters(7);
  const auto estimator =
      theia::ReusableCalibratedAbsolutePoseEstimator::build(parameters, theia::RansacType::RANSAC);
  theia::CalibratedAbsolutePose pose;
  theia::RansacSummary summary;
  ASSERT_TRUE(estimator->estimate(scene.correspondences, &pose, &summary));
  // The change is made to the same record that build received, without rebuilding. At 70 percent
  // inliers, three-point samples need about ln(1e-4) / ln(1 − 0.7³) ≈ 22 iterations, so the
  // minimum sets the count and the new value shows directly.
  parameters.minIterations = 200;
  ASSERT_TRUE(estimator->estimate(scene.correspondences, &pose, &summary));
  EXPECT_EQ(summary.iterations, 200);
}

// Without a model the pose is the defined start (identity at the origin), not a leftover.
TEST(ReusableCalibratedAbsolutePoseEstimator, FailsWithIdentityPoseWhenNoSampleGivesAPose) {
  const Scene scene = makeScene(5, 30, 0.0);
  struct Case {
    const char* name;
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    int maxIterations;
  };
  // Two matches are one short of a three-point sample. In the last case the maximum of 0 has to
  // win over the minimum, which stays at 50.
  const Case cases[] = {
      {"no correspondences", {}, 500},
      {"two correspondences", {scene.correspondences[0], scene.correspondences[1]}, 500},
      {"no iterations", scene.correspondences, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    theia::RansacParameters parameters = threePointParameters(1);
    parameters.maxIterations = c.maxIterations;
    const auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::build(
        parameters, theia::RansacType::RANSAC);
    // The outputs start with values that cannot pass the checks below, so the test notices if a
    // failed call leaves them untouched.
    theia::CalibratedAbsolutePose pose{2.0 * Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3)};
    theia::RansacSummary summary;
    summary.inliers = {0, 1, 2};
    EXPECT_FALSE(estimator->estimate(c.correspondences, &pose, &summary));
    EXPECT_EQ(pose.rotation, Eigen::Matrix3d::Identity());
    EXPECT_EQ(pose.position, Eigen::Vector3d::Zero());
    EXPECT_TRUE(summary.inliers.empty());
  }
}

TEST(ReusableCalibratedAbsolutePoseEstimator, RefusesTheExhaustiveType) {
  const theia::RansacParameters parameters = threePointParameters(1);
  // The refusal comes from build itself, before any data is given.
  EXPECT_THROW(theia::ReusableCalibratedAbsolutePoseEstimator::build(parameters,
                                                                     theia::RansacType::EXHAUSTIVE),
               std::runtime_error);
}
