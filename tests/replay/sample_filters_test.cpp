/*
 * Runs each replay filter on a short scripted input and checks what comes out. A test builds a
 * vector of samples, wraps it in a scripted source, hands that to a filter factory and pulls the
 * result with `drain` or single `next` calls. Several filters strip parts from a sample or empty
 * it instead of dropping it, so those tests first check that the output is as long as the script
 * and then compare by index. Warnings are read from captured stderr, waits from a fake clock and
 * rewinds from a counter on the source.
 */
#include "replay/sample_filters.hpp"

#include "dataset_folder.hpp"
#include "fake_clock.hpp"
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using odometry::InputSample;
using replay_test::accelerometerSample;
using replay_test::drain;
using replay_test::frameSample;
using replay_test::gyroscopeSample;
using replay_test::ScriptedSource;

// Returns the concrete source type, not the filter interface, so that a test can keep the pointer
// and read `rewinds` after the filter has run.
std::shared_ptr<ScriptedSource> source(std::vector<InputSample> samples) {
  return std::make_shared<ScriptedSource>(std::move(samples));
}

// Works on its own copy, so the caller's sample is left without images. `images` must be emplaced
// before slot 0 can be assigned. One small gray bitmap is enough, since the tests ask only whether
// images are present.
InputSample withImages(InputSample sample) {
  sample.images.emplace();
  (*sample.images)[0] = util::Bitmap::createZeroed(4, 4, quillmere::ColorFormat::GRAY);
  return sample;
}

// Stricter than having no sensor parts: time, frame number and trigger tag must be back at 0, -1
// and -1. A filter that cleared the parts of a sample at 11 s but left its time would fail here. A
// new part in `InputSample` needs a term of its own, or a filter that leaves it behind goes
// unnoticed.
bool isEmpty(const InputSample& s) {
  return !s.accelerometer && !s.gyroscope && !s.frames && !s.images && !s.gnss && !s.lidar &&
         !s.externalPose && !s.poseLine && !s.frontEndTracks && s.triggerTag == -1 && s.time == 0 &&
         s.frameNumber == -1;
}

TEST(FilterFrameSub, KeepsFrameNumbersDivisibleByTheFactor) {
  std::vector<InputSample> script;
  // With factor 2 the frames 0, 2, 4 and 8 stay. The last one, -1, is thinned: in C++ -1 % 2 is
  // -1, not 0.
  for (int number : {0, 1, 2, 3, 4, 7, 8, -1}) {
    InputSample sample = withImages(frameSample(number, number));
    sample.gyroscope = std::array<double, 3>{1, 2, 3};
    script.push_back(sample);
  }
  const auto filter = odometry::createFilterFrameSub(source(script), 2);
  const std::vector<InputSample> out = drain(*filter);
  // Thinned samples still come out, so the sizes match. This must be an ASSERT, because the loop
  // below uses one index for the output, the script and `kept`.
  ASSERT_EQ(out.size(), script.size());
  const bool kept[] = {true, false, true, false, true, false, true, false};
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(script[i].frameNumber);
    EXPECT_EQ(out[i].frames.has_value(), kept[i]);
    EXPECT_EQ(out[i].images.has_value(), kept[i]);
    // The other parts of a thinned sample stay.
    EXPECT_TRUE(out[i].gyroscope);
  }
}

TEST(FilterImuSub, CountsEachSensorApart) {
  std::vector<InputSample> script;
  for (int i = 0; i < 7; ++i) script.push_back(accelerometerSample(i));
  // The second position counts the sample inserted here, so the script becomes accelerometer 0, 1,
  // gyroscope 0.5, accelerometer 2, 3, gyroscope 0.6, accelerometer 4, 5, 6. One counter shared by
  // both sensors would, at factor 3, keep accelerometer 0, 2 and 4 and no gyroscope sample at all.
  script.insert(script.begin() + 2, gyroscopeSample(0.5));
  script.insert(script.begin() + 5, gyroscopeSample(0.6));
  const auto filter = odometry::createFilterImuSub(source(script), 3);
  std::vector<double> accelerometerTimes;
  std::vector<double> gyroscopeTimes;
  for (const InputSample& sample : drain(*filter)) {
    if (sample.accelerometer) accelerometerTimes.push_back(sample.time);
    if (sample.gyroscope) gyroscopeTimes.push_back(sample.time);
  }
  EXPECT_EQ(accelerometerTimes, (std::vector<double>{0, 3, 6}));
  EXPECT_EQ(gyroscopeTimes, (std::vector<double>{0.5}));
}

