/*
 * Checks how the map optimizer assembles a problem from a map and how it judges the residuals
 * afterwards, with a recording adapter in place of a real solver. Most tests build the same small
 * map, run optimize, and compare what the adapter was handed with addresses and values in that
 * map. Parameters have to be settled before the optimizer is constructed, and map changes before
 * optimize. The visit methods come last: they walk the records optimize left behind and take their
 * costs from the adapter's residualCosts, which a test may fill in freely. The remaining tests
 * cover solve results, the factory's warnings and the invariants that stop the process.
 */
#include "slam/map_optimizer.hpp"

#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "slam/optimization_problem.hpp"
#include "slam/optimizer/noise_parameters.hpp"
#include "slam/recording_problem_adapter.hpp"

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using slam::OptimizationProblem;
using slamtest::RecordingProblemAdapter;
using testing::ElementsAre;

// As a residual cost this compares false with any threshold, which the two kinds of visitor turn
// into opposite verdicts: a reprojection is then no outlier, while a VIO constraint is not
// accepted.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The parts of the parameter record that the optimizer reads.
struct OptimizerParameters {
  odometry::SlamMapParameters map;
  odometry::SlamOptimizerParameters optimization;
  odometry::SlamLandmarkParameters landmarks;
};

// A map optimizer over a recording adapter, which it owns; `adapter` stays valid with it.
struct Recorded {
  // The raw pointer is taken before the move, because `owned` is null afterwards. The factory gets
  // this struct's own copies of the parameters rather than `given`, so a temporary may be passed
  // in.
  explicit Recorded(const OptimizerParameters& given) : parameters(given) {
    auto owned = std::make_unique<RecordingProblemAdapter>();
    adapter = owned.get();
    optimizer = slam::MapOptimizer::createWithAdapter(
        parameters.map, parameters.optimization, parameters.landmarks, std::move(owned));
  }
  // Declared before `optimizer`, so it is destroyed after it; reordering the members would leave
  // the optimizer with a dangling reference during destruction. For the same reason a Recorded
  // must stay where it was built.
  const OptimizerParameters parameters;  // the optimizer keeps a reference
  RecordingProblemAdapter* adapter = nullptr;
  std::unique_ptr<slam::MapOptimizer> optimizer;
};

// Projects a world point into a camera as the map currently stands. A key frame's pose leads from
// its own frame to the world and a camera's pose from the key frame to the camera, hence the
// inverse on the first. Key frame 2 at x = 1 sees point 10 (0.5, 0.2, 4) at (-0.5, 0.2, 4) in
// camera 0, so (-0.125, 0.05) goes into the model. The point must not have depth 0 in the camera.
Eigen::Vector2f keyPointOf(const slam::Map& map,
                           std::int32_t keyFrameId,
                           std::int32_t cameraId,
                           const Eigen::Vector3d& point) {
  const util::RigidPose worldToCamera = util::RigidPose::compose(
      map.camera(cameraId).pose, map.keyFrame(keyFrameId, true).pose.inverse());
  const Eigen::Vector3d inCamera = worldToCamera.orientation * point + worldToCamera.position;
  Eigen::Vector2d pixel;
  map.camera(cameraId).model->project(inCamera.head<2>() / inCamera.z(), pixel, nullptr, nullptr);
  return pixel.cast<float>();
}

// Appends an error-free measurement, so the map agrees with its own key points. The observation
// must exist already, and the poses, the point and the camera model must be final, since the pixel
// is computed here and does not follow later changes. The order of calls decides the index in
// keyPoints.
void addKeyPoint(slam::Map& map,
                 std::int32_t keyFrameId,
                 std::int32_t pointId,
                 std::int32_t cameraId) {
  const Eigen::Vector2f pixel =
      keyPointOf(map, keyFrameId, cameraId, map.mapPoint(pointId, false).position);
  map.observation(keyFrameId, pointId).keyPoints.push_back({cameraId, pixel.x(), pixel.y()});
}

// The block holds two 3x3 covariances one after the other, orientation first. Steps of 4 hit a
// diagonal, so the orientation variances land at 0, 4, 8 and the position variances at 9, 13, 17;
// the correlations stay zero.
slam::PoseUncertainty uncertainty(float orientationVariance, float positionVariance) {
  slam::PoseUncertainty block = slam::PoseUncertainty::Zero();
  for (const int diagonal : {0, 4, 8}) {
    block[diagonal] = orientationVariance;
    block[9 + diagonal] = positionVariance;
  }
  return block;
}

// Cameras 0 and 1 (the second 0.1 m to the right, with `twoCameras`) with plain models; key
// frames 1, 2, 3 a metre apart along x looking along +z, chained by VIO constraints; a link from
// 3 to 1. Key frame 1 sees point 10 (mono), 11 (both cameras) and 12 (stereo depth); 2 sees all
// three mono; 3 sees 10.
std::unique_ptr<slam::Map> makeSmallMap(bool twoCameras = true) {
  auto map = slam::Map::create();
  for (int id = 0; id < (twoCameras ? 2 : 1); ++id) {
    slam::Camera& camera = map->addCamera(id);
    // The pose leads from key frame to camera, so a camera 0.1 m to the right gets x = -0.1. This
    // offset is also the baseline that the depth weight is checked against.
    camera.pose.position = Eigen::Vector3d(-0.1 * id, 0.0, 0.0);
    camera.model = slam::CameraModel::create(slam::CameraModel::kNone, nullptr, 0);
  }
  for (const std::int32_t id : {1, 2, 3}) {
    slam::KeyFrame& keyFrame = map->addKeyFrame(id);
    keyFrame.pose.position = Eigen::Vector3d(id - 1.0, 0.0, 0.0);
    // Odometry and map agree at the start; tests that need a difference change vioPose themselves
    // after the map is built.
    keyFrame.vioPose = keyFrame.pose;
    if (id == 1) continue;
    map->setPreviousKeyFrame(id, id - 1);
    // The constraint stores the earlier key frame as seen from the later one, inverse(later) *
    // earlier, which is (-1, 0, 0) for both pairs.
    slam::makeVioConstraint(
        map->addVioConstraint(id - 1, id),
        util::RigidPose::compose(keyFrame.pose.inverse(), map->keyFrame(id - 1, false).pose),
        uncertainty(1e-4f, 4e-4f));
  }
  // Same convention as the VIO constraints, second inverse times first, but here 3 is the first
  // and 1 the second, which gives (2, 0, 0).
  slam::KeyFrameLink& link = map->addKeyFrameLink(3, 1);
  link.relativePose = util::RigidPose::compose(map->keyFrame(1, false).pose.inverse(),
                                               map->keyFrame(3, false).pose);
  link.uncertainty = uncertainty(1e-4f, 1e-4f);
  map->addMapPoint(10).position = Eigen::Vector3d(0.5, 0.2, 4.0);
  map->addMapPoint(11).position = Eigen::Vector3d(1.0, -0.3, 5.0);
  map->addMapPoint(12).position = Eigen::Vector3d(0.2, 0.1, 2.5);
  // Seven observations, each with a key point in camera 0. Together with the extra one in camera 1
  // this makes the 8 reprojection records that the tests count with two cameras, 7 with one.
  for (const auto& [keyFrameId, pointId] : std::vector<std::pair<std::int32_t, std::int32_t>>{
           {1, 10}, {1, 11}, {1, 12}, {2, 10}, {2, 11}, {2, 12}, {3, 10}}) {
    map->addObservation(keyFrameId, pointId);
    addKeyPoint(*map, keyFrameId, pointId, 0);
  }
  // Comes after the loop so that camera 1's key point is keyPoints[1] of this observation, behind
  // camera 0's.
  if (twoCameras) addKeyPoint(*map, 1, 11, 1);
  slam::Observation& withDepth = map->observation(1, 12);
  withDepth.stereoDepth = true;
  // Depth here is the distance along the ray, not z. Key frame 1 sits at the origin, so the norm
  // of the world position is that distance: sqrt(0.04 + 0.01 + 6.25), about 2.51 against z = 2.5.
  withDepth.depth = static_cast<float>(map->mapPoint(12, false).position.norm());
  return map;
}

