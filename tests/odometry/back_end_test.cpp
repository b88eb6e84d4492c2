#include "odometry/back_end.hpp"

#include "codegen/odometry_status_parameters.hpp"
#include "codegen/odometry_trail_parameters.hpp"
#include "codegen/odometry_visual_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "odometry/output.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/frame_set.hpp"
#include "util/pose_math.hpp"

#include "support/default_parameters.hpp"
#include "support/pose_matchers.hpp"
#include "support/simulator.hpp"
#include "support/simulator_frames.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace odometry {
namespace {

// A short walk with small images: frames from `kFirstFrameTime` on, when the device walks.
constexpr double kFirstFrameTime = 2.5;

// `startOffset`: seconds of the walk that pass before the recording starts (then it walks from
// its first sample).
std::unique_ptr<sim::Simulator> smallWorld(double startOffset = 0.0) {
  sim::SimulatorSettings settings;
  settings.duration = 4.0;
  settings.startOffset = startOffset;
  settings.imageWidth = 320;
  settings.imageHeight = 240;
  return sim::buildSimulator(settings);
}

// Mono (no stereo start-up), and every frame counts as moving: so many matched tracks are
// needed for a stationarity decision that none is ever made.
void setMovingMono(support::ParameterRecord& parameters) {
  parameters.part<TrackerStereoParameters>().useStereo = false;
  parameters.part<TrackerFrontEndParameters>().visualStationarityMinMatchedRatio = 1e6f;
}

// Drives a back end with the world's IMU samples and attaches frame sets to the first sample at
// or after their time, numbering them and turning their times into IMU time with the back end's
// shift in force as the synchroniser does.
class Driver {
 public:
  // `parameters` must outlive the driver.
  Driver(const sim::Simulator& simulator, const support::ParameterRecord& parameters)
      : simulator_(simulator),
        frames_(simulator,
                parameters.tracker,
                parameters.part<TrackerStereoParameters>().useStereo ? 2 : 1),
        backEnd_(createBackEnd(parameters.whole, nullptr)) {}

  BackEnd& backEnd() { return *backEnd_; }
  std::unique_ptr<BackEnd>& holder() { return backEnd_; }

  // Runs the IMU up to simulator frame `frame` and processes it with `frameSet` (the frame's own
  // by default). Returns processSample's result for that sample.
  int step(std::size_t frame, std::shared_ptr<tracker::FrameSet> frameSet = nullptr) {
    const double time = simulator_.frameTime(frame) - backEnd_->getImuToCameraTimeShift();
    const std::vector<sim::ImuSample>& imu = simulator_.imuSamples();
    while (nextImu_ < imu.size() && imu[nextImu_].time < time) {
      Output ignored;
      backEnd_->processSample(support::imuStep(imu[nextImu_++]), ignored);
    }
    if (!frameSet) {
      frameSet = frames_.frameSet(frame);
      frameSet->time = time;
    }
    frameSet->frameIndex = frameIndex_++;
    SyncedSample sample = support::imuStep(imu.at(nextImu_++));
    lastTime_ = sample.time;
    lastFrameTime_ = frameSet->time;
    sample.frameSet = frameSet;
    output.init();
    return backEnd_->processSample(sample, output);
  }

  std::shared_ptr<tracker::FrameSet> render(std::size_t frame) { return frames_.frameSet(frame); }
  double lastTime() const { return lastTime_; }
  // The IMU time of the last frame set stepped.
  double lastFrameTime() const { return lastFrameTime_; }

  Output output;

