/*
 * Checks the two-point pose solver that knows the rotation axis in advance and finds the angle and
 * translation. Random points are moved by a known pose and turned into rays, and the solver's
 * answers are tested both against the geometry and against that pose. A second test covers a
 * degenerate layout in which the angle cannot be determined and no solution may be reported.
 */
#include "tracker/upright_two_point.hpp"

#include "tracker/synthetic_views.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Only the first `count` entries hold a solution; Eigen leaves the others uninitialised, so they
// must not be read.
struct Solutions {
  Eigen::Quaterniond rotations[2];
  Eigen::Vector3d translations[2];
  int count;
};

Solutions solve(const Eigen::Vector3d& axis,
                const Eigen::Vector3d points[2],
                const Eigen::Vector3d rays[2]) {
  Solutions solutions;
  solutions.count = theia::TwoPointPosePartialRotation(
      axis, points[0], points[1], rays[0], rays[1], solutions.rotations, solutions.translations);
  return solutions;
}

}  // namespace

TEST(TwoPointPosePartialRotation, RecoversNoiseFreePoses) {
  struct Case {
    const char* name;
    Eigen::Vector3d axis;
    double angle;
  };
  const Case cases[] = {
      {"no turn", Eigen::Vector3d::UnitZ(), 0.0},
      {"small turn about z", Eigen::Vector3d::UnitZ(), 0.05},
      {"quarter turn about z", Eigen::Vector3d::UnitZ(), M_PI / 2},
      {"nearly half a turn about z", Eigen::Vector3d::UnitZ(), 3.0},
      {"turn about x", Eigen::Vector3d::UnitX(), -0.7},
      {"turn about an oblique axis", Eigen::Vector3d(1.0, -2.0, 0.5).normalized(), 1.2},
  };
  // One fixed-seed generator serves all cases in turn, so adding or reordering cases changes the
  // random poses of those after it.
  std::mt19937 rng(51);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 20; ++trial) {
      const Eigen::Quaterniond rotation(Eigen::AngleAxisd(c.angle, c.axis));
      const Eigen::Vector3d translation(synthetic::uniform(rng, -1, 1),
                                        synthetic::uniform(rng, -1, 1),
                                        synthetic::uniform(rng, -1, 1));
      Eigen::Vector3d points[2];
      Eigen::Vector3d rays[2];
      for (int i = 0; i < 2; ++i) {
        points[i] = Eigen::Vector3d(synthetic::uniform(rng, -3, 3),
                                    synthetic::uniform(rng, -3, 3),
                                    synthetic::uniform(rng, 2, 8));
        // The random length between 0.5 and 2 makes sure the solver uses only a ray's direction
        // and neither expects unit length nor reads the length as depth.
        rays[i] =
            (rotation * points[i] + translation).normalized() * synthetic::uniform(rng, 0.5, 2);
      }
      const Solutions solutions = solve(c.axis, points, rays);
      ASSERT_GE(solutions.count, 1);
      // Keeps the loop below within the two-element arrays.
      ASSERT_LE(solutions.count, 2);
      bool found = false;
      for (int k = 0; k < solutions.count; ++k) {
        // Every solution turns about the axis and puts both points on their rays' lines.
        const Eigen::AngleAxisd turn(solutions.rotations[k]);
        // At almost zero angle the axis is arbitrary and is not compared. Otherwise the cross
        // product ignores sign, which is needed because Eigen returns a non-negative angle here:
        // -0.7 about x comes back as 0.7 about -x.
        EXPECT_TRUE(std::abs(turn.angle()) < 1e-12 || turn.axis().cross(c.axis).norm() < 1e-9);
        for (int i = 0; i < 2; ++i) {
          const Eigen::Vector3d moved =
              solutions.rotations[k] * points[i] + solutions.translations[k];
          EXPECT_LT(moved.normalized().cross(rays[i].normalized()).norm(), 1e-9);
        }
        // One match is enough, since a second solution may fit both rays and still be a different
        // pose.
        found = found || (solutions.rotations[k].angularDistance(rotation) < 1e-9 &&
                          (solutions.translations[k] - translation).norm() < 1e-9);
      }
      EXPECT_TRUE(found) << "trial " << trial;
    }
  }
}

TEST(TwoPointPosePartialRotation, FindsNothingWhenTheRotationIsFree) {
  // Both points on the axis: any turn about it fits.
  const Eigen::Vector3d points[2] = {Eigen::Vector3d(0, 0, 3), Eigen::Vector3d(0, 0, 5)};
  // These rays fit a shift of (0.3, 0, 0): (0.3, 0, 3) / 3 gives (0.1, 0, 1) and (0.3, 0, 5) / 5
  // gives (0.06, 0, 1). A pose therefore exists, and the expected count of 0 comes from the free
  // angle, not from contradictory input.
  const Eigen::Vector3d rays[2] = {Eigen::Vector3d(0.1, 0, 1), Eigen::Vector3d(0.06, 0, 1)};
  EXPECT_EQ(solve(Eigen::Vector3d::UnitZ(), points, rays).count, 0);
}