// (key frame, map point, camera) of the small map's reprojection records: points in id order,
// each with its observers in id order and their key points in order.
const std::vector<std::tuple<int, int, int>> kSmallMapRecords = {
    {1, 10, 0}, {2, 10, 0}, {3, 10, 0}, {1, 11, 0}, {1, 11, 1}, {2, 11, 0}, {1, 12, 0}, {2, 12, 0}};

// (key frame, map point, camera) of every reprojection record, in visiting order.
std::vector<std::tuple<int, int, int>> reprojectionRecords(slam::MapOptimizer& optimizer,
                                                           const slam::Map& map) {
  // The records come from the optimizer's last optimize, while the map passed in decides which
  // still count: a record whose observation is gone from it is skipped. Hence the result can
  // shrink between two calls without another optimize.
  std::vector<std::tuple<int, int, int>> records;
  optimizer.visitReprojectionResiduals(map, [&](int keyFrame, int point, int camera, bool, double) {
    records.emplace_back(keyFrame, point, camera);
  });
  return records;
}

// Gives the address of the stored coefficients, so a test can tell that a block refers to the
// map's own quaternion and not to an equal copy. The non-const reference keeps temporaries out.
double* data(Eigen::Quaterniond& q) {
  return q.coeffs().data();
}

TEST(MapOptimizer, BuildsOneResidualPerKeyPointConstraintAndLink) {
  const OptimizerParameters parameters;
  Recorded recorded(parameters);
  const auto map = makeSmallMap();
  // A problem without entries stands for the whole map, as the block counts below show.
  EXPECT_EQ(recorded.optimizer->optimize(*map, OptimizationProblem()), 0);

  const RecordingProblemAdapter& adapter = *recorded.adapter;
  EXPECT_EQ(adapter.resets, 1);
  EXPECT_EQ(adapter.finishes, 1);
  EXPECT_EQ(adapter.acceptedSolutions, 1);
  ASSERT_EQ(adapter.poses.size(), 3u);
  for (const auto& block : adapter.poses) {
    EXPECT_FALSE(block.fixPosition);
    EXPECT_FALSE(block.fixOrientation);
  }
  // Addresses are compared, not values: the solver has to work on the map's own storage. Blocks
  // follow the key frame ids, so index 1 is key frame 2.
  EXPECT_EQ(adapter.poses[1].position, map->keyFrame(2, false).pose.position.data());
  EXPECT_EQ(adapter.points.size(), 3u);
  ASSERT_EQ(adapter.cameras.size(), 2u);
  // With default parameters the cameras are part of the problem but constant in every respect.
  for (const auto& block : adapter.cameras) {
    EXPECT_TRUE(block.fixPosition && block.fixOrientation && block.withoutIntrinsics);
  }
  // The eight key points split into 7 plain ones and the one with stereo depth, key frame 1 on
  // point 12.
  EXPECT_EQ(adapter.reprojections.size(), 7u);
  EXPECT_EQ(adapter.reprojectionsWithDepth.size(), 1u);
  EXPECT_EQ(adapter.gravityDirections.size(), 3u);
  EXPECT_TRUE(adapter.posePriors.empty());
  EXPECT_TRUE(adapter.gaugeFixes.empty());
  ASSERT_EQ(adapter.relativePoses.size(), 3u);
  // VIO constraint (1, 2) at key frame 2; at key frame 3 VIO constraint (2, 3), then the link to 1.
  EXPECT_EQ(adapter.relativePoses[0].position1, map->keyFrame(1, false).pose.position.data());
  EXPECT_EQ(adapter.relativePoses[0].position2, map->keyFrame(2, false).pose.position.data());
  EXPECT_EQ(adapter.relativePoses[0].switchVariable, nullptr);
  EXPECT_EQ(adapter.relativePoses[1].position1, map->keyFrame(2, false).pose.position.data());
  EXPECT_EQ(adapter.relativePoses[2].position1, map->keyFrame(3, false).pose.position.data());
  EXPECT_EQ(adapter.relativePoses[2].position2, map->keyFrame(1, false).pose.position.data());
  // The link's weight is itself a variable of the problem, so the solver can turn a bad link down.
  // VIO constraints carry no such switch, hence the null pointer above.
  EXPECT_EQ(adapter.relativePoses[2].switchVariable, &map->findOrCreateKeyFrameLink(3, 1).weight);

  // A key point through camera 1 goes with camera 1's extrinsics, in normalized coordinates.
  const auto& second = adapter.reprojections[4];
  // Index 4 follows from the visiting order: three records for point 10, then key frame 1 on point
  // 11 through camera 0, then through camera 1.
  EXPECT_EQ(second.cameraPosition, map->camera(1).pose.position.data());
  EXPECT_EQ(second.point, map->mapPoint(11, false).position.data());
  const slam::KeyPoint& keyPoint = map->observation(1, 11).keyPoints[1];
  EXPECT_EQ(second.measurement, Eigen::Vector2f(keyPoint.x, keyPoint.y));
  EXPECT_EQ(second.intrinsicsCount, 0);
  EXPECT_EQ(second.projection, nullptr);

  // Depth and plain reprojections are visited together in map order, although the adapter keeps
  // them in separate lists.
  EXPECT_EQ(reprojectionRecords(*recorded.optimizer, *map), kSmallMapRecords);
  int odometryLinks = 0;
  // Covers the VIO constraints (1, 2) and (2, 3). The link from 3 to 1 must not show up here; it
  // would break the check that current is previous + 1.
  recorded.optimizer->visitOdometryLinkResiduals(*map,
                                                 [&](int previous, int current, bool, double) {
                                                   EXPECT_EQ(current, previous + 1);
                                                   ++odometryLinks;
                                                 });
  EXPECT_EQ(odometryLinks, 2);
}

