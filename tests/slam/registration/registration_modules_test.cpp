/*
 * Tests the registration modules one at a time, made by name through the registry with settings
 * given as text, on small inputs whose results can be worked out by hand. Point filters change a
 * cloud in place, the matcher pairs a reading with the reference it was initialised with, and
 * outlier filters turn such pairs into one weight per reading point. Transformation checkers keep
 * state between calls, so they are initialised with a starting transform before the first check.
 */
#include "slam/registration/data_points.hpp"
#include "slam/registration/modules.hpp"
#include "slam/registration/registry.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace registration {
namespace {

DataPoints cloudOf(const std::vector<Eigen::Vector3f>& points) {
  // The cloud has a normals channel, but no values are written to it here; a test that depends on
  // normals sets or computes them first.
  DataPoints cloud = DataPoints::withNormals(static_cast<Eigen::Index>(points.size()));
  for (std::size_t i = 0; i < points.size(); ++i) {
    cloud.coordinates().col(static_cast<Eigen::Index>(i)) = points[i];
  }
  return cloud;
}

// Entry i of both lists belongs to reading point i, so they must be equally long. The distances
// are squared.
Matches matchesOf(const std::vector<float>& squaredDistances, const std::vector<int>& ids) {
  Matches matches;
  matches.squaredDistances =
      Eigen::Map<const Eigen::VectorXf>(squaredDistances.data(), squaredDistances.size());
  matches.ids = Eigen::Map<const Eigen::VectorXi>(ids.data(), ids.size());
  return matches;
}

// The texts modules are made with: a locale with a decimal comma or more digits would change
// what every module reads.
TEST(ParameterText, RoundTripsWithSixSignificantDigits) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {{0.1f, "0.1"},
                        {0.35f, "0.35"},
                        {0.001f, "0.001"},
                        {0.78f, "0.78"},
                        {3.0f, "3"},
                        {1234567.0f, "1.23457e+06"},
                        {-0.15f, "-0.15"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parameterText(c.value), c.text);
    // The last argument holds the defaults; its 0 would show up if the given text were ignored.
    const ParameterReader reader("test", {{"value", parameterText(c.value)}}, {{"value", "0"}});
    // Compared with the text, not with the original value: 1234567 is written as 1.23457e+06 and
    // reads back as 1234570.
    EXPECT_FLOAT_EQ(reader.real("value"), std::stof(c.text));
  }
  EXPECT_EQ(parameterText(std::int64_t{20}), "20");
}

TEST(Registry, RefusesUnknownNamesSettingsAndTexts) {
  EXPECT_THROW(makeDataPointsFilter("VoxelGridDataPointsFilter"), std::invalid_argument);
  // A setting name that is nearly right must be refused, or the module would quietly run with its
  // default.
  EXPECT_THROW(makeMatcher("KDTreeMatcher", {{"maxDistance", "1"}}), std::invalid_argument);
  // A decimal comma must not be read as 0 with the rest dropped.
  EXPECT_THROW(makeMatcher("KDTreeMatcher", {{"maxDist", "0,5"}}), std::invalid_argument);
  EXPECT_THROW(makeOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "1.5"}}),
               std::invalid_argument);
  EXPECT_THROW(makeErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "yes"}}),
               std::invalid_argument);
  // maxTranslationNorm is left out here, which is allowed: settings not given fall back to their
  // defaults.
  EXPECT_NO_THROW(
      makeTransformationChecker("BoundTransformationChecker", {{"maxRotationNorm", "0.78"}}));
}

// Each leaf keeps its first point: a later duplicate must not replace an earlier one, and the
// kept points keep their order.
TEST(OctreeGridDataPointsFilter, KeepsFirstPointOfEachLeafInOrder) {
  DataPoints cloud = cloudOf({{0.0f, 0.0f, 0.0f},
                              {1.0f, 1.0f, 1.0f},
                              {0.01f, 0.01f, 0.01f},
                              {1.02f, 1.0f, 1.0f},
                              {0.5f, 0.5f, 0.5f}});
  // The first normal component serves as a tag, showing which points survive and that descriptors
  // move along with their points. Points 0 and 2 share a leaf, as do 1 and 3, so the tags 10, 11
  // and 14 remain.
  cloud.descriptor("normals").row(0) << 10, 11, 12, 13, 14;
  makeDataPointsFilter("OctreeGridDataPointsFilter", {{"maxSizeByNode", "0.1"}})->filter(cloud);
  ASSERT_EQ(cloud.size(), 3);
  EXPECT_EQ(cloud.descriptor("normals").row(0), Eigen::RowVector3f(10, 11, 14));
}