// The threshold counts from the first frame, not from the first sample: 10 + 2.0 gives 12 s, while
// the gyroscope sample at 9 s would give 11. The frame at 11.9 is emptied and the one at exactly
// 12 passes, so the bound itself is included.
TEST(FilterSkipUntil, EmptiesSamplesBeforeTheThreshold) {
  const auto filter = odometry::createFilterSkipUntil(source({gyroscopeSample(9),
                                                              frameSample(10, 0),
                                                              gyroscopeSample(11),
                                                              frameSample(11.9, 1),
                                                              frameSample(12, 2),
                                                              gyroscopeSample(12.1),
                                                              frameSample(11, 3)}),
                                                      2.0);
  const std::vector<InputSample> out = drain(*filter);
  ASSERT_EQ(out.size(), 7u);
  for (int i : {0, 1, 2, 3}) EXPECT_TRUE(isEmpty(out[i])) << i;
  EXPECT_EQ(out[4].frameNumber, 2);
  EXPECT_TRUE(out[5].gyroscope);
  // Once passing, it passes for good.
  EXPECT_EQ(out[6].frameNumber, 3);
}

// The input ends when one frame too many is read, not right after the last allowed one. With n = 2
// the samples at 0, 1, 1.5 and 2 come out and the frame at 3 ends it. With n = 0 the gyroscope
// sample ahead of the first frame is still delivered.
TEST(FilterMaxFrames, EndsTheInputAfterNFrames) {
  struct Case {
    std::uint64_t n;
    size_t delivered;
  };
  for (const Case& c : {Case{2, 4}, Case{0, 1}}) {
    SCOPED_TRACE(c.n);
    const auto filter = odometry::createFilterMaxFrames(source({gyroscopeSample(0),
                                                                frameSample(1, 0),
                                                                gyroscopeSample(1.5),
                                                                frameSample(2, 1),
                                                                frameSample(3, 2),
                                                                gyroscopeSample(4)}),
                                                        c.n);
    EXPECT_EQ(drain(*filter).size(), c.delivered);
    InputSample sample;
    // The end must hold. Asking again after `drain` may not resume with the samples still left in
    // the source, such as the gyroscope sample at 4.
    EXPECT_FALSE(filter->next(sample));
  }
}

// Gaps are warned about unless they are allowed; repeats always.
TEST(FilterConsecutiveCheck, WarnsAboutGapsAndRepeats) {
  // After 6 the filter is due to see 7, so 8 is a gap, reported as 7 -> 8. Both later 7s are
  // repeats or steps back after 8 and are reported one by one. The closing gyroscope sample has no
  // frame and must not add a warning.
  std::vector<InputSample> script;
  for (int number : {5, 6, 8, 7, 7}) script.push_back(frameSample(number, number));
  script.push_back(gyroscopeSample(9));
  for (const bool allowGaps : {false, true}) {
    SCOPED_TRACE(allowGaps);
    const auto filter = odometry::createFilterConsecutiveCheck(source(script), allowGaps);
    // The expected warnings come while samples are pulled, so capturing has to surround `drain`.
    // Each round captures afresh, which keeps the output of the two settings apart.
    testing::internal::CaptureStderr();
    const std::vector<InputSample> out = drain(*filter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Quillmere WARN: First frame number is 5.\n") +
                  (allowGaps ? ""
                             : "Quillmere WARN: Frame metadata indices are not consecutive: "
                               "7 -> 8\n") +
                  "Quillmere WARN: missing / duplicate / out-of-order frame 7\n"
                  "Quillmere WARN: missing / duplicate / out-of-order frame 7\n");
    EXPECT_EQ(out.size(), script.size());
  }
  // A recording may start at 0 or 1, or carry -1, without the first-number warning that 5 caused
  // above.
  for (int first : {0, 1, -1}) {
    testing::internal::CaptureStderr();
    const auto quiet =
        odometry::createFilterConsecutiveCheck(source({frameSample(0, first)}), false);
    drain(*quiet);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << first;
  }
}

