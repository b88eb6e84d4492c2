/*
 * Runs real bundle adjustments on synthetic maps whose true geometry is known and measures how
 * much error is left. A test makes a map from settings with a fixed seed, lets the adjuster change
 * that map in place, and compares the result with figures taken beforehand or with the truth.
 * Figures that describe the starting state have to be taken first, since the run overwrites poses
 * and points and can remove observations. The measured values are also stored as test properties,
 * which appear in the XML report.
 */
#include "codegen/odometry_triangulation_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/map.hpp"
#include "slam/optimizer/noise_parameters.hpp"

#include "support/default_parameters.hpp"
#include "support/synthetic_map.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

namespace {

using ObservationSet = std::set<std::pair<std::int32_t, std::int32_t>>;

// 50 key frames and 3000 wall points seen through two cameras, a fifth of the observations with
// stereo depth and some with both cameras, 0.5 px noise; every key frame but the first moved by
// 5 cm and turned by 1 degree, every point moved by 10 cm.
synthetic::MapSettings perturbedRing() {
  synthetic::MapSettings settings;
  settings.seed = 7;
  settings.keyFrameCount = 50;
  settings.pointCount = 3000;
  settings.stereoDepthFraction = 0.2;
  settings.twoCameraFraction = 0.3;
  settings.pixelNoise = 0.5;
  settings.keyFramePositionError = 0.05;
  settings.keyFrameRotationErrorDegrees = 1.0;
  settings.pointError = 0.1;
  return settings;
}

// Copies the (key frame, point) pairs out of the map, so a set taken before a run still stands
// after the run has removed observations.
ObservationSet observations(const slam::Map& map) {
  ObservationSet result;
  for (const auto& [keyFrameId, keyFrame] : map.keyFrames()) {
    for (const std::int32_t pointId : map.observedMapPointIds(keyFrameId)) {
      result.emplace(keyFrameId, pointId);
    }
  }
  return result;
}

TEST(BundleAdjusterSimulation, GlobalAdjustmentRecoversAPerturbedRing) {
  const synthetic::SyntheticMap map = synthetic::makeSyntheticMap(perturbedRing());
  const double positionBefore = synthetic::keyFramePositionRms(map);
  const double rotationBefore = synthetic::keyFrameRotationRmsDegrees(map);
  const auto adjuster =
      slam::BundleAdjuster::create(support::defaultPart<odometry::SlamMapParameters>(),
                                   support::defaultPart<odometry::SlamOptimizerParameters>(),
                                   support::defaultPart<odometry::SlamLandmarkParameters>(),
                                   odometry::OdometryTriangulationParameters().triangulationMaxDist,
                                   slam::NoiseParameters::defaults());

  EXPECT_EQ(adjuster->globalBundleAdjustment(*map.map), 0);

  const double positionAfter = synthetic::keyFramePositionRms(map);
  const double rotationAfter = synthetic::keyFrameRotationRmsDegrees(map);
  const double reprojection = synthetic::reprojectionRmsPixels(map);
  RecordProperty("positionRmsBeforeMetres", std::to_string(positionBefore));
  RecordProperty("positionRmsAfterMetres", std::to_string(positionAfter));
  RecordProperty("rotationRmsAfterDegrees", std::to_string(rotationAfter));
  RecordProperty("reprojectionRmsPixels", std::to_string(reprojection));
  // Measured against the error the map really started with: from an RMS of 0.05 m the result may
  // be at most 0.01 m.
  EXPECT_LE(5.0 * positionAfter, positionBefore) << positionAfter;
  EXPECT_LE(5.0 * rotationAfter, rotationBefore) << rotationAfter;
  // Only the injected 0.5 px noise should remain, so a larger residual fails and so does a clearly
  // smaller one.
  EXPECT_NEAR(reprojection, 0.5, 0.05);
  // The settings ask for no outliers, so the pass must not take a good observation for one.
  EXPECT_EQ(adjuster->lastRun().outlierObservationCount, 0);
}

TEST(BundleAdjusterSimulation, OutlierPassRemovesGrossOutliers) {
  synthetic::MapSettings settings = perturbedRing();
  settings.outlierFraction = 0.05;
  // At least 20 px against 0.5 px of noise puts the planted outliers 40 noise widths off or more.
  settings.outlierMinPixels = 20.0;
  const synthetic::SyntheticMap map = synthetic::makeSyntheticMap(settings);
  const ObservationSet before = observations(*map.map);
  const auto adjuster =
      slam::BundleAdjuster::create(support::defaultPart<odometry::SlamMapParameters>(),
                                   support::defaultPart<odometry::SlamOptimizerParameters>(),
                                   support::defaultPart<odometry::SlamLandmarkParameters>(),
                                   odometry::OdometryTriangulationParameters().triangulationMaxDist,
                                   slam::NoiseParameters::defaults());

  EXPECT_EQ(adjuster->globalBundleAdjustment(*map.map), 0);

  const ObservationSet after = observations(*map.map);
  std::size_t removed = 0;
  std::size_t removedOutliers = 0;
  for (const auto& pair : before) {
    // Whatever vanished counts as removed, whether it went alone or together with its point. With
    // 100 planted outliers of which 98 vanish along with 3 good observations, precision is 98/101
    // = 0.970 and recall is 0.98, and both pass.
    if (after.count(pair) != 0) continue;
    ++removed;
    removedOutliers += map.outliers.count(pair);
  }
  ASSERT_GT(map.outliers.size(), 0u);
  // If nothing was removed this is 0/0, a NaN, which fails the comparison below.
  const double precision = static_cast<double>(removedOutliers) / removed;
  const double recall = static_cast<double>(removedOutliers) / map.outliers.size();
  RecordProperty("outliers", std::to_string(map.outliers.size()));
  RecordProperty("precision", std::to_string(precision));
  RecordProperty("recall", std::to_string(recall));
  EXPECT_GE(precision, 0.95) << removedOutliers << " of " << removed;
  EXPECT_GE(recall, 0.95) << removedOutliers << " of " << map.outliers.size();
}

// The map goes round the room twice, and its newest key frames (the local window, 41 to 50) drifted
// 10 cm, with the points only they see. Loops have merged points the first lap sees into the
// window's views: those must stay where the first lap's key frames put them (a window that left
// those key frames out moved them towards its own drift: 6 cm off, against 2.4 cm).
TEST(BundleAdjusterSimulation, LocalAdjustmentLeavesTheEarlierLapsPointsWhereThatLapSeesThem) {
  synthetic::MapSettings settings;
  settings.seed = 3;
  settings.keyFrameCount = 50;
  settings.pointCount = 2000;
  settings.ringTurns = 2.0;
  settings.stereoDepthFraction = 0.2;
  settings.pixelNoise = 0.5;
  const synthetic::SyntheticMap map = synthetic::makeSyntheticMap(settings);
  slam::Map& m = *map.map;
  const Eigen::Vector3d drift(0.1, 0.0, 0.0);
  // 50 key frames over two turns give 25 per lap, so the second lap starts at 26.
  constexpr std::int32_t kSecondLap = 26;
  constexpr std::int32_t kWindow = 41;
  for (std::int32_t id = kWindow; id <= 50; ++id) m.keyFrame(id, false).pose.position += drift;
  std::set<std::int32_t> shared;
  for (const auto& [id, point] : m.mapPoints()) {
    bool firstLap = false;
    bool older = false;
    bool window = false;
    for (const std::int32_t observer : m.observers(id)) {
      firstLap = firstLap || observer < kSecondLap;
      older = older || observer < kWindow;
      window = window || observer >= kWindow;
    }
    // Points without an older observer move along with the window, so the window's views of them
    // still fit. A point seen by 42 and 43 moves; one seen by 30 and 45 stays but is not shared;
    // one seen by 3 and 45 stays and joins the shared set.
    if (!older) m.mapPoint(id, false).position += drift;
    if (firstLap && window) shared.insert(id);
  }
  ASSERT_GE(shared.size(), 100u);
  odometry::SlamOptimizerParameters optimization;
  // Needed because with the default parameters a local run does nothing and returns 1.
  optimization.localBAEnabled = true;
  const auto adjuster =
      slam::BundleAdjuster::create(support::defaultPart<odometry::SlamMapParameters>(),
                                   optimization,
                                   support::defaultPart<odometry::SlamLandmarkParameters>(),
                                   odometry::OdometryTriangulationParameters().triangulationMaxDist,
                                   slam::NoiseParameters::defaults());

  EXPECT_EQ(adjuster->localBundleAdjustment(m), 0);

  double sum = 0.0;
  int kept = 0;
  for (const std::int32_t id : shared) {
    // The adjustment may delete points. Only survivors enter the mean, and the check below demands
    // at least 100 of them.
    if (!m.hasMapPoint(id, false)) continue;
    sum += (m.mapPoint(id, false).position - map.truePoints.at(id)).squaredNorm();
    ++kept;
  }
  ASSERT_GE(kept, 100);
  const double rms = std::sqrt(sum / kept);
  RecordProperty("sharedPointRmsMetres", std::to_string(rms));
  // Separates the two outcomes quoted above: 2.4 cm passes, 6 cm fails.
  EXPECT_LE(rms, 0.04);
}

}  // namespace
