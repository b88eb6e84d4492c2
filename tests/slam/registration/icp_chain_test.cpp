/*
 * Runs the complete registration chain on synthetic scans of a room corner, where the true motion
 * is known. The helpers build the cloud, the motion and a chain whose modules are fixed except for
 * the error minimiser's settings. One test applies a known motion and checks what is recovered
 * with tilt locked; the other repeats noisy registrations and compares their scatter with the
 * predicted covariance. The random generator is seeded and passed by reference, so the order of
 * the draws determines the data.
 */
#include "slam/registration/icp_chain.hpp"

#include "slam/registration/registry.hpp"

#include "support/random.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace registration {
namespace {

constexpr float kDegrees = 3.14159265f / 180.0f;

// Points on the floor and two walls of a corner, 2 m each way, on a grid, with their normals and
// `noise` metres of isotropic Gaussian noise.
DataPoints cornerCloud(int perSide, float noise, support::Random& random) {
  const int perPlane = perSide * perSide;
  DataPoints cloud = DataPoints::withNormals(3 * perPlane);
  auto normals = cloud.descriptor("normals");
  for (int plane = 0; plane < 3; ++plane) {
    for (int i = 0; i < perSide; ++i) {
      for (int j = 0; j < perSide; ++j) {
        // Points run plane by plane, then by i, then by j: with 20 per side, plane 1, i = 2, j = 3
        // is column 400 + 40 + 3 = 443.
        const Eigen::Index column = plane * perPlane + i * perSide + j;
        Eigen::Vector3f point = Eigen::Vector3f::Zero();
        // Half a step of offset keeps points off the edges shared by two planes: with 20 per side
        // they run from 0.05 to 1.95 m.
        point[(plane + 1) % 3] = 2.0f * (i + 0.5f) / perSide;
        point[(plane + 2) % 3] = 2.0f * (j + 0.5f) / perSide;
        for (int axis = 0; axis < 3; ++axis)
          point[axis] += noise * static_cast<float>(random.normal());
        cloud.coordinates().col(column) = point;
        // The normal stays the plane's exact axis even when the point is noisy.
        normals.col(column) = Eigen::Vector3f::Unit(plane);
      }
    }
  }
  return cloud;
}

Transform transformOf(float rollDeg, float pitchDeg, float yawDeg, const Eigen::Vector3f& t) {
  Transform transform = Transform::Identity();
  // The rightmost factor acts first: roll, then pitch, then yaw.
  transform.topLeftCorner<3, 3>() =
      (Eigen::AngleAxisf(yawDeg * kDegrees, Eigen::Vector3f::UnitZ()) *
       Eigen::AngleAxisf(pitchDeg * kDegrees, Eigen::Vector3f::UnitY()) *
       Eigen::AngleAxisf(rollDeg * kDegrees, Eigen::Vector3f::UnitX()))
          .matrix();
  transform.topRightCorner<3, 1>() = t;
  return transform;
}

IcpChain testChain(const ModuleParameters& minimizer) {
  IcpChain chain;
  // The defaults come first, since the assignments below replace the modules that matter here.
  chain.setDefault();
  chain.matcher = makeMatcher("KDTreeMatcher", {{"maxDist", "0.5"}});
  // A ratio of 1 trims none of the matched pairs.
  chain.outlierFilters = {makeOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "1"}})};
  chain.errorMinimizer = makeErrorMinimizer("PointToPlaneWithCovErrorMinimizer", minimizer);
  chain.transformationCheckers = {
      makeTransformationChecker("CounterTransformationChecker", {{"maxIterationCount", "40"}}),
      makeTransformationChecker("DifferentialTransformationChecker",
                                {{"minDiffRotErr", "1e-06"}, {"minDiffTransErr", "1e-05"}})};
  return chain;
}

DataPoints moved(const DataPoints& cloud, const Transform& transform) {
  return makeTransformation("RigidTransformation")->compute(cloud, transform);
}

