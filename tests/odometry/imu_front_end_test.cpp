#include "odometry/imu_front_end.hpp"

#include "codegen/odometry_jump_filter_parameters.hpp"
#include "odometry/output.hpp"
#include "odometry/sample_sync.hpp"
#include "tracker/frame_visualization_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace odometry {
namespace {

constexpr double kGravity = 9.819;

// IMU samples of a device at rest come every 10 ms at times k * 0.01; anchors move along x with
// their velocity, so an output's position tells which state it was read from.
class ImuFrontEndTest : public testing::Test {
 protected:
  void build() { frontEnd_ = buildImuFrontEnd(parameters_, kGravity, 0.0); }

  static double at(int k) { return k * 0.01; }

  void addImu(double time) {
    ImuSample sample;
    sample.time = time;
    sample.accTime = time;
    sample.acc = Eigen::Vector3d(0, 0, kGravity);
    frontEnd_->addImu(sample);
  }

  static Output anchor(double time, double x, double vx = 0) {
    Output output;
    output.time = time;
    output.status = 2;
    output.setPosition(Eigen::Vector3d(x, 0, 0));
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    output.setVelocity(Eigen::Vector3d(vx, 0, 0));
    return output;
  }

  std::vector<Output> poll() {
    std::vector<Output> outputs;
    Output output;
    while (frontEnd_->pollOutput(output)) {
      outputs.push_back(output);
    }
    return outputs;
  }

  OdometryJumpFilterParameters parameters_;
  std::unique_ptr<ImuFrontEnd> frontEnd_;
};

// Triggers (frames included) older than the first anchor are dropped without a message; nothing
// is output before it.
TEST_F(ImuFrontEndTest, OutputsNothingBeforeTheFirstAnchorAndDropsOlderTriggersSilently) {
  build();
  for (int k = 995; k <= 1005; ++k) {
    addImu(at(k));
  }
  frontEnd_->addTrigger(9.97, 1);
  frontEnd_->addFrame(5, std::make_unique<api::FrameVisualizationData>(), 9.98);
  frontEnd_->addTrigger(10.02, 2);
  Output untouched;
  untouched.time = 123;
  EXPECT_FALSE(frontEnd_->pollOutput(untouched));
  EXPECT_EQ(untouched.time, 123);

  testing::internal::CaptureStderr();
  frontEnd_->addVioOutput(anchor(10.0, 1.0, 2.0), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::vector<Output> outputs = poll();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].tag, 2);
  EXPECT_EQ(outputs[0].time, 10.02);
  // Integrated up to the last sample before the trigger, 10.01.
  EXPECT_NEAR(outputs[0].position.x(), 1.0 + 2.0 * (at(1001) - 10.0), 1e-12);
  EXPECT_EQ(outputs[0].visualization, nullptr);
}

// An anchor is applied once an IMU sample later than it has arrived; one at its time is not
// enough.
TEST_F(ImuFrontEndTest, AppliesAnAnchorOnlyOnceNewerImuDataArrived) {
  build();
  addImu(at(999));
  addImu(at(1000));
  frontEnd_->addVioOutput(anchor(at(1000), 3.0), true);
  frontEnd_->addTrigger(at(1000), 9);
  EXPECT_TRUE(poll().empty());
  addImu(at(1001));
  const std::vector<Output> outputs = poll();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].time, at(1000));
  EXPECT_EQ(outputs[0].position.x(), 3.0);
}

// The output carries the state of the last sample before the trigger, stamped with the trigger
// time, and waits for a sample after the trigger.
TEST_F(ImuFrontEndTest, ServesATriggerFromTheLastSampleBeforeItOnceDataPassedIt) {
  build();
  addImu(9.985);
  frontEnd_->addVioOutput(anchor(9.99, 0.0, 1.0), true);
  addImu(9.995);
  frontEnd_->addTrigger(10.0, 4);
  EXPECT_TRUE(poll().empty());
  addImu(10.005);
  const std::vector<Output> outputs = poll();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].time, 10.0);
  EXPECT_EQ(outputs[0].tag, 4);
  EXPECT_NEAR(outputs[0].position.x(), 9.995 - 9.99, 1e-12);
}

TEST_F(ImuFrontEndTest, ServesOnePendingTriggerPerInputInTimeOrder) {
  build();
  for (int k = 999; k <= 1010; ++k) {
    addImu(at(k));
  }
  frontEnd_->addTrigger(10.05, 2);
  frontEnd_->addTrigger(10.03, 1);
  frontEnd_->addVioOutput(anchor(10.0, 0.0), true);
  std::vector<Output> outputs = poll();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].tag, 1);
  addImu(at(1011));
  outputs = poll();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].tag, 2);
}