// One frame record out of order must cost its own frames only: judged against it, every later
// frame would be out of order. Gyroscope samples between frames show that nothing else is lost
// and what passes ahead of a held frame.
TEST(FilterFrameOrder, SkipsTheOneRecordOutOfOrderAndKeepsTheRest) {
  // A frame that jumps ahead may be a stray record or a real gap, and the next frame decides. In
  // the first case 2.5 goes because 0.3 follows; in the third 5.0 stays because 5.1 follows. With
  // no frame after it, 5.0 is kept too. In the last case -1.0 lies before 0.1 as well, so it is
  // the stray one and 2.5 stays.
  struct Case {
    const char* name;
    std::vector<double> frameTimes;
    std::vector<double> expectedFrameTimes;
    bool warned;
  };
  const Case cases[] = {
      {"an early copy of a late line",
       {0.0, 0.1, 0.2, 2.5, 0.3, 0.4},
       {0.0, 0.1, 0.2, 0.3, 0.4},
       true},
      {"a late copy of an early line", {0.0, 0.1, 0.2, 0.05, 0.3}, {0.0, 0.1, 0.2, 0.3}, true},
      {"a gap in the recording", {0.0, 0.1, 0.2, 5.0, 5.1}, {0.0, 0.1, 0.2, 5.0, 5.1}, false},
      {"a jump at the end of the data", {0.0, 0.1, 5.0}, {0.0, 0.1, 5.0}, false},
      {"a jump into a later frame that is earlier still",
       {0.0, 0.1, 2.5, -1.0, 2.6},
       {0.0, 0.1, 2.5, 2.6},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InputSample> script;
    for (size_t i = 0; i < c.frameTimes.size(); ++i) {
      script.push_back(frameSample(c.frameTimes[i], static_cast<int>(i)));
      // The time names the frame this sample follows: 102 comes right after frame 2. Only the last
      // case delivers its frame at 2.5, which has index 2 there, so seeing 102 ahead of it proves
      // that it was held.
      script.push_back(gyroscopeSample(100 + static_cast<double>(i)));
    }
    const auto filter = odometry::createFilterFrameOrder(source(script));
    testing::internal::CaptureStderr();
    std::vector<double> frameTimes;
    std::vector<double> gyroscopeTimes;
    for (const InputSample& sample : drain(*filter)) {
      if (sample.frames) frameTimes.push_back(sample.time);
      if (sample.gyroscope) gyroscopeTimes.push_back(sample.time);
      // A held frame comes out after the samples read after it, before the next frame.
      if (sample.frames && sample.time == 2.5) {
        EXPECT_EQ(gyroscopeTimes.back(), 102);
      }
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(frameTimes, c.expectedFrameTimes);
    // One gyroscope sample was scripted per frame, skipped frames included, so equal counts mean
    // that none was lost.
    EXPECT_EQ(gyroscopeTimes.size(), c.frameTimes.size());
    EXPECT_EQ(errors.find("Skipping the frames of the record") != std::string::npos, c.warned)
        << errors;
  }
}

// The first frame, at 10 s, ties recording time to the clock. The gyroscope sample at 7 s comes
// before that and the one at 10.5 s is no frame, so neither may cause a wait.
TEST(FilterRealTime, WaitsUntilTheWallClockHasCaughtUpWithTheFrames) {
  const auto clock = std::make_shared<replay_test::FakeClock>();
  // Binary fractions keep the whole milliseconds exact.
  const auto filter = odometry::createFilterRealTime(source({gyroscopeSample(7.0),
                                                             frameSample(10.0, 0),
                                                             gyroscopeSample(10.5),
                                                             frameSample(10.125, 1),
                                                             frameSample(10.375, 2),
                                                             frameSample(11.0, 3),
                                                             frameSample(11.0005, 4)}),
                                                     clock);
  InputSample sample;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(filter->next(sample));
  // Four samples were read, but only the frame at 10.125 s had to wait, for the 0.125 s since the
  // first frame.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{0.125}));
  // A slow consumer: the frame at 10.375 s is due already.
  clock->advance(0.5);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(filter->next(sample));
  EXPECT_FALSE(filter->next(sample));
  // 11.0 s is 0.375 s ahead of the 0.625 s passed; 11.0005 s less than a millisecond.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{0.125, 0.375}));
}

TEST(FilterRepeatInput, ShiftsTimesAndFeatureIdsOfEachPass) {
  // The highest id of the pass, 9, is put in the first frame on purpose. Continuing after the last
  // frame's 4 would shift ids by 5 and turn that 4 into 9, an id already taken.
  InputSample first = frameSample(0, 0);
  (*first.frames)[0].features = {{3, 1, 1}, {9, 2, 2}};
  InputSample trigger = gyroscopeSample(5);
  trigger.triggerTag = 4;
  InputSample last = frameSample(10, 1);
  (*last.frames)[0].features = {{4, 1, 1}};
  const auto script = source({first, trigger, last});
  const auto filter = odometry::createFilterRepeatInput(script, 2);
  const std::vector<InputSample> out = drain(*filter);
  ASSERT_EQ(out.size(), 6u);
  // Two passes need one rewind, between them.
  EXPECT_EQ(script->rewinds, 1);
  // Trigger tags are removed in the first pass as well, not only in the repeated one.
  EXPECT_EQ(out[1].triggerTag, -1);
  // The second pass is shifted by the 10 s the data spans plus 0.0001 s, so its first sample comes
  // after the last one of the first pass. The time inside each frame must move along with the
  // sample's.
  EXPECT_DOUBLE_EQ(out[3].time, 10.0001);
  EXPECT_DOUBLE_EQ((*out[3].frames)[0].time, 10.0001);
  EXPECT_DOUBLE_EQ(out[5].time, 20.0001);
  // Ids continue above every id seen so far; frame numbers repeat.
  EXPECT_EQ((*out[3].frames)[0].features[0].id, 13);
  EXPECT_EQ((*out[3].frames)[0].features[1].id, 19);
  EXPECT_EQ((*out[5].frames)[0].features[0].id, 14);
  EXPECT_EQ(out[3].frameNumber, 0);
  EXPECT_EQ(out[4].triggerTag, -1);
}

// The shift is 1001 - 1000 + 0.0001 = 1.0001 s. Counting the leading empty sample as the start
// would make it 1001.0001 s and leave a long hole between the passes.
TEST(FilterRepeatInput, NextPassFollowsTheDataNotTheVersionLine) {
  // A recording starts with its version line, an empty sample at time 0.
  const auto filter = odometry::createFilterRepeatInput(
      source({InputSample(), gyroscopeSample(1000), gyroscopeSample(1001)}), 2);
  const std::vector<InputSample> out = drain(*filter);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_DOUBLE_EQ(out[4].time, 1001.0001);
  EXPECT_DOUBLE_EQ(out[5].time, 1002.0001);
}

// Rewinding happens only when another pass follows, so a source that is played once is left alone.
TEST(FilterRepeatInput, OnePassIsTheInputOnce) {
  const auto script = source({gyroscopeSample(1), gyroscopeSample(2)});
  const auto filter = odometry::createFilterRepeatInput(script, 1);
  EXPECT_EQ(drain(*filter).size(), 2u);
  EXPECT_EQ(script->rewinds, 0);
}

// Window times count from the first frame. In the first case `imu` covers 1 to 2 s and removes
// both parts at i = 3 (1.5 s), but not at i = 2 or 4, which lie on the bounds. `acc` removes one
// part at i = 7 (3.5 s). The open window from 3.5 starts to act at i = 8.
TEST(FilterPauseData, RemovesTheKindsOfActiveWindows) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<bool> accelerometer;  // per sample: part kept
    std::vector<bool> gyroscope;
  };
  // Samples at 0.5 s steps from the first frame (time 100); each carries both IMU parts.
  const Case cases[] = {
      {"imu then acc",
       "imu,1,2:acc,3,4",
       {1, 1, 1, 0, 1, 1, 1, 0, 1, 1},
       {1, 1, 1, 0, 1, 1, 1, 1, 1, 1}},
      {"bounds are strict, equal bounds never active",
       "gyro,1,1.5:gyro,3,3",
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"open end", "acc,3.5,end", {1, 1, 1, 1, 1, 1, 1, 1, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gyroscope sample ahead of the first frame has no window time yet and must keep its part.
    // These two leading samples are why the checks below read `out[i + 2]`.
    std::vector<InputSample> script = {gyroscopeSample(1), frameSample(100, 0)};
    for (int i = 0; i < 10; ++i) {
      InputSample sample = gyroscopeSample(100 + 0.5 * i);
      sample.accelerometer = std::array<double, 3>{0, 0, 1};
      script.push_back(sample);
    }
    const auto filter = odometry::createFilterPauseData(source(script), c.text);
    const std::vector<InputSample> out = drain(*filter);
    ASSERT_EQ(out.size(), script.size());
    EXPECT_TRUE(out[0].gyroscope);
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i + 2].accelerometer.has_value(), c.accelerometer[i]);
      EXPECT_EQ(out[i + 2].gyroscope.has_value(), c.gyroscope[i]);
    }
  }
}

