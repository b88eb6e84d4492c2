/*
 * Exercises a dataset replay from building it to its end, with a stub session and a fake clock in
 * place of the real ones. A typical test writes a JSONL data file and a calibration into a folder,
 * builds a replay over it, runs it, and then reads what reached the shared session log, the
 * callbacks or the clock's list of sleeps. Tests that build several replays in one body put a
 * fresh log, and where needed a fresh clock, into the fixture before the next build, because a
 * replay keeps the ones it was built with. The video tests at the end encode small clips first, so
 * that images come from a decoder instead of being made up from the sizes in the data.
 */
#include "replay/replay.hpp"

#include "codegen/command_line_parameters.hpp"
#include "replay/input_chain.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_builder_data.hpp"

#include "dataset_folder.hpp"
#include "stub_session.hpp"
#include "support/argument_words.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillmere::ColorFormat;
using replay_test::FakeClock;
using replay_test::SessionCall;
using replay_test::SessionLog;

// `x` is the first gyroscope axis and the other two stay 0, so a test can recognise a sample by
// one number.
std::string gyroLine(double time, double x = 1) {
  return nlohmann::json{{"sensor", {{"type", "gyroscope"}, {"values", {x, 0, 0}}}}, {"time", time}}
      .dump();
}

std::string accLine(double time) {
  return nlohmann::json{{"sensor", {{"type", "accelerometer"}, {"values", {2, 0, 9.8}}}},
                        {"time", time}}
      .dump();
}

// A frame-set line; `frames` are the frame objects.
std::string frameLine(double time, int number, const std::vector<nlohmann::json>& frames) {
  return nlohmann::json{{"frames", frames}, {"number", number}, {"time", time}}.dump();
}

// A frame object that carries its own size. With the size present, tests without a video file
// still get an image for the camera; without it the frame is skipped, as
// FramesWithoutImagesAreSkippedWithAWarning shows.
nlohmann::json sized(int camera, int width, int height) {
  return {{"cameraInd", camera}, {"colorFormat", "gray"}, {"width", width}, {"height", height}};
}