// A leaf splits while it holds two points and is larger than the limit, so the kept points of a
// dense grid are never closer than one leaf apart along every axis, and no cell is emptied.
TEST(OctreeGridDataPointsFilter, ThinsDenseGridToLeafSize) {
  std::vector<Eigen::Vector3f> points;
  for (int x = 0; x < 40; ++x) {
    for (int y = 0; y < 40; ++y) points.emplace_back(0.01f * x, 0.01f * y, 0.0f);
  }
  DataPoints cloud = cloudOf(points);
  makeDataPointsFilter("OctreeGridDataPointsFilter", {{"maxSizeByNode", "0.1"}})->filter(cloud);
  // The cube of edge 0.39 splits twice, into leaves of 0.0975: 4 by 4 cells of the plane.
  EXPECT_EQ(cloud.size(), 16);
}

TEST(KDTreeMatcher, MatchesWithinMaxDistInclusive) {
  const auto matcher = makeMatcher("KDTreeMatcher", {{"maxDist", "0.15"}});
  // The reference must be set before findClosests; the ids returned are its column numbers.
  matcher->init(cloudOf({{0, 0, 0}, {5, 0, 0}}));
  const Matches matches =
      matcher->findClosests(cloudOf({{0.1f, 0, 0}, {0.15f, 0, 0}, {0.2f, 0, 0}, {4.9f, 0, 0}}));
  // 0.15 lies exactly on the limit and still matches, 0.2 finds nothing, and 4.9 is 0.1 away from
  // the second reference point.
  EXPECT_EQ(matches.ids, Eigen::Vector4i(0, 0, Matches::kNone, 1));
  EXPECT_TRUE(std::isinf(matches.squaredDistances[2]));
  // The limit is given in metres but the result is squared: 0.1 gives 0.01.
  EXPECT_FLOAT_EQ(matches.squaredDistances[0], 0.01f);
}

TEST(TrimmedDistOutlierFilter, KeepsClosestShareAndDropsUnmatched) {
  std::vector<float> distances;
  std::vector<int> ids;
  for (int i = 0; i < 20; ++i) {
    // As 7 and 20 share no factor, each value from 0 to 19 occurs once. Index 5 gives 35 % 20 =
    // 15.
    distances.push_back(static_cast<float>((i * 7) % 20));  // 0..19 shuffled
    ids.push_back(0);
  }
  distances[5] = std::numeric_limits<float>::infinity();  // was 15
  ids[5] = Matches::kNone;
  const DataPoints empty;
  const Eigen::VectorXf weights = makeOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "0.5"}})
                                      ->compute(empty, empty, matchesOf(distances, ids));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // Ten of the 19 matched distances, 0 to 9, are kept. The unmatched point has an infinite
    // distance and is expected to weigh 0.
    EXPECT_EQ(weights[i], distances[i] < 10.0f ? 1.0f : 0.0f);
  }
}

TEST(SurfaceNormalOutlierFilter, KeepsNormalsWithinAngleSignIgnored) {
  constexpr float kDegrees = 3.14159265f / 180.0f;
  struct Case {
    const char* name;
    float angleDeg;
    float length;
    float weight;
  };
  // The limit of 0.785398 rad used below is 45 degrees. With the sign ignored, 180 degrees counts
  // as 0 and passes, while 130 counts as 180 − 130 = 50 and fails. A zero normal has no direction
  // to compare and gets no weight.
  const Case cases[] = {{"same", 0, 1, 1},
                        {"inside", 40, 1, 1},
                        {"outside", 50, 1, 0},
                        {"opposite", 180, 1, 1},
                        {"opposite outside", 130, 1, 0},
                        {"zero normal", 0, 0, 0}};
  const auto filter = makeOutlierFilter("SurfaceNormalOutlierFilter", {{"maxAngle", "0.785398"}});
  DataPoints reference = cloudOf({{0, 0, 0}});
  reference.descriptor("normals").col(0) = Eigen::Vector3f(0, 0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second reading point has no match, so its weight must be 0 whatever the first one gets.
    DataPoints reading = cloudOf({{0, 0, 0}, {0, 0, 0}});
    reading.descriptor("normals").col(0) =
        c.length *
        Eigen::Vector3f(std::sin(c.angleDeg * kDegrees), 0, std::cos(c.angleDeg * kDegrees));
    const Eigen::VectorXf weights =
        filter->compute(reading, reference, matchesOf({0.0f, 1.0f}, {0, Matches::kNone}));
    EXPECT_EQ(weights[0], c.weight);
    EXPECT_EQ(weights[1], 0.0f);
  }
}

