/*
 * Tests how a frame set is filled, emptied, copied and queried, with small synthetic frames
 * instead of a running tracker. The helpers build input frames that point into test-owned pixels,
 * a configuration whose cameras are numbered by position, and frames filled with leftovers. Fill
 * tests compare pixel addresses as well as values, so they tell a shared image from a copied one.
 * Query tests go through a fixed order: fill in the configuration, reset the set with it, resize
 * it, then link frames to their camera entries, because a frame without a camera entry aborts when
 * asked for its index.
 */
#include "tracker/frame_set.hpp"

#include "api/mono_feature.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Width and height differ, so a fill that swapped them would fail the size checks.
constexpr int kWidth = 16;
constexpr int kHeight = 12;

// Pixels and features that an input frame refers to; they outlive the frame sets of a test.
struct InputData {
  // The buffer holds 16 * 12 = 192 bytes, one per gray pixel. Tests compare its address with that
  // of the resulting bitmap, so it must not be resized once a frame points at it.
  std::vector<uint8_t> pixels = std::vector<uint8_t>(kWidth * kHeight, 7);
  std::vector<quillmere::MonoFeature> features;
};

// The result borrows raw pointers into `data` and takes the feature count now. Features must
// therefore be in place before the call; adding some later could move the storage and would leave
// the count stale.
tracker::InputFrame inputFrame(InputData& data) {
  tracker::InputFrame frame;
  frame.data = data.pixels.data();
  frame.width = kWidth;
  frame.height = kHeight;
  frame.colorFormat = static_cast<int32_t>(quillmere::ColorFormat::GRAY);
  frame.features = data.features.data();
  frame.featureCount = data.features.size();
  return frame;
}

std::shared_ptr<util::Bitmap> grayImage() {
  return util::Bitmap::createZeroedOfType(kWidth, kHeight, 1, util::Bitmap::DataType::UINT8);
}

std::shared_ptr<const tracker::Camera> pinhole() {
  api::CameraModelParameters parameters;
  parameters.focalLengthX = 20.0;
  parameters.focalLengthY = 20.0;
  parameters.principalPointX = kWidth / 2.0;
  parameters.principalPointY = kHeight / 2.0;
  return tracker::Camera::build(parameters, kWidth, kHeight);
}

// Writes every member of `frame` away from its default, as a moment of real use would.
void dirty(tracker::Frame& frame, const tracker::FrameSetConfig::CameraConfig& cameraConfig) {
  frame.camera = pinhole();
  frame.bitmap = grayImage();
  frame.depthBitmap = grayImage();
  const tracker::TrackerSettings parameters = support::trackerSettings();
  frame.depthFrame = tracker::DepthFrame::create(parameters);
  frame.disparityToDepth.setConstant(2.0);
  // Id 9 occurs in neither input of the residue test, so a feature that survived a refill is
  // recognisable.
  frame.features = {{9, 1.0f, 2.0f}};
  frame.descriptors256.resize(3);
  frame.descriptors512.resize(2);
  frame.cameraConfig = &cameraConfig;
  // 99 and 98 match neither the input size nor the -1 that a reset frame reports.
  frame.frameWidth = 99;
  frame.frameHeight = 98;
  frame.imuToCamera.setConstant(3.0);
  frame.rollingShutter = {0.01, true};
  frame.rectified = true;
  frame.rectificationSource = 4;
  frame.rectificationSources = {1, 2};
}

// The members that no fill may carry over from an earlier moment.
void expectNoResidue(const tracker::Frame& frame) {
  EXPECT_EQ(frame.camera, nullptr);
  EXPECT_EQ(frame.cameraConfig, nullptr);
  EXPECT_EQ(frame.depthFrame, nullptr);
  EXPECT_EQ(frame.imagePyramid, nullptr);
  // A tolerance of zero makes this an exact comparison: a tiny leftover coefficient fails too.
  EXPECT_TRUE(frame.disparityToDepth.isZero(0.0));
  EXPECT_TRUE(frame.descriptors256.empty());
  EXPECT_TRUE(frame.descriptors512.empty());
  EXPECT_TRUE(frame.imuToCamera.isZero(0.0));
  EXPECT_EQ(frame.rollingShutter.shutterRollTimeSeconds, 0.0);
  EXPECT_FALSE(frame.rollingShutter.rollingShutterLeftToRight);
  EXPECT_FALSE(frame.rectified);
  // -1 is the value of a frame that has no rectification source; `dirty` sets 4 to be sure that it
  // gets restored.
  EXPECT_EQ(frame.rectificationSource, -1);
  EXPECT_TRUE(frame.rectificationSources.empty());
}

