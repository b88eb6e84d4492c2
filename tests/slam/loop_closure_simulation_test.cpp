// Loop detection and closing on two laps of the simulated walk: key frames every 0.3 m with the
// stereo map points of their rendered images, placed along a drifting odometry.

#include "codegen/odometry_parameters.hpp"
#include "codegen/slam_loop_closure_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/loop_closer.hpp"
#include "slam/loop_closure_detector.hpp"
#include "slam/map.hpp"
#include "slam/map_point_merger.hpp"
#include "slam/optimizer/noise_parameters.hpp"

#include "support/default_parameters.hpp"
#include "support/simulator.hpp"
#include "support/stereo_key_frames.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;
constexpr double kKeyFrameSpacing = 0.3;  // metres
// A key frame sees the place of an older one when it stands within 1 m and 15 degrees of it; a
// loop is right when it puts the key frame within as much of where it truly is.
constexpr double kRevisitDistance = 1.0;
constexpr double kRevisitDegrees = 15.0;
// The walk's laps are about 8.6 m long.
constexpr double kLapLength = 8.6;
// Of the odometry's step from key frame to key frame: 0.5 degrees and 2 cm standard deviation.
const slam::PoseUncertainty kStepUncertainty = [] {
  slam::PoseUncertainty values = slam::PoseUncertainty::Zero();
  for (int axis = 0; axis < 3; ++axis) {
    values(4 * axis) = static_cast<float>(std::pow(0.1 * kDegree, 2));
    values(9 + 4 * axis) = 0.01f * 0.01f;
  }
  return values;
}();

// Whether two poses lie within 1 m and 15 degrees of each other.
bool samePlace(const util::RigidPose& a, const util::RigidPose& b) {
  const util::RigidPose relative = a.inverse() * b;
  return relative.position.norm() < kRevisitDistance &&
         Eigen::AngleAxisd(relative.orientation).angle() < kRevisitDegrees * kDegree;
}

// Odometry that drifts with the distance travelled: `percent` of it along a fixed horizontal
// direction, a turn about the vertical of `yawDegreesPerLap` and a tilt about a horizontal axis of
// `tiltDegreesPerLap`.
struct Drift {
  double percent;
  double yawDegreesPerLap;
  double tiltDegreesPerLap = 0.0;

  util::RigidPose odometryPose(const sim::StereoKeyFrame& keyFrame) const {
    const double laps = keyFrame.distance / kLapLength;
    const util::RigidPose error = util::RigidPose::fromPositionAndOrientation(
        percent / 100.0 * keyFrame.distance * Eigen::Vector3d(0.8, -0.6, 0.0),
        Eigen::Quaterniond(
            Eigen::AngleAxisd(yawDegreesPerLap * kDegree * laps, Eigen::Vector3d::UnitZ()) *
            Eigen::AngleAxisd(tiltDegreesPerLap * kDegree * laps, Eigen::Vector3d::UnitX())));
    return error * keyFrame.worldFromCamera;
  }
};

struct Detections {
  int keyFrames = 0;
  int revisits = 0;  // key frames that see an older place
  int found = 0;
  int correct = 0;
  int revisitsFound = 0;
  int nearby = 0;  // loops whose key frame stands within 1 m and 15 degrees of the key frame
};

struct Outcome {
  Detections detections;
  int closed = 0;
  // Root mean square of the key frames' distances from the truth, in metres: along the odometry,
  // and at the end with the loops closed.
  double odometryError = 0.0;
  double closedError = 0.0;
};

class LoopClosureSimulationTest : public testing::Test {
 protected:
  // Rendering and triangulating the key frames is the slow part: once for all tests.
  static void SetUpTestSuite() {
    sim::SimulatorSettings settings;
    settings.seed = 9;
    settings.duration = 24.0;  // two laps
    simulator_ = sim::buildSimulator(settings);
    parameters_ = std::make_unique<support::ParameterRecord>();
    keyFrames_ = std::make_unique<std::vector<sim::StereoKeyFrame>>(
        sim::makeStereoKeyFrames(*simulator_, parameters_->whole, kKeyFrameSpacing, 1000));
  }

  static void TearDownTestSuite() {
    keyFrames_.reset();
    parameters_.reset();
    simulator_.reset();
  }

  // A map with the walk's stereo cameras, and the loop detection and closing of the SLAM step.
  struct Closing {
    std::unique_ptr<slam::Map> map;
    std::unique_ptr<slam::LoopClosureDetector> detector;
    std::unique_ptr<slam::MapPointMerger> merger;
    std::unique_ptr<slam::LoopCloser> closer;
  };