// The threads of this process.
size_t threadCount() {
  // Linux lists one directory per thread under /proc/self/task, so the distance from the first
  // entry to the end iterator is the thread count, including the calling thread.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// A joined thread leaves /proc/self/task a moment after the join returns, later on a loaded
// machine: the count once it has stayed put for 100 ms.
size_t settledThreadCount() {
  size_t count = threadCount();
  // Ten equal readings in a row, 10 ms apart, make up the 100 ms. A single different reading sets
  // `steady` back to 0, and there is no upper limit on the wait.
  for (int steady = 0; steady < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = threadCount();
    steady = now == count ? steady + 1 : 0;
    count = now;
  }
  return count;
}

// The count once it has fallen to `expected`, or after 2 s.
size_t threadCountDownTo(size_t expected) {
  // 200 waits of 10 ms give the 2 s. Running out of time is not reported here: the caller sees it
  // because the returned count is still above `expected`.
  for (int waited = 0; threadCount() > expected && waited < 200; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return threadCount();
}

// Fixture for replays over a temporary dataset folder. The log and the clock are shared pointers
// because the replay under test and the test body both use them, and the log is still read after
// the session has been released.
class ReplayTest : public replay_test::DatasetFolderTest {
 protected:
  void SetUp() override {
    DatasetFolderTest::SetUp();
    // Construction throws when no calibration is found, so each test starts with a minimal one
    // that has no cameras. Tests about calibration overwrite or remove it.
    writeFile(path("calibration.json"), R"({"cameras":[]})");
  }

  // A replay over the folder with a stub session and the fake clock.
  std::unique_ptr<quillmere::Replay> build(
      const std::string& yaml = "",
      const std::function<void(replay::ReplayBuilderData&)>& adjust = nullptr) {
    // The YAML goes into the Vio builder before the replay's builder data is made from it.
    // `adjust` runs last, just before build(), so it can replace anything set here, including the
    // folder, the session factory and the clock. Exceptions from construction pass through to the
    // test.
    quillmere::Vio::Builder vioBuilder = quillmere::Vio::builder();
    if (!yaml.empty()) vioBuilder.setConfigurationYAML(yaml);
    quillmere::Replay::Builder builder(
        std::make_shared<replay::ReplayBuilderData>(directory_, vioBuilder));
    replay::ReplayBuilderData& data = replay::replayBuilderData(builder);
    // The factory captures a copy of the pointer, not `this`, so a replay keeps writing to the log
    // that was current when it was built, even if the test assigns a new one to `log_` afterwards.
    const std::shared_ptr<SessionLog> log = log_;
    data.sessionFactory = [log](quillmere::Vio::Builder&) {
      return std::make_unique<replay_test::StubSession>(log);
    };
    data.clock = clock_;
    if (adjust) adjust(data);
    return builder.build();
  }

  // Gives access to the hooks that the public interface lacks, such as filters, sample callbacks
  // and views. The cast is to a reference, so a replay of another type throws std::bad_cast
  // instead of yielding null.
  static replay::InternalReplay& internal(quillmere::Replay& replay) {
    return dynamic_cast<replay::InternalReplay&>(replay);
  }

  // Picks the frame inputs out of the log by exclusion: a call whose name starts with "add" counts
  // as a frame unless it is one of the listed sample inputs. A new non-frame input of the session
  // has to be added to the list, or it will be counted as a frame.
  std::vector<SessionCall> frameCalls() {
    std::vector<SessionCall> frames;
    for (const SessionCall& call : log_->snapshot()) {
      // rfind with position 0 can match only at the start of the name, so this is a prefix test;
      // it leaves out calls such as setInternalSettings.
      if (call.name.rfind("add", 0) == 0 && call.name != "addGyro" && call.name != "addAcc" &&
          call.name != "addTrigger" && call.name != "addGnss" && call.name != "addLidar" &&
          call.name != "addAbsolutePose") {
        frames.push_back(call);
      }
    }
    return frames;
  }

  // Replace these before calling build(), never after it, when a test needs a separate record for
  // each replay.
  std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

// One line of each kind goes in, and the expected names show which of them reach the session. The
// version line causes no call, and of the two triggers only the one with tag 3 arrives: there is a
// single addTrigger, and its value is 3.
TEST_F(ReplayTest, FeedsEveryKindOfSampleInOrderAndReleasesTheSession) {
  // 38 bytes are read back as two lidar points, so a point takes 19 bytes in this file.
  writeFile(path("scan.bin"), std::string(2 * 19, '\0'));
  writeJsonl(
      {R"({"version":"1.0.0"})",
       gyroLine(1),
       accLine(1.1),
       R"({"gps":{"accuracy":2,"altitude":3,"latitude":60,"longitude":24,"verticalAccuracy":3},"time":1.2})",
       R"({"lidar":{"dataFile":"scan.bin","model":"Livox MID-70"},"time":1.3})",
       R"({"externalPose":{"orientationVariance":0.25,"position":{"x":1,"y":2,"z":3},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},"time":1.4})",
       R"({"time":1.5,"trigger":{"tag":0}})",
       R"({"time":1.6,"trigger":{"tag":3}})",
       frameLine(1.7,
                 0,
                 {nlohmann::json{
                     {"cameraInd", 0}, {"colorFormat", "none"}, {"width", 64}, {"height", 48}}})});
  std::unique_ptr<quillmere::Replay> replay = build("useStereo: false");
  replay->runReplay();
  EXPECT_EQ(log_->names(),
            (std::vector<std::string>{"addGyro",
                                      "addAcc",
                                      "addGnss",
                                      "addLidar",
                                      "addAbsolutePose",
                                      "addTrigger",
                                      "addMonoFeatures"}));
  const std::vector<SessionCall> calls = log_->snapshot();
  // The recorded vertical accuracy of 3 is a standard deviation and reaches the session squared,
  // as 9.
  EXPECT_EQ(calls[2].value, 60 + 9);  // latitude and the vertical variance
  EXPECT_EQ(calls[3].features, 2u);   // lidar points
  EXPECT_EQ(calls[4].value, 0.25);
  EXPECT_EQ(calls[5].value, 3);
  EXPECT_EQ(calls[6].width, 64);
  EXPECT_TRUE(log_->released);
  // Once the data has run out the session is gone: getVio() returns null and a further
  // replayOneLine() returns false instead of throwing.
  EXPECT_EQ(internal(*replay).getVio(), nullptr);
  EXPECT_FALSE(replay->replayOneLine());
}

// The session input depends on three things together: the stereo setting, the frame-set arguments,
// and whether the first or second frame is a depth image and is aligned. Each case replays one
// line with number 7 and time 1 and expects exactly one frame call that carries both values
// through.
TEST_F(ReplayTest, ChoosesTheFrameInputByConfigurationAndFrameKind) {
  const std::vector<nlohmann::json> mono = {sized(0, 8, 6)};
  const std::vector<nlohmann::json> stereo = {sized(0, 8, 6), sized(1, 8, 6)};
  nlohmann::json depth = sized(0, 8, 6);
  // The `depthScale` key marks a frame as depth. `aligned` is left out in the aligned variants, so
  // a missing key has to mean aligned; the unaligned ones set it to false.
  depth["depthScale"] = 0.001;
  depth["colorFormat"] = "gray16";
  nlohmann::json unalignedDepth = depth;
  unalignedDepth["aligned"] = false;
  nlohmann::json secondDepth = sized(1, 8, 6);
  secondDepth["depthScale"] = 0.002;
  nlohmann::json unalignedSecondDepth = secondDepth;
  unalignedSecondDepth["aligned"] = false;
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<nlohmann::json> frames;
    std::vector<std::string> arguments;
    std::string input;
    // Images handed to the session. It is 0 for mono depth, where the frame arrives as features
    // without a picture.
    int images;
  };
  const Case cases[] = {
      {"mono image", "useStereo: false", mono, {}, "addMonoFrame", 1},
      {"stereo images", "useStereo: true", stereo, {}, "addStereoFrame", 2},
      {"mono depth is features only", "useStereo: false", {depth}, {}, "addMonoFeatures", 0},
      {"stereo, depth first",
       "useStereo: true",
       {depth, sized(1, 8, 6)},
       {},
       "addMonoFeaturesWithDepth",
       2},
      {"stereo, unaligned depth first",
       "useStereo: true",
       {unalignedDepth, sized(1, 8, 6)},
       {},
       "addMonoFeaturesWithDepthCamera",
       2},
      {"colour and depth pair",
       "useStereo: true",
       {sized(0, 8, 6), secondDepth},
       {},
       "addFrameWithResizedDepth",
       2},
      {"colour and depth camera",
       "useStereo: true",
       {sized(0, 8, 6), unalignedSecondDepth},
       {},
       "addFrameWithDepthCamera",
       2},
      {"frame sets", "useStereo: true", stereo, {"-useFrameSets"}, "addFrameSetFromInput", 2},
      {"input frame sets", "useStereo: false", stereo, {"-useInputFrameSets"}, "addFrameSet", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh log the calls of earlier cases would add up and the count of one frame below
    // would fail from the second case on.
    log_ = std::make_shared<SessionLog>();
    writeJsonl({frameLine(1, 7, c.frames)});
    // Declared before the replay, and therefore destroyed after it, because the builder data is
    // given its argv and not a copy made here.
    ArgumentWords words(c.arguments);
    std::unique_ptr<quillmere::Replay> replay =
        build(c.yaml, [&words](replay::ReplayBuilderData& data) {
          data.argumentCount = words.argc();
          data.arguments = words.argv();
        });
    replay->runReplay();
    const std::vector<SessionCall> frames = frameCalls();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].name, c.input);
    EXPECT_EQ(frames[0].frameNumber, 7);
    EXPECT_EQ(frames[0].time, 1);
    EXPECT_EQ(frames[0].images, c.images);
  }
}

// One warning line for the first skipped frame; the next ones are only counted.
TEST_F(ReplayTest, FramesWithoutImagesAreSkippedWithAWarning) {
  // No video, and elements without a size: the blank images cannot be made.
  writeJsonl({frameLine(1, 0, {nlohmann::json{{"cameraInd", 0}, {"colorFormat", "gray"}}}),
              gyroLine(2),
              frameLine(3, 1, {})});
  // Both frames are dropped in different ways: frame 0 has an element but no size, and frame 1 has
  // no elements at all. Neither reaches the session or the sample callback, so the single callback
  // counted below belongs to the gyroscope sample between them.
  std::unique_ptr<quillmere::Replay> replay = build("useStereo: false");
  int callbacks = 0;
  internal(*replay).setSampleCallback(
      [&callbacks](odometry::InputSample&, double) { ++callbacks; });
  // Capturing has to begin before the run, since the warning is written during it.
  // GetCapturedStderr() ends the capture and gives back the text.
  testing::internal::CaptureStderr();
  replay->runReplay();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Skipping frame 0: no image of camera 0."), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Skipping frame 1"), std::string::npos) << errors;
  EXPECT_EQ(log_->names(), (std::vector<std::string>{"addGyro"}));
  EXPECT_EQ(callbacks, 1);
}

