#include "slam/mapper/mapper.hpp"

#include "api/mapping.hpp"
#include "api/output_processor.hpp"
#include "dense-rec/mesh.hpp"
#include "slam/map.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/point_cloud.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include "support/one_shot_event.hpp"
#include "support/pose_matchers.hpp"
#include "support/simulator.hpp"
#include "support/simulator_frames.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillmere::mapping::Frame;
using quillmere::mapping::FrameSet;
using quillmere::mapping::MapperOutput;
using testsupport::IsNearPose;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

util::RigidPose poseAt(double x, double yawRadians = 0.0) {
  return util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(x, 0.5, -0.25),
      Eigen::Quaterniond(Eigen::AngleAxisd(yawRadians, Eigen::Vector3d::UnitZ())));
}

// The pose a frame shows, as the SLAM side writes poses.
util::RigidPose rigidPoseOf(const Frame& frame) {
  const quillmere::Pose pose = frame.cameraPose().pose;
  return util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z),
      Eigen::Quaterniond(
          pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z));
}

std::vector<std::int64_t> idsOf(const MapperOutput& output) {
  std::vector<std::int64_t> ids;
  for (const auto& entry : output.map->keyFrames) ids.push_back(entry.first);
  return ids;
}

bool samePixels(const quillmere::Bitmap& a, const util::Bitmap& b) {
  const cv::Mat matA = const_cast<quillmere::Bitmap&>(a).asOpenCV(false);
  return matA.size() == b.asMat().size() && cv::norm(matA, b.asMat(), cv::NORM_INF) == 0.0;
}

using Event = testsupport::OneShotEvent;

// A hand-filled SLAM map and stereo frame sets of the simulated room, driven as the SLAM step
// drives the mapper. The mapper's own callback keeps every output.
class MapperTest : public testing::Test {
 protected:
  MapperTest() {
    sim::SimulatorSettings settings;
    settings.duration = 3.0;
    settings.imageWidth = kWidth;
    settings.imageHeight = kHeight;
    simulator_ = sim::buildSimulator(settings);
    frames_ = std::make_unique<support::SimulatorFrames>(*simulator_, parameters_.tracker, 2);
  }

  void start(int cameraCount = 2) {
    if (cameraCount != 2) {
      frames_ =
          std::make_unique<support::SimulatorFrames>(*simulator_, parameters_.tracker, cameraCount);
    }
    mapper_ = slam::Mapper::create(
        *processor_,
        [this](std::shared_ptr<const MapperOutput> output) { outputs_.push_back(output); },
        *frames_->frameSet(0));
  }

  // Commits key frame `id` at `pose` to the map and records it with `frameSet` (simulator frame
  // `id` when null).
  void commit(std::int32_t id,
              const util::RigidPose& pose,
              std::shared_ptr<tracker::FrameSet> frameSet = nullptr,
              std::shared_ptr<const tracker::PointCloud> cloud = nullptr) {
    if (!frameSet) frameSet = frames_->frameSet(id);
    slam::KeyFrame& keyFrame = map_->addKeyFrame(id);
    keyFrame.time = simulator_->frameTime(id);
    keyFrame.pose = pose;
    keyFrame.pointCloud = std::move(cloud);
    mapper_->addKeyFrame(keyFrame, *frameSet);
  }

  // One SLAM step after the map changed; the output the mapper's own callback received.
  std::shared_ptr<const MapperOutput> step() {
    mapper_->updateKeyFramePoses(*map_);
    mapper_->setMesh(mesh_);
    mapper_->produceOutput(false);
    return outputs_.back();
  }

  const tracker::TrackerSettings parameters_ = support::trackerSettings();
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<support::SimulatorFrames> frames_;
  std::unique_ptr<api::OutputProcessor> processor_ = api::createOutputProcessor(8, 8, false, true);
  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  std::shared_ptr<const denserec::Mesh> mesh_;
  std::unique_ptr<slam::Mapper> mapper_;
  std::vector<std::shared_ptr<const MapperOutput>> outputs_;
};

