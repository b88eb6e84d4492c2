// The whole odometry on the synthetic world: rendered images through the real tracker, the filter
// and the back end, driven by the pipeline as a session drives it.

#include "codegen/odometry_status_parameters.hpp"
#include "codegen/odometry_visual_parameters.hpp"
#include "tracker/debug_visualizer.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include "support/odometry_run.hpp"
#include "support/simulator.hpp"
#include "support/trajectory_error.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

namespace odometry {
namespace {

// Outputs of the first second (the device rests, the filter settles) are not judged.
constexpr double kSettleSeconds = 1.0;
// The filter reports from this long after the first frame on at the latest, every frame.
constexpr double kStartSeconds = 3.0;
// Images are rendered ahead on this many threads.
constexpr int kRenderThreads = 2;
// The internal status of a lost output.
constexpr int kLostStatus = 3;

std::vector<support::RunOutput> runOdometry(const sim::Simulator& simulator,
                                            const Parameters& parameters,
                                            int cameraCount,
                                            const support::RunHooks& hooks = {}) {
  return support::runOdometry(simulator, parameters, cameraCount, kRenderThreads, hooks).outputs;
}

// Every frame's output, whatever its status: the runaway tests follow the status frame by frame.
std::vector<support::RunOutput> runEveryFrame(const sim::Simulator& simulator,
                                              int cameraCount,
                                              const support::RunHooks& hooks) {
  support::ParameterRecord parameters;
  parameters.part<odometry::OdometryStatusParameters>().outputOnAllFrames = true;
  return runOdometry(simulator, parameters.whole, cameraCount, hooks);
}

// The first of `outputs` at or after `after` seconds with `status`, null without one.
const support::RunOutput* firstOutput(const std::vector<support::RunOutput>& outputs,
                                      double after,
                                      int status) {
  for (const support::RunOutput& output : outputs) {
    if (output.time >= after && output.status == status) return &output;
  }
  return nullptr;
}

struct Accuracy {
  double trajectoryError;  // metres, after yaw and translation alignment
  double trackingFraction;
};

Accuracy judge(const sim::Simulator& simulator, const std::vector<support::RunOutput>& outputs) {
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  int tracking = 0;
  for (const support::RunOutput& output : outputs) {
    if (output.time < kSettleSeconds) continue;
    estimate.push_back(output.position);
    truth.push_back(output.truth.position);
    if (output.status == support::kTrackingStatus) ++tracking;
  }
  std::size_t framesAfterStart = 0;
  for (std::size_t k = 0; k < simulator.frameCount(); ++k) {
    if (simulator.frameTime(k) >= kStartSeconds) ++framesAfterStart;
  }
  EXPECT_GE(estimate.size(), framesAfterStart);
  if (estimate.empty()) return {1e9, 0.0};
  return {support::absoluteTrajectoryError(estimate, truth),
          double(tracking) / double(estimate.size())};
}

sim::SimulatorSettings scene(double duration) {
  sim::SimulatorSettings settings;
  settings.duration = duration;
  return settings;
}

// The walk at a quarter of the pixels: enough for the status tests, which judge no accuracy.
std::unique_ptr<sim::Simulator> smallWalk(double duration) {
  sim::SimulatorSettings settings = scene(duration);
  settings.imageWidth = 320;
  settings.imageHeight = 240;
  return sim::buildSimulator(settings);
}

// A tracking output's speed is within the diverged-speed tolerance of the true one.
void expectTrueSpeed(const support::RunOutput& output) {
  const double trueSpeed = output.truth.velocity.norm();
  EXPECT_LE(std::abs(output.velocity.norm() - trueSpeed), support::speedTolerance(trueSpeed))
      << output.time;
}

// The IMU alone, for the baseline: same walk and IMU samples, images too small to matter.
double imuOnlyError(const sim::SimulatorSettings& settings) {
  sim::SimulatorSettings small = settings;
  small.imageWidth = 64;
  small.imageHeight = 48;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(small);
  support::ParameterRecord parameters;
  parameters.part<odometry::OdometryVisualParameters>().visualUpdateEnabled = false;
  // Such a filter never leaves initialisation: report it anyway, and do not restart it.
  OdometryStatusParameters& status = parameters.part<OdometryStatusParameters>();
  status.outputOnAllFrames = true;
  status.resetUntilInitSucceeds = false;
  return judge(*simulator, runOdometry(*simulator, parameters.whole, 1)).trajectoryError;
}

// The rest, the walk off and most of a lap: bench/odometry/walk_accuracy_bench judges longer walks
// and more seeds against the same budgets.
TEST(OdometryEndToEnd, TracksTheWalkWithStereoAndMono) {
  struct Case {
    const char* name;
    int cameraCount;
    double maxErrorPerDistance;
  };
  const sim::SimulatorSettings settings = scene(10.0);
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  const double distance = simulator->travelledDistance();
  const double imuOnly = imuOnlyError(settings);
  for (const Case& c : {Case{"stereo", 2, 0.005}, Case{"mono", 1, 0.02}}) {
    SCOPED_TRACE(c.name);
    const Accuracy accuracy =
        judge(*simulator, runOdometry(*simulator, support::defaultParameters(), c.cameraCount));
    std::printf("%s: ATE %.3f m over %.1f m (%.2f %%), IMU only %.3f m, tracking %.1f %%\n",
                c.name,
                accuracy.trajectoryError,
                distance,
                100.0 * accuracy.trajectoryError / distance,
                imuOnly,
                100.0 * accuracy.trackingFraction);
    EXPECT_LE(accuracy.trajectoryError, c.maxErrorPerDistance * distance);
    EXPECT_LE(10.0 * accuracy.trajectoryError, imuOnly);
    EXPECT_GE(accuracy.trackingFraction, 0.95);
  }
}

// Walking off after the rest, the tracks near the heading turn so slowly that the camera still
// looks still for a few tenths of a second; the rest assumed then must not hold the speed near
// zero, or a mono filter takes a scale too small from it.
TEST(OdometryEndToEnd, MonoKeepsItsSpeedWhenWalkingOffFromRest) {
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(scene(5.0));
  const support::OdometryRun run =
      support::runOdometry(*simulator, support::defaultParameters(), 1, kRenderThreads);
  double worst = 0.0;
  int judged = 0;
  for (const support::RunOutput& output : run.outputs) {
    const double trueSpeed = output.truth.velocity.norm();
    if (output.time < simulator->motionStart() + 1.0) continue;
    ++judged;
    worst = std::max(worst, std::abs(output.velocity.norm() - trueSpeed) / trueSpeed);
  }
  std::printf("worst speed error %.1f %% over %d outputs\n", 100.0 * worst, judged);
  EXPECT_GT(judged, 0);
  EXPECT_LT(worst, 0.15);
}

TEST(OdometryEndToEnd, RepeatsBitForBitForTheSameSeed) {
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(scene(6.0));
  const std::vector<support::RunOutput> first =
      runOdometry(*simulator, support::defaultParameters(), 2);
  const std::vector<support::RunOutput> second =
      runOdometry(*simulator, support::defaultParameters(), 2);
  ASSERT_EQ(first.size(), second.size());
  ASSERT_FALSE(first.empty());
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i].time, second[i].time);
    EXPECT_EQ(first[i].status, second[i].status);
    EXPECT_EQ(first[i].position, second[i].position);
    EXPECT_EQ(first[i].orientation, second[i].orientation);
  }
}

