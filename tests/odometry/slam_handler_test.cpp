#include "odometry/slam_handler.hpp"

#include "codegen/odometry_trail_parameters.hpp"
#include "codegen/slam_filter_update_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "dense-rec/mesh.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/filter_fusions.hpp"
#include "odometry/frame_stage.hpp"
#include "odometry/point_cloud_input.hpp"
#include "odometry/processed_frame.hpp"
#include "odometry/sample_sync.hpp"
#include "odometry/slam_odometry_coordinate_transformer.hpp"
#include "odometry/state_view.hpp"
#include "odometry/visual_update.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/pose_math.hpp"

#include "camera_rig.hpp"
#include "support/default_parameters.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace odometry {
namespace {

using Input = slam::Slam::Input;
using Result = slam::Slam::Result;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr int kTracking = 2;
constexpr int kLost = 3;

// What the fake engine saw and what the test wants it to answer.
struct EngineLog {
  // Fills the result of an input; by default one key frame, the input's own, placed in a map
  // that is the odometry world moved by `odometryToMap`. May throw, as a step may.
  std::function<void(const Input&, Result&)> step;
  Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
  // Deferred results wait for finish().
  bool deferred = false;
  std::vector<std::pair<std::shared_ptr<const Input>, std::shared_ptr<slam::Slam::AsyncResult>>>
      waiting;
  std::vector<int> submitted;                 // input frame numbers in submission order
  std::vector<std::vector<int>> trailFrames;  // of each submitted input
  slam::DebugPublisher* publisher = nullptr;
  int factoryCalls = 0;

  void finish() {
    for (auto& [input, handle] : waiting) {
      auto result = std::make_shared<Result>();
      try {
        step(*input, *result);
        handle->promise.set_value(result);
      } catch (...) {
        handle->promise.set_exception(std::current_exception());
      }
    }
    waiting.clear();
  }
};

// The input frame as the result's only key frame.
void ownKeyFrame(const EngineLog& log, const Input& input, Result& result) {
  result.status = true;
  Result::KeyFrame& keyFrame = result.keyFrames.emplace_back();
  keyFrame.frameNumber = input.frameNumber;
  keyFrame.pose = input.poseTrail.at(0).pose * log.odometryToMap.inverse();
}

class FakeEngine final : public slam::Slam {
 public:
  explicit FakeEngine(std::shared_ptr<EngineLog> log) : log_(std::move(log)) {}

  std::shared_ptr<AsyncResult> addFrame(std::shared_ptr<const Input> input) override {
    log_->submitted.push_back(input->frameNumber);
    std::vector<int>& frames = log_->trailFrames.emplace_back();
    for (const Input::TrailPose& pose : input->poseTrail) frames.push_back(pose.frameNumber);
    auto handle = std::make_shared<AsyncResult>();
    handle->future = handle->promise.get_future();
    log_->waiting.emplace_back(std::move(input), handle);
    if (!log_->deferred) log_->finish();
    return handle;
  }
  void setDebugPublisher(slam::DebugPublisher* publisher) override { log_->publisher = publisher; }
  void processSync(std::shared_ptr<const Input>, Result&) override {}

 private:
  std::shared_ptr<EngineLog> log_;
};

// A visual update that records the SLAM updates asked of it.
class RecordingVisualUpdate final : public VisualUpdate {
 public:
  void setDebugVisualizer(DebugVisualizer*) override {}
  void update(EKF&,
              EkfStateIndex&,
              const StateView&,
              const VisualUpdateFrame&,
              std::vector<std::size_t>&,
              const VisualUpdateOutput&) override {}
  void slamUpdate(EKF&,
                  EkfStateIndex&,
                  const std::vector<tracker::Frame*>&,
                  const Result&,
                  const std::vector<SlamKeyFrameMatch>& matches,
                  const Eigen::Matrix4d&) override {
    for (const SlamKeyFrameMatch& match : matches) poseIndices.push_back(match.poseIndex);
  }

