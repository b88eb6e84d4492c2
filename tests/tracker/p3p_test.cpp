/*
 * Checks the three-point pose solver against known poses, against OpenCV's P3P and on triangles
 * without a unique shape. World points are projected by a synthetic pose into normalized image
 * coordinates, the solver returns its candidate poses, and the tests look for the reference pose
 * among them, since three points alone generally allow several. Random poses come from fixed
 * seeds, so a failing trial can be repeated.
 */
#include "tracker/p3p.hpp"

#include "tracker/synthetic_views.hpp"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace {

// Parallel lists: rotations[i] and translations[i] form one pose.
struct Solutions {
  std::vector<Eigen::Matrix3d> rotations;
  std::vector<Eigen::Vector3d> translations;
};

// Drops the solver's return value; a failed solve shows up as an empty list, in which contains
// finds nothing.
Solutions solve(const synthetic::Pose& pose, const std::array<Eigen::Vector3d, 3>& world) {
  std::array<Eigen::Vector2d, 3> image;
  for (int i = 0; i < 3; ++i) image[i] = pose.project(world[i]);
  Solutions solutions;
  theia::PoseFromThreePoints(image, world, &solutions.rotations, &solutions.translations);
  return solutions;
}

bool contains(const Solutions& solutions,
              const Eigen::Matrix3d& rotation,
              const Eigen::Vector3d& translation,
              double tolerance) {
  for (size_t i = 0; i < solutions.rotations.size(); ++i) {
    // Rotation and translation must match at the same index, because a mix of two candidates is
    // not a pose. The translation is judged by its largest component error.
    if (synthetic::rotationDistance(solutions.rotations[i], rotation) < tolerance &&
        (solutions.translations[i] - translation).cwiseAbs().maxCoeff() < tolerance) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(PoseFromThreePoints, RecoversNoiseFreePoses) {
  struct Case {
    const char* name;
    double maxAngle;
    unsigned seed;
  };
  // The largest bound, 3.1 rad, lies just below half a turn, where rotation formulas tend to lose
  // precision.
  const Case cases[] = {
      {"small rotation", 0.1, 1},
      {"moderate rotation", 1.0, 2},
      {"large rotation", 3.0, 3},
      {"another large rotation", 3.1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One engine serves all 50 trials of a case, so a trial's pose depends on the draws of those
    // before it.
    std::mt19937 rng(c.seed);
    for (int trial = 0; trial < 50; ++trial) {
      const synthetic::Pose pose = synthetic::randomPose(rng, c.maxAngle);
      const std::vector<Eigen::Vector3d> points = synthetic::pointsInView(pose, 3, rng);
      const Solutions solutions = solve(pose, {points[0], points[1], points[2]});
      // Three points allow at most four poses with the points in front of the camera.
      ASSERT_LE(solutions.rotations.size(), 4u);
      EXPECT_EQ(solutions.rotations.size(), solutions.translations.size());
      EXPECT_TRUE(contains(solutions, pose.rotation, pose.translation, 1e-8)) << "trial " << trial;
      for (size_t i = 0; i < solutions.rotations.size(); ++i) {
        // A determinant of -1 would be a reflection, which can reproject the points just as well.
        EXPECT_NEAR(solutions.rotations[i].determinant(), 1.0, 1e-9);
        for (const Eigen::Vector3d& point : points) {
          // Every solution reprojects the three points and keeps them in front.
          const Eigen::Vector3d inCamera =
              solutions.rotations[i] * point + solutions.translations[i];
          // Checked separately because hnormalized divides by z: a point behind the camera at (-x,
          // -y, -z) projects to the same pixel as (x, y, z).
          EXPECT_GT(inCamera.z(), 0.0);
          EXPECT_LT((inCamera.hnormalized() - pose.project(point)).norm(), 1e-7);
        }
      }
    }
  }
}

// Every solution of OpenCV's P3P is among ours; a lost root of the quartic shows up here even when
// the true pose is found.
TEST(PoseFromThreePoints, FindsTheSolutionsOfOpenCv) {
  std::mt19937 rng(21);
  int compared = 0;
  for (int trial = 0; trial < 100; ++trial) {
    const synthetic::Pose pose = synthetic::randomPose(rng, 2.0);
    const std::vector<Eigen::Vector3d> points = synthetic::pointsInView(pose, 3, rng);
    const Solutions solutions = solve(pose, {points[0], points[1], points[2]});

    std::vector<cv::Point3d> objectPoints;
    std::vector<cv::Point2d> imagePoints;
    for (const Eigen::Vector3d& point : points) {
      objectPoints.emplace_back(point.x(), point.y(), point.z());
      const Eigen::Vector2d image = pose.project(point);
      imagePoints.emplace_back(image.x(), image.y());
    }
    std::vector<cv::Mat> rvecs;
    std::vector<cv::Mat> tvecs;
    // The pixels are already normalized, hence the identity camera matrix and the empty
    // distortion.
    const int count = cv::solveP3P(objectPoints,
                                   imagePoints,
                                   cv::Mat::eye(3, 3, CV_64F),
                                   cv::Mat(),
                                   rvecs,
                                   tvecs,
                                   cv::SOLVEPNP_P3P);
    for (int k = 0; k < count; ++k) {
      cv::Mat rotationCv;
      cv::Rodrigues(rvecs[k], rotationCv);
      Eigen::Matrix3d rotation;
      Eigen::Vector3d translation;
      cv::cv2eigen(rotationCv, rotation);
      cv::cv2eigen(tvecs[k], translation);
      // OpenCV's solver loses precision near degenerate configurations; only exact solutions
      // serve as reference.
      double reprojection = 0.0;
      for (const Eigen::Vector3d& point : points) {
        reprojection =
            std::max(reprojection,
                     ((rotation * point + translation).hnormalized() - pose.project(point)).norm());
      }
      // The pose tolerance below is looser than this limit, since near a degenerate configuration
      // a tiny reprojection error still permits a larger pose error.
      if (reprojection > 1e-9) continue;
      EXPECT_TRUE(contains(solutions, rotation, translation, 1e-5))
          << "trial " << trial << ", OpenCV solution " << k;
      ++compared;
    }
  }
  // Guards against a filter that skips nearly everything: 100 trials must yield more than one
  // usable reference solution on average.
  EXPECT_GT(compared, 100);
}

TEST(PoseFromThreePoints, RejectsDegenerateTriangles) {
  // With the identity pose, world and camera coordinates coincide, so the z values below are
  // depths.
  const synthetic::Pose pose{Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.0, 0.0, 0.0)};
  struct Case {
    const char* name;
    std::array<Eigen::Vector3d, 3> world;
  };
  // Both triangles have zero area. The collinear points project to (0, 0), (0.2, 0.2) and (1/3,
  // 1/3), so their pixels differ and the solver has to detect the line itself.
  const Case cases[] = {
      {"coincident points",
       {Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(1, 0, 5)}},
      {"collinear points",
       {Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(1, 1, 5), Eigen::Vector3d(2, 2, 6)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<Eigen::Vector2d, 3> image;
    for (int i = 0; i < 3; ++i) image[i] = pose.project(c.world[i]);
    // Filled beforehand to show that a failed solve clears the lists; otherwise a caller could
    // take leftovers for solutions.
    std::vector<Eigen::Matrix3d> rotations(2, Eigen::Matrix3d::Identity());
    std::vector<Eigen::Vector3d> translations(2, Eigen::Vector3d::Zero());
    EXPECT_FALSE(theia::PoseFromThreePoints(image, c.world, &rotations, &translations));
    EXPECT_TRUE(rotations.empty());
    EXPECT_TRUE(translations.empty());
  }
}