// The 4-DoF minimiser must never tilt the reading, whatever tilt the data ask for, and must
// recover a motion that has none.
TEST(IcpChain, FourDofLeavesRollAndPitchAlone) {
  support::Random random(3);
  const DataPoints reference = cornerCloud(20, 0.0f, random);
  struct Case {
    const char* name;
    Transform motion;  // reading to reference
  };
  const Case cases[] = {
      {"yaw and translation", transformOf(0, 0, 5, {0.05f, -0.03f, 0.02f})},
      {"with roll and pitch", transformOf(2, 3, 5, {0.05f, -0.03f, 0.02f})},
  };
  IcpChain chain = testChain({{"force4DOF", "1"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reading is the reference moved backwards, so the chain, which maps reading to reference,
    // should return the motion itself.
    const DataPoints reading = moved(reference, c.motion.inverse());
    const Transform found = chain(reading, reference);
    // Yaw leaves the z axis where it is, so any change of `up` is roll or pitch.
    const Eigen::Vector3f up = found.topLeftCorner<3, 3>() * Eigen::Vector3f::UnitZ();
    EXPECT_LT((up - Eigen::Vector3f::UnitZ()).norm(), 1e-6f) << found;
    // Full recovery is asked only of a motion without tilt; a locked minimiser can't reach the
    // other one.
    if (c.motion.topLeftCorner<3, 3>().col(2).isApprox(Eigen::Vector3f::UnitZ())) {
      EXPECT_TRUE(found.isApprox(c.motion, 1e-4f)) << found << "\n\n" << c.motion;
    }
  }
}

// Censi's closed form against what it predicts: the spread of repeated registrations of two
// noisy scans of the same corner. The minimiser works about the reference's centroid, so the
// translations are compared in that frame.
TEST(IcpChain, CensiCovarianceMatchesSpreadOfReRegistrations) {
  constexpr int kTrials = 200;
  constexpr float kNoise = 0.01f;  // the minimiser's default sensor deviation
  support::Random random(11);
  IcpChain chain = testChain({{"force4DOF", "0"}});
  std::vector<Eigen::Vector3d> translations;
  Eigen::Matrix3d predicted = Eigen::Matrix3d::Zero();
  for (int trial = 0; trial < kTrials; ++trial) {
    // Both scans show the unmoved corner with independent noise, so the true answer is the
    // identity and whatever is found is error.
    const DataPoints reference = cornerCloud(12, kNoise, random);
    const DataPoints reading = cornerCloud(12, kNoise, random);
    const Transform found = chain(reading, reference);
    const Eigen::Vector3f centroid = reference.coordinates().rowwise().mean();
    // Seen from the centroid c, the translation is t + R c − c. With c near (0.67, 0.67, 0.67), a
    // yaw error of 0.01 rad would otherwise move t by about 9 mm, as much as the noise itself.
    translations.push_back(
        (found.topRightCorner<3, 1>() + found.topLeftCorner<3, 3>() * centroid - centroid)
            .cast<double>());
    predicted += chain.errorMinimizer->covariance().bottomRightCorner<3, 3>().cast<double>();
  }
  predicted /= kTrials;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const auto& t : translations) mean += t;
  mean /= kTrials;
  Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
  for (const auto& t : translations) spread += (t - mean) * (t - mean).transpose();
  // Dividing by one less than the number of trials accounts for the mean being estimated from the
  // same samples.
  spread /= kTrials - 1;
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    // The root makes this a ratio of standard deviations. From 200 trials such a deviation is
    // itself uncertain by about 5 percent, well inside the factor of 1.5.
    const double ratio = std::sqrt(spread(axis, axis) / predicted(axis, axis));
    EXPECT_GT(ratio, 1.0 / 1.5);
    EXPECT_LT(ratio, 1.5);
  }
}

}  // namespace
}  // namespace registration
