#include "odometry/tracking_status_estimator.hpp"

#include "codegen/parameters.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace odometry {
namespace {

// Runs of frames: (count, success). A success is 5 of 5 updates, a failure 0 of 5.
using Runs = std::vector<std::pair<int, bool>>;

struct Observed {
  int outputStatus;
  bool isTracking;
  std::string text;
};

Observed expectedFor(TrackingState state) {
  switch (state) {
    case TrackingState::INIT:
      return {0, false, "INIT"};
    case TrackingState::TRACKING:
      return {2, true, ""};
    case TrackingState::DEGRADED:
      return {2, false, "DEGRADED"};
    case TrackingState::LOST:
      return {3, false, "LOST"};
  }
  return {};
}

// Frames 1/30 s apart, starting at 1 s.
void feed(TrackingStatusEstimator& estimator, const Runs& runs, double& time) {
  for (const auto& [count, success] : runs) {
    for (int i = 0; i < count; ++i) {
      estimator.update(time, false, 5, success ? 5 : 0);
      time += 1.0 / 30.0;
    }
  }
}

// Each sequence ends right at an edge of the state machine; one frame fewer or different lands on
// the other side (the neighbouring rows show it).
TEST(TrackingStatusEstimator, FollowsTheStateTableAtItsEdges) {
  struct Case {
    const char* name;
    Runs runs;
    TrackingState expected;
    std::function<void(Parameters&)> configure;
  };
  const Case cases[] = {
      {"eight successes stay in INIT", {{8, true}}, TrackingState::INIT, {}},
      {"the ninth success leaves INIT", {{9, true}}, TrackingState::TRACKING, {}},
      {"8 of 9 (mean 0.889) stay in INIT", {{1, false}, {8, true}}, TrackingState::INIT, {}},
      {"9 of 9 after a failure leave INIT", {{1, false}, {9, true}}, TrackingState::TRACKING, {}},
      {"30 entries do not consult the fail window",
       {{9, true}, {21, false}},
       TrackingState::TRACKING,
       {}},
      {"the 31st entry consults it (mean 0.29)",
       {{9, true}, {22, false}},
       TrackingState::DEGRADED,
       {}},
      {"a fail mean of exactly 0.05 stays DEGRADED",
       {{9, true}, {57, false}},
       TrackingState::DEGRADED,
       {}},
      {"a fail mean of 0.033 is LOST", {{9, true}, {58, false}}, TrackingState::LOST, {}},
      {"recovering from LOST needs a fail mean of 0.8 (0.783)",
       {{9, true}, {58, false}, {47, true}},
       TrackingState::LOST,
       {}},
      {"recovering from LOST with a fail mean of 0.8",
       {{9, true}, {58, false}, {48, true}},
       TrackingState::TRACKING,
       {}},
      {"a fail mean of 0.783 degrades TRACKING",
       {{9, true}, {5, false}, {47, true}, {8, false}},
       TrackingState::DEGRADED,
       {}},
      {"DEGRADED returns at a fail mean of 0.8 although the recovery test fails",
       {{9, true}, {5, false}, {47, true}, {8, false}, {1, true}},
       TrackingState::TRACKING,
       {}},
      {"a promotion out of INIT into a failing window is LOST",
       {{22, false}, {9, true}},
       TrackingState::LOST,
       [](Parameters& p) { p.odometry.trackingStatusFailedThreshold = 0.5f; }},
      {"a promotion out of INIT into a mediocre window stays INIT",
       {{22, false}, {9, true}},
       TrackingState::INIT,
       {}},
      // 2 frames per second: a recover window of 1 and a fail window of 4, consulted from the
      // third entry.
      {"window sizes follow targetFps",
       {{2, true}, {1, false}},
       TrackingState::DEGRADED,
       [](Parameters& p) { p.tracker.targetFps = 2.0; }},
      {"every Nth frame counts with visualUpdateForEveryNFrame",
       {{2, true}, {1, false}},
       TrackingState::DEGRADED,
       [](Parameters& p) { p.odometry.visualUpdateForEveryNFrame = 15; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    if (c.configure) c.configure(parameters);
    const auto estimator = TrackingStatusEstimator::create(parameters);
    double time = 1.0;
    feed(*estimator, c.runs, time);
    const Observed expected = expectedFor(c.expected);
    EXPECT_EQ(estimator->outputStatus(), expected.outputStatus);
    EXPECT_EQ(estimator->isTracking(), expected.isTracking);
    EXPECT_EQ(estimator->statusText(), expected.text);
  }
}

// With the defaults a frame needs 4 successful updates and fewer failed than half the attempts.
TEST(TrackingStatusEstimator, CountsAFrameAsSuccessByItsUpdates) {
  struct Case {
    const char* name;
    bool stationary;
    int attempted;
    int successful;
    bool success;
  };
  const Case cases[] = {
      {"4 of 5", false, 5, 4, true},
      {"3 of 5", false, 5, 3, false},
      {"3 of 3", false, 3, 3, false},
      {"4 of 8: failures not fewer than half", false, 8, 4, false},
      {"5 of 9", false, 9, 5, true},
      {"visually stationary without updates", true, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    const auto estimator = TrackingStatusEstimator::create(parameters);
    for (int i = 0; i < 9; ++i) estimator->update(1.0 + i, c.stationary, c.attempted, c.successful);
    EXPECT_EQ(estimator->isTracking(), c.success);
  }
}

// Before the first promotion a frame with no update to try (no track long enough yet) is not
// counted, so a slow start cannot fill the fail window with failures; once tracking, such frames
// are failures and a camera that sees nothing ends up lost.
TEST(TrackingStatusEstimator, CountsFramesWithoutAttemptsOnlyOnceTracking) {
  Parameters parameters;
  const auto estimator = TrackingStatusEstimator::create(parameters);
  double time = 1.0;
  const auto frames = [&](int count, int attempted, int successful) {
    for (int i = 0; i < count; ++i) {
      estimator->update(time, false, attempted, successful);
      time += 1.0 / 30.0;
    }
  };
  frames(40, 0, 0);
  frames(9, 5, 5);
  EXPECT_EQ(estimator->statusText(), "");
  frames(60, 0, 0);
  EXPECT_EQ(estimator->statusText(), "LOST");
}

// The first update's time must have passed: frames stamped alike never leave INIT, and
// `trackingStatusInitMinSeconds` holds the promotion back further.
TEST(TrackingStatusEstimator, PromotesOnlyAfterTheFirstUpdatesTime) {
  struct Case {
    const char* name;
    float minSeconds;
    double step;
    bool tracking;
  };
  const Case cases[] = {
      {"same time stamps", 0.0f, 0.0, false},
      {"later time stamps", 0.0f, 0.1, true},
      {"minimum not yet passed", 0.8f, 0.1, false},
      {"minimum passed", 0.79f, 0.1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    parameters.odometry.trackingStatusInitMinSeconds = c.minSeconds;
    const auto estimator = TrackingStatusEstimator::create(parameters);
    for (int i = 0; i < 9; ++i) estimator->update(5.0 + i * c.step, false, 5, 5);
    EXPECT_EQ(estimator->isTracking(), c.tracking);
  }
}

// Without `targetFps` the windows follow the first measured frame interval: at 20 frames per
// second the fail window holds 40 entries (2 s), so 12 early failures have nearly left it after
// 1.9 s of successes. A window of 60 entries still holds all of them (mean 0.76): DEGRADED.
TEST(TrackingStatusEstimator, SizesItsWindowsFromTheMeasuredFrameInterval) {
  struct Case {
    const char* name;
    double targetFps;
    double measuredInterval;
    TrackingState expected;
  };
  const Case cases[] = {
      {"measured 20 fps", -1.0, 0.05, TrackingState::TRACKING},
      {"targetFps wins over the measurement", 30.0, 0.05, TrackingState::DEGRADED},
      {"a broken interval keeps 30 fps", -1.0, 1e-6, TrackingState::DEGRADED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    parameters.tracker.targetFps = c.targetFps;
    const auto estimator = TrackingStatusEstimator::create(parameters);
    double time = 0.0;
    for (int i = 0; i < 50; ++i) {
      if (i > 0) estimator->setFrameInterval(c.measuredInterval);
      const bool success = i >= 12;
      estimator->update(time, false, 5, success ? 5 : 0);
      time += 0.05;
    }
    EXPECT_EQ(estimator->statusText(), expectedFor(c.expected).text);
  }
}

TEST(TrackingStatusEstimator, RefusesWindowsThatAreNoListSize) {
  Parameters parameters;
  parameters.odometry.trackingStatusFailWindowSeconds = -1.0f;
  EXPECT_THROW(TrackingStatusEstimator::create(parameters), std::length_error);
  parameters.odometry.trackingStatusFailWindowSeconds = 2.0f;
  parameters.odometry.visualUpdateForEveryNFrame = 0;
  EXPECT_THROW(TrackingStatusEstimator::create(parameters), std::length_error);
}

}  // namespace
}  // namespace odometry