TEST_F(MapperTest, ListsKeyFramesCreatedMovedAndRemovedSinceThePreviousOutput) {
  start();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto move = [&](std::int32_t id, const util::RigidPose& pose) {
    map_->keyFrame(id, false).pose = pose;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::int64_t> updated;
    std::vector<std::int64_t> ids;
  };
  const Step steps[] = {
      {"commit", [&] { commit(1, poseAt(0)); }, {1}, {1}},
      {"nothing", [] {}, {}, {1}},
      {"commit and move another",
       [&] {
         commit(2, poseAt(1));
         move(1, poseAt(0.01));
       },
       {1, 2},
       {1, 2}},
      {"commit and move it",
       [&] {
         commit(3, poseAt(2));
         move(3, poseAt(2.1));
       },
       {3},
       {1, 2, 3}},
      {"same pose written again", [&] { move(1, poseAt(0.01)); }, {}, {1, 2, 3}},
      {"remove",
       [&] {
         map_->setPreviousKeyFrame(3, 2);
         map_->removeKeyFrame(2, false);
       },
       {2},
       {1, 3}},
      {"NaN pose", [&] { map_->keyFrame(3, false).pose.position.x() = nan; }, {3}, {1, 3}},
      {"NaN again", [] {}, {3}, {1, 3}},
      {"commit below a NaN", [&] { commit(2, poseAt(5)); }, {2, 3}, {1, 2, 3}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    const std::shared_ptr<const MapperOutput> output = step();
    EXPECT_EQ(output->updatedKeyFrames, s.updated);
    EXPECT_EQ(idsOf(*output), s.ids);
    EXPECT_FALSE(output->finalMap);
    EXPECT_EQ(output->mesh, nullptr);
  }
}

// Images are copies made once, present in the key frame's first output only; the records of
// later outputs share the poses, and poses follow the map also in frames handed out before.
TEST_F(MapperTest, FramesCarryImagesOnceAndFollowMoves) {
  start();
  const std::shared_ptr<tracker::FrameSet> frameSet = frames_->frameSet(1);
  auto cloud = std::make_shared<tracker::PointCloud>();
  cloud->points = {{1, 2, 3}};
  commit(1, poseAt(0), frameSet, cloud);
  const std::shared_ptr<const FrameSet> first = step()->map->keyFrames.at(1)->frameSet;
  const std::shared_ptr<const FrameSet> later = step()->map->keyFrames.at(1)->frameSet;

  ASSERT_TRUE(first->primaryFrame && first->secondaryFrame && first->rgbFrame);
  EXPECT_EQ(first->depthFrame, nullptr);
  for (const auto& [frame, index] :
       {std::pair{first->primaryFrame, 0}, {first->rgbFrame, 0}, {first->secondaryFrame, 1}}) {
    SCOPED_TRACE(index);
    ASSERT_NE(frame->image, nullptr);
    EXPECT_NE(frame->image.get(), frameSet->frames[index]->bitmap.get());
    EXPECT_TRUE(samePixels(*frame->image, *frameSet->frames[index]->bitmap));
    EXPECT_EQ(frame->depthScale, -1.0);
  }
  for (const auto& frame : {later->primaryFrame, later->secondaryFrame, later->rgbFrame}) {
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->image, nullptr);
  }
  EXPECT_EQ(later->primaryFrame->sharedPose(), first->primaryFrame->sharedPose());
  EXPECT_EQ(outputs_[0]->map->keyFrames.at(1)->pointCloud,
            outputs_[1]->map->keyFrames.at(1)->pointCloud);
  EXPECT_EQ(outputs_[1]->map->keyFrames.at(1)->pointCloud->size(), 1u);

  // Camera 1 sits the stereo baseline along camera 0's x axis, turned the same way.
  util::RigidPose primaryFromSecondary = util::RigidPose::identity();
  primaryFromSecondary.position = Eigen::Vector3d(0.1, 0, 0);
  const util::RigidPose moved = poseAt(3, 0.5);
  map_->keyFrame(1, false).pose = moved;
  step();
  for (const auto& frame : {first->primaryFrame, first->rgbFrame, later->primaryFrame}) {
    EXPECT_THAT(rigidPoseOf(*frame), IsNearPose(moved, 1e-9));
  }
  EXPECT_THAT(rigidPoseOf(*first->secondaryFrame), IsNearPose(moved * primaryFromSecondary, 1e-6));
  EXPECT_DOUBLE_EQ(first->primaryFrame->cameraPose().pose.time, simulator_->frameTime(1));
}

