/*
 * Builds synthetic maps and holds what they store against the truth recorded beside them. One test
 * uses no errors at all, one displaces the initial estimate by set amounts, and one adds pixel
 * noise and gross outliers. Each fills a MapSettings, calls makeSyntheticMap and then reads the
 * map through its accessors, with trueKeyFramePoses and truePoints as reference. Quantities that
 * are set exactly get tolerances near rounding, while randomly drawn shares get wider, statistical
 * ones.
 */
#include "support/synthetic_map.hpp"

#include "slam/camera_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The map is what its truth says: key points are the projections of the true points, depths
// their distances, VIO constraints the true relative poses.
TEST(SyntheticMap, ExactMapAgreesWithItsTruth) {
  // Both models run because they store key points in different units, normalized or pixels, and
  // the same checks must hold for either.
  for (const std::int32_t model : {slam::CameraModel::kNone, slam::CameraModel::kPinhole}) {
    SCOPED_TRACE(model);
    synthetic::MapSettings settings;
    settings.keyFrameCount = 20;
    settings.pointCount = 400;
    settings.cameraModel = model;
    settings.stereoDepthFraction = 0.3;
    settings.twoCameraFraction = 0.3;
    // With both deviations at zero the constraints carry no noise, so they can be compared with
    // the true relative poses to 1e-12 below.
    settings.vioPositionSigma = 0.0;
    settings.vioOrientationSigma = 0.0;
    const synthetic::SyntheticMap map = synthetic::makeSyntheticMap(settings);
    const slam::Map& m = *map.map;

    EXPECT_EQ(m.keyFrameCount(), 20u);
    EXPECT_GT(m.mapPointCount(), 350u);
    EXPECT_EQ(m.cameraIds().size(), 2u);
    EXPECT_EQ(synthetic::keyFramePositionRms(map), 0.0);
    EXPECT_EQ(synthetic::pointPositionRms(map), 0.0);
    EXPECT_LT(synthetic::reprojectionRmsPixels(map), 1e-3);

    std::size_t observations = 0;
    std::size_t withDepth = 0;
    std::size_t twoKeyPoints = 0;
    for (const auto& [id, keyFrame] : m.keyFrames()) {
      for (const slam::Observation& observation : m.keyFrameObservations(id)) {
        ++observations;
        withDepth += observation.stereoDepth ? 1 : 0;
        twoKeyPoints += observation.keyPoints.size() == 2 ? 1 : 0;
        // The depth is the straight-line distance from the key frame's position, not the z
        // coordinate in its camera. The estimate equals the truth here, so depths taken from
        // either one agree.
        const double distance =
            (map.truePoints.at(observation.mapPointId) - keyFrame.pose.position).norm();
        EXPECT_NEAR(observation.depth, distance, 1e-5 * distance);
      }
      // Ids start at 1, so the first key frame has no predecessor and no constraint leading to it.
      if (id == 1) continue;
      ASSERT_NE(keyFrame.previous, nullptr);
      EXPECT_EQ(keyFrame.previous->id, id - 1);
      // Poses map key frame to world, so this goes from the previous key frame to the world and on
      // into the current one.
      const util::RigidPose expected =
          util::RigidPose::compose(keyFrame.pose.inverse(), keyFrame.previous->pose);
      const util::RigidPose& relative = m.vioConstraint(id - 1, id).relativePose;
      EXPECT_TRUE(relative.position.isApprox(expected.position, 1e-12));
      EXPECT_EQ(m.vioConstraint(id - 1, id).valid, 1);
    }
    // Each point is seen from about a quarter of the ring.
    EXPECT_GT(observations, 4u * m.mapPointCount());
    EXPECT_NEAR(static_cast<double>(withDepth) / observations, 0.3, 0.05);
    // A share of 0.3 is asked for, but an observation gets two key points only where camera 1 sees
    // the point too, hence the lower bound of a fifth.
    EXPECT_GT(twoKeyPoints, observations / 5);
  }
}

TEST(SyntheticMap, PerturbsByExactlyTheGivenAmounts) {
  synthetic::MapSettings settings;
  settings.keyFrameCount = 10;
  settings.pointCount = 200;
  settings.keyFramePositionError = 0.05;
  settings.keyFrameRotationErrorDegrees = 1.0;
  settings.pointError = 0.1;
  const synthetic::SyntheticMap map = synthetic::makeSyntheticMap(settings);
  for (const auto& [id, keyFrame] : map.map->keyFrames()) {
    const util::RigidPose& truth = map.trueKeyFramePoses.at(id);
    // Key frame 1 is never displaced; it keeps the estimate anchored to the frame of the truth.
    const bool gauge = id == 1;
    EXPECT_NEAR((keyFrame.pose.position - truth.position).norm(), gauge ? 0.0 : 0.05, 1e-12);
    EXPECT_NEAR(keyFrame.pose.orientation.angularDistance(truth.orientation) * 180.0 / kPi,
                gauge ? 0.0 : 1.0,
                1e-6);
    EXPECT_EQ(keyFrame.vioPose, truth);
  }
  EXPECT_NEAR(synthetic::pointPositionRms(map), 0.1, 1e-12);
  // Nine of the ten key frames are off by 0.05 and the first by 0, so the RMS is sqrt(9 · 0.05² /
  // 10) = 0.05 · sqrt(0.9), about 0.047.
  EXPECT_NEAR(synthetic::keyFramePositionRms(map), 0.05 * std::sqrt(0.9), 1e-12);
}

TEST(SyntheticMap, GrossOutliersAreFarFromTheirProjection) {
  synthetic::MapSettings settings;
  settings.keyFrameCount = 20;
  settings.pointCount = 400;
  settings.outlierFraction = 0.1;
  settings.pixelNoise = 0.5;
  const synthetic::SyntheticMap map = synthetic::makeSyntheticMap(settings);
  std::size_t observations = 0;
  for (const auto& [id, keyFrame] : map.map->keyFrames()) {
    observations += map.map->observedMapPointIds(id).size();
  }
  EXPECT_NEAR(static_cast<double>(map.outliers.size()) / observations, 0.1, 0.02);
  // Outliers are left out of the error, noise stays in it.
  EXPECT_NEAR(synthetic::reprojectionRmsPixels(map), 0.5, 0.05);
  for (const auto& [keyFrameId, pointId] : map.outliers) {
    const slam::KeyPoint& keyPoint = map.map->observation(keyFrameId, pointId).keyPoints[0];
    const util::RigidPose worldToCamera = map.trueKeyFramePoses.at(keyFrameId).inverse();
    const Eigen::Vector3d inCamera =
        worldToCamera.orientation * map.truePoints.at(pointId) + worldToCamera.position;
    const Eigen::Vector2d offset =
        (Eigen::Vector2d(keyPoint.x, keyPoint.y) - inCamera.head<2>() / inCamera.z()) *
        map.pixelsPerKeyPointUnit;
    // Outliers are moved by 20 to 40 pixels; the 2 pixels of slack on either side are four
    // standard deviations of the 0.5 pixel noise.
    EXPECT_GT(offset.norm(), 18.0);
    EXPECT_LT(offset.norm(), 42.0);
  }
}

}  // namespace
