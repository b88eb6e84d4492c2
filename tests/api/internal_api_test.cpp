/*
 * Drives whole sessions through their input calls and checks what comes out at three places: the
 * recorded data.jsonl, the BackEndLog that the scripted back end fills, and the OutputQueue that
 * receives outputs. The scripted back end stands in for real odometry, so poses are predictable
 * and the tests concern routing, conversion, recording and lifetime. Tests that read the recording
 * first end the session, usually by closing a scope. Tests that expect processed frames also feed
 * IMU samples past the frame times, because the odometry advances on those.
 */
#include "api/internal_api.hpp"

#include "api/builder_data.hpp"
#include "odometry/gnss_fusion.hpp"
#include "odometry/output.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/lidar_sample.hpp"

#include "session_harness.hpp"
#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using quillmere::Vio;
using json = nlohmann::json;

quillmere::Matrix3 diagonal(double x, double y, double z) {
  return {{{x, 0, 0}, {0, y, 0}, {0, 0, z}}};
}

// The orientation is the identity in x, y, z, w order; the odometry side of these tests puts w
// first.
quillmere::Pose poseAt(double time, double x, double y, double z) {
  quillmere::Pose pose;
  pose.time = time;
  pose.position = {x, y, z};
  pose.orientation = {0, 0, 0, 1};
  return pose;
}

// The calibration of one camera with `imuToOutput` translated by `outputOffset`.
std::string calibrationWithOutputOffset(double x, double y, double z) {
  json document = json::parse(apitest::calibrationJson(1));
  // The offset goes into the last column, the translation part of a matrix written row by row.
  document["imuToOutput"] = {{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}};
  return document.dump();
}

// Sessions whose folder is a fresh temporary directory.
class SessionTest : public testsupport::TemporaryDirectoryTest {
 protected:
  Vio::Builder builder(const std::string& yaml, bool record = true) const {
    // The caller's lines are appended after the two defaults. With vioThread off, processing runs
    // inside the input calls, so a test can read the log as soon as they return.
    Vio::Builder builder = Vio::builder()
                               .setCalibrationJSON(apitest::calibrationJson(1))
                               .setConfigurationYAML("useStereo: false\nvioThread: false\n" + yaml);
    // Without a folder the session has nowhere to record, which suits tests that look only at the
    // log or the outputs.
    if (record) builder.setRecordingFolder(path("rec"));
    return builder;
  }