TEST_F(MapperTest, KeepsOneWrapperPerMesh) {
  start();
  commit(1, poseAt(0));
  EXPECT_EQ(step()->mesh, nullptr);
  const auto meshA = std::make_shared<denserec::Mesh>();
  meshA->vertices = {{0, 0, 0}};
  mesh_ = meshA;
  const std::shared_ptr<const quillmere::mapping::Mesh> wrapperA = step()->mesh;
  ASSERT_NE(wrapperA, nullptr);
  EXPECT_EQ(wrapperA->vertexCount(), 1u);
  EXPECT_EQ(step()->mesh, wrapperA);
  mesh_ = nullptr;  // no new mesh: the previous one stays
  EXPECT_EQ(step()->mesh, wrapperA);
  mesh_ = std::make_shared<denserec::Mesh>(*meshA);
  EXPECT_NE(step()->mesh, wrapperA);
}

// Key frames of a map loaded at start-up were never given to the mapper: they neither show up
// nor make the recorded ones look removed.
TEST_F(MapperTest, LeavesLoadedKeyFramesOut) {
  start();
  for (std::int32_t id : {1, 2, 4, 6}) map_->addKeyFrame(id).pose = poseAt(id);
  commit(3, poseAt(0));
  commit(5, poseAt(0));
  EXPECT_EQ(step()->updatedKeyFrames, (std::vector<std::int64_t>{3, 5}));
  map_->keyFrame(2, false).pose = poseAt(9);
  map_->keyFrame(5, false).pose = poseAt(9);
  const std::shared_ptr<const MapperOutput> output = step();
  EXPECT_EQ(output->updatedKeyFrames, std::vector<std::int64_t>{5});
  EXPECT_EQ(idsOf(*output), (std::vector<std::int64_t>{3, 5}));
}

// The depth camera of a one-camera rig is no tracked camera: its pose comes from the depth
// frame's own transform. A depth frame of the camera itself is aligned as it is.
TEST_F(MapperTest, PlacesDepthFramesOfOneCameraRigs) {
  start(1);
  const Eigen::Matrix4d imuToCamera = simulator_->cameraCalibration(0).imuToCamera;
  Eigen::Matrix4d depthFromCamera = Eigen::Matrix4d::Identity();
  depthFromCamera(0, 3) = -0.05;  // the depth camera sits 5 cm right of the camera
  const Eigen::Matrix4d imuToDepth = depthFromCamera * imuToCamera;
  std::shared_ptr<const tracker::Camera> depthModel =
      tracker::Camera::build(simulator_->cameraCalibration(1).modelParameters, kWidth, kHeight);

  struct Case {
    const char* name;
    bool separate;
  };
  for (const Case& c : {Case{"separate depth camera", true}, Case{"the camera's own", false}}) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = c.separate ? 1 : 2;
    std::shared_ptr<tracker::FrameSet> frameSet = frames_->frameSet(id);
    tracker::Frame& frame = *frameSet->frames[0];
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters_);
    depth->setup(kWidth,
                 kHeight,
                 !c.separate,
                 frame.camera,
                 c.separate ? depthModel : frame.camera,
                 &imuToCamera,
                 c.separate ? &imuToDepth : nullptr,
                 0.001);
    std::shared_ptr<util::Bitmap> depthImage =
        util::Bitmap::createZeroed(kWidth, kHeight, quillmere::ColorFormat::GRAY16);
    depthImage->asMat().setTo(1500);
    depth->setDepthBitmap(depthImage, nullptr);
    frame.depthFrame = depth;
    commit(id, poseAt(1), frameSet);
    const std::shared_ptr<const FrameSet> set = step()->map->keyFrames.at(id)->frameSet;
    ASSERT_NE(set->depthFrame, nullptr);
    EXPECT_EQ(set->secondaryFrame, nullptr);
    EXPECT_EQ(set->depthFrame->depthScale, 0.001);
    ASSERT_NE(set->depthFrame->image, nullptr);
    EXPECT_TRUE(samePixels(*set->depthFrame->image, *depthImage));
    const std::shared_ptr<const Frame> aligned = set->getAlignedDepthFrame(set->rgbFrame);
    if (c.separate) {
      util::RigidPose cameraFromDepth = util::RigidPose::identity();
      cameraFromDepth.position = Eigen::Vector3d(0.05, 0, 0);
      EXPECT_THAT(rigidPoseOf(*set->depthFrame), IsNearPose(poseAt(1) * cameraFromDepth, 1e-9));
      EXPECT_NE(aligned, set->depthFrame);
      EXPECT_EQ(aligned->camera(), set->rgbFrame->camera());
    } else {
      EXPECT_EQ(set->depthFrame->camera(), set->primaryFrame->camera());
      EXPECT_EQ(aligned, set->depthFrame);
    }
  }
}