// With the first frame at 10 s, `all,5,6` covers 15 to 16 s. The sample at 15.5 comes out empty
// but still counts, so five samples are delivered.
TEST(FilterPauseData, AllWindowsEmptyOrEndTheInput) {
  std::vector<InputSample> script = {frameSample(10, 0)};
  for (double t : {14.0, 15.5, 16.5, 17.0}) script.push_back(gyroscopeSample(t));
  const auto closed = odometry::createFilterPauseData(source(script), "all,5,6");
  const std::vector<InputSample> out = drain(*closed);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(out[1].gyroscope);
  EXPECT_TRUE(isEmpty(out[2]));
  EXPECT_TRUE(out[3].gyroscope);

  // With no end to the window nothing could follow, so the input stops instead of sending empty
  // samples. The frame at 10 and the sample at 14 are delivered; the one at 15.5 ends it.
  const auto open = odometry::createFilterPauseData(source(script), "all,5,end");
  EXPECT_EQ(drain(*open).size(), 2u);

  // Before the first frame nothing is paused, even inside an "all" window.
  const auto early = odometry::createFilterPauseData(
      source({gyroscopeSample(1), gyroscopeSample(2), frameSample(3, 0)}), "all,-10,end");
  EXPECT_EQ(drain(*early).size(), 2u);
}