// Each camera's index equals its position in the list, which lets `link` pair frames and cameras
// by position and lets the tests read an index as a frame number.
std::shared_ptr<tracker::FrameSetConfig> configWithCameras(std::size_t count) {
  auto config = std::make_shared<tracker::FrameSetConfig>();
  for (std::size_t i = 0; i < count; ++i) {
    tracker::FrameSetConfig::CameraConfig camera;
    camera.cameraIndex = i;
    config->cameras.push_back(camera);
  }
  return config;
}

// Stands in for the step that ties frames to cameras; a reset leaves that pointer null. The
// pointers go into the vector inside the configuration, so no camera may be added or removed
// afterwards. `at` throws if the set has more frames than the configuration has cameras.
void link(tracker::FrameSet& frameSet) {
  for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
    frameSet.frames[i]->cameraConfig = &frameSet.config->cameras.at(i);
  }
}

// Reduces frames to camera numbers, so that an accessor's choice and its order are checked in one
// comparison. The frames must be linked first, or getCameraIndex aborts.
std::vector<std::size_t> cameraIndices(const std::vector<tracker::Frame*>& frames) {
  std::vector<std::size_t> indices;
  for (const tracker::Frame* frame : frames) {
    indices.push_back(frame->getCameraIndex());
  }
  return indices;
}

}  // namespace