TEST(TransformationCheckers, CountStopAndBound) {
  const auto counter =
      makeTransformationChecker("CounterTransformationChecker", {{"maxIterationCount", "3"}});
  counter->init(Transform::Identity());
  EXPECT_TRUE(counter->check(Transform::Identity()));
  EXPECT_TRUE(counter->check(Transform::Identity()));
  // The checks themselves are counted, so with a limit of 3 the third one ends the iteration.
  EXPECT_FALSE(counter->check(Transform::Identity()));

  // Steps of 1 cm keep it going, then three steps below 1 mm stop it.
  const auto differential =
      makeTransformationChecker("DifferentialTransformationChecker",
                                {{"minDiffRotErr", "0.001"}, {"minDiffTransErr", "0.001"}});
  Transform current = Transform::Identity();
  differential->init(current);
  for (int i = 0; i < 3; ++i) {
    // The checker is given the accumulated transform, not the step, and has to work out the change
    // from what it saw before.
    current(0, 3) += 0.01f;
    EXPECT_TRUE(differential->check(current));
  }
  bool iterate = true;
  for (int i = 0; i < 3; ++i) {
    current(0, 3) += 0.0001f;
    // Only the answer after the third small step is tested, which leaves the checker free to take
    // several recent steps into account.
    iterate = differential->check(current);
  }
  EXPECT_FALSE(iterate);

  struct Case {
    const char* name;
    Eigen::Vector3f translation;
    float yaw;
    bool throws;
  };
  const Case cases[] = {{"0.3 m", {0.3f, 0, 0}, 0.0f, false},
                        {"0.4 m", {0, 0.4f, 0}, 0.0f, true},
                        {"0.7 rad", {0, 0, 0}, 0.7f, false},
                        {"0.8 rad", {0, 0, 0}, 0.8f, true}};
  const auto bound = makeTransformationChecker(
      "BoundTransformationChecker", {{"maxRotationNorm", "0.78"}, {"maxTranslationNorm", "0.35"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transform initial = Transform::Identity();
    initial(2, 3) = 5.0f;  // the bound is on the change, not on the transform itself
    // Initialising again for each case sets a new starting point, so one checker can serve the
    // whole table.
    bound->init(initial);
    Transform moved = initial;
    moved.topLeftCorner<3, 3>() = Eigen::AngleAxisf(c.yaw, Eigen::Vector3f::UnitZ()).matrix();
    // Adding keeps the 5 m offset of the start, so the change is exactly the case's translation.
    moved.topRightCorner<3, 1>() += c.translation;
    if (c.throws) {
      // Going out of bounds is an error and throws; a false result is kept for an ordinary stop.
      EXPECT_THROW(bound->check(moved), ConvergenceError);
    } else {
      EXPECT_TRUE(bound->check(moved));
    }
  }
}

// Normals of a tilted plane, flipped towards the sensor; a point with too few neighbours gets
// none, which the rigid transformation then rotates as a zero.
TEST(SurfaceNormalDataPointsFilter, FitsPlaneNormalsFacingSensor) {
  const Eigen::Vector3f normal = Eigen::Vector3f(0.2f, -0.3f, 1.0f).normalized();
  // u and v are unit vectors at right angles to the normal and to each other, so the grid built
  // from them lies exactly in the plane.
  const Eigen::Vector3f u = normal.unitOrthogonal();
  const Eigen::Vector3f v = normal.cross(u);
  std::vector<Eigen::Vector3f> points;
  const Eigen::Vector3f centre(0, 0, 3);  // in front of the sensor at the origin
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 10; ++j) points.push_back(centre + 0.02f * i * u + 0.02f * j * v);
  }
  points.emplace_back(5, 5, 5);  // alone
  DataPoints cloud = cloudOf(points);
  // The order matters: the last filter flips normals by the viewing directions, so both the
  // directions and the fitted normals must exist before it runs.
  makeDataPointsFilter("ObservationDirectionDataPointsFilter")->filter(cloud);
  makeDataPointsFilter("SurfaceNormalDataPointsFilter", {{"knn", "7"}, {"maxDist", "0.1"}})
      ->filter(cloud);
  makeDataPointsFilter("OrientNormalsDataPointsFilter")->filter(cloud);
  const auto normals = cloud.descriptor("normals");
  for (Eigen::Index i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    // For a point p of the plane, the direction to the sensor is −p, and −p · normal is about
    // −2.82 throughout. Normals facing the sensor therefore point along −normal.
    EXPECT_GT(normals.col(i).dot(-normal), 0.9999f);  // the sensor sees the plane's -normal side
  }
  // Column 100 is the lone point, which has no neighbours within 0.1 m to fit a plane to.
  EXPECT_EQ(normals.col(100), Eigen::Vector3f::Zero());
}

