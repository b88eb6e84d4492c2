#include "odometry/tracking_status_estimator.hpp"

#include "codegen/odometry_status_parameters.hpp"

#include <gtest/gtest.h>

#include <functional>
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

// Frames `interval` seconds apart from `time` on.
void feed(TrackingStatusEstimator& estimator,
          const Runs& runs,
          double& time,
          double interval = 1.0 / 30) {
  for (const auto& [count, success] : runs) {
    for (int i = 0; i < count; ++i) {
      estimator.update(time, false, 5, success ? 5 : 0, 0);
      time += interval;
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
    std::function<void(OdometryStatusParameters&)> configure;
    double interval = 1.0 / 30;  // seconds between frames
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
       {{9, true}, {29, false}, {1, true}, {28, false}},
       TrackingState::DEGRADED,
       {}},
      {"a fail mean of 0.033 is LOST", {{9, true}, {58, false}}, TrackingState::LOST, {}},
      {"29 failures in a row (mean 0.24) degrade",
       {{9, true}, {29, false}},
       TrackingState::DEGRADED,
       {}},
      {"a second of failures in a row is LOST", {{9, true}, {30, false}}, TrackingState::LOST, {}},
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
       [](OdometryStatusParameters& p) { p.trackingStatusFailedThreshold = 0.5f; }},
      {"a promotion out of INIT into a mediocre window stays INIT",
       {{22, false}, {9, true}},
       TrackingState::INIT,
       {}},
      // 2 frames per second: a recover window of one frame and a fail window of four, consulted
      // from the third.
      {"windows hold their seconds at 2 frames per second",
       {{2, true}, {1, false}},
       TrackingState::DEGRADED,
       {},
       0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdometryStatusParameters parameters;
    if (c.configure) c.configure(parameters);
    const auto estimator = TrackingStatusEstimator::create(parameters);
    double time = 1.0;
    feed(*estimator, c.runs, time, c.interval);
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
    OdometryStatusParameters parameters;
    const auto estimator = TrackingStatusEstimator::create(parameters);
    for (int i = 0; i < 9; ++i)
      estimator->update(1.0 + i, c.stationary, c.attempted, c.successful, 0);
    EXPECT_EQ(estimator->isTracking(), c.success);
  }
}

// Before the first promotion a frame with no update to try (no track long enough yet) is not
// counted, so a slow start cannot fill the fail window with failures; once tracking, such frames
// are failures and a camera that sees nothing ends up lost.
TEST(TrackingStatusEstimator, CountsFramesWithoutAttemptsOnlyOnceTracking) {
  OdometryStatusParameters parameters;
  const auto estimator = TrackingStatusEstimator::create(parameters);
  double time = 1.0;
  const auto frames = [&](int count, int attempted, int successful) {
    for (int i = 0; i < count; ++i) {
      estimator->update(time, false, attempted, successful, 0);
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
    OdometryStatusParameters parameters;
    parameters.trackingStatusInitMinSeconds = c.minSeconds;
    const auto estimator = TrackingStatusEstimator::create(parameters);
    for (int i = 0; i < 9; ++i) estimator->update(5.0 + i * c.step, false, 5, 5, 0);
    EXPECT_EQ(estimator->isTracking(), c.tracking);
  }
}

// The windows hold the frames of their last seconds: at 16 frames per second the 2 s fail window
// holds 32 frames, so 20 early failures leave it after 26 successes (mean 0.81; 25 give 0.78). A
// gap does not stand in for the frames it lacks: the recover window needs its 0.3 s of frames
// after it.
TEST(TrackingStatusEstimator, HoldsItsWindowsInSecondsAsTheCadenceChanges) {
  struct Segment {
    int count;
    bool success;
    double interval;  // seconds before each frame of the segment
  };
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    TrackingState expected;
  };
  const double slow = 1.0 / 16;
  const double fast = 1.0 / 30;
  const Case cases[] = {
      {"early failures leave the 2 s at 16 fps",
       {{20, false, slow}, {26, true, slow}},
       TrackingState::TRACKING},
      {"one success fewer", {{20, false, slow}, {25, true, slow}}, TrackingState::INIT},
      {"a second of failures at 16 fps is LOST",
       {{20, true, slow}, {16, false, slow}},
       TrackingState::LOST},
      {"one failure fewer degrades",
       {{20, true, slow}, {15, false, slow}},
       TrackingState::DEGRADED},
      {"the same in frames at 30 fps then 16 fps",
       {{20, false, fast}, {14, false, slow}, {26, true, slow}},
       TrackingState::TRACKING},
      {"stamps jittering between 40 and 45 ms fill the recover window",
       {{4, true, 0.040}, {1, true, 0.045}, {1, true, 0.040}, {1, true, 0.045}, {1, true, 0.040}},
       TrackingState::TRACKING},
      {"a gap empties the recover window", {{8, true, fast}, {1, true, 0.4}}, TrackingState::INIT},
      {"which refills in 0.3 s",
       {{8, true, fast}, {1, true, 0.4}, {8, true, fast}},
       TrackingState::TRACKING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdometryStatusParameters parameters;
    const auto estimator = TrackingStatusEstimator::create(parameters);
    double time = 1.0;
    for (const Segment& segment : c.segments) {
      for (int i = 0; i < segment.count; ++i) {
        time += segment.interval;
        estimator->update(time, false, 5, segment.success ? 5 : 0, 0);
      }
    }
    EXPECT_EQ(estimator->statusText(), expectedFor(c.expected).text);
  }
}

// A diverged filter still fits its own tracks: once marked, no run of successes promotes it.
TEST(TrackingStatusEstimator, StaysLostOnceDiverged) {
  for (const bool tracking : {false, true}) {
    SCOPED_TRACE(tracking ? "from TRACKING" : "from INIT");
    OdometryStatusParameters parameters;
    const auto estimator = TrackingStatusEstimator::create(parameters);
    double time = 1.0;
    feed(*estimator, {{tracking ? 9 : 3, true}}, time);
    estimator->markDiverged();
    feed(*estimator, {{90, true}}, time);
    EXPECT_EQ(estimator->outputStatus(), 3);
    EXPECT_FALSE(estimator->isTracking());
  }
}

// A start whose tracks land behind the cameras frame after frame moves against what its camera
// sees: it has failed once that has held for a recover window (0.3 s, 8 frames at 25 Hz), and only
// while it has not tracked.
TEST(TrackingStatusEstimator, FindsAStartFailedWhoseTracksLandBehindTheCameras) {
  struct Frames {
    int count;
    int successful;  // of 10 attempted
    int behind;
  };
  struct Case {
    const char* name;
    std::vector<Frames> frames;
    bool failed;
  };
  const Case cases[] = {
      {"most behind for a recover window", {{8, 2, 7}}, true},
      {"a frame short of it", {{7, 2, 7}}, false},
      {"half behind", {{20, 2, 5}}, false},
      {"one frame in between sees its tracks in front", {{5, 2, 7}, {1, 2, 0}, {5, 2, 7}}, false},
      {"starting again after that frame", {{5, 2, 7}, {1, 2, 0}, {8, 2, 7}}, true},
      {"once tracking", {{9, 10, 0}, {20, 2, 7}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdometryStatusParameters parameters;
    const auto estimator = TrackingStatusEstimator::create(parameters);
    double time = 1.0;
    for (const Frames& frames : c.frames) {
      for (int i = 0; i < frames.count; ++i) {
        estimator->update(time, false, 10, frames.successful, frames.behind);
        time += 0.04;
      }
    }
    EXPECT_EQ(estimator->startFailed(), c.failed);
  }
}

}  // namespace
}  // namespace odometry