  // The lines of the recording after the version line, each parsed.
  std::vector<json> recorded() const {
    std::vector<json> lines;
    for (const std::string& line : apitest::readLines(path("rec/data.jsonl"))) {
      lines.push_back(json::parse(line));
    }
    // An ASSERT cannot be used in a function that returns a value, so the failure is noted here
    // and the next line guards the erase, which would be undefined on an empty vector.
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  // Sessions built in one test share this log, so entries add up across them unless the test
  // clears it or uses its own.
  std::shared_ptr<apitest::BackEndLog> log_ = std::make_shared<apitest::BackEndLog>();
};

// Each input records exactly one line, before anything else happens to it; a recording-only
// session records the same and makes no odometry at all.
TEST_F(SessionTest, SensorInputsRecordTheirLines) {
  for (const bool recordingOnly : {false, true}) {
    SCOPED_TRACE(recordingOnly ? "recording only" : "processing");
    {
      // The inner scope destroys the session before recorded() opens its file. Both rounds use the
      // same folder, so the exact comparison also requires the second session to start the file
      // anew.
      const auto vio = apitest::buildScripted(builder("").setRecordingOnly(recordingOnly), log_);
      vio->addAcc(0.5, {1, 2, 3});
      vio->addGyro(0.5, {4, 5, 6});
      vio->addGnss(1.0, {60.5, 25.5, 12.0}, diagonal(4, 4, 9));
      vio->addTrigger(1.5, 7);
      quillmere::Pose pose = poseAt(2.0, 1, 2, 3);
      // With z = 1 and w = 0, the recorded orientation shows whether the components kept their
      // names.
      pose.orientation = {0, 0, 1, 0};
      vio->addAbsolutePose(pose, diagonal(1, 2, 3), 0.25);
    }
    // The accuracy follows from the horizontal variances 4 and 4: their norm is sqrt(16 + 16) =
    // sqrt(32), and its root is about 2.378. The vertical 9 plays no part. Key order does not
    // matter, as nlohmann::json compares objects by content.
    const std::vector<json> expected = {
        {{"sensor", {{"type", "accelerometer"}, {"values", {1.0, 2.0, 3.0}}}}, {"time", 0.5}},
        {{"sensor", {{"type", "gyroscope"}, {"values", {4.0, 5.0, 6.0}}}}, {"time", 0.5}},
        {{"gps",
          {{"accuracy", std::sqrt(std::sqrt(32.0))},
           {"altitude", 12.0},
           {"enuPositionCovariance", {{4.0, 0.0, 0.0}, {0.0, 4.0, 0.0}, {0.0, 0.0, 9.0}}},
           {"latitude", 60.5},
           {"longitude", 25.5}}},
         {"time", 1.0}},
        {{"time", 1.5}, {"trigger", {{"tag", 7}}}},
        {{"externalPose",
          {{"orientation", {{"w", 0.0}, {"x", 0.0}, {"y", 0.0}, {"z", 1.0}}},
           {"orientationVariance", 0.25},
           {"position", {{"x", 1.0}, {"y", 2.0}, {"z", 3.0}}},
           {"positionCovariance", {{1.0, 0.0, 0.0}, {0.0, 2.0, 0.0}, {0.0, 0.0, 3.0}}}}},
         {"time", 2.0}},
    };
    EXPECT_EQ(recorded(), expected);
    // One parameter set is logged for each back end made, so zero means that the recording-only
    // session never made one.
    EXPECT_EQ(log_->read([](const apitest::BackEndLog& l) { return l.parameters.size(); }),
              recordingOnly ? 0u : 1u);
    // The processing round leaves an entry behind, which would spoil the zero expected from the
    // recording-only round.
    log_->parameters.clear();
  }
}

// The recording keeps only the horizontal accuracy of a GNSS covariance.
TEST_F(SessionTest, GnssAccuracyIsTheRootOfTheHorizontalNorm) {
  struct Case {
    quillmere::Matrix3 covariance;
    double accuracy;
  };
  // The norm covers all four entries of the upper left 2 x 2 block, not just its diagonal: with
  // four ones it is sqrt(4) = 2, whose root is sqrt(2). The sevens and the lone vertical 9 must
  // have no effect.
  const Case cases[] = {
      {diagonal(4, 4, 0), 2.378414},
      {diagonal(1, 1, 0), 1.189207},
      {diagonal(0, 0, 9), 0.0},
      {{{{1, 1, 7}, {1, 1, 7}, {7, 7, 7}}}, std::sqrt(2.0)},
  };
  {
    const auto vio = apitest::buildScripted(builder("").setRecordingOnly(true), log_);
    for (const Case& c : cases) vio->addGnss(1.0, {60, 25, 0}, c.covariance);
  }
  const std::vector<json> lines = recorded();
  // The loop below indexes cases by line, so a wrong count has to end the test here.
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NEAR(lines[i]["gps"]["accuracy"].get<double>(), cases[i].accuracy, 1e-6) << i;
  }
}