// With an extended callback set, frames are numbered from 1 in order of arrival, so the recorded
// numbers 40, 41 and 42 come out as 1, 2 and 3. The trigger keeps its own tag 9 and takes no
// number, which gives the sequence 1, 9, 2, 3.
TEST_F(ReplayTest, ExtendedCallbackNumbersFramesAndGetsTheirImages) {
  writeJsonl({frameLine(1, 40, {sized(0, 8, 6)}),
              R"({"time":1.5,"trigger":{"tag":9}})",
              frameLine(2, 41, {sized(0, 8, 6)}),
              frameLine(3, 42, {sized(0, 8, 6)})});
  std::unique_ptr<quillmere::Replay> replay = build("useStereo: false");
  std::vector<int> tags;
  std::vector<size_t> frameCounts;
  std::vector<std::shared_ptr<const quillmere::Frame>> firstFrames;
  replay->setExtendedOutputCallback(
      [&](std::shared_ptr<const quillmere::VioOutput> output,
          const std::vector<std::shared_ptr<const quillmere::Frame>>& frames) {
        tags.push_back(output->tag);
        frameCounts.push_back(frames.size());
        // The output of a trigger comes with an empty list, so the first element may be taken only
        // after this check.
        if (!frames.empty()) firstFrames.push_back(frames[0]);
      });
  int plain = 0;
  // Both callbacks stay active side by side: the plain one is set second and still sees all four
  // outputs, without pushing out the extended one.
  replay->setOutputCallback([&plain](std::shared_ptr<const quillmere::VioOutput>) { ++plain; });
  replay->runReplay();
  EXPECT_EQ(tags, (std::vector<int>{1, 9, 2, 3}));
  EXPECT_EQ(frameCounts, (std::vector<size_t>{1, 0, 1, 1}));
  EXPECT_EQ(plain, 4);
  ASSERT_EQ(firstFrames.size(), 3u);
  EXPECT_EQ(firstFrames[0]->index, 0);
  ASSERT_TRUE(firstFrames[0]->image);
  EXPECT_EQ(firstFrames[0]->image->getWidth(), 8);
  EXPECT_EQ(firstFrames[0]->cameraPose.pose.time, 1);
  const std::vector<SessionCall> frames = frameCalls();
  ASSERT_EQ(frames.size(), 3u);
  // The running number is also what the session receives, not just what the output reports: the
  // third frame call carries 3 where the data says 42.
  EXPECT_EQ(frames[2].frameNumber, 3);
}

