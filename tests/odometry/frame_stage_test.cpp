#include "odometry/frame_stage.hpp"

#include "codegen/odometry_rest_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "odometry/state_view.hpp"
#include "tracker/frame_set.hpp"

#include "support/default_parameters.hpp"
#include "support/simulator.hpp"
#include "support/simulator_frames.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

// `count` tracks from id `firstId` on, spread over the camera's y-z plane, each ray turned by
// `degrees` about the camera's x axis.
BearingMap bearings(int firstId, int count, double degrees) {
  BearingMap map;
  for (int i = 0; i < count; ++i) {
    const double spread = 0.01 * i;
    const double angle = degrees * M_PI / 180.0;
    const Eigen::Vector3d base(0.0, std::sin(spread), std::cos(spread));
    const Eigen::Vector3d ray(base.x(),
                              std::cos(angle) * base.y() - std::sin(angle) * base.z(),
                              std::sin(angle) * base.y() + std::cos(angle) * base.z());
    map[firstId + i] = {float(ray.x()), float(ray.y()), float(ray.z())};
  }
  return map;
}

BearingMap merged(BearingMap a, const BearingMap& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(FrameStage, StationarityThresholdsActInSinglePrecision) {
  struct Case {
    const char* name;
    BearingMap reference;
    BearingMap current;
    bool moving;
  };
  const Case cases[] = {
      // 200 · 0.15 is 30.000002 in single precision: 30 matched tracks cannot decide.
      {"30 matched", bearings(1, 30, 0.0), bearings(1, 30, 0.0), true},
      {"31 matched", bearings(1, 31, 0.0), bearings(1, 31, 0.0), false},
      // 36 of 40 still is exactly the ratio 0.9; 35 of 40 is below it.
      {"36 of 40 still",
       bearings(1, 40, 0.0),
       merged(bearings(1, 36, 0.0), bearings(37, 4, 1.0)),
       false},
      {"35 of 40 still",
       bearings(1, 40, 0.0),
       merged(bearings(1, 35, 0.0), bearings(36, 5, 1.0)),
       true},
      // The angle limit is 0.2°.
      {"turned 0.19°", bearings(1, 40, 0.0), bearings(1, 40, 0.19), false},
      {"turned 0.21°", bearings(1, 40, 0.0), bearings(1, 40, 0.21), true},
      // Tracks new since the reference or lost since do not count: 31 matched decide.
      {"unmatched ignored",
       merged(bearings(1, 31, 0.0), bearings(100, 50, 0.0)),
       merged(bearings(1, 31, 0.0), bearings(200, 50, 5.0)),
       false},
      {"no reference", BearingMap(), bearings(1, 40, 0.0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bearingsShowMotion({c.reference},
                                 {c.current},
                                 support::defaultPart<TrackerFrontEndParameters>(),
                                 support::defaultPart<TrackerDetectorParameters>()),
              c.moving);
  }
  EXPECT_TRUE(bearingsShowMotion({},
                                 {bearings(1, 40, 0.0)},
                                 support::defaultPart<TrackerFrontEndParameters>(),
                                 support::defaultPart<TrackerDetectorParameters>()));
}

TEST(FrameStage, ReportsStillnessOnceStillForThresholdSeconds) {
  struct Case {
    float thresholdSeconds;
    // Per frame set of a device at rest, 20 per second. The tracker reports its first tracks in
    // frame set 2; until then and in it there is no reference to compare with, so frames 0 to 2
    // show motion. 0.2f is a little over 0.2 s, so frame 6 is not yet still.
    std::vector<bool> stationary;
  };
  const Case cases[] = {
      {0.2f, {false, false, false, false, false, false, false, true, true}},
      {0.0f, {true, true, true, true, true, true, true, true, true}},
  };
  sim::SimulatorSettings settings;
  settings.duration = 1.0;  // the device rests for the first 2 s
  settings.imageWidth = 320;
  settings.imageHeight = 240;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thresholdSeconds);
    support::ParameterRecord parameters;
    parameters.part<TrackerStereoParameters>().useStereo = false;
    parameters.part<OdometryRestParameters>().visualStationarityThresholdSeconds =
        c.thresholdSeconds;
    support::SimulatorFrames frames(*simulator, parameters.tracker, 1);
    const std::unique_ptr<FrameStage> stage =
        FrameStage::create(parameters.whole, parameters.part<OdometryRestParameters>());
    const support::InvalidStateView view;
    TrackerOutput output;
    for (std::size_t k = 0; k < c.stationary.size(); ++k) {
      SCOPED_TRACE(k);
      stage->process(view, frames.frameSet(k), output);
      EXPECT_EQ(output.moving, k < 3);
      EXPECT_EQ(output.visuallyStationary, c.stationary[k]);
      EXPECT_NEAR(output.frameInterval, k == 0 ? 0.0 : 0.05, 1e-12);
      EXPECT_TRUE(output.descriptors32.empty() && output.descriptors64.empty());
      if (k >= 2) {
        EXPECT_GT(output.features.size(), 30u);
      }
    }
  }
}

}  // namespace
}  // namespace odometry