// Every input reaches its place in the odometry: the frame, the GNSS fix (in local metres around
// the first fix), the lidar scan (a copy), the external pose and the trigger.
TEST_F(SessionTest, SensorInputsReachTheOdometry) {
  apitest::OutputQueue outputs;  // outlives the session, whose delivery thread fills it
  const auto vio = apitest::buildScripted(builder("useLidar: true\n", false), log_);
  outputs.attach(*vio);
  const std::vector<std::uint8_t> pixels(64 * 48, 100);
  vio->addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::GRAY, 3, 0.1);
  // An IMU step takes the fixes queued before it, so the second fix comes after the first is in.
  vio->addGnss(0.05, {60.0, 25.0, 10.0}, diagonal(1, 1, 1));
  // The samples run past the frame at 0.1, which lets the odometry take that frame and the first
  // fix before the second fix is added.
  apitest::feedImu(*vio, 0.0, 0.3);
  vio->addGnss(0.12, {60.001, 25.0, 12.0}, diagonal(4, 4, 9));
  util::LidarSample scan;
  scan.kind = 2;
  scan.time = 0.08;
  scan.endTime = 0.09;
  scan.points.resize(3);
  // One nonzero coordinate in the middle point shows that the contents of the points are copied,
  // not just their number.
  scan.points[1].x = 5.0f;
  vio->addLidar(scan);
  vio->addAbsolutePose(poseAt(0.2, 1, 2, 3), diagonal(1, 1, 1), 0.5);
  vio->addTrigger(0.3, 5);
  // The odometry holds IMU steps after the newest frame until the next frame comes.
  vio->addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::GRAY, 4, 0.5);
  // Starts just after the earlier samples ended at 0.3, so IMU time keeps increasing, and runs
  // past the second frame at 0.5.
  apitest::feedImu(*vio, 0.31, 0.8);

  // A failed ASSERT in here leaves only the lambda; the checks after the read still run.
  log_->read([&](const apitest::BackEndLog& l) {
    EXPECT_GT(l.imuSamples, 30u);
    ASSERT_EQ(l.frameSets.size(), 2u);
    EXPECT_EQ(l.frameSets[0]->number, 3);
    ASSERT_EQ(l.gnss.size(), 2u);
    // The first fix is the origin of the local frame, so it maps to exactly zero.
    EXPECT_EQ(l.gnss[0].position, Eigen::Vector3d::Zero());
    EXPECT_EQ(l.gnss[1].time, 0.12);
    // The second fix is 0.001 degrees further north and 2 m higher: about 111.13 m along y,
    // nothing along x, and 12 - 10 = 2 along z.
    EXPECT_TRUE(l.gnss[1].position.isApprox(Eigen::Vector3d(0, 111.13295277777778, 2), 1e-9));
    EXPECT_EQ(l.gnss[1].covariance, Eigen::Vector3d(4, 4, 9).asDiagonal().toDenseMatrix());
    ASSERT_EQ(l.lidar.size(), 1u);
    // A different address means the caller may reuse or destroy its scan after the call.
    EXPECT_NE(l.lidar[0].get(), &scan);
    EXPECT_EQ(l.lidar[0]->kind, 2);
    EXPECT_EQ(l.lidar[0]->time, 0.08);
    EXPECT_EQ(l.lidar[0]->endTime, 0.09);
    ASSERT_EQ(l.lidar[0]->points.size(), 3u);
    EXPECT_EQ(l.lidar[0]->points[1].x, 5.0f);
    ASSERT_EQ(l.poses.size(), 1u);
    EXPECT_EQ(l.poses[0].position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(l.triggerTimes, std::vector<double>{0.3});
  });
  // Outputs arrive on the delivery thread, so the test must wait although processing itself is
  // inline. Three are due, in time order: the frame at 0.1, the trigger at 0.3 and the frame at
  // 0.5.
  ASSERT_TRUE(outputs.waitFor(3));
  const auto delivered = outputs.outputs();
  EXPECT_EQ(delivered[0]->pose.position.x, 3.0);  // the scripted pose of frame 3
  EXPECT_EQ(delivered[1]->tag, 5);
  EXPECT_EQ(delivered[1]->pose.time, 0.3);
  EXPECT_EQ(delivered[2]->pose.position.x, 4.0);
}