  static Closing makeClosing(const support::ParameterRecord& parameters) {
    const odometry::SlamMapParameters& slam = parameters.part<odometry::SlamMapParameters>();
    const odometry::SlamLoopClosureParameters& loopClosure =
        parameters.part<odometry::SlamLoopClosureParameters>();
    const odometry::SlamOptimizerParameters& optimization =
        parameters.part<odometry::SlamOptimizerParameters>();
    Closing closing;
    closing.map = slam::Map::create();
    sim::addStereoCameras(*simulator_, parameters.whole, *closing.map);
    closing.detector =
        slam::LoopClosureDetector::create(loopClosure,
                                          parameters.part<odometry::SlamLoopDetectionParameters>(),
                                          parameters.part<odometry::SlamFeatureParameters>(),
                                          parameters.whole,
                                          nullptr);
    closing.merger = slam::MapPointMerger::create(slam);
    closing.closer = slam::LoopCloser::create(
        *closing.merger,
        slam,
        loopClosure,
        optimization,
        parameters.part<odometry::SlamLandmarkParameters>(),
        slam::NoiseParameters::fromParameters(parameters.odometry, optimization),
        nullptr);
    return closing;
  }

  // Adds key frame k + 1 (record k) placed from its predecessor by the drifting odometry's step,
  // with that odometry's pose.
  static slam::KeyFrame& addKeyFrame(slam::Map& map,
                                     const Drift& drift,
                                     std::size_t k,
                                     std::int32_t& nextMapPointId) {
    const std::vector<sim::StereoKeyFrame>& records = *keyFrames_;
    const auto id = static_cast<std::int32_t>(k + 1);
    const util::RigidPose odometry = drift.odometryPose(records[k]);
    util::RigidPose pose = odometry;
    util::RigidPose step;  // the previous key frame in this one's frame
    if (k > 0) {
      step = odometry.inverse() * drift.odometryPose(records[k - 1]);
      pose = map.keyFrame(id - 1, false).pose * step.inverse();
    }
    slam::KeyFrame& keyFrame = sim::addStereoKeyFrame(map, records[k], id, pose, nextMapPointId);
    keyFrame.vioPose = odometry;
    if (k > 0) {
      map.setPreviousKeyFrame(id, id - 1);
      slam::makeVioConstraint(map.addVioConstraint(id - 1, id), step, kStepUncertainty);
    }
    return keyFrame;
  }

  // Adds the key frames one by one, runs detection on each and closes the loops found, as the SLAM
  // step does.
  static Outcome walk(const Drift& drift) {
    const std::vector<sim::StereoKeyFrame>& records = *keyFrames_;
    const auto [map, detector, merger, closer] = makeClosing(*parameters_);
    slam::LoopClosureCandidate candidate;
    slam::LoopClosureStats stats;
    std::int32_t nextMapPointId = 1;
    Outcome result;
    const double minSeconds =
        parameters_->part<odometry::SlamLoopClosureParameters>().minLoopClosureElapsedSeconds;
    for (std::size_t k = 0; k < records.size(); ++k) {
      const auto id = static_cast<std::int32_t>(k + 1);
      slam::KeyFrame& keyFrame = addKeyFrame(*map, drift, k, nextMapPointId);

      bool revisit = false;
      for (std::size_t j = 0; j < k && records[k].time - records[j].time >= minSeconds; ++j) {
        revisit = revisit || samePlace(records[k].worldFromCamera, records[j].worldFromCamera);
      }
      Detections& detections = result.detections;
      ++detections.keyFrames;
      detections.revisits += revisit ? 1 : 0;
      detector->detect(*map, keyFrame, map->camera(0), false, true, candidate);
      if (candidate.matches.empty()) continue;
      ++detections.found;
      // Where the loop puts the key frame in the map frame of the loop key frame, against where it
      // truly is in that frame.
      const sim::StereoKeyFrame& loop =
          records[static_cast<std::size_t>(candidate.loopKeyFrame->id - 1)];
      const util::RigidPose mapFromWorld =
          candidate.loopKeyFrame->pose * loop.worldFromCamera.inverse();
      const bool correct =
          samePlace(mapFromWorld * records[k].worldFromCamera, candidate.correctedPose);
      detections.correct += correct ? 1 : 0;
      detections.revisitsFound += revisit && correct ? 1 : 0;
      detections.nearby += samePlace(records[k].worldFromCamera, loop.worldFromCamera) ? 1 : 0;
      slam::KeyFrame& loopKeyFrame = *candidate.loopKeyFrame;
      if (!closer->closeLoop(*map, keyFrame, loopKeyFrame, nullptr, candidate.matches, stats)) {
        continue;
      }
      ++result.closed;
      // As the SLAM step keeps every closed loop: a link from the key frame to the loop key frame
      // at their solved poses, three times as uncertain as the key frame's odometry step.
      slam::KeyFrameLink& link = map->addKeyFrameLink(id, loopKeyFrame.id);
      link.relativePose = loopKeyFrame.pose.inverse() * keyFrame.pose;
      link.uncertainty = parameters_->part<odometry::SlamLoopClosureParameters>()
                             .loopClosureLinkUncertaintyWeight *
                         kStepUncertainty;
    }
    double odometryErrors = 0.0;
    double closedErrors = 0.0;
    for (std::size_t k = 0; k < records.size(); ++k) {
      const auto id = static_cast<std::int32_t>(k + 1);
      const Eigen::Vector3d& truth = records[k].worldFromCamera.position;
      odometryErrors += (drift.odometryPose(records[k]).position - truth).squaredNorm();
      closedErrors += (map->keyFrame(id, false).pose.position - truth).squaredNorm();
    }
    const auto count = static_cast<double>(records.size());
    result.odometryError = std::sqrt(odometryErrors / count);
    result.closedError = std::sqrt(closedErrors / count);
    return result;
  }