// Frames wait until their data time, divided by the speed, has passed since the first frame. At
// speed 2 a step of 0.1 s becomes a sleep of 0.05 s. A speed of 0 or below turns pacing off, and
// samples other than frames report a delay of 0.
TEST_F(ReplayTest, PacesFramesToTheClockAtThePlaybackSpeed) {
  struct Case {
    const char* name;
    double speed;
    std::vector<double> frameTimes;
    double work;  // seconds the session takes per frame
    // Sleeps asked of the fake clock. The first frame starts the timing and causes none, so there
    // are fewer sleeps than frames.
    std::vector<double> sleeps;
    // A delay is reported even when it is not slept. From 10.0 to 15.0 the callback is told 5.0,
    // yet the clock has no such sleep, and the next frame at 15.1 waits 0.1 because the gap has
    // moved the time base along.
    std::vector<double> delays;  // reported to the sample callback, frames only
  };
  const Case cases[] = {
      {"real time", 1.0, {10.0, 10.1, 10.2}, 0, {0.1, 0.1}, {0, 0.1, 0.1}},
      {"twice as fast", 2.0, {10.0, 10.1, 10.2}, 0, {0.05, 0.05}, {0, 0.05, 0.05}},
      {"unlimited", -1.0, {10.0, 10.1, 10.2}, 0, {}, {0, 0, 0}},
      {"zero", 0.0, {10.0, 10.1}, 0, {}, {0, 0}},
      {"a gap is not waited for", 1.0, {10.0, 15.0, 15.1}, 0, {0.1}, {0, 5.0, 0.1}},
      {"a gap at speed 2 shifts by its data time",
       2.0,
       {10.0, 20.0, 20.2},
       0,
       {0.1},
       {0, 5.0, 0.1}},
      {"late frames are fed at once", 1.0, {10.0, 10.1, 10.2, 10.5}, 0.25, {}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<SessionLog>();
    clock_ = std::make_shared<FakeClock>();
    const std::shared_ptr<FakeClock> clock = clock_;
    const double work = c.work;
    // Stands for a slow session. With 0.25 s of work per frame, the frame at 10.1 is due at 0.1
    // but comes up at 0.25, the one at 10.2 is due at 0.2 but comes up at 0.5, and the one at 10.5
    // is due at 0.5 but comes up at 0.75. All are late, so nothing sleeps.
    log_->onFrame = [clock, work] { clock->advance(work); };
    // This sample lies one second before the first frame. The first frame still reports a delay of
    // 0, which shows that timing starts at a frame and not at the first sample.
    std::vector<std::string> lines = {gyroLine(9.0)};
    for (size_t i = 0; i < c.frameTimes.size(); ++i) {
      lines.push_back(frameLine(c.frameTimes[i], static_cast<int>(i), {sized(0, 8, 6)}));
      lines.push_back(gyroLine(c.frameTimes[i] + 0.01));
    }
    writeJsonl(lines);
    std::unique_ptr<quillmere::Replay> replay = build("useStereo: false");
    replay->setPlaybackSpeed(c.speed);
    std::vector<double> delays;
    internal(*replay).setSampleCallback([&delays](odometry::InputSample& sample, double delay) {
      if (sample.frames) {
        delays.push_back(delay);
      } else {
        EXPECT_EQ(delay, 0);
      }
    });
    replay->runReplay();
    const std::vector<double> sleeps = clock_->sleeps();
    // The sizes are asserted first so that the loop below cannot read past the end of the expected
    // values. The tolerance is there because differences such as 10.1 - 10.0 are not exact in
    // floating point.
    ASSERT_EQ(sleeps.size(), c.sleeps.size());
    for (size_t i = 0; i < sleeps.size(); ++i) EXPECT_NEAR(sleeps[i], c.sleeps[i], 1e-9) << i;
    ASSERT_EQ(delays.size(), c.delays.size());
    for (size_t i = 0; i < delays.size(); ++i) EXPECT_NEAR(delays[i], c.delays[i], 1e-9) << i;
  }
}

// The speed in force at the first frame is kept for the rest of the run. The frames are 0.4 s
// apart, so a speed of 4 taking effect would show up as a sleep of 0.1 instead of 0.4.
TEST_F(ReplayTest, SpeedChangesAfterTheFirstFrameDoNotChangePacing) {
  writeJsonl({frameLine(10.0, 0, {sized(0, 8, 6)}), frameLine(10.4, 1, {sized(0, 8, 6)})});
  std::unique_ptr<quillmere::Replay> replay = build("useStereo: false");
  std::promise<void> paced;
  std::future<void> firstFed = paced.get_future();
  internal(*replay).setSampleCallback(
      [&paced, first = true](odometry::InputSample&, double) mutable {
        // The callback runs again for the second frame, and setting a promise twice throws
        // std::future_error, hence the flag.
        if (first) paced.set_value();
        first = false;
      });
  ASSERT_TRUE(replay->replayOneLine());
  // Waits until the first frame has reached the callback, so the speed change below is certain to
  // come after it even if samples are fed on another thread.
  firstFed.wait();
  replay->setPlaybackSpeed(4.0);
  replay->runReplay();
  const std::vector<double> sleeps = clock_->sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_NEAR(sleeps[0], 0.4, 1e-9);
}

// Skipping the VIO cuts out just the calls into the session. The sample callback still runs for
// all three samples, with the usual delay of 0.5 for the frame at 1.5, and the session is still
// released at the end.
TEST_F(ReplayTest, SkipVioOnlyPacesAndReports) {
  writeJsonl(
      {gyroLine(1), frameLine(1.0, 0, {sized(0, 8, 6)}), frameLine(1.5, 1, {sized(0, 8, 6)})});
  std::unique_ptr<quillmere::Replay> replay = build("useStereo: false");
  replay->setSkipVio(true);
  std::vector<double> delays;
  internal(*replay).setSampleCallback(
      [&delays](odometry::InputSample&, double delay) { delays.push_back(delay); });
  replay->runReplay();
  EXPECT_TRUE(log_->names().empty());
  EXPECT_EQ(delays, (std::vector<double>{0, 0, 0.5}));
  EXPECT_TRUE(log_->released);
}

TEST_F(ReplayTest, SampleFilterDropsSamplesButTheLoopGoesOn) {
  writeJsonl({gyroLine(1), accLine(1.1), gyroLine(1.2)});
  std::unique_ptr<quillmere::Replay> replay = build("useStereo: false");
  // The filter returns true to keep a sample. This one rejects those with a gyroscope reading, so
  // two of the three lines are dropped.
  internal(*replay).setSampleFilter(
      [](odometry::InputSample& sample) { return !sample.gyroscope.has_value(); });
  int lines = 0;
  while (replay->replayOneLine()) ++lines;
  // replayOneLine() returns true for a dropped sample as well. Otherwise the first line, which is
  // filtered out, would end the loop with a count of 0.
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(log_->names(), (std::vector<std::string>{"addAcc"}));
}

// Turns the view handed back by addVisualization() into the recording type of the stub. The result
// is a plain reference and does not keep the view alive.
template <typename View>
View& viewOf(const std::shared_ptr<quillmere::Visualization>& view) {
  return dynamic_cast<View&>(*view);
}

// Adding a second view of the same kind takes the place of the first, which then gets no samples.
// The recorded pairs are value and time: the gyroscope's x of 5 at time 1 is stored as {5, 1}.
TEST_F(ReplayTest, FeedsSignalViewsFromSamplesAndOutputs) {
  writeJsonl({gyroLine(1, 5), accLine(1.1), frameLine(2, 0, {sized(0, 8, 6)})});
  std::unique_ptr<quillmere::Replay> replay = build("useStereo: false");
  auto& hooks = internal(*replay);
  auto& replaced = viewOf<replay_test::RecordingSignal>(hooks.addVisualization("GYROSCOPE"));
  auto& gyroscope = viewOf<replay_test::RecordingSignal>(hooks.addVisualization("GYROSCOPE"));
  auto& velocity = viewOf<replay_test::RecordingSignal>(hooks.addVisualization("VELOCITY"));
  // Set after the views were added, to show that a user's callback does not take the outputs away
  // from the velocity view.
  replay->setOutputCallback([](std::shared_ptr<const quillmere::VioOutput>) {});
  replay->runReplay();
  EXPECT_TRUE(replaced.samples.empty());
  EXPECT_EQ(gyroscope.samples, (std::vector<std::pair<double, double>>{{5, 1}}));
  // The stub's output velocity x is the frame time.
  EXPECT_EQ(velocity.samples, (std::vector<std::pair<double, double>>{{2, 2}}));
}

// The reference tracks are collected when the view is added: nothing has been replayed here, yet
// the view already holds positions from the whole file. Ground truth and external poses arrive as
// positions, GPS separately as coordinates.
TEST_F(ReplayTest, PoseViewGetsTheDatasetsReferenceTracksOnce) {
  writeJsonl({
      R"({"groundTruth":{"position":{"x":1,"y":2,"z":3}},"time":1})",
      R"({"externalPose":{"position":{"x":4,"y":0,"z":0}},"time":2})",
      R"({"gps":{"accuracy":2,"altitude":3,"latitude":60,"longitude":24},"time":3})",
      gyroLine(4),
  });
  // External poses are switched off for the session, and the view is told so, but their track is
  // still passed on for display.
  std::unique_ptr<quillmere::Replay> replay = build("useStereo: false\nuseExternalPoses: false");
  auto& pose = viewOf<replay_test::RecordingPose>(internal(*replay).addVisualization("POSE"));
  ASSERT_EQ(pose.calls.size(), 1u);
  const replay_test::RecordingPose::Call& call = pose.calls[0];
  EXPECT_FALSE(call.useExternalPoses);
  EXPECT_EQ(call.references.at(api::PoseHistory::GROUND_TRUTH).at(0).position.z, 3);
  EXPECT_EQ(call.references.at(api::PoseHistory::EXTERNAL_POSE).size(), 1u);
  EXPECT_EQ(call.gnss.at(api::PoseHistory::GPS).at(0).coordinates.latitude, 60);
}

// Two separate refusals with different exception types: an unknown kind throws
// std::invalid_argument, and kinds are case sensitive; adding a known kind after the end throws
// std::runtime_error.
TEST_F(ReplayTest, ViewsOfUnknownKindsOrAfterTheEndAreRefused) {
  writeJsonl({gyroLine(1)});
  std::unique_ptr<quillmere::Replay> replay = build();
  auto& hooks = internal(*replay);
  try {
    hooks.addVisualization("video");
    FAIL() << "a lower-case kind was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unsupported visualization type: video.");
  }
  hooks.setInternalSettings(api::InternalSettings{});
  replay->runReplay();
  EXPECT_THROW(hooks.addVisualization("POSE"), std::runtime_error);
  // Unlike adding a view, changing the settings after the end is silently ignored. The log below
  // holds one setInternalSettings call, the one made before the run.
  hooks.setInternalSettings(api::InternalSettings{});
  EXPECT_EQ(log_->names(), (std::vector<std::string>{"setInternalSettings", "addGyro"}));
}