// With a switch off the input is recorded (and a GNSS fix still converted) but goes no further.
TEST_F(SessionTest, SwitchedOffInputsOnlyRecord) {
  {
    // The recording stays on in this test, since the lines for the fix and the external pose are
    // half of what it checks.
    const auto vio = apitest::buildScripted(
        builder("useGnss: false\nuseExternalPoses: false\nuseLidar: false\n"), log_);
    const std::vector<std::uint8_t> pixels(64 * 48, 100);
    vio->addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::GRAY, 1, 0.1);
    vio->addGnss(0.12, {60.0, 25.0, 10.0}, diagonal(1, 1, 1));
    vio->addAbsolutePose(poseAt(0.2, 1, 2, 3), diagonal(1, 1, 1), 0.5);
    util::LidarSample scan;
    scan.time = 0.08;
    vio->addLidar(scan);
    vio->addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::GRAY, 2, 0.5);
    apitest::feedImu(*vio, 0.0, 0.8);
  }
  log_->read([](const apitest::BackEndLog& l) {
    // Both frames arriving proves that the odometry ran, so the empty lists below are due to the
    // switches.
    EXPECT_EQ(l.frameSets.size(), 2u);
    EXPECT_TRUE(l.gnss.empty());
    EXPECT_TRUE(l.poses.empty());
    EXPECT_TRUE(l.lidar.empty());
  });
  size_t gps = 0;
  size_t externalPoses = 0;
  for (const json& line : recorded()) {
    // contains() gives a bool, which adds 1 for a matching line and 0 otherwise.
    gps += line.contains("gps");
    externalPoses += line.contains("externalPose");
  }
  EXPECT_EQ(gps, 1u);
  EXPECT_EQ(externalPoses, 1u);
}

// The first fix the session converts is the origin of its local frame, also when the odometry
// never sees it: a fused pose at local (0, 0, 0) is at that fix.
TEST_F(SessionTest, FirstGnssFixIsTheOriginAlsoWhenGnssIsOff) {
  // Extends the default script with a fused GNSS pose. Its position is left as constructed, and
  // the expected coordinates rely on that being local zero. The orientation is the identity with w
  // first.
  const auto atLocalOrigin = [](const odometry::SyncedSample& sample, odometry::Output& output) {
    apitest::defaultOutputScript(sample, output);
    output.gnss = std::make_shared<odometry::GnssOutput>();
    output.gnss->orientation = Eigen::Vector4d(1, 0, 0, 0);
  };
  apitest::OutputQueue outputs;
  const auto vio = apitest::buildScripted(builder("useGnss: false\n", false), log_, atLocalOrigin);
  outputs.attach(*vio);
  const std::vector<std::uint8_t> pixels(64 * 48, 100);
  vio->addGnss(0.01, {60.0, 25.0, 10.0}, diagonal(1, 1, 1));
  // A whole degree away from the first fix, so the coordinates checked below would be plainly
  // wrong if a later fix moved the origin.
  vio->addGnss(0.02, {61.0, 26.0, 11.0}, diagonal(1, 1, 1));
  vio->addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::GRAY, 1, 0.1);
  apitest::feedImu(*vio, 0.0, 0.6);
  ASSERT_TRUE(outputs.waitFor(1));
  const std::shared_ptr<const quillmere::GnssVioOutput> global = outputs.outputs()[0]->globalPose;
  ASSERT_NE(global, nullptr);
  EXPECT_DOUBLE_EQ(global->coordinates.latitude, 60.0);
  EXPECT_DOUBLE_EQ(global->coordinates.longitude, 25.0);
  EXPECT_DOUBLE_EQ(global->coordinates.altitude, 10.0);
  // Confirms the premise: the origin was set although no fix reached the back end.
  EXPECT_TRUE(log_->read([](const apitest::BackEndLog& l) { return l.gnss.empty(); }));
}