// The window runs from 20 to 30 s of recording time, so the frame at 25 loses its frames and its
// images together.
TEST(FilterPauseData, FramesWindowsRemoveFramesWithImages) {
  const auto filter = odometry::createFilterPauseData(
      source({withImages(frameSample(10, 0)), withImages(frameSample(25, 1))}), "frames,10,20");
  const std::vector<InputSample> out = drain(*filter);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].frames);
  EXPECT_FALSE(out[1].frames);
  EXPECT_FALSE(out[1].images);
}

// The text is parsed when the filter is made, so no sample needs to be pulled. Segments that make
// no sense give a warning and construction goes on, and a trailing colon is accepted silently.
TEST(FilterPauseData, WarnsAboutBadSegments) {
  struct Case {
    std::string text;
    std::string warning;
  };
  const Case cases[] = {
      {"gyro,2,1",
       "Quillmere WARN: -pauseData end time 1.000000 before start time 2.000000 for "
       "`gyro`.\n"},
      {"frames,1",
       "Quillmere WARN: Failed parsing -pauseData type `frames,1`. Expected odd number "
       "of tokens.\n"},
      {"camera,1,2", "Quillmere WARN: Failed to parse -pauseData sensor kind `camera`.\n"},
      {"imu,1,2:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStderr();
    odometry::createFilterPauseData(source({}), c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
  }
  // A time that is no number stops the replay's construction with a message naming it.
  for (const char* text : {"imu,a,2", "frames,1,1e999"}) {
    SCOPED_TRACE(text);
    try {
      odometry::createFilterPauseData(source({}), text);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      // `rfind` with position 0 matches only at the start of the message. The second check wants
      // the whole setting quoted too, so that a user can find the bad time in it.
      EXPECT_EQ(std::string(error.what()).rfind("pauseData: `", 0), 0u) << error.what();
      EXPECT_NE(std::string(error.what()).find(std::string("` in `") + text + "`"),
                std::string::npos)
          << error.what();
    }
  }
}

// The same sample is fed three times, so a difference in the output can come only from `toggle`.
// It takes effect from the next sample read, and the gyroscope part passes even while GNSS is
// withheld.
TEST(InputFilterGnssPause, WithholdsGnssWhileOn) {
  InputSample sample = gyroscopeSample(1);
  sample.gnss.emplace();
  const auto filter = odometry::createInputFilterGnssPause(source({sample, sample, sample}));
  InputSample out;
  ASSERT_TRUE(filter->next(out));
  EXPECT_TRUE(out.gnss);
  filter->toggle();
  ASSERT_TRUE(filter->next(out));
  EXPECT_FALSE(out.gnss);
  EXPECT_TRUE(out.gyroscope);
  filter->toggle();
  ASSERT_TRUE(filter->next(out));
  EXPECT_TRUE(out.gnss);
}

// The filters can share one source because it is empty and each of them only has to report the
// end. The repeating filter is not in the list, since it does rewind its source.
TEST(InputFilter, DecoratorsPassTheEndOnAndDoNotForwardRewinds) {
  const auto script = source({});
  std::vector<std::shared_ptr<odometry::InputFilter>> filters = {
      odometry::createFilterFrameSub(script, 2),
      odometry::createFilterImuSub(script, 2),
      odometry::createFilterSkipUntil(script, 1),
      odometry::createFilterMaxFrames(script, 3),
      odometry::createFilterConsecutiveCheck(script, false),
      odometry::createFilterPauseData(script, "imu,1,2"),
      odometry::createInputFilterGnssPause(script),
      odometry::createFilterFrameOrder(script),
      odometry::createFilterRealTime(script, std::make_shared<replay_test::FakeClock>())};
  for (const auto& filter : filters) {
    InputSample sample;
    EXPECT_FALSE(filter->next(sample));
    filter->rewind();
  }
  EXPECT_EQ(script->rewinds, 0);
}

using FilterFactoryDeathTest = testing::Test;

// `EXPECT_DEATH` runs the factory in a child process and matches its stderr against the pattern,
// so the abort does not end the test run. Zero and a negative factor are both refused when the
// filter is made. GoogleTest runs suites whose name ends in `DeathTest` ahead of the others.
TEST_F(FilterFactoryDeathTest, SubsamplingNeedsAPositiveFactor) {
  EXPECT_DEATH(odometry::createFilterFrameSub(source({}), 0), "Quillmere ERROR: .*sample_filters");
  EXPECT_DEATH(odometry::createFilterImuSub(source({}), -1), "Quillmere ERROR: .*sample_filters");
}

}  // namespace