// A frame is a trigger at its IMU time (frame time - shift) tagged with its number, and its
// payload travels with that output.
TEST_F(ImuFrontEndTest, OutputsAFrameAtItsShiftedTimeWithItsPayload) {
  build();
  addImu(at(999));
  frontEnd_->addVioOutput(anchor(at(1000), 0.0), true);
  for (int k = 1000; k <= 1002; ++k) {
    addImu(at(k));
  }
  frontEnd_->setTimeShift(0.002);
  auto payload = std::make_unique<api::FrameVisualizationData>();
  const api::FrameVisualizationData* raw = payload.get();
  frontEnd_->addFrame(7, std::move(payload), 10.032);
  addImu(at(1003));
  addImu(at(1004));
  const std::vector<Output> outputs = poll();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].time, 10.032 - 0.002);
  EXPECT_EQ(outputs[0].tag, 7);
  EXPECT_EQ(outputs[0].visualization.get(), raw);
}

// A trigger older than the last output cannot be served in order; when the next anchor meets it,
// it is discarded with a message.
TEST_F(ImuFrontEndTest, DiscardsATriggerOlderThanTheLastOutputAtTheNextAnchor) {
  build();
  addImu(at(999));
  frontEnd_->addVioOutput(anchor(at(1000), 0.0), true);
  for (int k = 1000; k <= 1006; ++k) {
    addImu(at(k));
  }
  frontEnd_->addTrigger(10.05, 1);
  ASSERT_EQ(poll().size(), 1u);
  frontEnd_->addTrigger(10.02, 2);
  EXPECT_TRUE(poll().empty());
  frontEnd_->addVioOutput(anchor(at(1006), 0.0), true);
  testing::internal::CaptureStderr();
  addImu(at(1007));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: unexpected trigger time, discarding\n");
  EXPECT_TRUE(poll().empty());
}

// Exactly one more output passes after the release flag turns false.
TEST_F(ImuFrontEndTest, LetsOneOutputThroughAfterReleaseTurnsOff) {
  build();
  // At each IMU step k, what happens right after the sample is added.
  std::map<int, std::function<void()>> events = {
      {1000, [&] { frontEnd_->addVioOutput(anchor(at(1000), 0.0), true); }},
      {1006, [&] { frontEnd_->addTrigger(at(1005), 1); }},
      {1010, [&] { frontEnd_->addVioOutput(anchor(at(1010), 0.0), false); }},
      {1013, [&] { frontEnd_->addTrigger(at(1012), 2); }},
      {1016, [&] { frontEnd_->addTrigger(at(1015), 3); }},
      {1020, [&] { frontEnd_->addVioOutput(anchor(at(1020), 0.0), true); }},
      {1023, [&] { frontEnd_->addTrigger(at(1022), 4); }},
  };
  std::vector<int> tags;
  for (int k = 999; k <= 1025; ++k) {
    addImu(at(k));
    if (events.count(k)) {
      events[k]();
    }
    for (const Output& output : poll()) {
      tags.push_back(output.tag);
    }
  }
  EXPECT_EQ(tags, (std::vector<int>{1, 2, 4}));
}

// With the jump filter, anchors 0.1 s apart and alpha 0.1, a 0.1 m jump is blended in over 1 s of
// IMU time; a jump of at least `jumpFilterMaxDeviation` (0.2 m) is taken at once.
TEST_F(ImuFrontEndTest, BlendsSmallJumpsOverTheAnchorIntervalOverAlpha) {
  struct Case {
    double jump;
    // Expected x at triggers 10.15, 10.60 and 11.30, the samples before them being 0.04, 0.49 and
    // 1.19 s of IMU time after the new anchor.
    bool blended;
  };
  for (const Case& c : {Case{0.1, true}, Case{0.3, false}}) {
    SCOPED_TRACE(c.jump);
    parameters_.jumpFilterFrontEndEnabled = true;
    build();
    const double duration = 0.1 / static_cast<double>(0.1f);
    std::map<int, std::function<void()>> events = {
        {1000, [&] { frontEnd_->addVioOutput(anchor(at(1000), 0.0), true); }},
        {1006, [&] { frontEnd_->addTrigger(at(1005), 0); }},
        {1010, [&] { frontEnd_->addVioOutput(anchor(at(1010), c.jump), true); }},
        {1016, [&] { frontEnd_->addTrigger(at(1015), 1); }},
        {1061, [&] { frontEnd_->addTrigger(at(1060), 2); }},
        {1131, [&] { frontEnd_->addTrigger(at(1130), 3); }},
    };
    std::map<int, double> x;
    for (int k = 999; k <= 1132; ++k) {
      addImu(at(k));
      if (events.count(k)) {
        events[k]();
      }
      for (const Output& output : poll()) {
        x[output.tag] = output.position.x();
      }
    }
    ASSERT_EQ(x.size(), 4u);
    EXPECT_EQ(x[0], 0.0);
    if (c.blended) {
      EXPECT_NEAR(x[1], c.jump * 0.04 / duration, 1e-9);
      EXPECT_NEAR(x[2], c.jump * 0.49 / duration, 1e-9);
    } else {
      EXPECT_EQ(x[1], c.jump);
      EXPECT_EQ(x[2], c.jump);
    }
    EXPECT_EQ(x[3], c.jump);
  }
}