// An external pose of the output frame becomes one of the IMU; the recording keeps it as given.
TEST_F(SessionTest, ExternalPoseIsCarriedFromTheOutputFrameToTheImu) {
  struct Case {
    const char* name;
    Eigen::Vector3d outputOffset;  // translation of imuToOutput
    Eigen::Vector3d expected;
  };
  // The IMU pose is the given output pose times imuToOutput. With no rotation the offsets simply
  // add: (4, 5, 6) + (0, 0, 1) = (4, 5, 7).
  const Case cases[] = {
      {"identity", {0, 0, 0}, {4, 5, 6}},
      {"translation", {0, 0, 1}, {4, 5, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A log for each case keeps the count of poses at one.
    auto log = std::make_shared<apitest::BackEndLog>();
    {
      const auto vio =
          apitest::buildScripted(builder("", false).setCalibrationJSON(calibrationWithOutputOffset(
                                     c.outputOffset.x(), c.outputOffset.y(), c.outputOffset.z())),
                                 log);
      const std::vector<std::uint8_t> pixels(64 * 48, 100);
      vio->addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::GRAY, 1, 0.1);
      vio->addAbsolutePose(poseAt(0.2, 4, 5, 6), diagonal(1, 2, 3), 0.5);
      vio->addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::GRAY, 2, 0.5);
      apitest::feedImu(*vio, 0.0, 0.8);
    }
    // The session has ended, so nothing writes to the log any more and it can be read without
    // read().
    ASSERT_EQ(log->poses.size(), 1u);
    EXPECT_TRUE(log->poses[0].position.isApprox(c.expected, 1e-12))
        << log->poses[0].position.transpose();
    EXPECT_EQ(log->poses[0].orientation, Eigen::Vector4d(1, 0, 0, 0));
    // The covariance and the orientation variance come through unchanged; only the pose is
    // converted.
    EXPECT_EQ(log->poses[0].positionCovariance(1, 1), 2.0);
    EXPECT_EQ(log->poses[0].orientationVariance, 0.5);
  }
}

}  // namespace

namespace {

// The session copies a scan into a pooled sample; holding all 100 of them is fatal.
TEST_F(SessionTest, LidarPoolStopsAtHundredHeldScans) {
  // In this style the death test starts a new process that runs the test again from the top,
  // instead of continuing in a fork of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto vio = apitest::buildScripted(builder("useLidar: true\n", false), log_);
  util::LidarSample scan;
  // The scan times run from 0 to 0.099, all before the frame at 0.1, so the processing below hands
  // every scan to the back end.
  for (int i = 0; i < 100; ++i) {
    scan.time = 0.001 * i;
    vio->addLidar(scan);
  }
  const std::vector<std::uint8_t> pixels(64 * 48, 100);
  vio->addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::GRAY, 1, 0.1);
  apitest::feedImu(*vio, 0.0, 0.6);
  // The log keeps the samples it was given, so none has gone back to the pool. This must hold
  // first, or the next scan would find a free one and not die.
  ASSERT_EQ(log_->read([](const apitest::BackEndLog& l) { return l.lidar.size(); }), 100u);
  EXPECT_DEATH(vio->addLidar(scan),
               "^Quillmere ERROR: Allocator `LidarSample` reached max capacity: 100.\n");
}