// Counts the tracks the visual update accepts.
class AcceptedTrackCounter final : public DebugVisualizer {
 public:
  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  void addAcceptedTrack(const StateView&,
                        const std::vector<PoseCamera>&,
                        const std::vector<Eigen::Vector2d>&) override {
    ++accepted;
  }
  int accepted = 0;
};

// A stereo rig resting on the floor with a drone's sensors (noisy, biased, vibrating IMU):
// its still frames carry stereo depth, so vision keeps measuring the pose and it stays put.
TEST(OdometryEndToEnd, StereoRigAtRestIsMeasuredByVision) {
  sim::SimulatorSettings settings = sim::realWorldSettings(1, false);
  settings.motion = sim::MotionKind::WALK;  // rests for its first 2 s
  settings.duration = 2.0;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  const auto counter = std::make_shared<AcceptedTrackCounter>();
  support::RunHooks hooks;
  hooks.visualizer = counter;
  const support::OdometryRun run =
      support::runOdometry(*simulator, support::defaultParameters(), 2, kRenderThreads, hooks);
  ASSERT_TRUE(run.firstTracking.has_value());
  double drift = 0.0;
  const support::RunOutput* first = nullptr;
  for (const support::RunOutput& output : run.outputs) {
    if (output.status != support::kTrackingStatus) continue;
    if (first == nullptr) first = &output;
    const Eigen::Vector3d moved = output.position - first->position;
    const Eigen::Vector3d truthMoved = output.truth.position - first->truth.position;
    drift = std::max(drift, (moved - truthMoved).norm());
  }
  std::printf("at rest: first tracking %.2f s, %d tracks accepted, drift %.1f mm\n",
              *run.firstTracking,
              counter->accepted,
              1000.0 * drift);
  EXPECT_LE(*run.firstTracking, 1.0);
  EXPECT_GT(counter->accepted, 100);
  // Most of what is left comes from the accelerometer bias, which the filter's prior holds
  // nearly fixed; without visual updates the drift is more than twice as large.
  EXPECT_LT(drift, 0.018);
}