  std::vector<int> poseIndices;  // of every match handed to slamUpdate
};

class MeshRecorder final : public DebugVisualizer {
 public:
  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  slam::DebugPublisher* getDebugPublisher() override { return publisher; }
  void addMesh(std::shared_ptr<const denserec::Mesh> mesh) override { meshes.push_back(mesh); }

  slam::DebugPublisher* publisher = reinterpret_cast<slam::DebugPublisher*>(this);
  std::vector<std::shared_ptr<const denserec::Mesh>> meshes;
};

// A record with SLAM on and a mono rig; `slam` and `trail` are the parts the tests change.
struct SlamRecord {
  SlamRecord() {
    slam.useSlam = true;
    record.part<TrackerStereoParameters>().useStereo = false;
  }

  support::ParameterRecord record;
  SlamMapParameters& slam = record.part<SlamMapParameters>();
  OdometryTrailParameters& trail = record.part<OdometryTrailParameters>();
  SlamFilterUpdateParameters& filterUpdate = record.part<SlamFilterUpdateParameters>();
};

// The odometry around a handler with a fake engine: frame f is taken at 0.1·f s with the filter
// at x = 0.1·f m, level and looking along world z, and augmented into the trail as the back end
// does it; then the current pose moves on by `currentPoseLead` metres along x.
class Harness {
 public:
  explicit Harness(const SlamRecord& parameters)
      : parameters_(parameters.record),
        ekf(createEKF(support::ekfParameters(parameters.record))),
        index(parameters_.whole),
        view(createEkfStateView(*ekf, index)),
        transformer(
            createSlamOdometryCoordinateTransformer(support::ekfParameters(parameters.record))),
        cloud(PointCloudInput::create(parameters_.whole)) {
    log->step = [log = log.get()](const Input& input, Result& result) {
      ownKeyFrame(*log, input, result);
    };
    handler = SlamHandler::create(parameters_.whole, pool_, factory(), *transformer, *cloud);
    ekf->predict(Eigen::Vector3d::Zero(), kRestingAcceleration, 0.0);
  }

  SlamFactory factory() {
    return [log = log](const Parameters&) {
      ++log->factoryCalls;
      return std::make_unique<FakeEngine>(log);
    };
  }

  // Processes frame `frame`; returns whether a result was applied. Without `keepsPrevious` the
  // frame takes the previous frame's place in the trail, as the back end does after no motion.
  bool step(int frame, bool moving = true, int status = kTracking, bool keepsPrevious = true) {
    const double t = 0.1 * frame;
    ekf->predict(Eigen::Vector3d::Zero(), kRestingAcceleration, t);
    if (!keepsPrevious) {
      index.dropFirstPose();
      ekf->dropFirstTrailPose();
    }
    setCurrentPosition(Eigen::Vector3d(0.1 * frame, 0.0, 0.0));
    index.poses.front().frameNumber = frame;
    index.poses.front().time = t;
    SyncedSample sample;
    sample.time = t;
    sample.frameSet = makeFrameSet(frame, t);
    std::vector<tracker::Frame*> frames;
    sample.frameSet->getFramesToTrack(frames);
    transformer->setImuToCamera(frames.front()->getImuToCamera());
    const int slot = index.addFrame(frame, t);
    ekf->augmentCameraTrail(slot - 1);
    setCurrentPosition(Eigen::Vector3d(0.1 * frame + currentPoseLead, 0.0, 0.0));
    return handler->processFrame(*ekf,
                                 index,
                                 *view,
                                 {sample, frames, trackerOutput, status, moving},
                                 {nullptr, nullptr, visualUpdate},
                                 candidate);
  }

  // The odometry-frame world-to-camera transform of the frame's camera at trail index i.
  Eigen::Matrix4d odometryCamera(int trailIndex) const {
    return transformer->odometryCameraPose(*ekf, trailIndex);
  }

  std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
  double currentPoseLead = 0.0;

 private:
  static inline const Eigen::Vector3d kRestingAcceleration{0.0, 0.0, 9.81};