TEST(MapOptimizer, WeighsObservationsByPixelNoiseAndDepthByTheBaseline) {
  struct Case {
    const char* name;
    bool twoCameras;
    Eigen::Vector3f depthWeight;
  };
  // The two lateral weights are 1 / 0.012 = 83.333; the depth weight is that times the baseline,
  // 0.1 * 83.333 = 8.3333. With a single camera there is no baseline, and the residual is still
  // added but with zero weight.
  const Case cases[] = {
      {"two cameras 0.1 m apart", true, {83.333f, 83.333f, 8.3333f}},
      {"one camera", false, {0.0f, 0.0f, 0.0f}},
  };
  const OptimizerParameters parameters;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded recorded(parameters);
    const auto map = makeSmallMap(c.twoCameras);
    recorded.optimizer->optimize(*map, OptimizationProblem());
    const auto& depth = recorded.adapter->reprojectionsWithDepth.at(0);
    EXPECT_TRUE(depth.sqrtInformation.isApprox(Eigen::Matrix3f(c.depthWeight.asDiagonal()), 1e-4f))
        << depth.sqrtInformation;
    EXPECT_FLOAT_EQ(depth.inverseDepth, 1.0f / map->observation(1, 12).depth);
    EXPECT_EQ(depth.point, map->mapPoint(12, false).position.data());
    // The depth form measures the ray of the key point: it points along the point's direction.
    const Eigen::Vector3f direction = map->mapPoint(12, false).position.cast<float>().normalized();
    EXPECT_TRUE((depth.rayRotation * direction).isApprox(Eigen::Vector3f::UnitZ(), 1e-5f));
    const auto& plain = recorded.adapter->reprojections.at(0);
    // The plain model works in normalized coordinates, so its scale is 1 and the weight is simply
    // 1 / 0.012. A pinhole model brings in its focal length as well, which the intrinsics test
    // checks.
    EXPECT_TRUE(plain.whitening.isApprox(Eigen::Matrix2f::Identity() / 0.012f));
  }
}

TEST(MapOptimizer, HoldsTheGaugeKeyFramesPositionAndHeading) {
  struct Case {
    const char* name;
    std::int32_t gauge;
    bool fixed;
    bool fixPosition;
    bool fixOrientation;
    std::size_t gaugeFixes;
  };
  // A gauge key frame keeps its position but may still tilt, so its orientation block stays free
  // and a separate residual holds the heading. Marking it constant fixes the orientation too, and
  // the heading residual is added all the same.
  const Case cases[] = {
      {"no gauge", -1, false, false, false, 0},
      {"gauge", 2, false, true, false, 1},
      {"constant gauge", 2, true, true, true, 1},
  };
  const OptimizerParameters parameters;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded recorded(parameters);
    const auto map = makeSmallMap();
    slam::KeyFrame& keyFrame = map->keyFrame(2, false);
    // Set apart from the map orientation, which is unrotated, so that taking the heading from the
    // wrong pose would show.
    keyFrame.vioPose.orientation = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY());
    OptimizationProblem problem;
    OptimizationProblem::resolve(problem, *map, nullptr);
    // Both the gauge and the fixed entry are written after resolve, so the case has the last word
    // on them.
    problem.gaugeKeyFrameId = c.gauge;
    if (c.fixed) problem.fixed.insert({OptimizationProblem::KEY_FRAME, 2});
    recorded.optimizer->optimize(*map, problem);

    const auto& block = recorded.adapter->poses.at(1);
    EXPECT_EQ(block.fixPosition, c.fixPosition);
    EXPECT_EQ(block.fixOrientation, c.fixOrientation);
    ASSERT_EQ(recorded.adapter->gaugeFixes.size(), c.gaugeFixes);
    // Without a gauge there is no residual to look at, and index 0 would be out of range.
    if (c.gaugeFixes == 0) continue;
    const auto& gauge = recorded.adapter->gaugeFixes[0];
    EXPECT_EQ(gauge.orientation, data(keyFrame.pose.orientation));
    // The world x axis seen from the key frame according to odometry. For 0.3 rad about y this is
    // (cos 0.3, 0, sin 0.3), about (0.955, 0, 0.296); leaving out the conjugate would flip the
    // sign of z.
    const Eigen::Vector3f heading =
        keyFrame.vioPose.orientation.cast<float>().conjugate() * Eigen::Vector3f::UnitX();
    EXPECT_TRUE(gauge.direction.isApprox(heading, 1e-6f));
    EXPECT_EQ(gauge.reference, Eigen::Vector3f::UnitY());
  }
}