// Covers four ways to stop: closing before anything was read, closing while a started thread is
// running, destroying a replay with a running thread, and closing after a partial run on the
// caller's thread. In each of them the session must have been released.
TEST_F(ReplayTest, CloseStopsTheReplayThreadAndIsRepeatable) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back(gyroLine(i));
  writeJsonl(lines);
  {
    std::unique_ptr<quillmere::Replay> replay = build();
    replay->close();
    replay->close();
    EXPECT_FALSE(replay->replayOneLine());
    EXPECT_TRUE(log_->released);
  }
  log_ = std::make_shared<SessionLog>();
  {
    std::unique_ptr<quillmere::Replay> replay = build();
    replay->setPlaybackSpeed(-1);
    replay->startReplay();
    // A second start must not replay the data twice. How far the thread gets before close() is a
    // matter of timing, so only an upper bound of 200 samples can be checked.
    replay->startReplay();
    replay->close();
    EXPECT_TRUE(log_->released);
    EXPECT_LE(log_->snapshot().size(), 200u);
  }
  log_ = std::make_shared<SessionLog>();
  {
    // Destroyed with a started thread.
    std::unique_ptr<quillmere::Replay> replay = build();
    replay->startReplay();
  }
  EXPECT_TRUE(log_->released);
  log_ = std::make_shared<SessionLog>();
  {
    // A caller that stops reading (Ctrl-C in Python) leaves the replay open; close then ends the
    // session as the end of the data would, after the samples already read, and stops the
    // replay's own threads.
    const size_t threadsBefore = settledThreadCount();
    std::unique_ptr<quillmere::Replay> replay = build();
    int lines = 0;
    // The condition is asked after a line has been read: it returns true for counts 1 and 2 and
    // false for 3, by which time three lines have gone in. That is why three samples are expected
    // after close().
    internal(*replay).runReplayWhile([&lines] { return ++lines < 3; });
    EXPECT_GT(threadCount(), threadsBefore);
    EXPECT_FALSE(log_->released);
    replay->close();
    EXPECT_TRUE(log_->released);
    EXPECT_EQ(log_->snapshot().size(), 3u);
    // The baseline was taken after the threads of the earlier blocks had settled; otherwise their
    // late exits could lower the count and hide a thread left behind by this replay.
    EXPECT_EQ(threadCountDownTo(threadsBefore), threadsBefore);
    EXPECT_THROW(internal(*replay).toggleInputFilter(0), std::runtime_error);
  }
}

