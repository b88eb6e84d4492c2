/*
 * Checks the five-point solver, the squared Sampson distance and the robust pose estimation on
 * synthetic scenes whose motion is known. makeTwoViews draws points in front of both views,
 * solveFive projects five of them, and the candidates are compared with the scene's own essential
 * matrix and with OpenCV's solutions. For the estimation, makeRelativePoseScene adds noise and
 * outliers and records the indices that must come back as inliers. Essential matrices are known up
 * to scale and sign, so comparisons bring the expected matrix to unit norm and accept both signs.
 */
#include "tracker/five_point.hpp"

#include "tracker/synthetic_views.hpp"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <array>
#include <memory>
#include <vector>

namespace {

// Cross product as a matrix: skew(v) * w equals v × w. The entries are given row by row; v = (1,
// 0, 0) yields the rows (0, 0, 0), (0, 0, -1) and (0, 1, 0).
Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

// Second view of a two-view scene: X2 = rotation · X1 + translation.
struct TwoViews {
  synthetic::Pose second;
  std::vector<Eigen::Vector3d> points;  // in view-1 coordinates, in front of both views

  // E = [t]× R, so x2ᵀ E x1 = 0 for the two images of a point. The length of the translation does
  // not show in the images, hence the unit norm. The translation must not be zero, or this divides
  // by zero.
  Eigen::Matrix3d essential() const {
    const Eigen::Matrix3d e = skew(second.translation) * second.rotation;
    return e / e.norm();
  }
};

// Draws points in the first view, which sits at the origin, and rejects those at a depth of 0.5 or
// less in the second view. The loop ends when enough points have passed, so a motion that turns
// the second view away from all of them would run forever.
TwoViews makeTwoViews(std::mt19937& rng,
                      double maxAngle,
                      const Eigen::Vector3d& translation,
                      int count) {
  TwoViews views{{synthetic::randomRotation(rng, maxAngle), translation}, {}};
  const synthetic::Pose first{Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()};
  while (static_cast<int>(views.points.size()) < count) {
    const Eigen::Vector3d point = synthetic::pointsInView(first, 1, rng)[0];
    if (views.second.toCamera(point).z() > 0.5) views.points.push_back(point);
  }
  return views;
}

// E and -E describe the same epipolar geometry, so the nearer sign counts. Both matrices need the
// same scale beforehand.
double essentialDistance(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return std::min((a - b).cwiseAbs().maxCoeff(), (a + b).cwiseAbs().maxCoeff());
}

// Normalises the expected matrix but takes the solutions as they are, so a solver that returned
// another scale than unit norm would find no match here.
bool containsEssential(const std::vector<Eigen::Matrix3d>& essentials,
                       const Eigen::Matrix3d& expected,
                       double tolerance) {
  for (const Eigen::Matrix3d& essential : essentials) {
    if (essentialDistance(essential, expected / expected.norm()) < tolerance) return true;
  }
  return false;
}

// Largest entry of 2 E Eᵀ E - trace(E Eᵀ) E, zero for an essential matrix.
double essentialConstraint(const Eigen::Matrix3d& e) {
  // Cubic in E: doubling E multiplies the result by 8. A threshold therefore makes sense at a
  // known scale, which is why the OpenCV reference is normalised before it is passed in.
  const Eigen::Matrix3d eet = e * e.transpose();
  return (2.0 * eet * e - eet.trace() * e).cwiseAbs().maxCoeff();
}

// Uses the first five points, so the scene must hold at least that many. The first view has the
// identity pose, so dividing a point by its depth is already its projection there.
std::vector<Eigen::Matrix3d> solveFive(const TwoViews& views) {
  std::array<Eigen::Vector2d, 5> features1;
  std::array<Eigen::Vector2d, 5> features2;
  for (int i = 0; i < 5; ++i) {
    features1[i] = views.points[i].hnormalized();
    features2[i] = views.second.project(views.points[i]);
  }
  std::vector<Eigen::Matrix3d> essentials;
  theia::FivePointRelativePose(features1, features2, &essentials);
  return essentials;
}

}  // namespace