TEST(MapOptimizer, WeighsVioConstraintsByTheirUncertaintyAndTheMapMode) {
  struct Case {
    const char* name;
    bool fixedMap;
    float odometryFactor;
    float positionWeight;  // times the inverse position sigma
  };
  // The inverse position sigma is 1 / sqrt(4e-4) = 50, so the expected weights are 12.5, 2.5 and
  // 6.25. The uncertainty factor applies to the variance: 4 doubles the sigma and halves the
  // weight from 0.25 to 0.125.
  const Case cases[] = {
      {"default", false, 1.0f, 0.25f},
      {"fixed map", true, 1.0f, 0.05f},
      {"odometry uncertainty doubled", false, 4.0f, 0.125f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptimizerParameters parameters;
    parameters.map.fixedMap = c.fixedMap;
    parameters.optimization.odometryLinkUncertaintyFactor = c.odometryFactor;
    Recorded recorded(parameters);
    const auto map = makeSmallMap();
    recorded.optimizer->optimize(*map, OptimizationProblem());
    const auto& constraint = recorded.adapter->relativePoses.at(0);
    const float inverseSigma = 1.0f / std::sqrt(4e-4f);
    // In the information matrix position takes rows 0 to 2 and orientation rows 3 to 5, the
    // reverse of the order in PoseUncertainty. Mixing the two up would swap the variances.
    EXPECT_NEAR(constraint.sqrtInformation(0, 0), c.positionWeight * inverseSigma, 1e-2f);
    EXPECT_NEAR(constraint.sqrtInformation(2, 2), c.positionWeight * inverseSigma, 1e-2f);
    // The orientation covariance counts by its Frobenius norm: sqrt(3) 1e-4 per axis.
    const float orientationWeight = 0.1f / std::sqrt(std::sqrt(3.0f) * 1e-4f * c.odometryFactor);
    // About 0.1 / 0.01316 = 7.6 by default and half of that with factor 4. The fixed-map mode
    // leaves the orientation weight alone.
    EXPECT_NEAR(constraint.sqrtInformation(4, 4), orientationWeight, 1e-2f);
    EXPECT_EQ(constraint.relativePosition, Eigen::Vector3d(-1.0, 0.0, 0.0));
    // The link keeps its own factor and its switch prior.
    const auto& link = recorded.adapter->relativePoses.at(2);
    // The link's variance is 1e-4, so its inverse sigma is 100 and the weight 25, or 5 with a
    // fixed map. The odometry factor must not reach it, so the third case expects the default
    // again.
    EXPECT_NEAR(link.sqrtInformation(0, 0), (c.fixedMap ? 0.05f : 0.25f) * 100.0f, 1e-2f);
    // The parameter is a float widened to double; the double literal 0.001 differs by more than
    // this comparison tolerates.
    EXPECT_DOUBLE_EQ(link.switchPriorCovariance, static_cast<double>(0.001f));
  }
}

TEST(MapOptimizer, AddsOnlyResidualsBetweenMembersOfTheProblem) {
  struct Case {
    const char* name;
    std::vector<OptimizationProblem::Entry> keyFrames;
    std::size_t relativePoses;
    std::size_t reprojections;
  };
  using E = OptimizationProblem::Entry;
  constexpr std::int32_t K = OptimizationProblem::KEY_FRAME;
  // A residual needs both of its key frames among the entries, and a reprojection its key frame.
  // Key frame 1 brings 4 key points, 2 brings 3 and 3 brings 1, hence 4 + 3, 3 + 1 and 4 + 1.
  const Case cases[] = {
      {"key frames 1 and 2", {E{K, 1}, E{K, 2}}, 1, 7},  // not (2, 3), not the link, not 3 on 10
      {"key frames 2 and 3", {E{K, 2}, E{K, 3}}, 1, 4},  // not (1, 2)
      {"key frames 1 and 3", {E{K, 1}, E{K, 3}}, 1, 5},  // only the link
  };
  const OptimizerParameters parameters;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded recorded(parameters);
    const auto map = makeSmallMap();
    OptimizationProblem problem;
    problem.entries = c.keyFrames;
    // Both cameras and the three points are listed in each case, so the choice of key frames alone
    // decides what is left out.
    for (const std::int32_t id : {0, 1})
      problem.entries.push_back({OptimizationProblem::CAMERA, id});
    for (const std::int32_t id : {10, 11, 12}) {
      problem.entries.push_back({OptimizationProblem::POINT, id});
    }
    recorded.optimizer->optimize(*map, problem);
    EXPECT_EQ(recorded.adapter->relativePoses.size(), c.relativePoses);
    EXPECT_EQ(
        recorded.adapter->reprojections.size() + recorded.adapter->reprojectionsWithDepth.size(),
        c.reprojections);
  }
}