// A pooled frame set comes back with everything its last user wrote; each fill must replace all
// of it, or the previous moment's depth, descriptors or rectification would leak into this one.
TEST(FrameSet, EveryFillLeavesNoResidueFromAnEarlierUse) {
  InputData first;
  // The earlier use has three features and the later one has a single feature with another id, so
  // both a list that was appended to and one that was only partly overwritten would show.
  first.features = {{1, 1.0f, 1.0f}, {2, 2.0f, 2.0f}, {3, 3.0f, 3.0f}};
  InputData second;
  second.features = {{7, 5.0f, 6.0f}};
  // Belongs to no configuration, so a frame that still points here after a fill has kept its old
  // camera. It is declared outside the loop to outlive the pools.
  const tracker::FrameSetConfig::CameraConfig staleCamera;
  const auto config = configWithCameras(2);

  struct Case {
    const char* name;
    std::function<void(tracker::FrameSet&)> fill;
    std::vector<quillmere::MonoFeature> expectedFeatures;
    bool expectImage;                 // the second input's pixels
    std::size_t expectedAttachments;  // setInputFrames leaves them to the caller
  };
  // Both frames refer to the same pixels and features, so one set of expectations serves for
  // either frame.
  const tracker::InputFrame inputs[] = {inputFrame(second), inputFrame(second)};
  const tracker::InputFrameSet input{inputs, 2, 4.5, 12};
  // Filled from the same input as the direct case, so copyFrom must end with the same number,
  // time, features and pixels. It has no attachments, hence the copy must drop the one left in the
  // reused set.
  tracker::FrameSet source;
  source.setInputFrames(input, config, -1);
  // After reset the two frames of the earlier use are still there but blank. After setInputFrames
  // the old attachment remains, which is why that row expects 1 while the others expect 0.
  const Case cases[] = {
      {"reset", [&](tracker::FrameSet& s) { s.reset(12, config, 4.5); }, {}, false, 0},
      {"setInputFrames",
       [&](tracker::FrameSet& s) { s.setInputFrames(input, config, -1); },
       second.features,
       true,
       1},
      {"copyFrom",
       [&](tracker::FrameSet& s) { s.copyFrom(source, config, -1); },
       second.features,
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Allocator<tracker::FrameSet> pool("FrameSet");
    tracker::FrameSet* used = nullptr;
    {
      // The shared pointer lives in an inner scope, because the pool can hand the set out again
      // only once its user has let go of it.
      const std::shared_ptr<tracker::FrameSet> frameSet = pool.next();
      used = frameSet.get();
      const tracker::InputFrame firstInputs[] = {inputFrame(first), inputFrame(first)};
      // Number 3 and time 1.0 differ from the 12 and 4.5 that the fills write, so stale values
      // cannot pass.
      frameSet->setInputFrames({firstInputs, 2, 1.0, 3}, config, -1);
      for (const auto& frame : frameSet->frames) dirty(*frame, staleCamera);
      frameSet->attachments.push_back({nullptr, {1.0, 2.0}});
      // Images cannot be made here; an owner without a pointer shows as a use count.
      frameSet->images[0] = std::shared_ptr<tracker::Image>(std::make_shared<int>(0), nullptr);
    }
    // The pool hands the same object out again, as it was left.
    std::shared_ptr<tracker::FrameSet> frameSet;
    // The pool may offer another object first, so this asks until the known one returns. The
    // assignment drops the previous candidate only after next() has returned, so that candidate is
    // still in use during the call. `used` is merely compared, never dereferenced.
    do {
      frameSet = pool.next();
    } while (frameSet.get() != used);
    c.fill(*frameSet);

    EXPECT_EQ(frameSet->number, 12);
    EXPECT_EQ(frameSet->time, 4.5);
    EXPECT_EQ(frameSet->config, config);
    // The planted pointer has an owner but a null address, so a comparison with nullptr would pass
    // even if it were still there. A use count of 0 proves that the slot was cleared.
    EXPECT_EQ(frameSet->images[0].use_count(), 0);
    EXPECT_EQ(frameSet->attachments.size(), c.expectedAttachments);
    ASSERT_EQ(frameSet->frames.size(), 2u);
    for (const auto& frame : frameSet->frames) {
      expectNoResidue(*frame);
      EXPECT_EQ(frame->depthBitmap, nullptr);
      // A frame without input reports a width of -1, not 0 and not the 99 written by `dirty`.
      EXPECT_EQ(frame->frameWidth, c.expectImage ? kWidth : -1);
      if (c.expectImage) {
        ASSERT_NE(frame->bitmap, nullptr);
        // Equal addresses show that the bitmap wraps the caller's buffer; the copied set reaches
        // the same buffer through its source.
        EXPECT_EQ(frame->bitmap->getData(), second.pixels.data());
      } else {
        EXPECT_EQ(frame->bitmap, nullptr);
      }
      // Stops the test on a wrong count, since the loop below indexes the frame's list by the
      // expected length.
      ASSERT_EQ(frame->features.size(), c.expectedFeatures.size());
      for (std::size_t k = 0; k < c.expectedFeatures.size(); ++k) {
        EXPECT_EQ(frame->features[k].id, c.expectedFeatures[k].id);
        EXPECT_EQ(frame->features[k].x, c.expectedFeatures[k].x);
      }
    }
  }
}

TEST(FrameSet, SetInputFramesTakesTheCountAndWrapsTheCallersPixels) {
  InputData data[3];
  const tracker::InputFrame inputs[] = {
      inputFrame(data[0]), inputFrame(data[1]), inputFrame(data[2])};
  tracker::FrameSet frameSet;
  // A limit of -1 takes all three input frames, and a null configuration is accepted.
  frameSet.setInputFrames({inputs, 3, 0.0, 1}, nullptr, -1);
  ASSERT_EQ(frameSet.frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frameSet.frames[i]->bitmap->getData(), data[i].pixels.data());
  }
  // With a limit of 1 just one of the three inputs is taken, and the set shrinks from three frames
  // to one, so no frame of the previous call lingers.
  frameSet.setInputFrames({inputs, 3, 0.0, 2}, nullptr, 1);
  EXPECT_EQ(frameSet.frames.size(), 1u);

  // A frame without pixels still knows its size.
  tracker::InputFrame sizeOnly = inputFrame(data[0]);
  // The size comes from the input's width and height fields, not from a bitmap, so it survives a
  // null pixel pointer.
  sizeOnly.data = nullptr;
  frameSet.setInputFrames({&sizeOnly, 1, 0.0, 3}, nullptr, -1);
  EXPECT_EQ(frameSet.frames[0]->bitmap, nullptr);
  EXPECT_EQ(frameSet.frames[0]->frameWidth, kWidth);
  EXPECT_EQ(frameSet.frames[0]->frameHeight, kHeight);
}