  void setCurrentPosition(const Eigen::Vector3d& position) {
    Eigen::VectorXd state = ekf->state();
    state.segment<3>(ekf->layout().positionIndex(-1)) = position;
    ekf->setState(state);
  }

  std::shared_ptr<tracker::FrameSet> makeFrameSet(int frame, double t) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->resize(1);
    frameSet->reset(frame, config_, t);
    frameSet->frameIndex = frame;
    tracker::Frame& image = *frameSet->frames[0];
    image.bitmap = util::Bitmap::createZeroed(64, 48, quillmere::ColorFormat::GRAY);
    image.camera = std::make_shared<fixtures::TestCamera>();
    tracker::autoConfigure(*frameSet,
                           {fixtures::cameraAt(Eigen::Vector3d(0.1, 0.0, 0.0))},
                           {tracker::RollingShutter()},
                           parameters_.tracker);
    config_ = frameSet->config;
    return frameSet;
  }

  const support::ParameterRecord& parameters_;
  util::Allocator<Input> pool_{[] { return std::make_unique<Input>(); }, "SLAM input store", 5};
  std::shared_ptr<const tracker::FrameSetConfig> config_ =
      std::make_shared<const tracker::FrameSetConfig>();

 public:
  std::unique_ptr<EKF> ekf;
  EkfStateIndex index;
  std::unique_ptr<EkfStateView> view;
  std::unique_ptr<SlamOdometryCoordinateTransformer> transformer;
  std::unique_ptr<PointCloudInput> cloud;
  RecordingVisualUpdate visualUpdate;
  TrackerOutput trackerOutput;
  bool candidate = false;
  std::unique_ptr<SlamHandler> handler;
};

// What one run of frames did.
struct Trace {
  std::vector<int> candidates;                   // frames that became candidates
  std::vector<std::pair<int, int>> submissions;  // (input frame, frame it was submitted at)
  std::vector<int> applied;                      // frames at which a result was applied
};

Trace run(Harness& harness,
          int frames,
          const std::function<bool(int)>& moving,
          const std::function<int(int)>& status) {
  Trace trace;
  for (int f = 0; f < frames; ++f) {
    const std::size_t before = harness.log->submitted.size();
    if (harness.step(f, moving(f), status(f))) trace.applied.push_back(f);
    if (harness.candidate) trace.candidates.push_back(f);
    for (std::size_t i = before; i < harness.log->submitted.size(); ++i) {
      trace.submissions.push_back({harness.log->submitted[i], f});
    }
  }
  return trace;
}