// The tracker's own image slots, as the session's default road fills them: the primary and
// secondary frames show the grey tracker images, the colour frame the colour copy.
TEST_F(MapperTest, TakesTrackerImagesAndTheColourCopy) {
  start();
  const std::unique_ptr<tracker::ImageProcessor> processor =
      tracker::ImageProcessor::create(parameters_);
  std::shared_ptr<tracker::FrameSet> frameSet = frames_->frameSet(1);
  const std::vector<Eigen::Matrix4d> transforms = {simulator_->cameraCalibration(0).imuToCamera,
                                                   simulator_->cameraCalibration(1).imuToCamera};
  auto images = processor->createStereoImages(*frameSet->frames[0]->bitmap,
                                              *frameSet->frames[1]->bitmap,
                                              frameSet->frames[0]->camera,
                                              frameSet->frames[1]->camera,
                                              transforms);
  std::shared_ptr<util::Bitmap> colour =
      util::Bitmap::createZeroed(kWidth, kHeight, quillmere::ColorFormat::RGB);
  colour->asMat().setTo(cv::Scalar(10, 20, 30));
  images.first->setColorBitmap(colour);
  const std::shared_ptr<util::Bitmap> grey0 = images.first->getBitmap();
  const std::shared_ptr<util::Bitmap> grey1 = images.second->getBitmap();
  frameSet->images = {std::move(images.first), std::move(images.second)};
  commit(1, poseAt(0), frameSet);

  const std::shared_ptr<const FrameSet> set = step()->map->keyFrames.at(1)->frameSet;
  EXPECT_TRUE(samePixels(*set->primaryFrame->image, *grey0));
  EXPECT_TRUE(samePixels(*set->secondaryFrame->image, *grey1));
  EXPECT_TRUE(samePixels(*set->rgbFrame->image, *colour));
  EXPECT_EQ(set->rgbFrame->image->getColorFormat(), quillmere::ColorFormat::RGB);
  EXPECT_EQ(set->rgbFrame->sharedPose(), set->primaryFrame->sharedPose());
}

TEST_F(MapperTest, FinalOutputCompletesAtOnceWithoutUserCallback) {
  start();
  commit(1, poseAt(0));
  mapper_->updateKeyFramePoses(*map_);
  mapper_->produceOutput(true);
  mapper_->waitForCompletion();
  ASSERT_EQ(outputs_.size(), 1u);
  EXPECT_TRUE(outputs_[0]->finalMap);
}