TEST(MapOptimizer, AddsTheVioPriorOnlyWhenNoOtherAbsoluteReferenceIsUsed) {
  struct Case {
    const char* name;
    bool useVioAbsolutePrior;
    bool useAbsolutePosePrior;
    bool useLandmarks;
    bool visualOnlyMode;
    std::size_t posePriors;
  };
  // Two priors are expected because key frames 1 and 3 are flagged below. Any other absolute
  // reference, or visual-only mode, suppresses them even though the parameter stays on.
  const Case cases[] = {
      {"default", true, false, false, false, 2},
      {"switched off", false, false, false, false, 0},
      {"absolute pose priors", true, true, false, false, 0},
      {"landmarks", true, false, true, false, 0},
      {"visual only", true, false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptimizerParameters parameters;
    parameters.optimization.useVioAbsolutePrior = c.useVioAbsolutePrior;
    parameters.optimization.useAbsolutePosePrior = c.useAbsolutePosePrior;
    parameters.landmarks.useLandmarks = c.useLandmarks;
    parameters.map.visualOnlyMode = c.visualOnlyMode;
    // Some of these combinations make the factory warn; the text is swallowed here and checked in
    // the test of the factory's warnings.
    testing::internal::CaptureStderr();
    Recorded recorded(parameters);
    testing::internal::GetCapturedStderr();
    const auto map = makeSmallMap();
    map->keyFrame(1, false).vioPrior = true;
    map->keyFrame(3, false).vioPrior = true;
    // Moved after the VIO constraints were made, which keep their relative poses. Map and odometry
    // now differ in y, so the expected (2.0, 0.5, 0.0) shows that the prior pulls towards vioPose.
    map->keyFrame(3, false).vioPose.position.y() = 0.5;
    recorded.optimizer->optimize(*map, OptimizationProblem());
    const RecordingProblemAdapter& adapter = *recorded.adapter;
    ASSERT_EQ(adapter.posePriors.size(), c.posePriors);
    // Visual-only maps have no odometry terms at all.
    EXPECT_EQ(adapter.gravityDirections.size(), c.visualOnlyMode ? 0u : 3u);
    // The one relative pose left in visual-only mode is the link from 3 to 1.
    EXPECT_EQ(adapter.relativePoses.size(), c.visualOnlyMode ? 1u : 3u);
    if (c.posePriors == 0) continue;
    const auto& prior = adapter.posePriors[1];
    EXPECT_EQ(prior.position, map->keyFrame(3, false).pose.position.data());
    EXPECT_EQ(prior.priorPosition, Eigen::Vector3d(2.0, 0.5, 0.0));
    Eigen::Matrix<float, 6, 1> weights;
    weights << 50.0f, 50.0f, 50.0f, 500.0f, 500.0f, 500.0f;
    EXPECT_TRUE(prior.sqrtInformation.diagonal().isApprox(weights, 1e-5f));
    EXPECT_TRUE(prior.sqrtInformation.isDiagonal());
  }
}

// The prior's position covariance is correlated with the vertical, so that a 2-D prior still
// sees the vertical error through the horizontal rows.
TEST(MapOptimizer, AbsolutePosePriorDropsTheVerticalRowWhenForcedTo2d) {
  struct Case {
    const char* name;
    bool orientationPrior;
    bool force2d;
  };
  const Case cases[] = {
      {"position", false, false},
      {"position, 2-D", false, true},
      {"pose", true, false},
      {"pose, 2-D", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptimizerParameters parameters;
    parameters.optimization.useAbsolutePosePrior = true;
    parameters.optimization.absolutePosePriorForce2d = c.force2d;
    parameters.optimization.absolutePosePriorPositionUncertaintyFactor = 4.0f;
    testing::internal::CaptureStderr();
    Recorded recorded(parameters);
    testing::internal::GetCapturedStderr();
    const auto map = makeSmallMap();
    slam::AbsolutePosePrior& prior = map->keyFrame(2, false).absolutePosePrior;
    prior.present = true;
    prior.position = Eigen::Vector3d(1.0, 0.1, 0.2);
    // Filled row by row: variances 0.04, 0.04 and 0.09, with x and y each correlated to z by 0.01
    // and not to each other. Without that correlation the entries (0, 2) and (1, 2) checked below
    // would be zero.
    prior.positionCovariance << 0.04, 0.0, 0.01, 0.0, 0.04, 0.01, 0.01, 0.01, 0.09;
    prior.hasOrientation = c.orientationPrior;
    prior.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()));
    prior.orientationCovariance = 1e-4 * Eigen::Matrix3d::Identity();
    prior.transform = Eigen::Matrix4f::Identity();
    // A pure translation, which is easy to find again: as the offset of a position prior, or as
    // the relative position of a pose prior.
    prior.transform.block<3, 1>(0, 3) = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
    recorded.optimizer->optimize(*map, OptimizationProblem());

    const RecordingProblemAdapter& adapter = *recorded.adapter;
    // The uncertainty factor multiplies the covariance, so it enters the weight by its root: 4
    // halves it.
    const Eigen::Matrix3f covariance = 4.0f * prior.positionCovariance.cast<float>();
    if (!c.orientationPrior) {
      EXPECT_EQ(adapter.poses.size(), 3u);
      ASSERT_EQ(adapter.absolutePositionPriors.size(), 1u);
      const auto& residual = adapter.absolutePositionPriors[0];
      EXPECT_EQ(residual.position, map->keyFrame(2, false).pose.position.data());
      EXPECT_EQ(residual.offset, Eigen::Vector3f(0.1f, 0.2f, 0.3f));
      const Eigen::Matrix3f& weight = residual.sqrtInformation;
      // Being upper triangular, the matrix has nothing but the z error in its last row. Zeroing
      // (2, 2) therefore drops that row, while the first two rows still see z through their last
      // column.
      EXPECT_TRUE(weight.isUpperTriangular());
      if (c.force2d) {
        EXPECT_EQ(weight(2, 2), 0.0f);
        EXPECT_NE(weight(0, 2), 0.0f);
        EXPECT_NE(weight(1, 2), 0.0f);
      } else {
        // The weight W is a root of the information matrix, so W^T W times the covariance must
        // give the identity. This holds for the full prior, not once the vertical row is dropped.
        EXPECT_TRUE((weight.transpose() * weight * covariance).isIdentity(1e-4f));
      }
      continue;
    }
    // The prior pose is a constant block of its own, tied to the key frame like a link.
    ASSERT_EQ(adapter.poses.size(), 4u);
    // The prior's block follows directly on key frame 2's, which pushes key frame 3 to index 3.
    EXPECT_EQ(adapter.poses[2].position, prior.position.data());
    EXPECT_TRUE(adapter.poses[2].fixPosition && adapter.poses[2].fixOrientation);
    ASSERT_EQ(adapter.relativePoses.size(), 4u);
    // Index 0 is the VIO constraint (1, 2); the prior comes next because both are added at key
    // frame 2, ahead of key frame 3's constraint and link.
    const auto& residual = adapter.relativePoses[1];
    EXPECT_EQ(residual.position1, prior.position.data());
    EXPECT_EQ(residual.position2, map->keyFrame(2, false).pose.position.data());
    EXPECT_EQ(residual.switchVariable, nullptr);
    // The transform is stored in float, so its entries match the double values only to about 1e-8.
    EXPECT_TRUE(residual.relativePosition.isApprox(Eigen::Vector3d(0.1, 0.2, 0.3), 1e-7));
    EXPECT_EQ(residual.sqrtInformation.row(2).isZero(), c.force2d);
    if (c.force2d) {
      EXPECT_NE(residual.sqrtInformation(0, 2), 0.0f);
    }
  }
}

TEST(MapOptimizer, ClassifiesReprojectionsByTheirNormalisedSquaredError) {
  struct Case {
    const char* name;
    double cost;  // half the whitened squared norm
    bool plainOutlier;
    bool depthOutlier;
  };
  // The visited value is twice the cost over the number of residual rows, 2 for a plain
  // reprojection and 3 for one with depth, and an outlier lies strictly above 4. Cost 5 thus gives
  // 5.0 and 3.33, so one residual is an outlier and the other is not.
  const Case cases[] = {
      {"squared norm 10", 5.0, true, false},  // 5.0 and 3.33 against 4
      {"squared norm 8", 4.0, false, false},  // exactly 4 is no outlier
      {"squared norm 13", 6.5, true, true},   // 6.5 and 4.33
      {"not a number", kNaN, false, false},
  };
  const OptimizerParameters parameters;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded recorded(parameters);
    const auto map = makeSmallMap();
    // More entries than the small map has residuals, so whatever index a reprojection gets, it
    // finds this cost.
    recorded.adapter->residualCosts.assign(100, c.cost);
    recorded.optimizer->optimize(*map, OptimizationProblem());
    int visited = 0;
    recorded.optimizer->visitReprojectionResiduals(
        *map, [&](int keyFrame, int point, int, bool outlier, double value) {
          const bool withDepth = keyFrame == 1 && point == 12;
          EXPECT_EQ(outlier, withDepth ? c.depthOutlier : c.plainOutlier);
          // NaN does not equal itself, so the value cannot be compared; the verdict and the count
          // of visits are still checked.
          if (!std::isnan(c.cost)) {
            EXPECT_DOUBLE_EQ(value, c.cost * 2.0 / (withDepth ? 3.0 : 2.0));
          }
          ++visited;
        });
    EXPECT_EQ(visited, 8);
  }
}