TEST(SlamHandler, SchedulesCandidatesSubmissionsAndResults) {
  const auto always = [](int) { return true; };
  const auto tracking = [](int) { return kTracking; };
  struct Case {
    const char* name;
    unsigned interval;
    unsigned delay;
    unsigned wait;
    unsigned maxQueue;
    int frames;
    std::function<bool(int)> moving;
    std::function<int(int)> status;
    Trace expected;
  };
  const Case cases[] = {
      {"every 8th frame, taken 4 frames after submission",
       8,
       8,
       4,
       0,
       20,
       always,
       tracking,
       {{0, 8, 16}, {{0, 8}, {8, 16}}, {12}}},
      {"interval 0: every frame",
       0,
       2,
       1,
       0,
       5,
       always,
       tracking,
       {{0, 1, 2, 3, 4}, {{0, 2}, {1, 3}, {2, 4}}, {3, 4}}},
      {"still camera: no candidates",
       2,
       2,
       1,
       0,
       5,
       [](int) { return false; },
       tracking,
       {{}, {}, {}}},
      {"still camera with neither interval nor delays",
       1,
       0,
       0,
       0,
       3,
       [](int) { return false; },
       tracking,
       {{0, 1, 2}, {{0, 0}, {1, 1}, {2, 2}}, {0, 1, 2}}},
      {"tracking lost when the input comes due",
       4,
       4,
       1,
       0,
       10,
       always,
       [](int f) { return f == 4 ? kLost : kTracking; },
       {{0, 8}, {}, {}}},
      // At most one result waits: the candidates of frames 3 to 6 are refused while two do.
      {"a full result queue refuses candidates",
       1,
       1,
       4,
       1,
       10,
       always,
       tracking,
       {{0, 1, 2, 7, 8, 9}, {{0, 1}, {1, 2}, {2, 3}, {7, 8}, {8, 9}}, {5, 6, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlamRecord parameters;
    parameters.slam.keyframeCandidateInterval = c.interval;
    parameters.slam.delayFrames = c.delay;
    parameters.slam.waitForResultsFrames = c.wait;
    parameters.slam.maxSlamResultQueueSize = c.maxQueue;
    Harness harness(parameters);
    const Trace trace = run(harness, c.frames, c.moving, c.status);
    EXPECT_EQ(trace.candidates, c.expected.candidates);
    EXPECT_EQ(trace.submissions, c.expected.submissions);
    EXPECT_EQ(trace.applied, c.expected.applied);
  }
}

// A frame stays in the trail until its result is taken, and no longer: held on, it reaches the
// trail's old end, where keeping it changes which poses the filter drops.
TEST(SlamHandler, ReleasesTheCandidateFrameOnceItsResultIsTaken) {
  SlamRecord parameters;
  parameters.trail.cameraTrailLength = 36;
  parameters.slam.keyframeCandidateInterval = 50;
  parameters.slam.delayFrames = 30;
  parameters.slam.waitForResultsFrames = 4;
  Harness harness(parameters);
  for (int f = 0; f <= 34; ++f) harness.step(f);
  ASSERT_EQ(harness.log->submitted, std::vector<int>{0});
  EXPECT_EQ(harness.index.findFrameNumber(0), 35);
  harness.step(35);
  harness.step(36);
  EXPECT_EQ(harness.index.findFrameNumber(0), -1);
}

// A frame that takes the place of a candidate's frame in the trail takes over its candidate: the
// input needs its own frame's pose, and a lost candidate would leave the next key frame too far
// back for the trail to link the two.
TEST(SlamHandler, PassesACandidateOnToTheFrameThatReplacesItsFrame) {
  struct Case {
    const char* name;
    bool keepsCandidateFrame;  // when frame 5 comes
    std::vector<int> candidates;
    std::vector<int> submitted;
    int submittedTrailFront;  // of the second input
  };
  const Case cases[] = {
      {"the candidate's frame stays", true, {0, 4, 8}, {0, 4}, 4},
      {"the next frame replaces it", false, {0, 4, 5, 8}, {0, 5}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlamRecord parameters;
    parameters.slam.keyframeCandidateInterval = 4;
    parameters.slam.delayFrames = 2;
    parameters.slam.waitForResultsFrames = 1;
    Harness harness(parameters);
    std::vector<int> candidates;
    for (int f = 0; f <= 8; ++f) {
      const bool keeps = f != 5 || c.keepsCandidateFrame;
      harness.step(f, f != 5, kTracking, keeps);
      if (harness.candidate) candidates.push_back(f);
    }
    EXPECT_EQ(candidates, c.candidates);
    EXPECT_EQ(harness.log->submitted, c.submitted);
    ASSERT_EQ(harness.log->trailFrames.size(), 2u);
    EXPECT_EQ(harness.log->trailFrames[1].front(), c.submittedTrailFront);
  }
}

// An input carries the poses of its frame and the older ones still in the trail, newest first.
TEST(SlamHandler, InputsCarryTheTrailUpToTheirFrame) {
  SlamRecord parameters;
  parameters.slam.keyframeCandidateInterval = 4;
  parameters.slam.delayFrames = 2;
  parameters.slam.waitForResultsFrames = 1;
  Harness harness(parameters);
  for (int f = 0; f < 7; ++f) harness.step(f);
  ASSERT_EQ(harness.log->trailFrames.size(), 2u);
  EXPECT_THAT(harness.log->trailFrames[0], ElementsAre(0));
  EXPECT_THAT(harness.log->trailFrames[1], ElementsAre(4, 3, 2, 1, 0));
}

// The conditional uncertainty of a trail pose given the next older one; the oldest has none.
TEST(SlamHandler, TrailPosesCarryTheirUncertaintyGivenTheOlderPose) {
  SlamRecord parameters;
  parameters.slam.delayFrames = 0;
  Harness harness(parameters);
  for (int f = 0; f < 3; ++f) harness.step(f);
  // A covariance that couples trail poses 0 and 1 (state-index poses 1 and 2).
  const int dimension = harness.ekf->getStateDimension();
  Eigen::MatrixXd random = Eigen::MatrixXd::Random(dimension, dimension);
  harness.ekf->setCovariance(random * random.transpose() +
                             Eigen::MatrixXd::Identity(dimension, dimension));
  std::vector<Input::TrailPose, Eigen::aligned_allocator<Input::TrailPose>> trail;
  buildSlamPoseTrail(
      *harness.ekf, harness.index, *harness.transformer, parameters.record.whole, 2, 2, trail);
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_EQ(trail[0].frameNumber, 2);
  EXPECT_EQ(trail[0].pose, harness.odometryCamera(-1));
  EXPECT_EQ(trail[1].pose, harness.odometryCamera(1));

  const Eigen::MatrixXd& P = harness.ekf->covariance();
  const int newer = harness.ekf->layout().positionIndex(1);
  const int older = harness.ekf->layout().positionIndex(2);
  const Eigen::MatrixXd conditional =
      P.block(newer, newer, 7, 7) - P.block(newer, older, 7, 7) *
                                        P.block(older, older, 7, 7).inverse() *
                                        P.block(older, newer, 7, 7);
  EXPECT_TRUE(trail[1].positionUncertainty.isApprox(conditional.topLeftCorner(3, 3), 1e-9));
  EXPECT_NEAR(
      trail[1].orientationUncertainty(1, 1), conditional.bottomRightCorner(4, 4).norm(), 1e-9);
  EXPECT_EQ(trail[2].positionUncertainty, Eigen::Matrix3d::Zero());
  EXPECT_EQ(trail[2].orientationUncertainty, Eigen::Matrix3d::Zero());
}

// A result re-aligns the map with the odometry on the pose of the key frame it matched: the
// current frame's on the current pose, an older frame's on its trail pose. Corrections of the
// camera centre within `slamMinUpdateDistanceMeters` are ignored.
TEST(SlamHandler, RealignsOnTheMatchedPose) {
  struct Case {
    const char* name;
    int keyFrameAge;  // frames before the current one
    double angle;     // radians about z, map against odometry
    double shift;     // metres along x, the same
    bool realigned;
  };
  const Case cases[] = {
      {"current frame", 0, 0.2, 0.06, true},
      {"previous frame", 1, 0.2, 0.06, true},
      {"three frames back", 3, 0.2, 0.06, true},
      {"a correction beyond the threshold", 0, 0.0, 0.06, true},
      {"a correction within the threshold", 0, 0.0, 0.03, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlamRecord parameters;
    parameters.slam.keyframeCandidateInterval = 1;
    parameters.slam.delayFrames = 0;
    parameters.slam.waitForResultsFrames = 0;
    Harness harness(parameters);
    // The current pose is ahead of the frame's trail copy, as after IMU samples without a frame.
    harness.currentPoseLead = 0.05;
    Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
    odometryToMap.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(c.angle, Eigen::Vector3d::UnitZ()).matrix();
    odometryToMap.topRightCorner<3, 1>() = Eigen::Vector3d(c.shift, 0.0, 0.0);
    // The key frame's map pose is its odometry pose moved into the map.
    harness.log->step = [&](const Input& input, Result& result) {
      result.status = true;
      const std::size_t age = static_cast<std::size_t>(c.keyFrameAge);
      if (input.poseTrail.size() <= age) return;  // no such key frame yet: nothing matches
      Result::KeyFrame& keyFrame = result.keyFrames.emplace_back();
      const Input::TrailPose& pose = input.poseTrail[age];
      keyFrame.frameNumber = pose.frameNumber;
      keyFrame.pose = pose.pose * odometryToMap.inverse();
    };
    for (int f = 0; f < 5; ++f) harness.step(f);
    const Eigen::Matrix4d expected = c.realigned ? odometryToMap : Eigen::Matrix4d::Identity();
    EXPECT_TRUE(harness.transformer->odometryToSlam().isApprox(expected, 1e-9))
        << harness.transformer->odometryToSlam();
  }
}

// The applied result's map points, in odometry coordinates, and their index by track; its mesh
// until a later result brings another; and the SLAM update only where a mode asks for it.
TEST(SlamHandler, KeepsWhatTheLastAppliedResultBrought) {
  SlamRecord parameters;
  parameters.slam.keyframeCandidateInterval = 1;
  parameters.slam.delayFrames = 0;
  parameters.slam.waitForResultsFrames = 0;
  parameters.filterUpdate.alwaysDoSlamVisualUpdates = true;
  parameters.filterUpdate.slamEkfUpdateType = SlamEkfUpdateType::KEYFRAMES;
  Harness harness(parameters);
  harness.log->odometryToMap.topRightCorner<3, 1>() = Eigen::Vector3d(0.0, 0.5, 0.0);
  const auto mesh = std::make_shared<const denserec::Mesh>();
  harness.log->step = [&](const Input& input, Result& result) {
    ownKeyFrame(*harness.log, input, result);
    result.status = input.frameNumber != 1;
    if (input.frameNumber == 0) result.mesh = mesh;
    for (const int trackId : {5, -1, 5}) {
      Result::MapPoint& point = result.mapPoints.emplace_back();
      point.mapPointId = static_cast<int>(result.mapPoints.size());
      point.trackId = trackId;
      point.position = Eigen::Vector3d(1.0, 2.5, 3.0);
    }
  };
  MeshRecorder recorder;
  harness.handler->setDebugVisualizer(&recorder);
  EXPECT_EQ(harness.log->publisher, recorder.publisher);
  harness.step(0);
  harness.step(1);

  EXPECT_FALSE(harness.handler->status());
  const auto& observations = harness.handler->slamObservations();
  ASSERT_EQ(observations.size(), 3u);
  EXPECT_TRUE(observations[1].position.isApprox(Eigen::Vector3d(1.0, 2.0, 3.0), 1e-12));
  EXPECT_EQ(harness.handler->trackMapPoints().size(), 1u);
  EXPECT_EQ(harness.handler->trackMapPoints().at(5), 2);
  EXPECT_EQ(harness.handler->latestMesh(), mesh);
  EXPECT_EQ(recorder.meshes.size(), 1u);
  // Each result's key frame is the current frame.
  EXPECT_THAT(harness.visualUpdate.poseIndices, ElementsAre(0, 0));

  parameters.filterUpdate.slamEkfUpdateType = SlamEkfUpdateType::NONE;
  harness.step(2);
  EXPECT_EQ(harness.visualUpdate.poseIndices.size(), 2u);
  EXPECT_TRUE(harness.handler->status());
}

// With no waiting, results are taken as soon as they are ready; of two due in one frame the
// older is applied and the newer dropped, unless the older matches no pose of the trail.
TEST(SlamHandler, AppliesOneOfTheResultsDueInAFrame) {
  for (const bool olderMatches : {true, false}) {
    SCOPED_TRACE(olderMatches ? "older applied" : "older matches nothing");
    SlamRecord parameters;
    parameters.slam.keyframeCandidateInterval = 1;
    parameters.slam.delayFrames = 0;
    parameters.slam.waitForResultsFrames = 0;
    parameters.slam.noWaitingForResults = true;
    Harness harness(parameters);
    harness.log->deferred = true;
    harness.log->step = [&](const Input& input, Result& result) {
      Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
      odometryToMap(0, 3) = input.frameNumber == 0 ? 1.0 : 2.0;
      result.status = true;
      Result::KeyFrame& keyFrame = result.keyFrames.emplace_back();
      keyFrame.frameNumber = input.frameNumber == 0 && !olderMatches ? 999 : input.frameNumber;
      keyFrame.pose = input.poseTrail.at(0).pose * odometryToMap.inverse();
    };
    EXPECT_FALSE(harness.step(0, false));
    EXPECT_FALSE(harness.step(1, false));
    harness.log->finish();
    EXPECT_TRUE(harness.step(2, false));
    EXPECT_NEAR(harness.transformer->odometryToSlam()(0, 3), olderMatches ? 1.0 : 2.0, 1e-12);
    harness.log->finish();  // frame 2's input, which the handler waits for when it goes
  }
}

// A step's exception reaches the odometry thread when its result is taken; later results are
// applied as before.
TEST(SlamHandler, AStepErrorIsThrownWhereItsResultIsTaken) {
  SlamRecord parameters;
  parameters.slam.keyframeCandidateInterval = 1;
  parameters.slam.delayFrames = 0;
  parameters.slam.waitForResultsFrames = 0;
  Harness harness(parameters);
  harness.log->step = [&](const Input& input, Result& result) {
    if (input.frameNumber == 1) throw std::runtime_error("step 1 failed");
    ownKeyFrame(*harness.log, input, result);
  };
  EXPECT_TRUE(harness.step(0));
  try {
    harness.step(1);
    ADD_FAILURE() << "the step's error was not thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "step 1 failed");
  }
  EXPECT_TRUE(harness.step(2));
}

// Destruction waits for every submitted input and reports a failed step in one warning line
// instead of throwing; then the engine goes.
TEST(SlamHandler, DestructionTakesOutstandingResultsWithoutThrowing) {
  SlamRecord parameters;
  parameters.slam.keyframeCandidateInterval = 1;
  parameters.slam.delayFrames = 0;
  parameters.slam.waitForResultsFrames = 5;
  Harness harness(parameters);
  harness.log->step = [&](const Input& input, Result& result) {
    if (input.frameNumber == 1) throw std::runtime_error("step 1 failed");
    ownKeyFrame(*harness.log, input, result);
  };
  for (int f = 0; f < 3; ++f) harness.step(f);
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(harness.handler.reset());
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings,
            "Quillmere WARN: SLAM step failed, its result was not applied: step 1 failed\n");
  EXPECT_EQ(harness.log.use_count(), 1);  // the engine, which held the log, is gone
}

TEST(SlamHandler, RefusesConfigurationsItCannotRunWith) {
  struct Case {
    const char* name;
    int trailLength;
    std::string mapLoadPath;
    bool fixedMap;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"trail too short for the delays",
       13,
       "",
       false,
       "Invalid SLAM config: odometry.cameraTrailLength (13) <= slam.delayFrames (8) + "
       "slam.waitForResultsFrames (4) + 1"},
      {"trail long enough", 14, "", false, nullptr},
      {"map to load without a fixed map", 20, "map.bin", false, "mapLoadPath requires: -fixedMap"},
      {"map to load with a fixed map", 20, "map.bin", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlamRecord parameters;
    parameters.trail.cameraTrailLength = c.trailLength;
    parameters.slam.mapLoadPath = c.mapLoadPath;
    parameters.slam.fixedMap = c.fixedMap;
    const SlamRecord valid;
    Harness harness(valid);
    harness.handler.reset();
    const int callsBefore = harness.log->factoryCalls;
    util::Allocator<Input> pool("SLAM input store");
    auto create = [&] {
      return SlamHandler::create(
          parameters.record.whole, pool, harness.factory(), *harness.transformer, *harness.cloud);
    };
    if (c.error == nullptr) {
      EXPECT_NE(create(), nullptr);
      EXPECT_EQ(harness.log->factoryCalls, callsBefore + 1);
    } else {
      EXPECT_THAT(create, testing::ThrowsMessage<std::runtime_error>(HasSubstr(c.error)));
      EXPECT_EQ(harness.log->factoryCalls, callsBefore);  // refused before the engine is made
    }
  }
}

}  // namespace
}  // namespace odometry