// With a user callback the wait ends only once that callback has returned for the final output,
// after every earlier output, each delivered once.
TEST_F(MapperTest, FinalOutputCompletesAfterTheUserCallback) {
  std::mutex mutex;
  std::vector<std::shared_ptr<const MapperOutput>> delivered;
  processor_->setMapperCallback([&](std::shared_ptr<const MapperOutput> output) {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.push_back(output);
  });
  start();
  commit(1, poseAt(0));
  step();
  commit(2, poseAt(1));
  step();
  mapper_->updateKeyFramePoses(*map_);
  mapper_->produceOutput(true);
  mapper_->waitForCompletion();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(delivered, outputs_);
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_TRUE(delivered.back()->finalMap);
  // Each key frame's images reach the user with the output that introduced it (when they leave
  // later outputs depends on when the delivery completes).
  EXPECT_NE(delivered[0]->map->keyFrames.at(1)->frameSet->primaryFrame->image, nullptr);
  EXPECT_NE(delivered[1]->map->keyFrames.at(2)->frameSet->primaryFrame->image, nullptr);
}

// The final output never reaches the user's callback, yet the wait ends: the callback was
// removed, or the processor stops while the output is queued behind a busy callback.
TEST_F(MapperTest, ShutdownReturnsWhenTheFinalOutputIsNotDelivered) {
  {
    SCOPED_TRACE("callback removed");
    processor_->setMapperCallback([](std::shared_ptr<const MapperOutput>) {});
    start();
    commit(1, poseAt(0));
    step();
    processor_->setMapperCallback(nullptr);
    mapper_->produceOutput(true);
    mapper_->waitForCompletion();
  }
  {
    SCOPED_TRACE("processor stopped");
    Event entered;
    Event release;
    std::atomic<int> calls{0};
    processor_->setMapperCallback([&](std::shared_ptr<const MapperOutput>) {
      if (calls++ == 0) {
        entered.set();
        release.wait();
      }
    });
    start();
    commit(1, poseAt(0));
    step();
    entered.wait();
    mapper_->produceOutput(true);
    // The processor goes while the final output waits behind the busy callback.
    std::thread destroyer([&] { processor_.reset(); });
    std::thread waiter([&] { mapper_->waitForCompletion(); });
    release.set();
    destroyer.join();
    waiter.join();
  }
}

// Readers on another thread use held outputs (poses, images, colours, the frame operations)
// while the SLAM thread moves key frames and makes outputs. Run under ThreadSanitizer.
TEST_F(MapperTest, OutputsStayReadableWhileTheMapperMovesKeyFrames) {
  std::mutex mutex;
  std::vector<std::shared_ptr<const MapperOutput>> held;
  processor_->setMapperCallback([&](std::shared_ptr<const MapperOutput> output) {
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(output);
  });
  start();
  auto cloud = std::make_shared<tracker::PointCloud>();
  cloud->points = {{1, 2, 3}, {4, 5, 6}};
  cloud->colors.addGray(7);
  cloud->colors.addGray(8);
  for (std::int32_t id = 1; id <= 3; ++id) commit(id, poseAt(id), nullptr, cloud);
  step();

  std::atomic<bool> done{false};
  std::thread reader([&] {
    double sum = 0.0;
    while (!done) {
      std::vector<std::shared_ptr<const MapperOutput>> outputs;
      {
        std::lock_guard<std::mutex> lock(mutex);
        outputs = held;
      }
      for (const auto& output : outputs) {
        for (const auto& [id, keyFrame] : output->map->keyFrames) {
          const std::shared_ptr<const FrameSet>& set = keyFrame->frameSet;
          sum += set->primaryFrame->cameraPose().pose.position.x;
          sum += keyFrame->pointCloud->getRGB24Data()[0];
          if (set->primaryFrame->image) {
            sum += set->getUndistortedFrame(set->primaryFrame)->image->getWidth();
            sum += set->primaryFrame->image->getData()[0];
          }
        }
      }
    }
    EXPECT_TRUE(std::isfinite(sum));
  });
  for (int i = 0; i < 50; ++i) {
    map_->keyFrame(1 + i % 3, false).pose = poseAt(i);
    if (i % 10 == 0) commit(10 + i, poseAt(i), nullptr, cloud);
    step();
  }
  mapper_->produceOutput(true);
  mapper_->waitForCompletion();
  done = true;
  reader.join();
}

}  // namespace