// Trigger outputs share the anchor's points without pixels (no frame is measured at their time);
// the back end's own list, which other holders of the frame output read, is left as it was.
TEST_F(ImuFrontEndTest, ClearsPixelsOfTriggerOutputsWithoutTouchingTheAnchorsList) {
  build();
  Output withPoints = anchor(at(1000), 0.0);
  withPoints.points = std::make_shared<std::vector<VisualUpdatePoint>>(2);
  (*withPoints.points)[0].trackId = 5;
  (*withPoints.points)[0].pixel = Eigen::Vector2f(3, 4);
  (*withPoints.points)[1].pixel = Eigen::Vector2f(6, 7);
  addImu(at(999));
  frontEnd_->addVioOutput(withPoints, true);
  addImu(at(1000));
  addImu(at(1001));
  frontEnd_->addTrigger(at(1001), 1);
  addImu(at(1002));
  const std::vector<Output> outputs = poll();
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_NE(outputs[0].points, nullptr);
  ASSERT_EQ(outputs[0].points->size(), 2u);
  EXPECT_EQ((*outputs[0].points)[0].trackId, 5);
  for (const VisualUpdatePoint& point : *outputs[0].points) {
    EXPECT_EQ(point.pixel, Eigen::Vector2f(-1, -1));
  }
  EXPECT_EQ((*withPoints.points)[0].pixel, Eigen::Vector2f(3, 4));
}

TEST_F(ImuFrontEndTest, RefusesABlendFactorThatIsNotPositive) {
  for (float alpha : {0.0f, -0.1f}) {
    SCOPED_TRACE(alpha);
    parameters_.jumpFilterFrontEndAlpha = alpha;
    parameters_.jumpFilterFrontEndEnabled = false;
    EXPECT_NO_THROW(build()) << "unused while the jump filter is off";
    parameters_.jumpFilterFrontEndEnabled = true;
    try {
      build();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("jumpFilterFrontEndAlpha must be positive"),
                std::string::npos)
          << e.what();
    }
  }
}

// Without anchors nothing empties the queues: they are bounded, with one warning each.
TEST_F(ImuFrontEndTest, BoundsItsQueuesWhileNoAnchorArrives) {
  build();
  testing::internal::CaptureStderr();
  for (int k = 0; k < 20000; ++k) {
    addImu(at(k));
    frontEnd_->addTrigger(at(k), k);
    frontEnd_->addFrame(k, std::make_unique<api::FrameVisualizationData>(), at(k));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: IMU front end has no recent anchor, dropping the oldest queued "
            "frames\n"
            "Quillmere WARN: IMU front end has no recent anchor, dropping the oldest queued "
            "triggers\n"
            "Quillmere WARN: IMU front end has no recent anchor, dropping the oldest queued IMU "
            "samples\n");
  // The newest data is kept: an anchor near the end still serves the next trigger.
  frontEnd_->addVioOutput(anchor(at(19990), 1.0), true);
  frontEnd_->addTrigger(at(19995) + 0.001, -1);
  bool served = false;
  // One queued trigger is served per input.
  for (int k = 20000; k < 20040; ++k) {
    addImu(at(k));
    for (const Output& output : poll()) {
      served = served || output.tag == -1;
    }
  }
  EXPECT_TRUE(served);
}

// Inputs from the caller's thread and anchors from the processing thread at once (run under
// ThreadSanitizer to check the locking).
TEST_F(ImuFrontEndTest, TakesInputsFromSeveralThreads) {
  build();
  addImu(at(999));
  frontEnd_->addVioOutput(anchor(at(1000), 0.0), true);
  std::thread caller([&] {
    for (int k = 1000; k < 1400; ++k) {
      addImu(at(k));
      if (k % 10 == 5) {
        frontEnd_->addTrigger(at(k), k);
      }
    }
  });
  std::thread processing([&] {
    for (int k = 1010; k < 1400; k += 10) {
      frontEnd_->addVioOutput(anchor(at(k), 0.0), true);
      frontEnd_->setTimeShift(0.001 * (k % 3));
    }
  });
  std::vector<double> times;
  std::thread poller([&] {
    Output output;
    for (int i = 0; i < 1000; ++i) {
      while (frontEnd_->pollOutput(output)) {
        times.push_back(output.time);
      }
    }
  });
  caller.join();
  processing.join();
  poller.join();
  for (const Output& output : poll()) {
    times.push_back(output.time);
  }
  EXPECT_FALSE(times.empty());
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

}  // namespace
}  // namespace odometry