 private:
  const sim::Simulator& simulator_;
  support::SimulatorFrames frames_;
  std::unique_ptr<BackEnd> backEnd_;
  std::size_t nextImu_ = 0;
  int frameIndex_ = 0;
  double lastTime_ = 0.0;
  double lastFrameTime_ = 0.0;
};

std::size_t firstWalkingFrame(const sim::Simulator& simulator) {
  std::size_t frame = 0;
  while (simulator.frameTime(frame) < kFirstFrameTime) ++frame;
  return frame;
}

std::vector<double> trailTimes(const Output& output) {
  std::vector<double> times;
  for (std::size_t i = 0; i < output.poseTrailSize(); ++i) times.push_back(output.poseTrailTime(i));
  return times;
}

TEST(BackEnd, RefusesParametersThatBreakItsArithmetic) {
  struct Case {
    const char* key;
    void (*apply)(support::ParameterRecord&);
  };
  const Case cases[] = {
      {"visualUpdateForEveryNFrame",
       [](support::ParameterRecord& p) {
         p.part<OdometryVisualParameters>().visualUpdateForEveryNFrame = 0;
       }},
      {"visualUpdateForEveryNFrame",
       [](support::ParameterRecord& p) {
         p.part<OdometryVisualParameters>().visualUpdateForEveryNFrame = -2;
       }},
      {"trackingStatusFailWindowSeconds",
       [](support::ParameterRecord& p) {
         p.part<OdometryStatusParameters>().trackingStatusFailWindowSeconds = -1.0f;
       }},
      {"trackingStatusRecoverWindowSeconds",
       [](support::ParameterRecord& p) {
         p.part<OdometryStatusParameters>().trackingStatusRecoverWindowSeconds = NAN;
       }},
      {"cameraTrailLength",
       [](support::ParameterRecord& p) {
         p.part<OdometryTrailParameters>().cameraTrailLength = -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    support::ParameterRecord parameters;
    c.apply(parameters);
    try {
      createBackEnd(parameters.whole, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), testing::HasSubstr(c.key));
    }
  }
}

TEST(BackEnd, NextGenerationBackEndIsNotBuiltIn) {
  support::ParameterRecord parameters;
  parameters.part<SlamMapParameters>().useNextGenVio = true;
  EXPECT_THAT([&] { createBackEnd(parameters.whole, nullptr); },
              testing::ThrowsMessage<std::runtime_error>(
                  testing::StrEq("useNextGenVio is set, but this build has no support for it")));
}

TEST(BackEnd, ImuOnlySampleProducesNoOutput) {
  const std::unique_ptr<sim::Simulator> simulator = smallWorld();
  const std::unique_ptr<BackEnd> backEnd = createBackEnd(support::defaultParameters(), nullptr);
  Output output;
  output.time = 123.0;
  output.tag = 7;
  output.status = 3;
  for (const sim::ImuSample& imu : simulator->imuSamples()) {
    if (imu.time > 0.5) break;
    ASSERT_EQ(backEnd->processSample(support::imuStep(imu), output), 0);
  }
  EXPECT_EQ(output.time, 123.0);
  EXPECT_EQ(output.tag, 7);
  EXPECT_EQ(output.status, 3);
  EXPECT_FALSE(output.points);
  EXPECT_FALSE(output.poseTrail);
  double time = 0.0;
  ASSERT_TRUE(backEnd->getTime(time));
  EXPECT_LE(std::abs(time - 0.5), 0.01);
}

// Heading (rad) of the IMU's x axis in the world, for a filter orientation (world to IMU).
double heading(const Eigen::Vector4d& orientation) {
  const Eigen::Vector3d forward =
      util::quaternionToRotationMatrix(orientation).transpose() * Eigen::Vector3d::UnitX();
  return std::atan2(forward.y(), forward.x());
}

TEST(BackEnd, FirstSampleStartsFromCarriedPoseWithMeasuredTilt) {
  const std::unique_ptr<sim::Simulator> simulator = smallWorld();
  const std::unique_ptr<BackEnd> backEnd = createBackEnd(support::defaultParameters(), nullptr);
  const Eigen::Vector3d position(1.0, -2.0, 0.5);
  // Level and turned a quarter about world z; the simulated device starts a little tilted.
  const Eigen::Vector4d carried(std::cos(M_PI / 4), 0.0, 0.0, std::sin(M_PI / 4));
  backEnd->setInitialPose(position, carried);
  EXPECT_EQ(backEnd->getPosition(), position);
  const sim::ImuSample& first = simulator->imuSamples().front();
  Output output;
  backEnd->processSample(support::imuStep(first), output);
  backEnd->computeOutput(output, false, first.time);
  EXPECT_TRUE(output.position.isApprox(position, 1e-9));
  EXPECT_NEAR(std::remainder(heading(output.orientation) - heading(carried), 2 * M_PI), 0.0, 0.02);
  // World up seen from the IMU is the measured specific force's direction.
  const Eigen::Vector3d up =
      util::quaternionToRotationMatrix(output.orientation.normalized()) * Eigen::Vector3d::UnitZ();
  EXPECT_LT((up - first.acc.normalized()).norm(), 2e-3);
}

TEST(BackEnd, DuplicateFrameSetAdvancesFilterButNotTrail) {
  const std::unique_ptr<sim::Simulator> simulator = smallWorld();
  support::ParameterRecord parameters;
  setMovingMono(parameters);
  Driver driver(*simulator, parameters);
  const std::size_t first = firstWalkingFrame(*simulator);
  for (std::size_t k = first; k < first + 3; ++k) ASSERT_EQ(driver.step(k), 1);
  const std::vector<double> trailBefore = trailTimes(driver.output);
  // The same images again, one frame later.
  EXPECT_EQ(driver.step(first + 3, driver.render(first + 2)), 0);
  double time = 0.0;
  ASSERT_TRUE(driver.backEnd().getTime(time));
  EXPECT_EQ(time, driver.lastTime());
  const double duplicateTime = driver.lastTime();
  ASSERT_EQ(driver.step(first + 4), 1);
  const std::vector<double> trailAfter = trailTimes(driver.output);
  ASSERT_EQ(trailAfter.size(), trailBefore.size() + 1);
  EXPECT_EQ(std::vector<double>(trailAfter.begin() + 1, trailAfter.end()), trailBefore);
  EXPECT_NE(trailAfter.front(), duplicateTime);
}

TEST(BackEnd, UpdateCadenceDecidesWhichFramesStayInTrail) {
  struct Case {
    int everyNFrame;
    std::vector<int> keptFrames;  // newest first
  };
  const Case cases[] = {
      {1, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      // Off-cadence frames drop the previous frame: the frames before each multiple of 3 stay.
      {3, {10, 8, 5, 2}},
  };
  const std::unique_ptr<sim::Simulator> simulator = smallWorld();
  const std::size_t first = firstWalkingFrame(*simulator);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.everyNFrame);
    support::ParameterRecord parameters;
    setMovingMono(parameters);
    parameters.part<OdometryVisualParameters>().visualUpdateForEveryNFrame = c.everyNFrame;
    Driver driver(*simulator, parameters);
    std::vector<double> frameTimes;
    for (std::size_t k = first; k <= first + 10; ++k) {
      ASSERT_EQ(driver.step(k), 1);
      frameTimes.push_back(driver.lastTime());
    }
    std::vector<double> expected;
    for (int frame : c.keptFrames) expected.push_back(frameTimes[frame]);
    EXPECT_EQ(trailTimes(driver.output), expected);
  }
}

// Counts the poses the back end reports.
class PoseCounter final : public DebugVisualizer {
 public:
  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override { ++poses; }
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  int poses = 0;
};

TEST(BackEnd, ReplacementKeepsInputStoreAndStartsAfresh) {
  const std::unique_ptr<sim::Simulator> simulator = smallWorld();
  support::ParameterRecord parameters;
  setMovingMono(parameters);
  Driver driver(*simulator, parameters);
  const auto counter = std::make_shared<PoseCounter>();
  driver.backEnd().setDebugVisualizer(counter);
  const std::size_t first = firstWalkingFrame(*simulator);
  for (std::size_t k = first; k < first + 3; ++k) ASSERT_EQ(driver.step(k), 1);
  EXPECT_EQ(counter->poses, 3);
  const Output held = driver.output;
  ASSERT_TRUE(held.points);
  const std::vector<VisualUpdatePoint> heldPoints = *held.points;

  std::unique_ptr<BackEnd> previous = std::move(driver.holder());
  driver.holder() = createBackEndFrom(parameters.whole, previous);
  EXPECT_THROW(createBackEndFrom(parameters.whole, previous), std::logic_error);
  previous.reset();
  double time = 0.0;
  EXPECT_FALSE(driver.backEnd().getTime(time));
  // The visualizer hook-up carries over; the point list an output holds stays untouched.
  for (std::size_t k = first + 3; k < first + 6; ++k) ASSERT_EQ(driver.step(k), 1);
  EXPECT_EQ(counter->poses, 6);
  ASSERT_EQ(held.points->size(), heldPoints.size());
  for (std::size_t i = 0; i < heldPoints.size(); ++i) {
    EXPECT_EQ((*held.points)[i].trackId, heldPoints[i].trackId);
    EXPECT_EQ((*held.points)[i].point, heldPoints[i].point);
  }

  std::unique_ptr<BackEnd> foreign;
  EXPECT_THROW(createBackEndFrom(parameters.whole, foreign), std::invalid_argument);
}

// The time shift comes from the camera's rotation against the gyroscope, whatever the filter's
// state: learnt on a short walk whose frames run late (within 10 ms: a wrong sign or no estimate
// misses by 20 or more), and a replacement starts from it. A larger shift moves the frames still
// to come back by its change: at 70 ms late, more than a frame interval, the one after the
// hand-over belongs before the sample the filter has passed, and is skipped rather than taken at
// a later pose as if the camera had moved.
TEST(BackEnd, TimeShiftLearntFromRotationOutlivesAReplacement) {
  for (const double late : {0.02, 0.07}) {
    SCOPED_TRACE(late);
    sim::SimulatorSettings settings;
    settings.duration = 7.0;
    settings.imuTimeOffset = -late;
    const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
    support::ParameterRecord parameters;
    setMovingMono(parameters);
    ASSERT_TRUE(parameters.part<OdometryTrailParameters>().estimateImuCameraTimeShift);
    Driver driver(*simulator, parameters);
    const std::vector<sim::ImuSample>& imu = simulator->imuSamples();
    const double imuPeriod = imu.at(1).time - imu.at(0).time;
    for (std::size_t k = firstWalkingFrame(*simulator); k + 1 < simulator->frameCount(); ++k) {
      if (driver.step(k) == 0) continue;
      EXPECT_LE(driver.lastTime() - driver.lastFrameTime(), 1.5 * imuPeriod) << k;
    }
    const double shift = driver.backEnd().getImuToCameraTimeShift();
    EXPECT_NEAR(shift, late, 0.01);
    std::unique_ptr<BackEnd> previous = std::move(driver.holder());
    driver.holder() = createBackEndFrom(parameters.whole, previous);
    // The replacement starts from the shift in force, which a vaguer window fitted since leaves
    // in place.
    EXPECT_NEAR(driver.backEnd().getImuToCameraTimeShift(), shift, 0.005);
  }
}

// A mono back end whose first frames already walk: held near zero, its speed would fit a scale
// far below the truth.
TEST(BackEnd, StartInMotionFindsTheSpeed) {
  const std::unique_ptr<sim::Simulator> simulator = smallWorld(4.0);
  const std::vector<sim::TrajectoryState> truth = simulator->groundTruth();
  support::ParameterRecord parameters;
  setMovingMono(parameters);
  Driver driver(*simulator, parameters);
  int judged = 0;
  for (std::size_t k = 0; k + 1 < simulator->frameCount(); ++k) {
    if (driver.step(k) != 1 || driver.output.status == 0 || driver.output.status == 3) continue;
    const double time = driver.lastTime();
    const auto state =
        std::min_element(truth.begin(), truth.end(), [&](const auto& a, const auto& b) {
          return std::abs(a.time - time) < std::abs(b.time - time);
        });
    const double trueSpeed = state->velocity.norm();
    SCOPED_TRACE(time);
    EXPECT_NEAR(driver.output.velocity.norm(), trueSpeed, 0.3 * trueSpeed);
    ++judged;
  }
  EXPECT_GT(judged, 20);
}

}  // namespace
}  // namespace odometry