TEST(RigidTransformation, MovesPointsAndRotatesNormalsRefusesNonRigid) {
  const auto rigid = makeTransformation("RigidTransformation");
  DataPoints cloud = cloudOf({{1, 0, 0}});
  cloud.descriptor("normals").col(0) = Eigen::Vector3f(1, 0, 0);
  Transform transform = Transform::Identity();
  // A quarter turn about z takes (1, 0, 0) to (0, 1, 0). The point then moves up by 2, while the
  // normal is turned but not shifted.
  transform.topLeftCorner<3, 3>() =
      Eigen::AngleAxisf(1.5707964f, Eigen::Vector3f::UnitZ()).matrix();
  transform.topRightCorner<3, 1>() = Eigen::Vector3f(0, 0, 2);
  const DataPoints moved = rigid->compute(cloud, transform);
  EXPECT_TRUE(moved.coordinates().col(0).isApprox(Eigen::Vector3f(0, 1, 2), 1e-6f));
  EXPECT_TRUE(moved.descriptor("normals").col(0).isApprox(Eigen::Vector3f(0, 1, 0), 1e-6f));

  Transform sheared = transform;
  // Changing one entry leaves the 3 by 3 block no longer a pure rotation. Such a transform is
  // refused rather than applied, and correctParameters must return one that passes the check.
  sheared(0, 1) += 0.01f;
  EXPECT_FALSE(rigid->checkParameters(sheared));
  EXPECT_THROW(rigid->compute(cloud, sheared), TransformationError);
  EXPECT_TRUE(rigid->checkParameters(rigid->correctParameters(sheared)));
}

TEST(SpectralDecompositionDataPointsFilter, ThinsDenseRegionsAndKeepsSparseOnes) {
  std::vector<Eigen::Vector3f> points;
  for (int i = 0; i < 30; ++i) {
    // The dense patch has 900 points 5 mm apart and is 0.145 m wide, so neighbours within the 0.2
    // m radius are plentiful.
    for (int j = 0; j < 30; ++j) points.emplace_back(0.005f * i, 0.005f * j, 0.0f);  // dense
  }
  // These lie 1 m apart and far from the patch, so none has a neighbour within the radius.
  for (int i = 0; i < 5; ++i) points.emplace_back(3.0f + i, 0.0f, 0.0f);  // sparse
  DataPoints cloud = cloudOf(points);
  makeDataPointsFilter("SpectralDecompositionDataPointsFilter",
                       {{"k", "20"},
                        {"radius", "0.2"},
                        {"keepLambdas", "0"},
                        {"keepTensors", "0"},
                        {"keepLabels", "0"}})
      ->filter(cloud);
  EXPECT_LT(cloud.size(), 900 / 4);
  // The lower bound leaves room for the five sparse points and at least four from the patch.
  EXPECT_GE(cloud.size(), 5 + 4);
  const auto normals = cloud.descriptor("normals");
  // A fitted normal may come out with either sign, hence the absolute value.
  EXPECT_NEAR(std::abs(normals(2, 0)), 1.0f, 1e-4f);  // the dense patch's normal is z
  // The sparse points were added last, so the last column is one of them as long as the filter
  // keeps the order.
  EXPECT_EQ(normals.col(cloud.size() - 1), Eigen::Vector3f::Zero());  // sparse: too few
  // With keepLambdas at 0 this channel must not be left behind in the filtered cloud.
  EXPECT_FALSE(cloud.hasDescriptor("lambdas"));
}

}  // namespace
}  // namespace registration