TEST(MapOptimizer, AcceptsVioConstraintsUpToTheChiSquareThreshold) {
  struct Case {
    const char* name;
    double cost;
    bool accepted;
  };
  // Costs are half the squared norm, so the limit 7.5 stands for a squared norm of 15, and the
  // limit itself still passes. NaN must fail here, so the test has to be for being within the
  // limit, not for exceeding it.
  const Case cases[] = {
      {"at the threshold", 7.5, true},
      {"above", 7.5000001, false},
      {"not a number", kNaN, false},
  };
  const OptimizerParameters parameters;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded recorded(parameters);
    const auto map = makeSmallMap();
    recorded.adapter->residualCosts.assign(100, c.cost);
    recorded.optimizer->optimize(*map, OptimizationProblem());
    int visited = 0;
    recorded.optimizer->visitOdometryLinkResiduals(*map, [&](int, int, bool accepted, double) {
      EXPECT_EQ(accepted, c.accepted);
      ++visited;
    });
    // Rejected constraints are visited too; the flag tells them apart.
    EXPECT_EQ(visited, 2);
  }
}

TEST(MapOptimizer, SkipsRecordsWhoseObservationAVisitorRemoved) {
  const OptimizerParameters parameters;
  Recorded recorded(parameters);
  const auto map = makeSmallMap();
  recorded.optimizer->optimize(*map, OptimizationProblem());
  std::vector<std::tuple<int, int, int>> visited;
  recorded.optimizer->visitReprojectionResiduals(
      *map, [&](int keyFrame, int point, int camera, bool, double) {
        visited.emplace_back(keyFrame, point, camera);
        // The visitor may change the map while it is being walked, so the optimizer has to look
        // each observation up again before reporting its record.
        if (keyFrame == 1) map->removeObservation(keyFrame, point);
      });
  // Camera 1's record of key frame 1 on point 11 follows the removal of that observation.
  std::vector<std::tuple<int, int, int>> expected = kSmallMapRecords;
  expected.erase(expected.begin() + 4);
  EXPECT_EQ(visited, expected);
  // Key frame 1 has lost its three observations, which carried 4 key points. The 4 records left
  // belong to key frames 2 and 3.
  EXPECT_EQ(reprojectionRecords(*recorded.optimizer, *map).size(), 4u);
}

TEST(MapOptimizer, LandmarkGroupIsAnOutlierWhenOneCornerIs) {
  OptimizerParameters parameters;
  parameters.landmarks.useLandmarks = true;
  testing::internal::CaptureStderr();
  Recorded recorded(parameters);
  testing::internal::GetCapturedStderr();
  const auto map = makeSmallMap();
  for (const std::int32_t id : {5, 6}) {
    slam::Landmark& landmark = map->addLandmark(id);
    for (int corner = 0; corner < 4; ++corner) {
      // Four corners per landmark, 3 m along z and within 0.3 m in x. The two landmarks differ in
      // y alone, 0.5 and 0.6.
      landmark.corners.emplace_back(0.1 * corner, 0.1 * id, 3.0);
    }
    slam::LandmarkObservation& observation = map->addLandmarkObservation(2, id);
    observation.cameraId = 0;
    for (const Eigen::Vector3d& corner : landmark.corners) {
      // Projected with the same poses, so the measurements fit exactly and any outlier comes from
      // the costs set below.
      observation.corners.push_back(keyPointOf(*map, 2, 0, corner));
    }
  }
  recorded.optimizer->optimize(*map, OptimizationProblem());
  const RecordingProblemAdapter& adapter = *recorded.adapter;
  // Corner points are constant blocks after the map points.
  ASSERT_EQ(adapter.points.size(), 3u + 8u);
  EXPECT_TRUE(adapter.points[3].fixed);
  EXPECT_EQ(adapter.points[3].point, map->landmark(5).corners[0].data());
  EXPECT_EQ(adapter.reprojections.size(), 7u + 8u);

  // The corners come first among the reprojections, landmark 5's then 6's. Landmark 6's third
  // corner alone exceeds the threshold, by its cost (not doubled).
  std::vector<std::size_t> corners;
  // residualKinds and residualCosts share one index, the order in which residuals were added.
  // Other kinds lie in between, so the corners' positions have to be collected rather than
  // counted.
  for (std::size_t h = 0; h < adapter.residualKinds.size() && corners.size() < 8; ++h) {
    if (adapter.residualKinds[h] == RecordingProblemAdapter::Kind::REPROJECTION)
      corners.push_back(h);
  }
  // Costs are set after optimize, since the visitors read them when called. 4.0 lies on the
  // threshold and passes; if the cost were doubled as for map points, landmark 5 would become an
  // outlier as well.
  recorded.adapter->residualCosts.assign(100, 4.0);
  // Entries 0 to 3 are landmark 5's corners and 4 to 7 landmark 6's, so 6 is the third corner of
  // landmark 6.
  recorded.adapter->residualCosts[corners.at(6)] = 4.01;
  std::vector<std::pair<int, bool>> groups;
  recorded.optimizer->visitLandmarkResiduals(*map, [&](int keyFrame, int landmark, bool outlier) {
    EXPECT_EQ(keyFrame, 2);
    groups.emplace_back(landmark, outlier);
  });
  EXPECT_THAT(groups, ElementsAre(std::make_pair(5, false), std::make_pair(6, true)));

  // As with map points, records whose observation has gone from the map are skipped, here the
  // whole group of landmark 6.
  map->removeLandmarkObservation(2, 6);
  groups.clear();
  recorded.optimizer->visitLandmarkResiduals(
      *map, [&](int, int landmark, bool outlier) { groups.emplace_back(landmark, outlier); });
  EXPECT_THAT(groups, ElementsAre(std::make_pair(5, false)));
}