TEST(FivePointRelativePose, RecoversNoiseFreeEssentialMatrices) {
  struct Case {
    const char* name;
    double maxAngle;
    Eigen::Vector3d translation;
  };
  const Case cases[] = {
      {"sideways, small rotation", 0.1, Eigen::Vector3d(1.0, 0.0, 0.0)},
      {"forward", 0.3, Eigen::Vector3d(0.0, 0.1, 1.0)},
      {"oblique, large rotation", 1.0, Eigen::Vector3d(0.5, -0.4, 0.3)},
      {"upward, no rotation to speak of", 1e-3, Eigen::Vector3d(0.0, -1.0, 0.2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded anew for each case, so adding or reordering cases leaves the scenes of the others as
    // they are.
    std::mt19937 rng(31);
    for (int trial = 0; trial < 20; ++trial) {
      const TwoViews views = makeTwoViews(rng, c.maxAngle, c.translation, 5);
      const std::vector<Eigen::Matrix3d> essentials = solveFive(views);
      // Five correspondences allow at most ten essential matrices, the real roots of a polynomial
      // of degree ten. The true one has to be among them; the others fit the same five points
      // equally well.
      ASSERT_LE(essentials.size(), 10u);
      EXPECT_TRUE(containsEssential(essentials, views.essential(), 1e-7)) << "trial " << trial;
      for (const Eigen::Matrix3d& e : essentials) {
        // Every solution is an essential matrix through the five correspondences.
        EXPECT_NEAR(e.determinant(), 0.0, 1e-9);
        EXPECT_LT(essentialConstraint(e), 1e-8);
        for (int i = 0; i < 5; ++i) {
          EXPECT_NEAR(views.second.project(views.points[i])
                          .homogeneous()
                          .dot(e * views.points[i].hnormalized().homogeneous()),
                      0.0,
                      1e-9);
        }
      }
    }
  }
}

TEST(FivePointRelativePose, FindsTheSolutionsOfOpenCv) {
  std::mt19937 rng(41);
  // Counts the OpenCV solutions that pass the precision filter. Without the lower bound at the
  // end, the test would also succeed if the filter skipped every one of them.
  int compared = 0;
  for (int trial = 0; trial < 50; ++trial) {
    const TwoViews views = makeTwoViews(rng, 0.5, Eigen::Vector3d(0.6, 0.2, 0.3), 5);
    const std::vector<Eigen::Matrix3d> essentials = solveFive(views);
    std::vector<cv::Point2d> points1;
    std::vector<cv::Point2d> points2;
    for (int i = 0; i < 5; ++i) {
      const Eigen::Vector2d a = views.points[i].hnormalized();
      const Eigen::Vector2d b = views.second.project(views.points[i]);
      points1.emplace_back(a.x(), a.y());
      points2.emplace_back(b.x(), b.y());
    }
    // The points are already normalised, hence focal length 1 and principal point 0. For five
    // points OpenCV stacks its solutions as 3x3 blocks: 12 rows are four solutions, starting at
    // rows 0, 3, 6 and 9.
    const cv::Mat stacked = cv::findEssentialMat(points1, points2, 1.0, cv::Point2d(0.0, 0.0));
    EXPECT_EQ(static_cast<int>(essentials.size()), stacked.rows / 3) << "trial " << trial;
    for (int k = 0; k + 3 <= stacked.rows; k += 3) {
      Eigen::Matrix3d reference;
      cv::cv2eigen(stacked.rowRange(k, k + 3), reference);
      // OpenCV's roots lose precision near double roots; only exact ones serve as reference.
      if (essentialConstraint(reference / reference.norm()) > 1e-10) continue;
      EXPECT_TRUE(containsEssential(essentials, reference, 1e-6))
          << "trial " << trial << ", OpenCV solution " << k / 3;
      ++compared;
    }
  }
  EXPECT_GT(compared, 80);
}

TEST(SquaredSampsonDistance, SplitsTheEpipolarErrorOverBothViews) {
  // Translation along x: epipolar lines are the rows, y1 = y2.
  const Eigen::Matrix3d sideways = skew(Eigen::Vector3d(1.0, 0.0, 0.0));
  struct Case {
    const char* name;
    Eigen::Matrix3d essential;
    Eigen::Vector2d feature1;
    Eigen::Vector2d feature2;
    double expected;
  };
  // For y1 = 0 and y2 = 0.2 the epipolar error is -0.2. Its square 0.04 is divided by the squared
  // line normals of both views, 1 + 1, which gives 0.02. A factor 7 on E puts 49 into numerator
  // and denominator alike. For y1 = -0.1 and y2 = 0 the result is 0.01 / 2 = 0.005.
  const Case cases[] = {
      {"on the epipolar line", sideways, {0.2, 0.1}, {-0.3, 0.1}, 0.0},
      {"vertical offset d gives d² / 2", sideways, {0.0, 0.0}, {0.4, 0.2}, 0.02},
      {"scale of E does not matter", 7.0 * sideways, {0.0, 0.0}, {0.4, 0.2}, 0.02},
      {"offset in the first view", sideways, {0.5, -0.1}, {0.0, 0.0}, 0.005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(
        theia::SquaredSampsonDistance(c.essential, c.feature1, c.feature2), c.expected, 1e-15);
  }
}

namespace {

struct RelativePoseScene {
  TwoViews views;
  std::vector<theia::FeatureCorrespondence> correspondences;
  // Ascending indices into correspondences, so that they can be compared directly with the
  // estimator's list.
  std::vector<int> inliers;
};

// 200 correspondences with noise of 1e-3, 30 % of them replaced by outliers clearly off their
// epipolar lines, at random positions in the list.
RelativePoseScene makeRelativePoseScene(unsigned seed, double threshold) {
  std::mt19937 rng(seed);
  RelativePoseScene scene{makeTwoViews(rng, 0.3, Eigen::Vector3d(0.8, 0.1, 0.2), 200), {}, {}};
  const Eigen::Matrix3d essential = scene.views.essential();
  for (int i = 0; i < 200; ++i) {
    const Eigen::Vector3d& point = scene.views.points[i];
    theia::FeatureCorrespondence correspondence{
        synthetic::withNoise(point.hnormalized(), 1e-3, rng),
        synthetic::withNoise(scene.views.second.project(point), 1e-3, rng)};
    if (synthetic::uniform(rng, 0.0, 1.0) < 0.3) {
      // Redraws until the squared distance to the true geometry is at least ten times the
      // threshold, 5e-4 for 5e-5, so that a planted outlier does not fit by chance. Each draw
      // starts from the previous position, not from the original one.
      do {
        correspondence.feature2 = synthetic::outlierNear(correspondence.feature2, rng);
      } while (theia::SquaredSampsonDistance(
                   essential, correspondence.feature1, correspondence.feature2) < 10 * threshold);
    } else {
      scene.inliers.push_back(i);
    }
    scene.correspondences.push_back(correspondence);
  }
  return scene;
}

theia::RansacParameters fivePointParameters(unsigned seed) {
  theia::RansacParameters parameters;
  // A generator carries its state from one run to the next. Tests that compare two runs therefore
  // call this function twice with one seed instead of reusing the parameters.
  parameters.rng = std::make_shared<theia::RandomNumberGenerator>(seed);
  // The scenes are built with the same 5e-5, taken as a squared distance. It corresponds to about
  // 0.007 in normalised coordinates, seven times the noise of 1e-3. Change both places together.
  parameters.errorThreshold = 5e-5;
  parameters.failureProbability = 1e-4;
  parameters.minInlierRatio = 0.1;
  parameters.minIterations = 50;
  parameters.maxIterations = 75;
  parameters.useMle = true;
  return parameters;
}

}  // namespace

TEST(EstimateRelativePose, FindsPlantedInliersAndMotion) {
  const RelativePoseScene scene = makeRelativePoseScene(5, 5e-5);
  // About 140 of the 200 correspondences stay inliers; this guards against a scene that is too
  // hard to be a fair test.
  ASSERT_GT(scene.inliers.size(), 120u);
  const theia::RansacParameters parameters = fivePointParameters(4649);
  theia::RelativePose pose;
  theia::RansacSummary summary;
  ASSERT_TRUE(theia::EstimateRelativePose(
      parameters, theia::RansacType::RANSAC, scene.correspondences, &pose, &summary));
  EXPECT_EQ(summary.inliers, scene.inliers);
  EXPECT_LT(synthetic::rotationDistance(pose.rotation, scene.views.second.rotation), 0.01);
  // The second camera's centre in view-1 coordinates solves R X + t = 0, so it is -Rᵀ t. It is
  // normalised because the estimate has no scale. Unlike the essential matrix, its sign matters
  // here.
  const Eigen::Vector3d position =
      (-scene.views.second.rotation.transpose() * scene.views.second.translation).normalized();
  EXPECT_LT((pose.position - position).norm(), 0.05) << pose.position.transpose();
  EXPECT_LT(essentialDistance(pose.essentialMatrix, scene.views.essential()), 0.02);
}

TEST(EstimateRelativePose, RepeatsItsResultForTheSameSeed) {
  const RelativePoseScene scene = makeRelativePoseScene(6, 5e-5);
  theia::RelativePose first;
  theia::RelativePose second;
  theia::RansacSummary firstSummary;
  theia::RansacSummary secondSummary;
  ASSERT_TRUE(theia::EstimateRelativePose(fivePointParameters(3),
                                          theia::RansacType::RANSAC,
                                          scene.correspondences,
                                          &first,
                                          &firstSummary));
  ASSERT_TRUE(theia::EstimateRelativePose(fivePointParameters(3),
                                          theia::RansacType::RANSAC,
                                          scene.correspondences,
                                          &second,
                                          &secondSummary));
  EXPECT_EQ(firstSummary.inliers, secondSummary.inliers);
  EXPECT_EQ(firstSummary.iterations, secondSummary.iterations);
  // Exact equality on purpose: the same seed has to repeat the same arithmetic, not merely come
  // close.
  EXPECT_EQ(first.essentialMatrix, second.essentialMatrix);
}

TEST(EstimateRelativePose, FailsWithFewerThanFiveCorrespondences) {
  const RelativePoseScene scene = makeRelativePoseScene(7, 5e-5);
  const std::vector<theia::FeatureCorrespondence> four(scene.correspondences.begin(),
                                                       scene.correspondences.begin() + 4);
  theia::RelativePose pose;
  theia::RansacSummary summary;
  EXPECT_FALSE(theia::EstimateRelativePose(
      fivePointParameters(1), theia::RansacType::RANSAC, four, &pose, &summary));
  EXPECT_TRUE(summary.inliers.empty());
  // Too few correspondences are reported by returning false, whereas this sampling type is refused
  // with an exception even though the scene has enough data.
  EXPECT_THROW(theia::EstimateRelativePose(fivePointParameters(1),
                                           theia::RansacType::EXHAUSTIVE,
                                           scene.correspondences,
                                           &pose,
                                           &summary),
               std::runtime_error);
}