TEST(FrameSet, InputDescriptorsBecome512BitRecordsAndOtherExtraDataIsIgnored) {
  InputData data;
  tracker::InputDescriptor descriptor{};
  // Bytes 0 to 63 are all different, so a shifted, reordered or truncated copy of the 64 bytes
  // (512 bits) would be noticed.
  for (int k = 0; k < 64; ++k) descriptor.descriptor[k] = static_cast<uint8_t>(k);
  descriptor.x = 3.5f;
  descriptor.y = 4.5f;
  descriptor.attribute = 0.25f;
  // This value must not reach the record: its reserved field is expected to be -1, not 9.
  descriptor.unused = 9.0f;
  descriptor.scale = 2;
  // The list points at the descriptor and the input frame points at the list, so both must stay
  // alive until setFromInputFrame has run.
  const tracker::InputDescriptorList list{&descriptor, 1};
  tracker::InputFrame input = inputFrame(data);
  input.extraData = &list;
  input.extraDataType = tracker::kInputDescriptorListType;

  tracker::Frame frame;
  frame.setFromInputFrame(input);
  ASSERT_EQ(frame.descriptors512.size(), 1u);
  const tracker::Descriptor512& record = frame.descriptors512[0];
  EXPECT_EQ(record.descriptor, descriptor.descriptor);
  EXPECT_EQ(record.x, 3.5f);
  EXPECT_EQ(record.y, 4.5f);
  EXPECT_EQ(record.attribute, 0.25f);
  EXPECT_EQ(record.scale, 2.0f);
  EXPECT_EQ(record.reserved, -1.0f);

  // The data pointer stays set and only the type changes, which leads to the warning. The record
  // of the first call must be gone as well, so ignoring the data still means clearing the old
  // descriptors.
  input.extraDataType = 3;
  testing::internal::CaptureStderr();
  frame.setFromInputFrame(input);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is "
            "unknown type (3)! Ignoring it\n");
  EXPECT_TRUE(frame.descriptors512.empty());
}

// copyFrom shares the images and copies the rest that belongs to the input; from itself it keeps
// its attachments and images, and a source that is too short changes nothing.
TEST(FrameSet, CopyFromSharesImagesAndRefusesAShortSource) {
  const auto config = configWithCameras(2);
  tracker::FrameSet source;
  source.reset(5, config, 2.0);
  // Frames are added after the reset, which by itself creates none in a new set.
  source.resize(2);
  source.frames[0]->bitmap = grayImage();
  source.frames[1]->features = {{4, 1.0f, 1.0f}};
  source.attachments.push_back({nullptr, {1.0}});

  tracker::FrameSet copy;
  copy.copyFrom(source, config, -1);
  ASSERT_EQ(copy.frames.size(), 2u);
  // Compares pointers: both sets hold the same bitmap object.
  EXPECT_EQ(copy.frames[0]->bitmap, source.frames[0]->bitmap);
  EXPECT_EQ(copy.frames[1]->features.size(), 1u);
  ASSERT_EQ(copy.attachments.size(), 1u);
  // Deep: changing the copy's attachment leaves the source's alone.
  copy.attachments[0].values[0] = 8.0;
  EXPECT_EQ(source.attachments[0].values[0], 1.0);

  // Source and target are the same object here, so copyFrom must not clear the target before
  // reading the source. The limit of 1 still applies and cuts the two frames to one.
  copy.copyFrom(copy, config, 1);
  EXPECT_EQ(copy.frames.size(), 1u);
  EXPECT_EQ(copy.attachments.size(), 1u);

  tracker::FrameSet target;
  target.reset(1, nullptr, 0.0);
  // Three frames are asked of a source that has two. Number and configuration keep their earlier
  // values, so the length has to be checked before anything is written.
  EXPECT_THROW(target.copyFrom(source, config, 3), std::out_of_range);
  EXPECT_EQ(target.number, 1);
  EXPECT_EQ(target.config, nullptr);
}

TEST(FrameSet, GroupAccessorsFollowTheConfiguration) {
  auto config = configWithCameras(4);
  config->trackedCameras = {true, {2, 3}};
  config->setRectifiedCameras({2, 3});
  config->setUnrectifiedCameras({0, 1});
  config->setDepthCameras({0, 1, 2});
  tracker::FrameSet frameSet;
  frameSet.reset(0, config, 0.0);
  frameSet.resize(4);
  link(frameSet);
  // Only cameras 0 and 2 get an image; the gap at camera 1 is what the depth query below depends
  // on.
  frameSet.frames[0]->bitmap = grayImage();
  frameSet.frames[2]->bitmap = grayImage();

  // One vector serves several queries, so each accessor must replace its contents. Appending would
  // give {2, 3, 0, 1} for the second query.
  std::vector<tracker::Frame*> frames;
  frameSet.getTrackedFrames(frames);
  EXPECT_EQ(cameraIndices(frames), (std::vector<std::size_t>{2, 3}));
  frameSet.getUnrectifiedFrames(frames);
  EXPECT_EQ(cameraIndices(frames), (std::vector<std::size_t>{0, 1}));
  // The depth frames end at the first one without an image.
  frameSet.getDepthFrames(frames);
  // Camera 2 is a depth camera with an image but comes after camera 1, which has none. Skipping
  // the empty frame instead of stopping there would give {0, 2}.
  EXPECT_EQ(cameraIndices(frames), (std::vector<std::size_t>{0}));
  EXPECT_FALSE(frameSet.hasImageDepthPair());
  EXPECT_THROW(frameSet.getImageDepthPair(), std::out_of_range);
  EXPECT_THROW(frameSet.getRgbdFrame(), std::out_of_range);

  // The set shares the configuration, so the change takes effect without another reset. Frame 1
  // has no image and is still returned as the depth half.
  config->setImageDepthPair(0, 1);
  const auto pair = frameSet.getImageDepthPair();
  EXPECT_EQ(pair.first, frameSet.frames[0].get());
  EXPECT_EQ(pair.second, frameSet.frames[1].get());

  // Index 7 lies beyond the four frames; the accessor must throw and not read past the end.
  config->setDescriptorCameras({7}, tracker::FrameDescriptorKind::BITS_256);
  EXPECT_THROW(frameSet.getDescriptorFrames(frames), std::out_of_range);
}