TEST(MapOptimizer, LandmarkObservationWithMissingCornerDepthsThrows) {
  OptimizerParameters parameters;
  parameters.landmarks.useLandmarks = true;
  testing::internal::CaptureStderr();
  Recorded recorded(parameters);
  testing::internal::GetCapturedStderr();
  const auto map = makeSmallMap();
  map->addLandmark(5).corners.assign(2, Eigen::Vector3d(0.0, 0.0, 3.0));
  slam::LandmarkObservation& observation = map->addLandmarkObservation(2, 5);
  observation.cameraId = 0;
  observation.corners.assign(2, Eigen::Vector2f::Zero());
  observation.hasDepth = true;
  // Two corners but one depth: the second corner has none to read. The mismatch must surface as an
  // exception while the problem is being assembled.
  observation.cornerDepths = {3.0f};
  EXPECT_THROW(recorded.optimizer->optimize(*map, OptimizationProblem()), std::out_of_range);
}

TEST(MapOptimizer, EmptyMapIsNotSolvedAndKeepsThePreviousRecords) {
  const OptimizerParameters parameters;
  Recorded recorded(parameters);
  const auto map = makeSmallMap();
  recorded.optimizer->optimize(*map, OptimizationProblem());
  const auto empty = slam::Map::create();
  testing::internal::CaptureStderr();
  // The result is 1, not a failure code of its own: a solve that returns 1 looks the same to the
  // caller.
  EXPECT_EQ(recorded.optimizer->optimize(*empty, OptimizationProblem()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quillmere WARN: empty problem\n");
  // Still 1 from the first run. The empty map has to be noticed before the adapter is reset, or
  // the earlier records would lose their residuals.
  EXPECT_EQ(recorded.adapter->resets, 1);
  EXPECT_EQ(recorded.adapter->solves, 1);
  EXPECT_EQ(reprojectionRecords(*recorded.optimizer, *map).size(), 8u);
}

TEST(MapOptimizer, PassesTheSolveResultOnAndAcceptsOnlyWhatDidNotFail) {
  struct Case {
    int solveResult;
    int result;
    int acceptedSolutions;
  };
  // Result 1 still counts as usable, so its solution is accepted; 2 is passed on without accepting
  // anything.
  const Case cases[] = {{0, 0, 1}, {1, 1, 1}, {2, 2, 0}};
  const OptimizerParameters parameters;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.solveResult);
    Recorded recorded(parameters);
    recorded.adapter->solveResult = c.solveResult;
    const auto map = makeSmallMap();
    EXPECT_EQ(recorded.optimizer->optimize(*map, OptimizationProblem()), c.result);
    EXPECT_EQ(recorded.adapter->acceptedSolutions, c.acceptedSolutions);
  }
}

TEST(MapOptimizer, EvaluatesTheProblemItWouldSolve) {
  const OptimizerParameters parameters;
  Recorded recorded(parameters);
  recorded.adapter->evaluatedCost = 12.5;
  const auto map = makeSmallMap();
  // Assembles the same residuals as optimize but asks the adapter for the cost instead of a
  // solution. The four pointers may be null.
  EXPECT_EQ(recorded.optimizer->evaluateProblem(
                *map, OptimizationProblem(), nullptr, nullptr, nullptr, nullptr),
            12.5);
  EXPECT_EQ(recorded.adapter->solves, 0);
  EXPECT_EQ(recorded.adapter->reprojections.size(), 7u);
}