  static inline std::unique_ptr<sim::Simulator> simulator_;
  static inline std::unique_ptr<support::ParameterRecord> parameters_;
  static inline std::unique_ptr<std::vector<sim::StereoKeyFrame>> keyFrames_;
};

// Detection with each loop closed as it is found: precision counts the loops that put the key
// frame where it is, recall the key frames seeing an older place that got one. A loop key frame
// may stand farther away: the detector recognises a wall seen from 3 m and 70 degrees apart as
// well. Closing the loops, each solution tested, takes most of the drift out of the key frames.
TEST_F(LoopClosureSimulationTest, FindsAndClosesTheFirstLapsPlaces) {
  for (const Drift drift : {Drift{1.0, 1.0}, Drift{5.0, 1.0}}) {
    SCOPED_TRACE(drift.percent);
    const Outcome outcome = walk(drift);
    const Detections& d = outcome.detections;
    const double precision = d.found > 0 ? static_cast<double>(d.correct) / d.found : 1.0;
    const double recall = static_cast<double>(d.revisitsFound) / d.revisits;
    std::printf(
        "drift %.0f %% and %.0f degree per lap: %d key frames, %d see an older place; %d loops "
        "found, %d right (precision %.2f), recall %.2f; %d loop key frames within 1 m and 15 "
        "degrees; key-frame error %.3f m, %.3f m after closing %d loops (%.1f times less)\n",
        drift.percent,
        drift.yawDegreesPerLap,
        d.keyFrames,
        d.revisits,
        d.found,
        d.correct,
        precision,
        recall,
        d.nearby,
        outcome.odometryError,
        outcome.closedError,
        outcome.closed,
        outcome.odometryError / outcome.closedError);
    ASSERT_GT(d.revisits, 5);
    EXPECT_GE(precision, 0.95);
    EXPECT_GE(recall, 0.6);
    EXPECT_GT(outcome.closed, 0);
    EXPECT_LE(3.0 * outcome.closedError, outcome.odometryError);
  }
}