// Descriptors win over optical-flow tracking, which wins over the image slots.
TEST(FrameSet, FramesToTrackPreferDescriptorsThenTrackedThenImageSlots) {
  struct Case {
    const char* name;
    bool descriptors;
    bool tracked;
    bool slots;
    std::vector<std::size_t> expected;
  };
  // The three groups are {0, 1, 2}, {2} and {0, 1}, all different, so the result tells which group
  // was chosen. In the second row a merge of the groups would give three cameras, not just camera
  // 2.
  const Case cases[] = {
      {"all", true, true, true, {0, 1, 2}},
      {"tracked and slots", false, true, true, {2}},
      {"slots", false, false, true, {0, 1}},
      {"none", false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = configWithCameras(3);
    if (c.descriptors)
      config->setDescriptorCameras({0, 1, 2}, tracker::FrameDescriptorKind::BITS_512);
    if (c.tracked) config->trackedCameras = {true, {2}};
    if (c.slots) config->pretrackedCameras = {true, {0, 1}};
    tracker::FrameSet frameSet;
    frameSet.reset(0, config, 0.0);
    frameSet.resize(3);
    link(frameSet);
    std::vector<tracker::Frame*> frames;
    frameSet.getFramesToTrack(frames);
    EXPECT_EQ(cameraIndices(frames), c.expected);
    // Tracking counts as enabled exactly when one of the three groups is configured.
    EXPECT_EQ(frameSet.isTrackingEnabled(), !c.expected.empty());
  }
}

// Each overlap of a frame's camera pairs it with the first other listed frame of the overlap's
// camera, carrying that overlap's own rectangle; cameras not in the list give no pair.
TEST(FrameSet, FramePairsFollowTheOverlapsOfTheListedFrames) {
  auto config = configWithCameras(3);
  // An overlap lists its own camera, the other camera, then x0, y0, x1 and y1. Camera 0 sees
  // camera 1 in columns 0 to 10, while camera 1 sees camera 0 in columns 6 to 16, so a rectangle
  // taken from the wrong side is noticed.
  config->cameras[0].overlaps = {{0, 1, 0.0f, 0.0f, 10.0f, 12.0f}, {0, 2, 1.0f, 1.0f, 2.0f, 2.0f}};
  config->cameras[1].overlaps = {{1, 0, 6.0f, 0.0f, 16.0f, 12.0f}};
  tracker::FrameSet frameSet;
  frameSet.reset(0, config, 0.0);
  frameSet.resize(3);
  link(frameSet);
  // Camera 2 is left out on purpose, so the overlap from 0 to 2 has no partner and three overlaps
  // yield two pairs.
  const std::vector<tracker::Frame*> frames = {frameSet.frames[0].get(), frameSet.frames[1].get()};
  std::vector<tracker::FramePair> pairs;
  tracker::FrameSet::getFramePairs(frames, pairs);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, frames[0]);
  EXPECT_EQ(pairs[0].second, frames[1]);
  EXPECT_EQ(pairs[0].x1, 10.0f);
  EXPECT_EQ(pairs[0].firstIndex, 0u);
  EXPECT_EQ(pairs[0].secondIndex, 1u);
  EXPECT_EQ(pairs[1].first, frames[1]);
  EXPECT_EQ(pairs[1].second, frames[0]);
  EXPECT_EQ(pairs[1].x0, 6.0f);
  EXPECT_EQ(pairs[1].firstIndex, 1u);
  EXPECT_EQ(pairs[1].secondIndex, 0u);
}

TEST(FrameSet, FrameGettersNeedAConfiguredFrame) {
  // A new frame has no camera entry, so asking for its index ends the process with an error that
  // names frame.cpp. The death test runs the call in a child process.
  tracker::Frame frame;
  EXPECT_DEATH(frame.getCameraIndex(), "^Quillmere ERROR: .*frame.cpp:[0-9]+");
}