TEST(MapOptimizer, FreesExtrinsicsOfAllButTheFirstCamera) {
  struct Case {
    const char* name;
    bool translation;
    bool rotation;
    bool secondFixed;
  };
  // Camera 0 stays constant in each case: moving all cameras together can be undone by moving the
  // key frames, so one has to serve as reference. An entry in `fixed` overrides the parameters.
  const Case cases[] = {
      {"both", true, true, false},
      {"translation", true, false, false},
      {"rotation", false, true, false},
      {"both, camera 1 constant", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptimizerParameters parameters;
    parameters.optimization.optimizeExtrinsicTranslation = c.translation;
    parameters.optimization.optimizeExtrinsicRotation = c.rotation;
    Recorded recorded(parameters);
    const auto map = makeSmallMap();
    OptimizationProblem problem;
    if (c.secondFixed) problem.fixed.insert({OptimizationProblem::CAMERA, 1});
    recorded.optimizer->optimize(*map, problem);
    const auto& first = recorded.adapter->cameras.at(0);
    const auto& second = recorded.adapter->cameras.at(1);
    EXPECT_TRUE(first.fixPosition && first.fixOrientation);
    EXPECT_EQ(second.fixPosition, c.secondFixed || !c.translation);
    EXPECT_EQ(second.fixOrientation, c.secondFixed || !c.rotation);
  }
}

// A pinhole camera whose intrinsics are optimised: its key points are pixels, measured through
// the camera's projection hook.
TEST(MapOptimizer, ProjectsThroughCandidateIntrinsicsAndRestoresTheModel) {
  OptimizerParameters parameters;
  parameters.optimization.optimizeIntrinsics = true;
  // Built with the plain model, so its key points are normalized coordinates at first and no
  // longer fit once the pinhole model is in place.
  const auto map = makeSmallMap(false);
  const std::array<double, 4> intrinsics = {300.0, 310.0, 320.0, 240.0};
  map->camera(0).model =
      slam::CameraModel::create(slam::CameraModel::kPinhole, intrinsics.data(), 4);
  for (const std::int32_t keyFrameId : {1, 2, 3}) {
    for (slam::Observation& observation : map->keyFrameObservations(keyFrameId)) {
      // The old key points go and pixels of the new model come in. Stereo depth is switched off
      // because depth observations cannot be combined with optimised intrinsics, which the death
      // test below relies on.
      observation.keyPoints.clear();
      observation.stereoDepth = false;
      addKeyPoint(*map, keyFrameId, observation.mapPointId, 0);
    }
  }
  for (const bool cameraFixed : {false, true}) {
    SCOPED_TRACE(cameraFixed ? "camera constant" : "camera free");
    Recorded recorded(parameters);
    OptimizationProblem problem;
    if (cameraFixed) problem.fixed.insert({OptimizationProblem::CAMERA, 0});
    recorded.optimizer->optimize(*map, problem);
    const auto& camera = recorded.adapter->cameras.at(0);
    const auto& observation = recorded.adapter->reprojections.at(0);
    const slam::KeyPoint& keyPoint = map->observation(1, 10).keyPoints[0];
    if (cameraFixed) {
      EXPECT_TRUE(camera.withoutIntrinsics);
      EXPECT_EQ(observation.projection, nullptr);
      // With constant intrinsics the pixel is normalized in advance: point 10 lies at 0.5 / 4 =
      // 0.125 from key frame 1, its pixel is 300 * 0.125 + 320 = 357.5, and (357.5 - 320) / 300
      // gives 0.125 again.
      EXPECT_NEAR(observation.measurement.x(), (keyPoint.x - 320.0) / 300.0, 1e-6);
      continue;
    }
    EXPECT_FALSE(camera.withoutIntrinsics);
    // The solver works directly on the model's parameter array, so the model must outlive the
    // problem and keep that array in place.
    EXPECT_EQ(camera.intrinsics, map->camera(0).model->parameters());
    EXPECT_EQ(camera.intrinsicsCount, 4);
    EXPECT_EQ(observation.measurement, Eigen::Vector2f(keyPoint.x, keyPoint.y));
    EXPECT_EQ(observation.intrinsics, map->camera(0).model->parameters());
    ASSERT_NE(observation.projection, nullptr);
    // The pixel scale of a plain pinhole model is its focal length.
    EXPECT_TRUE(observation.whitening.isApprox(Eigen::Matrix2f::Identity() * 300.0f / 0.012f));

    // Chosen unlike the model's own values, so that using the wrong set would show: 600 * 0.1 + 0
    // = 60 and 600 * -0.2 + 10 = -110.
    const std::array<double, 4> candidate = {600.0, 600.0, 0.0, 10.0};
    Eigen::Vector2d pixel;
    Eigen::Matrix2d byPoint;
    Eigen::Matrix<double, 2, 4> byIntrinsics;
    ASSERT_TRUE((*observation.projection)(
        Eigen::Vector2d(0.1, -0.2), candidate.data(), pixel, byPoint.data(), byIntrinsics.data()));
    EXPECT_TRUE(pixel.isApprox(Eigen::Vector2d(60.0, -110.0)));
    EXPECT_TRUE(byPoint.isApprox(Eigen::Vector2d(600.0, 600.0).asDiagonal().toDenseMatrix()));
    // The derivative of the pixel's x by the first focal length is the normalized x itself.
    EXPECT_EQ(byIntrinsics(0, 0), 0.1);
    // Trying candidate values must leave no trace: after the call the model holds its own
    // intrinsics again.
    const double* own = map->camera(0).model->parameters();
    EXPECT_EQ(std::vector<double>(own, own + 4),
              std::vector<double>(intrinsics.begin(), intrinsics.end()));
  }
}

TEST(MapOptimizerDeathTest, BrokenAssemblyInvariantsStop) {
  OptimizerParameters parameters;
  parameters.optimization.optimizeIntrinsics = true;
  {
    // Depth observations measure without intrinsics.
    const auto map = makeSmallMap(false);
    // Unit focal lengths and a zero centre make pixels equal to normalized coordinates, so the
    // small map's key points stay valid. Key frame 1's depth observation of point 12 is left in
    // and is what stops the process.
    const std::array<double, 4> intrinsics = {1.0, 1.0, 0.0, 0.0};
    map->camera(0).model =
        slam::CameraModel::create(slam::CameraModel::kPinhole, intrinsics.data(), 4);
    Recorded recorded(parameters);
    EXPECT_DEATH(recorded.optimizer->optimize(*map, OptimizationProblem()),
                 "Quillmere ERROR: .*src/slam/map_optimizer");
  }
  {
    const auto map = makeSmallMap();
    // An invalid constraint between chained key frames must not reach the solver; assembly stops
    // rather than skipping it.
    map->vioConstraint(1, 2).valid = 0;
    // The braces matter: with empty parentheses this line would declare a function.
    Recorded recorded(OptimizerParameters{});
    EXPECT_DEATH(recorded.optimizer->optimize(*map, OptimizationProblem()),
                 "Quillmere ERROR: .*src/slam/map_optimizer");
  }
}

TEST(MapOptimizerDeathTest, BackEndsOtherThanCeresAreNotBuiltIn) {
  odometry::SlamMapParameters nextGen;
  // Selects back end 2 although the last argument asks for 0; the second check asks for 5 through
  // that argument alone.
  nextGen.useNextGen = true;
  const odometry::SlamOptimizerParameters optimization;
  const odometry::SlamLandmarkParameters landmarks;
  const slam::NoiseParameters noise = slam::NoiseParameters::defaults();
  EXPECT_DEATH(slam::MapOptimizer::create(nextGen, optimization, landmarks, noise, 0),
               "Quillmere ERROR: built without support 2\n");
  EXPECT_DEATH(
      slam::MapOptimizer::create(odometry::SlamMapParameters{}, optimization, landmarks, noise, 5),
      "Quillmere ERROR: built without support 5\n");
}

TEST(MapOptimizer, FactoryWarnsThatTheVioPriorGivesWay) {
  struct Case {
    const char* name;
    bool useVioAbsolutePrior;
    bool useAbsolutePosePrior;
    bool useLandmarks;
    bool warns;
  };
  // The warning needs the VIO prior to be on and at least one of the other two references with it.
  // With the prior off there is nothing to disable.
  const Case cases[] = {
      {"defaults", true, false, false, false},
      {"absolute pose prior", true, true, false, true},
      {"landmarks", true, false, true, true},
      {"no VIO prior", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptimizerParameters parameters;
    parameters.optimization.useVioAbsolutePrior = c.useVioAbsolutePrior;
    parameters.optimization.useAbsolutePosePrior = c.useAbsolutePosePrior;
    parameters.landmarks.useLandmarks = c.useLandmarks;
    testing::internal::CaptureStderr();
    // Goes through the ordinary factory with its built-in back end, not through the recording
    // adapter.
    const auto optimizer = slam::MapOptimizer::create(parameters.map,
                                                      parameters.optimization,
                                                      parameters.landmarks,
                                                      slam::NoiseParameters::defaults(),
                                                      0);
    // The text names both options whichever of them caused it, so one string serves both cases.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.warns ? "Quillmere WARN: Automatically disabling -useVioAbsolutePrior with "
                        "-useAbsolutePosePrior, -useLandmarks\n"
                      : "");
    // Asking for back end 0 yields kind 1, the built-in one.
    EXPECT_EQ(optimizer->backendKind(), 1);
    // The caller's record keeps its value: the prior is turned off within the optimizer, not in
    // the parameters passed in.
    EXPECT_EQ(parameters.optimization.useVioAbsolutePrior, c.useVioAbsolutePrior);
  }
}

}  // namespace