// Setting callbacks or the debug visualizer once the session is gone must neither throw nor add a
// call to the log.
TEST_F(ReplayTest, SettersAfterTheEndFindNoSession) {
  writeJsonl({gyroLine(1)});
  std::unique_ptr<quillmere::Replay> replay = build();
  replay->runReplay();
  replay->setOutputCallback([](std::shared_ptr<const quillmere::VioOutput>) {});
  replay->setExtendedOutputCallback(
      [](std::shared_ptr<const quillmere::VioOutput>,
         const std::vector<std::shared_ptr<const quillmere::Frame>>&) {});
  internal(*replay).setDebugVisualizer(nullptr);
  EXPECT_EQ(log_->names(), (std::vector<std::string>{"addGyro"}));
}

// Filters can be toggled between lines, and a toggle affects a replay that is already under way.
// Three equal GPS fixes go in and two reach the session; the log compares names alone, so it does
// not show which one was held back.
TEST_F(ReplayTest, ToggledFiltersStackOnTheChain) {
  writeJsonl({R"({"gps":{"accuracy":2,"altitude":3,"latitude":60,"longitude":24},"time":1})",
              R"({"gps":{"accuracy":2,"altitude":3,"latitude":60,"longitude":24},"time":2})",
              R"({"gps":{"accuracy":2,"altitude":3,"latitude":60,"longitude":24},"time":3})"});
  std::unique_ptr<quillmere::Replay> replay = build();
  replay::InternalReplay& hooks = internal(*replay);
  hooks.toggleInputFilter(2);
  ASSERT_TRUE(replay->replayOneLine());
  hooks.toggleInputFilter(0);
  ASSERT_TRUE(replay->replayOneLine());
  hooks.toggleInputFilter(0);
  replay->runReplay();
  EXPECT_EQ(log_->names(), (std::vector<std::string>{"addGnss", "addGnss"}));
}

// Checks which source wins when several set the same parameter. The data lives in the subfolder
// `run`, so the YAML file next to it is found in the parent folder. The replays are built but
// never run, as getParameters() is usable straight after construction.
TEST_F(ReplayTest, ParameterSourcesOverrideInOrder) {
  std::filesystem::create_directories(path("run"));
  writeFile(path("vio_config.yaml"), "maxTracks: 11\nimuSubsampling: 2\n");
  writeFile(path("run/calibration.json"), R"({"cameras":[]})");
  const std::string folder = directory_;
  // build() and writeJsonl() work on the current folder, so from here on they use the subfolder.
  // The original is put back at the end of the test.
  directory_ = path("run");
  writeJsonl({});
  struct Case {
    const char* name;
    std::string yaml;
    std::string json;
    std::vector<std::string> arguments;
    int maxTracks;
    bool vioThread;
    int verbosity;
  };
  const Case cases[] = {
      {"parent's file", "", "", {}, 11, false, 1},
      {"builder's YAML wins", "maxTracks: 22\nvioThread: true", "", {}, 22, false, 1},
      {"JSON may set the forced value", "", R"({"vioThread":"true"})", {}, 11, true, 1},
      {"log level 2", "", "", {"-logLevel=2"}, 11, false, 2},
      {"log level 5", "", "", {"-logLevel=5", "-maxTracks=33"}, 33, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgumentWords words(c.arguments);
    std::unique_ptr<quillmere::Replay> replay = build(c.yaml, [&](replay::ReplayBuilderData& data) {
      if (!c.json.empty()) data.vioBuilder.setConfigurationJSON(c.json);
      data.argumentCount = words.argc();
      data.arguments = words.argv();
    });
    const odometry::Parameters& parameters = internal(*replay).getParameters();
    EXPECT_EQ(parameters.tracker.maxTracks, c.maxTracks);
    EXPECT_EQ(parameters.odometry.vioThread, c.vioThread);
    EXPECT_FALSE(parameters.odometry.discardOutputsWhenFull);
    EXPECT_EQ(parameters.verbosity, c.verbosity);
    // Set nowhere but in the parent's file, so it proves that the file is merged with the other
    // sources and not replaced by them.
    EXPECT_EQ(parameters.tracker.imuSubsampling, 2);
  }
  directory_ = folder;
}

// A misspelt key stops construction and is named in the message, instead of being ignored.
TEST_F(ReplayTest, UnknownParameterKeysThrow) {
  writeJsonl({});
  try {
    build("notAParameter: 1");
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "invalid parameter(s): notAParameter");
  }
}

TEST_F(ReplayTest, RefusesToRecordIntoTheReplayedFolder) {
  writeJsonl({gyroLine(1)});
  EXPECT_THROW(build("",
                     [this](replay::ReplayBuilderData& data) {
                       // The added "/." spells the same folder differently, so comparing the two
                       // strings as they stand would not notice that they match.
                       data.vioBuilder.setRecordingFolder(directory_ + "/.");
                     }),
               std::runtime_error);
  // Nothing was written over the data.
  EXPECT_EQ(readFile(path("data.jsonl")), gyroLine(1) + "\n");
}