// A filter that runs away (on the IMU alone behind a covered lens, whose black frames repeat and
// are passed over, or thrown by a gyroscope glitch) reports LOST_TRACKING within a second and
// restarts; the restart tracks again within a second of vision being back, at the true speed.
TEST(OdometryEndToEnd, RunawayIsLostWithinASecondAndTheRestartTracks) {
  struct Case {
    const char* name;
    double coveredFrom;
    double coveredUntil;
    double glitchRate;    // rad/s about the IMU's x axis, from 4 s on for 0.3 s
    double runawayStart;  // s
    double faultEnd;      // s
  };
  const Case cases[] = {
      {"lens covered", 4.0, 5.5, 0.0, 4.0, 5.5},
      {"a gyroscope glitch of 26 degrees", 0.0, 0.0, 1.5, 4.3, 4.3},
  };
  const std::unique_ptr<sim::Simulator> simulator = smallWalk(9.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::RunHooks hooks;
    hooks.images = [&c](double time, std::vector<std::shared_ptr<util::Bitmap>>& images) {
      if (time < c.coveredFrom || time >= c.coveredUntil) return;
      for (std::shared_ptr<util::Bitmap>& image : images) {
        image = util::Bitmap::createZeroed(
            image->getWidth(), image->getHeight(), image->getColorFormat());
      }
    };
    hooks.gyro = [&c](double time, const Eigen::Vector3d& reading) -> Eigen::Vector3d {
      if (time < 4.0 || time >= 4.3) return reading;
      return reading + Eigen::Vector3d(c.glitchRate, 0.0, 0.0);
    };
    const std::vector<support::RunOutput> outputs = runEveryFrame(*simulator, 2, hooks);
    const support::RunOutput* tracking = firstOutput(outputs, 3.0, support::kTrackingStatus);
    ASSERT_NE(tracking, nullptr);
    EXPECT_LT(tracking->time, 3.5);
    const support::RunOutput* lost = firstOutput(outputs, tracking->time, kLostStatus);
    ASSERT_NE(lost, nullptr);
    EXPECT_LE(lost->time, c.runawayStart + 1.0);
    const support::RunOutput* again = firstOutput(outputs, lost->time, support::kTrackingStatus);
    ASSERT_NE(again, nullptr);
    EXPECT_LE(again->time, std::max(lost->time, c.faultEnd) + 1.0);
    int judged = 0;
    for (const support::RunOutput& output : outputs) {
      if (output.time < again->time + 1.0) continue;
      ++judged;
      EXPECT_EQ(output.status, support::kTrackingStatus) << output.time;
      expectTrueSpeed(output);
    }
    EXPECT_GT(judged, 20);
  }
}

// A monocular filter's speed carries its scale. An accelerometer that jolts for a tenth of a
// second hands the filter a speed the camera's tracks contradict; held on to, it is a wrong
// scale. The filter reports LOST_TRACKING within a second, and its restart no wrong speed as
// tracking; the same walk without the jolt is never lost.
TEST(OdometryEndToEnd, MonoSpeedTheTracksContradictIsLost) {
  struct Case {
    const char* name;
    double jolt;  // m/s² along the IMU's x axis, from 6.5 s on for 0.1 s
    bool lost;
  };
  const Case cases[] = {
      {"no jolt", 0.0, false},
      {"a jolt of 1 m/s", 10.0, true},
  };
  const std::unique_ptr<sim::Simulator> simulator = smallWalk(8.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::RunHooks hooks;
    hooks.acc = [&c](double time, const Eigen::Vector3d& reading) -> Eigen::Vector3d {
      if (time < 6.5 || time >= 6.6) return reading;
      return reading + Eigen::Vector3d(c.jolt, 0.0, 0.0);
    };
    const std::vector<support::RunOutput> outputs = runEveryFrame(*simulator, 1, hooks);
    const support::RunOutput* tracking = firstOutput(outputs, 0.0, support::kTrackingStatus);
    ASSERT_NE(tracking, nullptr);
    const support::RunOutput* lost = firstOutput(outputs, tracking->time, kLostStatus);
    EXPECT_EQ(lost != nullptr, c.lost);
    if (!lost) continue;
    EXPECT_LE(lost->time, 7.5);
    // The restart has no speed of its own to go on: it reports tracking only at the true one.
    for (const support::RunOutput& output : outputs) {
      if (output.time > lost->time && output.status == support::kTrackingStatus) {
        expectTrueSpeed(output);
      }
    }
  }
}

}  // namespace
}  // namespace odometry