// After shutdown the object stays, with its recorder, but inputs that need the odometry are
// refused on the caller's thread; the others still record.
TEST_F(SessionTest, InputsAfterShutdownThatNeedTheOdometryAreRefused) {
  const std::vector<std::uint8_t> pixels(64 * 48, 100);
  const util::LidarSample scan;
  // Each entry makes one call with the least data it accepts, as the refusal must not depend on
  // the contents.
  const std::pair<const char*, std::function<void(api::InternalAPI&)>> cases[] = {
      {"addAcc", [](api::InternalAPI& vio) { vio.addAcc(1.0, {}); }},
      {"addGyro", [](api::InternalAPI& vio) { vio.addGyro(1.0, {}); }},
      {"addGnss",
       [](api::InternalAPI& vio) {
         vio.addGnss(1.0, {60, 25, 0}, diagonal(1, 1, 1));
       }},
      {"addTrigger", [](api::InternalAPI& vio) { vio.addTrigger(1.0, 1); }},
      {"addAbsolutePose",
       [](api::InternalAPI& vio) {
         vio.addAbsolutePose(poseAt(1, 0, 0, 0), diagonal(1, 1, 1), 1);
       }},
      {"addLidar", [&](api::InternalAPI& vio) { vio.addLidar(scan); }},
      {"addMonoFrame",
       [&](api::InternalAPI& vio) {
         vio.addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::GRAY, 1, 1.0);
       }},
      {"addMonoFeatures",
       [](api::InternalAPI& vio) { vio.addMonoFeatures(64, 48, nullptr, 0, 1, 1.0); }},
      {"addFrameSetFromInput",
       [](api::InternalAPI& vio) { vio.addFrameSetFromInput(tracker::FrameSet()); }},
  };
  // The optional inputs are switched on because a switched-off one would go no further than the
  // recording and so would not be refused.
  auto vio = apitest::buildScripted(
      builder("useLidar: true\nuseGnss: true\nuseExternalPoses: true\n"), log_);
  vio->shutdown();
  // Checked straight after the call: shutdown() returns only when the back end is gone.
  EXPECT_EQ(log_->read([](const apitest::BackEndLog& l) { return l.backEndsDestroyed; }), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // A try block instead of EXPECT_THROW, so that the message can be checked too. An exception of
    // another type escapes and fails the test.
    try {
      c.second(*vio);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "input after GL cleanup: the session has been shut down");
    }
  }
  vio->recordJson({{"after", "shutdown"}});
  vio->conditionOnLastPose();  // without odometry the controls do nothing
  vio->shutdown();
  // Destroys the session, and its recorder with it, before the file is read.
  vio.reset();
  // Inputs are recorded before they are refused.
  const std::vector<json> lines = recorded();
  ASSERT_FALSE(lines.empty());
  // The first refused call was addAcc, so its line leads the file; the line written by
  // recordJson() after all the refusals ends it.
  EXPECT_EQ(lines.front()["sensor"]["type"], "accelerometer");
  EXPECT_EQ(lines.back(), json({{"after", "shutdown"}}));
}

// The odometry goes first: its back end is gone when the session is, and a second shutdown or
// the destruction after one releases nothing twice. Outputs a reader holds outlive the session.
TEST_F(SessionTest, DestructionStopsTheOdometryAndKeepsHeldOutputs) {
  apitest::OutputQueue outputs;
  {
    // This session processes on its own thread, so its destructor has to stop a thread that may be
    // busy.
    const auto vio = apitest::buildScripted(builder("vioThread: true\n", false), log_);
    outputs.attach(*vio);
    const std::vector<std::uint8_t> pixels(64 * 48, 100);
    vio->addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::GRAY, 1, 0.1);
    apitest::feedImu(*vio, 0.0, 0.6);
    ASSERT_TRUE(outputs.waitFor(1));
    // Nothing waits for this second frame, so the session may be destroyed while its work is still
    // under way.
    vio->addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::GRAY, 2, 0.7);
    apitest::feedImu(*vio, 0.61, 1.2);
  }
  EXPECT_EQ(log_->read([](const apitest::BackEndLog& l) { return l.backEndsDestroyed; }), 1);
  const auto delivered = outputs.outputs();
  // The scripted pose has the frame number as x, hence 1 for frame 1.
  EXPECT_EQ(json::parse(delivered[0]->asJson())["position"]["x"].get<double>(), 1.0);
  // The held output can still reach its camera data after the session has gone.
  EXPECT_NO_THROW(delivered[0]->getCameraPose(0));
}