// Each case breaks one thing in an otherwise usable folder and expects the exact message.
// `prepare` changes files before the build, and `adjust` changes the builder data after the
// arguments have been set, so either may be a no-op.
TEST_F(ReplayTest, ConstructionThrowsOnBadInputsWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> arguments;
    std::function<void(replay::ReplayBuilderData&)> adjust;
    std::string message;
  };
  const Case cases[] = {
      {"no folder",
       [] {},
       {},
       [](replay::ReplayBuilderData& data) { data.dataFolder = ""; },
       "no dataFolder"},
      {"custom parameters missing",
       [] {},
       {},
       [](replay::ReplayBuilderData& data) { data.customParametersPath = "/no/such.yaml"; },
       "Custom parameters not found at /no/such.yaml."},
      {"an empty folder",
       [this] { std::filesystem::remove(path("data.jsonl")); },
       {},
       nullptr,
       "Could not open " + path("data.jsonl") + "."},
      {"a video that does not open",
       [this] { writeFile(path("data.mkv"), "not a video"); },
       {},
       nullptr,
       "Could not open video: " + path("data.mkv")},
      {"custom calibration missing",
       [] {},
       {"-calibrationPath=/no/such.json"},
       nullptr,
       "Custom calibration not found at /no/such.json."},
      {"no calibration",
       [this] { std::filesystem::remove(path("calibration.json")); },
       {},
       nullptr,
       "No calibration found. Place `calibration.json` in the data folder."},
      {"calibration not JSON",
       [this] { writeFile(path("calibration.json"), "{"); },
       {},
       nullptr,
       "The calibration is not valid JSON."},
      {"a video file without ffmpeg",
       [this] { writeFile(path("rgb_video.mp4"), ""); },
       {},
       [](replay::ReplayBuilderData& data) { data.ffmpeg = false; },
       "Only ImageReader is supported in this build."},
      {"OpenVX asked for", [] {}, {"-openvx=true"}, nullptr, "Compiled without OpenVX support."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the data file and the calibration that an earlier case may have removed or
    // overwritten. It has to come before prepare(), which would otherwise have its change undone.
    writeJsonl({});
    writeFile(path("calibration.json"), R"({"cameras":[]})");
    c.prepare();
    ArgumentWords words(c.arguments);
    try {
      build("", [&](replay::ReplayBuilderData& data) {
        data.argumentCount = words.argc();
        data.arguments = words.argv();
        if (c.adjust) c.adjust(data);
      });
      // Records the failure and goes on with the next case, where FAIL() would leave the test at
      // once.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // A leftover video would make the following cases fail with the wrong message. Removing a file
    // that does not exist is not an error for std::filesystem::remove.
    for (const char* name : {"data.mkv", "rgb_video.mp4"}) std::filesystem::remove(path(name));
  }
}

// Adds nothing to the fixture; the separate suite name lets the tests that encode videos be
// selected or left out with a test filter.
class VideoReplayTest : public ReplayTest {};

// Three frames repeated twice give six calls, indexes 0 to 2 for the first pass and 3 to 5 for the
// second. Only the target width is given: 64 x 48 scaled to width 32 keeps its proportions and
// becomes 32 x 24.
TEST_F(VideoReplayTest, ReplaysAVideoTwiceWithRestartAndResize) {
  std::vector<cv::Mat> frames;
  for (int k = 0; k < 3; ++k) frames.push_back(replay_test::patternFrame(k, 64, 48, CV_8UC1));
  replay_test::encodeVideo(path("data.mkv"), frames, "gray");
  std::vector<std::string> lines = {R"({"version":"1.0.0"})"};
  for (int k = 0; k < 3; ++k) {
    lines.push_back(
        frameLine(1 + 0.1 * k, k, {nlohmann::json{{"cameraInd", 0}, {"colorFormat", "gray"}}}));
  }
  writeJsonl(lines);
  std::unique_ptr<quillmere::Replay> replay =
      build("useStereo: false\nrepeatInput: 2\ntargetFrameWidth: [32]");
  replay->setPlaybackSpeed(-1);
  replay->runReplay();
  const std::vector<SessionCall> calls = frameCalls();
  ASSERT_EQ(calls.size(), 6u);
  for (const SessionCall& call : calls) {
    EXPECT_EQ(call.width, 32);
    EXPECT_EQ(call.height, 24);
    EXPECT_EQ(call.format, ColorFormat::GRAY);
  }
  // The second pass starts from the video's first frame again.
  EXPECT_EQ(calls[3].firstPixel, calls[0].firstPixel);
  // Makes sure the test pattern changes from frame to frame, as otherwise the comparison before it
  // would hold even without a restart of the video.
  EXPECT_NE(calls[1].firstPixel, calls[0].firstPixel);
  // The times of the second pass are moved past those of the first, although the file gives the
  // same ones again, so the session sees time going forward.
  EXPECT_GT(calls[3].time, calls[2].time);
}

// The factor is the recorded rate divided by the target, rounded: 30 / 10 keeps every third frame,
// while 30 / 40 = 0.75 rounds to 1 and keeps them all. An explicit `frameSubsampling` of 4 is used
// as it is. The frames keep their recorded numbers, so the gaps show what was dropped.
TEST_F(VideoReplayTest, DerivesFrameSubsamplingFromTheRecordedRate) {
  std::vector<cv::Mat> frames;
  for (int k = 0; k < 9; ++k) frames.push_back(replay_test::patternFrame(k, 16, 12, CV_8UC1));
  replay_test::encodeVideo(path("data.mkv"), frames, "gray");
  std::vector<std::string> lines;
  for (int k = 0; k < 9; ++k) {
    lines.push_back(
        frameLine(k / 30.0, k, {nlohmann::json{{"cameraInd", 0}, {"colorFormat", "gray"}}}));
  }
  writeJsonl(lines);
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {"target 10 of 30", "targetFps: 10", {0, 3, 6}},
      {"target 40 rounds to 1", "targetFps: 40", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"explicit factor", "frameSubsampling: 4", {0, 4, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<SessionLog>();
    std::unique_ptr<quillmere::Replay> replay = build("useStereo: false\n" + c.yaml);
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    std::vector<int> numbers;
    for (const SessionCall& call : frameCalls()) numbers.push_back(call.frameNumber);
    EXPECT_EQ(numbers, c.numbers);
  }
}

// A second video beside the main one supplies extra frames to the extended callback. They come
// first in the list with index 2, ahead of the primary camera's frame, and carry a camera and a
// pose derived from the primary camera through rgbToPrimary.
TEST_F(VideoReplayTest, AuxiliaryFramesFollowTheirCameraPose) {
  std::vector<cv::Mat> frames;
  for (int k = 0; k < 3; ++k) frames.push_back(replay_test::patternFrame(k, 16, 12, CV_8UC1));
  replay_test::encodeVideo(path("data.mkv"), frames, "gray");
  std::vector<cv::Mat> colour;
  for (int k = 0; k < 3; ++k) colour.push_back(replay_test::patternFrame(k, 16, 12, CV_8UC3));
  replay_test::encodeVideo(path("aux.mkv"), colour, "rgb24");
  // The new name is the one under which the replay looks for the auxiliary video.
  std::filesystem::rename(path("aux.mkv"), path("rgb_video.mp4"));
  writeFile(path("calibration.json"),
            R"({"cameras":[],"auxiliary":{"rgbToPrimary":[[1,0,0],[0,1,0],[0,0,1]],)"
            R"("focalLengthX":10,"focalLengthY":10,"principalPointX":8,"principalPointY":6,)"
            R"("imageWidth":16,"imageHeight":12}})");
  std::vector<std::string> lines;
  for (int k = 0; k < 3; ++k) {
    lines.push_back(
        frameLine(1 + k, k, {nlohmann::json{{"cameraInd", 0}, {"colorFormat", "gray"}}}));
  }
  writeJsonl(lines);
  std::unique_ptr<quillmere::Replay> replay = build("useStereo: false");
  replay->setPlaybackSpeed(-1);
  std::vector<std::shared_ptr<const quillmere::Frame>> auxiliary;
  replay->setExtendedOutputCallback(
      [&auxiliary](std::shared_ptr<const quillmere::VioOutput>,
                   const std::vector<std::shared_ptr<const quillmere::Frame>>& list) {
        // Inside a lambda, ASSERT_EQ returns from the lambda alone and the replay continues, so
        // the number of collected frames is checked again after the run.
        ASSERT_EQ(list.size(), 2u);
        auxiliary.push_back(list[0]);
      });
  replay->runReplay();
  ASSERT_EQ(auxiliary.size(), 3u);
  for (const auto& frame : auxiliary) {
    EXPECT_EQ(frame->index, 2);
    ASSERT_TRUE(frame->image);
    EXPECT_EQ(frame->image->getWidth(), 16);
    ASSERT_TRUE(frame->cameraPose.camera);
    // A three-row rgbToPrimary is a rotation: camera 0's position (x = 0) stays.
    EXPECT_EQ(frame->cameraPose.pose.position.x, 0);
    // With the identity as rgbToPrimary the auxiliary camera keeps the orientation of camera 0,
    // for which the quaternion's w is 1.
    EXPECT_DOUBLE_EQ(frame->cameraPose.pose.orientation.w, 1);
  }
}

// The matrix is checked before the other fields, so the first two cases can leave out the
// intrinsics. The size cases need a valid matrix and the intrinsics to get as far as the check of
// the image size.
TEST_F(VideoReplayTest, AuxiliaryCameraOfAWrongShapeThrows) {
  replay_test::encodeVideo(
      path("aux.mkv"), {replay_test::patternFrame(0, 16, 12, CV_8UC3)}, "rgb24");
  std::filesystem::rename(path("aux.mkv"), path("rgb_video.mp4"));
  writeJsonl({});
  const std::string intrinsics =
      R"("focalLengthX":10,"focalLengthY":10,"principalPointX":8,"principalPointY":6,)";
  // Rows are counted from 0 in the message, so "row 2" is the third. The sizes 1e30 and -16 stand
  // for both ends of the check: a number too large for an int and a negative one.
  const std::pair<std::string, const char*> cases[] = {
      {R"("rgbToPrimary":[[1,0],[0,1]])", "rgbToPrimary must be a 3x3 or 4x4 matrix, has 2 rows."},
      {R"("rgbToPrimary":[[1,0,0],[0,1,0],[0,0,1,0]])",
       "rgbToPrimary must be a 3x3 or 4x4 matrix, row 2 has 4 numbers."},
      {R"("rgbToPrimary":[[1,0,0],[0,1,0],[0,0,1]],)" + intrinsics +
           R"("imageWidth":16,"imageHeight":1e30)",
       "calibration.json: `imageHeight` of the auxiliary camera must be a positive whole number "
       "of pixels, not 1e+30"},
      {R"("rgbToPrimary":[[1,0,0],[0,1,0],[0,0,1]],)" + intrinsics +
           R"("imageWidth":-16,"imageHeight":12)",
       "calibration.json: `imageWidth` of the auxiliary camera must be a positive whole number "
       "of pixels, not -16"},
  };
  for (const auto& [fields, message] : cases) {
    SCOPED_TRACE(fields);
    // The fields are placed inside the `auxiliary` object; the two closing braces end that object
    // and the whole document.
    writeFile(path("calibration.json"),
              std::string(R"({"cameras":[],"auxiliary":{)") + fields + "}}");
    try {
      build();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

}  // namespace
