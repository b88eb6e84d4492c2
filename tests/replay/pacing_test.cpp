#include "replay/pacing.hpp"

#include <gtest/gtest.h>

// Frames whose data time runs ahead of the wall clock are slept for, up to a second; one more
// than a second ahead follows a gap and moves the data-time origin by the delay's data time;
// late frames go at once; a speed of 0 or below paces nothing.
TEST(Pace, SleepsUpToASecondAndSkipsGaps) {
  struct Case {
    const char* name;
    double speed;
    double dataTime;
    double now;  // wall time; the origins are data time 10 s at wall time 100 s
    double sleep;
    double delay;
    double dataTimeOrigin;  // afterwards
  };
  const Case cases[] = {
      {"due later", 1.0, 10.5, 100.2, 0.3, 0.3, 10.0},
      {"due now", 1.0, 10.5, 100.5, 0.0, 0.0, 10.0},
      {"late", 1.0, 10.5, 101.0, 0.0, 0.0, 10.0},
      {"twice as fast", 2.0, 11.0, 100.2, 0.3, 0.3, 10.0},
      {"gap of 5 s", 1.0, 15.0, 100.0, 0.0, 5.0, 15.0},
      {"gap at twice the speed", 2.0, 14.0, 100.0, 0.0, 2.0, 14.0},
      {"unlimited", -1.0, 15.0, 100.0, 0.0, 0.0, 10.0},
      {"zero speed", 0.0, 15.0, 100.0, 0.0, 0.0, 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replay::Pacing pacing{10.0, 100.0, c.speed};
    const replay::PacingStep step = replay::pace(pacing, c.dataTime, c.now);
    EXPECT_NEAR(step.sleep, c.sleep, 1e-12);
    EXPECT_NEAR(step.delay, c.delay, 1e-12);
    EXPECT_NEAR(pacing.dataTimeOrigin, c.dataTimeOrigin, 1e-12);
    EXPECT_EQ(pacing.wallTimeOrigin, 100.0);
  }
}