// Two conditionOnLastPose() calls must count as two, so repeated requests are not merged into one.
// The recording-only session has no back end to control, and there the calls only have to return
// quietly.
TEST_F(SessionTest, BackEndControlsRunOnTheProcessingThread) {
  const auto vio = apitest::buildScripted(builder("", false), log_);
  vio->clearImuBiasCovariance();
  vio->conditionOnLastPose();
  vio->conditionOnLastPose();
  // Inline processing runs the posted tasks inside the calls.
  log_->read([](const apitest::BackEndLog& l) {
    EXPECT_EQ(l.clearImuBiasCovarianceCalls, 1);
    EXPECT_EQ(l.conditionOnLastPoseCalls, 2);
  });
  const auto recordingOnly = apitest::buildScripted(builder("").setRecordingOnly(true), log_);
  recordingOnly->clearImuBiasCovariance();
  recordingOnly->setDebugVisualizer(nullptr);
}

// recordFrames writes a frame line per call (and a video frame per image), with the focal lengths
// as both of the camera's and no principal point.
TEST_F(SessionTest, RecordFramesWritesFrameLinesOnly) {
  const std::shared_ptr<util::Bitmap> image =
      util::Bitmap::createZeroed(64, 48, quillmere::ColorFormat::GRAY);
  {
    const auto vio = apitest::buildScripted(builder("useBinaryRecorder: true\n"), log_);
    // The second image decides the number of frames: null gives one frame, an image gives two.
    // When both are null, one frame is still written and marked as having no bitmap.
    vio->recordFrames(1.0, quillmere::ColorFormat::GRAY, image.get(), nullptr, 300.0, 0.0);
    vio->recordFrames(2.0, quillmere::ColorFormat::GRAY, image.get(), image.get(), 300.0, 0.0);
    vio->recordFrames(3.0, quillmere::ColorFormat::GRAY, nullptr, nullptr, 300.0, 0.0);
    // Only two fields are set, one for each axis, so a swap of x and y would show in the recorded
    // line.
    api::CameraParameters intrinsics;
    intrinsics.focalLengthX = 100.0;
    intrinsics.principalPointY = 20.0;
    vio->recordFramesWithCameras(
        4.0, quillmere::ColorFormat::GRAY, image.get(), nullptr, intrinsics, nullptr);
  }
  // The session is not recording-only, yet no frame set arrives: recordFrames() does not feed the
  // odometry.
  EXPECT_TRUE(log_->read([](const apitest::BackEndLog& l) { return l.frameSets.empty(); }));
  const std::vector<json> lines = recorded();
  ASSERT_EQ(lines.size(), 4u);
  // The single focal length 300 is written for both axes, and -1 stands for a principal point that
  // was not given.
  const json intrinsics = {{"focalLengthX", 300.0},
                           {"focalLengthY", 300.0},
                           {"principalPointX", -1.0},
                           {"principalPointY", -1.0}};
  EXPECT_EQ(lines[0]["time"].get<double>(), 1.0);
  ASSERT_EQ(lines[0]["frames"].size(), 1u);
  EXPECT_EQ(lines[0]["frames"][0]["width"].get<int>(), 64);
  EXPECT_EQ(lines[0]["frames"][0]["cameraParameters"], intrinsics);
  EXPECT_FALSE(lines[0]["frames"][0].contains("missingBitmap"));
  EXPECT_EQ(lines[1]["frames"].size(), 2u);
  ASSERT_EQ(lines[2]["frames"].size(), 1u);
  EXPECT_TRUE(lines[2]["frames"][0]["missingBitmap"].get<bool>());
  EXPECT_EQ(lines[3]["frames"][0]["cameraParameters"]["focalLengthX"].get<double>(), 100.0);
  EXPECT_EQ(lines[3]["frames"][0]["cameraParameters"]["principalPointY"].get<double>(), 20.0);
}