// Every key frame carries a VIO prior towards its odometry pose, as in the SLAM step. The local
// bundle adjustment that follows a closed loop must leave the newest key frames where the loop put
// them: priors still pulling towards where the odometry had drifted dragged them all the way back
// (0.17 of 0.17 m), and the next loop started from there.
TEST_F(LoopClosureSimulationTest, LocalBundleAdjustmentKeepsTheLoopsCorrection) {
  support::ParameterRecord parameters;  // the suite's record is at its defaults too
  odometry::SlamOptimizerParameters& optimization =
      parameters.part<odometry::SlamOptimizerParameters>();
  optimization.localBAEnabled = true;
  // No loop to the last few seconds: the first one found makes a large correction.
  parameters.part<odometry::SlamLoopClosureParameters>().minLoopClosureElapsedSeconds = 8;
  const Drift drift{5.0, 1.0};
  const auto [map, detector, merger, closer] = makeClosing(parameters);
  const auto bundleAdjuster = slam::BundleAdjuster::create(
      parameters.part<odometry::SlamMapParameters>(),
      optimization,
      parameters.part<odometry::SlamLandmarkParameters>(),
      parameters.odometry.triangulationMaxDist,
      slam::NoiseParameters::fromParameters(parameters.odometry, optimization));
  slam::LoopClosureCandidate candidate;
  slam::LoopClosureStats stats;
  std::int32_t nextMapPointId = 1;
  // Positions of the key frames the local adjustment solves, the newest ones.
  const std::size_t window = optimization.localBAProblemSize;
  const slam::Map& walked = *map;
  const auto newestPositions = [&] {
    std::vector<Eigen::Vector3d> positions;
    for (auto it = walked.keyFramesReversed().begin();
         it != walked.keyFramesReversed().end() && positions.size() < window;
         ++it) {
      positions.push_back(it->second.pose.position);
    }
    return positions;
  };
  std::vector<Eigen::Vector3d> beforeLoop;
  bool closed = false;
  for (std::size_t k = 0; !closed && k < keyFrames_->size(); ++k) {
    slam::KeyFrame& keyFrame = addKeyFrame(*map, drift, k, nextMapPointId);
    keyFrame.vioPrior = true;
    detector->detect(*map, keyFrame, map->camera(0), false, true, candidate);
    if (candidate.matches.empty()) continue;
    beforeLoop = newestPositions();
    closed = closer->closeLoop(
        *map, keyFrame, *candidate.loopKeyFrame, nullptr, candidate.matches, stats);
  }
  ASSERT_TRUE(closed);

  const std::vector<Eigen::Vector3d> corrected = newestPositions();
  ASSERT_EQ(corrected.size(), window);
  ASSERT_EQ(bundleAdjuster->localBundleAdjustment(*map), 0);
  const std::vector<Eigen::Vector3d> adjusted = newestPositions();
  double correction = 0.0;
  double undone = 0.0;  // along each key frame's correction
  for (std::size_t i = 0; i < window; ++i) {
    const Eigen::Vector3d shift = corrected[i] - beforeLoop[i];
    correction += shift.norm();
    undone -= (adjusted[i] - corrected[i]).dot(shift.normalized());
  }
  std::printf(
      "the first loop moved the %zu newest key frames by %.3f m on average; the local "
      "adjustment took %.3f m of that back\n",
      window,
      correction / window,
      undone / window);
  EXPECT_GT(correction / window, 0.1);
  EXPECT_LE(undone, 0.1 * correction);
}

// With the odometry links weighed ten times stiffer than the odometry's uncertainty (which keeps
// the local adjustments from twisting key frames), the first loop still turns the chain towards
// the orientation the old map points measure, from the odometry's, whose heading or tilt drifts
// by degrees per lap. Held at the links' stiffened weight the key frame kept the odometry's
// heading (1.78 degrees off, 1.76 after the loop; 0.91 with the links at their own uncertainty);
// with every key frame's gravity term counted as evidence of its own, much of its tilt (1.19
// degrees off, 0.66 after; 0.40 with the chain's terms weighing as one key frame's).
TEST_F(LoopClosureSimulationTest, TheFirstLoopTurnsAChainOfStiffOdometryLinks) {
  struct Case {
    const char* name;
    Drift drift;
    double keptShare;  // of the orientation error before the loop, at most
  };
  const Case cases[] = {
      {"heading", {0.0, 3.0}, 0.7},
      {"tilt", {0.0, 0.0, 2.0}, 0.45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;  // the suite's record is at its defaults too
    odometry::SlamOptimizerParameters& optimization =
        parameters.part<odometry::SlamOptimizerParameters>();
    optimization.vioPositionWeight = 1.0f;
    optimization.vioOrientationWeight = 10.0f;
    // A loop to the first lap, not to the last few seconds.
    parameters.part<odometry::SlamLoopClosureParameters>().minLoopClosureElapsedSeconds = 8;
    const auto [map, detector, merger, closer] = makeClosing(parameters);
    slam::LoopClosureCandidate candidate;
    slam::LoopClosureStats stats;
    std::int32_t nextMapPointId = 1;
    // The map's frame is the world's: the odometry starts without error.
    const auto degreesOff = [](const slam::KeyFrame& keyFrame, const util::RigidPose& truth) {
      return Eigen::AngleAxisd(truth.orientation.inverse() * keyFrame.pose.orientation).angle() /
             kDegree;
    };
    double before = 0.0;
    double after = 0.0;
    for (std::size_t k = 0; k < keyFrames_->size() && after == 0.0; ++k) {
      slam::KeyFrame& keyFrame = addKeyFrame(*map, c.drift, k, nextMapPointId);
      detector->detect(*map, keyFrame, map->camera(0), false, true, candidate);
      if (candidate.matches.empty()) continue;
      const util::RigidPose& truth = (*keyFrames_)[k].worldFromCamera;
      before = degreesOff(keyFrame, truth);
      if (closer->closeLoop(
              *map, keyFrame, *candidate.loopKeyFrame, nullptr, candidate.matches, stats)) {
        after = degreesOff(keyFrame, truth);
      }
    }
    std::printf("%s drift: the first loop's key frame %.2f degrees off, %.2f after the closure\n",
                c.name,
                before,
                after);
    ASSERT_GT(after, 0.0) << "no loop closed";
    EXPECT_GT(before, 1.0);
    EXPECT_LT(after, c.keptShare * before);
  }
}

}  // namespace