TEST_F(SessionTest, RecordTextAndJsonWriteOneLineEach) {
  {
    const auto vio = apitest::buildScripted(builder("").setRecordingOnly(true), log_);
    vio->recordText(R"({"a":1})");
    vio->recordText("{\"b\":2}\n");
    // JSON spread over several lines must end up as one compact line, since the recording holds
    // one document per line.
    vio->recordText("{\n  \"c\": 3\n}\n");
    vio->recordJson({{"d", 4}});
  }
  // The raw text is compared rather than the output of recorded(), because parsing would hide
  // differences in spacing.
  std::vector<std::string> lines = apitest::readLines(path("rec/data.jsonl"));
  lines.erase(lines.begin());
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"({"a":1})", R"({"b":2})", R"({"c":3})", R"({"d":4})"}));
  // Without a folder there is nothing to write to.
  const auto unrecorded = apitest::buildScripted(builder("", false), log_);
  // There is no file to look at; the test passes if both calls return without throwing.
  unrecorded->recordJson({{"e", 5}});
  unrecorded->recordText("{}");
}

// The auto-exposure controller exists with `aeEnabled` or a callback; with
// `aeWaitUntilInitialized` frames wait for it to settle (a black scene never does).
TEST_F(SessionTest, FramesWaitForTheAutoExposureWhenAsked) {
  struct Case {
    const char* name;
    const char* yaml;
    bool callback;
    size_t frames;
  };
  // The second and third cases leave `aeWaitUntilInitialized` unset and still expect no frames, so
  // waiting is the default. The third has the controller disabled by name, which shows that a
  // callback alone creates it.
  const Case cases[] = {
      {"no controller", "aeEnabled: false\n", false, 3},
      {"enabled, waiting", "aeEnabled: true\n", false, 0},
      {"callback, waiting", "aeEnabled: false\n", true, 0},
      {"enabled, not waiting", "aeEnabled: true\naeWaitUntilInitialized: false\n", false, 3},
  };
  const std::vector<std::uint8_t> black(64 * 48, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<apitest::BackEndLog>();
    // The callback holds this by reference, so it is declared outside the scope in which the
    // session lives.
    int corrections = 0;
    Vio::Builder settings = builder(c.yaml, false);
    if (c.callback) {
      settings.setAutoExposureCallback([&](const quillmere::AutoExposureOutput& output) {
        // A black image is too dark, so the requested change has to be upwards.
        EXPECT_GT(output.change, 0);
        ++corrections;
      });
    }
    {
      const auto vio = apitest::buildScripted(settings, log);
      for (int i = 0; i < 3; ++i) {
        vio->addMonoFrame(64, 48, black.data(), quillmere::ColorFormat::GRAY, i, 0.2 + 0.2 * i);
      }
      // Reaches well past the last frame at 0.6, so a missing frame is one that was held back by
      // the controller, not one still waiting for IMU data.
      apitest::feedImu(*vio, 0.0, 1.2);
    }
    EXPECT_EQ(log->frameSets.size(), c.frames);
    // The three black frames lead to two corrections when there is a callback to receive them.
    EXPECT_EQ(corrections, c.callback ? 2 : 0);
  }
}

TEST_F(SessionTest, CvThreadsOnlyLowersOpenCvsThreadCount) {
  // The thread count belongs to the whole process, so it is saved here and put back at the end for
  // the tests that follow.
  const int original = cv::getNumThreads();
  cv::setNumThreads(3);
  // The temporary session is destroyed at the end of the statement, so the checks see the count
  // that it leaves behind. Asking for 8 with 3 set keeps 3, while asking for 2 lowers it to 2.
  apitest::buildScripted(builder("cvThreads: 8\n", false), log_);
  EXPECT_EQ(cv::getNumThreads(), 3);
  apitest::buildScripted(builder("cvThreads: 2\n", false), log_);
  EXPECT_EQ(cv::getNumThreads(), 2);
  cv::setNumThreads(original);
}

}  // namespace
