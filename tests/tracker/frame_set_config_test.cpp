/*
 * Checks how autoConfigure derives camera groups, pairs and overlap rectangles from a frame set
 * and links each frame to its camera's entry in a shared configuration. Tests describe frames as
 * specs; fill turns them into frames, and configure starts from a given configuration, or from
 * null for a first frame set, and runs autoConfigure. Passing one result into the next frame set
 * shows the life of a configuration. An unchanged layout keeps the same object, a change goes into
 * a copy, and a contradiction throws and leaves everything as it was.
 */
#include "tracker/frame_set_config.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/tracker_front_end_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

using Cameras = std::vector<std::size_t>;

// One frame of a test frame set.
struct FrameSpec {
  // The defaults describe a plain 64x48 image camera; a test changes just the fields it is about.
  bool image = true;
  bool depth = false;
  int rectifiedFrom = -1;  // >= 0: a rectified view of that camera
  // Has an effect for the first two frames, the ones whose slots fill writes.
  bool imageSlot = false;  // the frame set's tracker image for this camera is set
  bool features = false;
  // Selects the descriptor width, not a count: fill adds a single descriptor for 1 or 2.
  int descriptors = 0;  // 1: 256-bit, 2: 512-bit
  int width = kWidth;
  bool narrowCylindrical = false;  // a camera whose rays end 15 degrees either side
};

// The principal point (32, 24) is the centre of the 64x48 image and does not move with the width.
// In a 640 pixel image it lies far to the left, so the wide cases below use overlap ratios instead
// of geometry.
std::shared_ptr<const tracker::Camera> testCamera(int width, bool narrowCylindrical) {
  api::CameraModelParameters parameters;
  parameters.focalLengthX = 100.0;
  parameters.focalLengthY = 100.0;
  parameters.principalPointX = 32.0;
  parameters.principalPointY = 24.0;
  if (narrowCylindrical) {
    parameters.model = static_cast<int>(tracker::CameraModel::CYLINDRICAL);
    // The full angle: 15 degrees to either side of the axis.
    parameters.fieldOfViewDegrees = 30.0f;
  }
  return tracker::Camera::build(parameters, width, kHeight);
}

// Camera i sits 0.1 i m right of camera 0, odd cameras 0.05 m lower, all looking the same way.
std::vector<Eigen::Matrix4d> calibration(std::size_t count) {
  std::vector<Eigen::Matrix4d> imuToCameras;
  for (std::size_t i = 0; i < count; ++i) {
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    // The transform takes IMU coordinates to camera coordinates, so without rotation its
    // translation is minus the camera's position. Camera 1 sits at (0.1, 0.05, 0) and gets (-0.1,
    // -0.05, 0); y points down.
    imuToCamera.topRightCorner<3, 1>() = -Eigen::Vector3d(0.1 * i, 0.05 * (i % 2), 0.0);
    imuToCameras.push_back(imuToCamera);
  }
  return imuToCameras;
}

// The frame set only carries tracker images; an address that is never used stands in for one.
std::shared_ptr<tracker::Image> placeholderImage() {
  // The returned pointer shares ownership of the int but carries its address as an Image. It is
  // non-null and releases the int correctly at the end, yet it must not be dereferenced.
  const auto owner = std::make_shared<int>(0);
  return std::shared_ptr<tracker::Image>(owner, reinterpret_cast<tracker::Image*>(owner.get()));
}

void fill(tracker::FrameSet& frameSet, const std::vector<FrameSpec>& specs) {
  frameSet.resize(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const FrameSpec& spec = specs[i];
    tracker::Frame& frame = *frameSet.frames[i];
    // Clearing comes first, as it would wipe the fields set below.
    frame.clear();
    frame.camera = testCamera(spec.width, spec.narrowCylindrical);
    if (spec.image) {
      frame.bitmap =
          util::Bitmap::createZeroedOfType(spec.width, kHeight, 1, util::Bitmap::DataType::UINT8);
    }
    if (spec.depth) {
      frame.depthBitmap =
          util::Bitmap::createZeroedOfType(spec.width, kHeight, 1, util::Bitmap::DataType::UINT16);
    }
    // Without a bitmap there is nothing to take a size from, so the frame states it. Specs without
    // an image thus fail for the missing image and not for a missing size.
    if (!spec.image && !spec.depth) {
      frame.frameWidth = spec.width;
      frame.frameHeight = kHeight;
    }
    if (spec.rectifiedFrom >= 0) {
      frame.rectified = true;
      frame.rectificationSource = spec.rectifiedFrom;
    }
    if (spec.features) frame.features = {{1, 2.0f, 3.0f}};
    if (spec.descriptors == 1) frame.descriptors256.resize(1);
    if (spec.descriptors == 2) frame.descriptors512.resize(1);
    // An empty slot is written as null explicitly, so a frame set that is filled again does not
    // keep an old image.
    if (i < 2) frameSet.images[i] = spec.imageSlot ? placeholderImage() : nullptr;
  }
}

// Configures a new frame set of `specs` with `config` and returns it.
std::unique_ptr<tracker::FrameSet> configure(const std::vector<FrameSpec>& specs,
                                             std::shared_ptr<const tracker::FrameSetConfig> config,
                                             const odometry::TrackerParameters& parameters) {
  auto frameSet = std::make_unique<tracker::FrameSet>();
  // The configuration is handed over before the frames are filled, so autoConfigure finds both and
  // can compare them.
  frameSet->reset(0, config, 0.0);
  fill(*frameSet, specs);
  // The frames get plain pointers into the configuration, which the frame set's shared pointer
  // keeps alive. Callers that read through a frame must keep its frame set.
  tracker::autoConfigure(*frameSet, calibration(specs.size()), {}, parameters);
  return frameSet;
}

// Without an expected list the group has to be unset, and its cameras are not looked at.
void expectGroup(const tracker::CameraGroup& group,
                 const std::optional<Cameras>& expected,
                 const char* name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(group.isSet, expected.has_value());
  if (expected) {
    EXPECT_EQ(group.cameras, *expected);
  }
}

void expectOverlaps(const tracker::FrameSetConfig& config,
                    const std::vector<tracker::CameraOverlap>& expected) {
  // Joins the lists camera by camera, so the expected overlaps must name those of camera 0 first,
  // then those of camera 1.
  std::vector<tracker::CameraOverlap> actual;
  for (const auto& camera : config.cameras) {
    actual.insert(actual.end(), camera.overlaps.begin(), camera.overlaps.end());
  }
  // Fatal on a mismatch, since the loop reads both lists with one index.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < actual.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(actual[k].camera, expected[k].camera);
    EXPECT_EQ(actual[k].otherCamera, expected[k].otherCamera);
    EXPECT_NEAR(actual[k].x0, expected[k].x0, 1e-3);
    EXPECT_NEAR(actual[k].y0, expected[k].y0, 1e-3);
    EXPECT_NEAR(actual[k].x1, expected[k].x1, 1e-3);
    EXPECT_NEAR(actual[k].y1, expected[k].y1, 1e-3);
  }
}

}  // namespace

// The groups, links and overlaps that the first frame set of each camera layout decides.
TEST(AutoConfigure, DerivesGroupsAndOverlapsFromTheFirstFrameSet) {
  using Mode = odometry::OverlapMode;
  const FrameSpec image;
  FrameSpec depthOnly;
  depthOnly.image = false;
  depthOnly.depth = true;
  FrameSpec sizeOnlySlot;
  // No bitmap at all: the size comes from the frame fields and the image from the frame set's
  // slot.
  sizeOnlySlot.image = false;
  sizeOnlySlot.imageSlot = true;
  FrameSpec imageAndDepth;
  imageAndDepth.depth = true;
  FrameSpec rectifiedFrom0;
  rectifiedFrom0.rectifiedFrom = 0;
  FrameSpec rectifiedFrom1;
  rectifiedFrom1.rectifiedFrom = 1;
  FrameSpec wide;
  wide.width = 640;
  FrameSpec narrow;
  narrow.narrowCylindrical = true;
  FrameSpec depthWithFeatures = depthOnly;
  depthWithFeatures.features = true;
  FrameSpec with512 = image;
  with512.descriptors = 2;
  const float h = static_cast<float>(kHeight);

  // Groups left unset by a case are expected unset.
  struct Case {
    const char* name;
    std::vector<FrameSpec> frames;
    // AUTO with ratio -1 leaves the overlaps to the camera geometry; cases that want something
    // else call withOverlapMode.
    Mode mode = Mode::AUTO;
    float ratio = -1.0f;
    std::optional<Cameras> tracked;
    std::optional<Cameras> rectified;
    std::optional<Cameras> unrectified;
    std::optional<Cameras> depth;
    std::optional<Cameras> imageSlots;
    int pairImage = -1;  // >= 0: the pair is set
    int pairDepth = -1;
    std::optional<std::size_t> rgbd;
    std::optional<std::size_t> depthFeature;
    tracker::FrameDescriptorKind kind = tracker::FrameDescriptorKind::NONE;
    // Every camera's overlaps, camera by camera; not checked when absent.
    std::optional<std::vector<tracker::CameraOverlap>> overlaps;

    Case(const char* n, std::vector<FrameSpec> f) : name(n), frames(std::move(f)) {}
    // The setters return the case itself, so a temporary can be built up in one expression.
    // push_back copies it before the temporary ends.
    Case& withOverlapMode(Mode m, float r) {
      mode = m;
      ratio = r;
      return *this;
    }
    // Plain image cameras without rectified views are tracked directly, so both groups hold the
    // same cameras.
    Case& trackedUnrectified(const Cameras& cameras) {
      tracked = cameras;
      unrectified = cameras;
      return *this;
    }
    Case& withOverlaps(std::vector<tracker::CameraOverlap> o) {
      overlaps = std::move(o);
      return *this;
    }
  };
  std::vector<Case> cases;
  // Each camera's edge midpoints 50 m out land inside the other's image except across the
  // baseline (0.1 m right, 0.05 m down): the rectangles lose about 0.2 px and 0.1 px there.
  cases.push_back(Case("two images, geometric overlaps", {image, image})
                      .trackedUnrectified({0, 1})
                      .withOverlaps({{0, 1, 0.0f, 0.0f, 63.79001f, 47.89716f},
                                     {1, 0, 0.20999f, 0.10284f, 64.0f, h}}));
  {
    // Frames 2 and 3 are views made from cameras 0 and 1. Tracking a source and its view together
    // would use the same image twice, so the sources appear in the unrectified group alone.
    Case c("rectified views are tracked instead of their sources",
           {image, image, rectifiedFrom0, rectifiedFrom1});
    c.tracked = Cameras{2, 3};
    c.rectified = Cameras{2, 3};
    c.unrectified = Cameras{0, 1};
    cases.push_back(c);
  }
  {
    Case c("image and a depth camera", {image, depthOnly});
    // The depth group names the image camera that receives depth, not the camera that measures it;
    // the pair below links image camera 0 to depth camera 1. The tracked group stays unset.
    c.depth = Cameras{0};
    c.pairImage = 0;
    c.pairDepth = 1;
    cases.push_back(c);
  }
  {
    // Both cameras have a tracker image in their slot and no bitmap, so they form the pretracked
    // group and no tracked one.
    Case c("single-image path", {sizeOnlySlot, sizeOnlySlot});
    c.imageSlots = Cameras{0, 1};
    cases.push_back(c);
  }
  {
    // Depth in the image's own frame needs no second camera: the RGB-D camera is set and the pair
    // stays at -1.
    Case c("image with its own depth", {imageAndDepth});
    c.depth = Cameras{0};
    c.rgbd = 0;
    cases.push_back(c);
  }
  {
    // Grouped like the image and depth camera above. The features on the depth frame add the depth
    // feature camera.
    Case c("depth with features", {image, depthWithFeatures});
    c.depth = Cameras{0};
    c.pairImage = 0;
    c.pairDepth = 1;
    c.depthFeature = 1;
    cases.push_back(c);
  }
  {
    Case c("512-bit descriptors", {image, with512});
    c.trackedUnrectified({0, 1});
    // A descriptor on one camera decides the kind for the whole configuration.
    c.kind = tracker::FrameDescriptorKind::BITS_512;
    cases.push_back(c);
  }
  // A quarter of 640 pixels is 160. Camera 0 shares its left strip, 0 to 160, and camera 1 its
  // right strip, 640 - 160 = 480 to 640, both over the full height.
  cases.push_back(
      Case("pairs with a quarter overlap", {wide, wide})
          .withOverlapMode(Mode::PAIRS, 0.25f)
          .trackedUnrectified({0, 1})
          .withOverlaps({{0, 1, 0.0f, 0.0f, 160.0f, h}, {1, 0, 480.0f, 0.0f, 640.0f, h}}));
  // Camera 2 has no partner. It is tracked like the others but gets no overlap, so the expected
  // list equals that of two cameras.
  cases.push_back(
      Case("pairs leave an odd camera out", {wide, wide, wide})
          .withOverlapMode(Mode::PAIRS, 0.25f)
          .trackedUnrectified({0, 1, 2})
          .withOverlaps({{0, 1, 0.0f, 0.0f, 160.0f, h}, {1, 0, 480.0f, 0.0f, 640.0f, h}}));
  // An empty list differs from an absent one: it is checked, and demands that no camera has an
  // overlap.
  cases.push_back(Case("ratio 0 disables even full overlaps", {image, image})
                      .withOverlapMode(Mode::FULL, 0.0f)
                      .trackedUnrectified({0, 1})
                      .withOverlaps({}));
  // The whole 64x48 image in both directions, shared by the next three cases.
  const std::vector<tracker::CameraOverlap> full = {{0, 1, 0.0f, 0.0f, 64.0f, h},
                                                    {1, 0, 0.0f, 0.0f, 64.0f, h}};
  // In AUTO mode a ratio of 1 takes the place of the geometry, which would cut about 0.2 pixels
  // off the sides.
  cases.push_back(Case("ratio 1 gives full overlaps", {image, image})
                      .withOverlapMode(Mode::AUTO, 1.0f)
                      .trackedUnrectified({0, 1})
                      .withOverlaps(full));
  // When both cameras are new, the pair can be met from either side. One overlap per direction
  // must remain, two in all and not four.
  cases.push_back(Case("full overlaps of two new cameras are not repeated", {image, image})
                      .withOverlapMode(Mode::FULL, -1.0f)
                      .trackedUnrectified({0, 1})
                      .withOverlaps(full));
  // Unclamped, 1.5 times 64 would reach to 96, beyond the image edge.
  cases.push_back(Case("a ratio above 1 stays inside the images", {image, image})
                      .withOverlapMode(Mode::AUTO, 1.5f)
                      .trackedUnrectified({0, 1})
                      .withOverlaps(full));
  // The narrow camera's side probes have no ray: its rectangle keeps the other image's sides.
  cases.push_back(Case("probes beyond a camera's view fail alone", {narrow, image})
                      .trackedUnrectified({0, 1})
                      .withOverlaps({{0, 1, 0.0f, 0.0f, 64.0f, 47.89716f},
                                     {1, 0, 1.22031f, 0.10289f, 63.16066f, h}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so that mode and ratio do not carry over to the next. frontEnd
    // refers into it, and the settings must be made before configure reads them.
    support::ParameterRecord parameters;
    odometry::TrackerFrontEndParameters& frontEnd =
        parameters.part<odometry::TrackerFrontEndParameters>();
    frontEnd.overlapMode = c.mode;
    frontEnd.overlapRatio = c.ratio;
    const auto frameSet = configure(c.frames, nullptr, parameters.tracker);
    const tracker::FrameSetConfig& config = *frameSet->config;
    ASSERT_EQ(config.cameras.size(), c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      // Compares addresses: a frame has to point at the entry in the shared configuration, not at
      // an equal copy.
      EXPECT_EQ(frameSet->frames[i]->cameraConfig, &config.cameras[i]);
      EXPECT_EQ(frameSet->frames[i]->getCameraIndex(), i);
      EXPECT_EQ(frameSet->frames[i]->getWidth(), c.frames[i].width);
      EXPECT_EQ(frameSet->frames[i]->getHeight(), kHeight);
    }
    expectGroup(config.trackedCameras, c.tracked, "tracked");
    expectGroup(config.rectifiedCameras, c.rectified, "rectified");
    expectGroup(config.unrectifiedCameras, c.unrectified, "unrectified");
    expectGroup(config.depthCameras, c.depth, "depth");
    expectGroup(config.pretrackedCameras, c.imageSlots, "image slots");
    // A pair that is not set keeps -1 for both cameras, so the case defaults can be compared
    // without a condition.
    EXPECT_EQ(config.imageDepthPair.isSet, c.pairImage >= 0);
    EXPECT_EQ(config.imageDepthPair.imageCamera, c.pairImage);
    EXPECT_EQ(config.imageDepthPair.depthCamera, c.pairDepth);
    EXPECT_EQ(config.rgbdCamera, c.rgbd);
    EXPECT_EQ(config.depthFeatureCamera, c.depthFeature);
    EXPECT_EQ(config.frameDescriptorKind, c.kind);
    if (c.overlaps) {
      expectOverlaps(config, *c.overlaps);
    }
  }
}

// Frame sets in flight read the configuration on other threads without a lock: a change goes
// into a new configuration, and an unchanged layout reuses the published one.
TEST(AutoConfigure, PublishesChangesInACopyAndNeverRewritesAPublishedConfiguration) {
  const odometry::TrackerParameters& parameters = support::defaultTrackerParameters();
  const FrameSpec image;
  const auto first = configure({image, image}, nullptr, parameters);
  const std::shared_ptr<const tracker::FrameSetConfig> published = first->config;
  // A copy by value, taken before the later calls. Without it, a change made in place would have
  // nothing to be compared with.
  const tracker::FrameSetConfig snapshot = *published;

  const auto same = configure({image, image}, published, parameters);
  // The same object, not just an equal one: frame sets with the same layout share one
  // configuration.
  EXPECT_EQ(same->config, published);
  EXPECT_EQ(same->frames[1]->cameraConfig, &published->cameras[1]);

  FrameSpec wider = image;
  wider.width = 80;
  const auto resized = configure({image, wider}, published, parameters);
  // The width 80 goes into a new object, while the first frame set still reads 64 through its own
  // pointer.
  EXPECT_NE(resized->config, published);
  EXPECT_EQ(resized->frames[1]->getWidth(), 80);
  EXPECT_TRUE(*published == snapshot);
  EXPECT_EQ(first->frames[1]->getWidth(), kWidth);
}

// A reader on another thread keeps reading the configuration of its frame set while the input
// thread configures frame sets of changing sizes (a race here shows under ThreadSanitizer).
TEST(AutoConfigure, ReadersOfAPublishedConfigurationSeeItUnchanged) {
  const odometry::TrackerParameters& parameters = support::defaultTrackerParameters();
  const FrameSpec image;
  const auto inFlight = configure({image, image}, nullptr, parameters);
  std::atomic<bool> done{false};
  // A plain integer is enough: the reader thread writes it, and this thread reads it after join,
  // which orders the two.
  long changedReads = 0;
  std::thread reader([&] {
    const tracker::Frame& frame = *inFlight->frames[1];
    while (!done.load()) {
      // Two cameras give each other one overlap, so any other count, like any other width, means
      // that the configuration changed under the reader.
      if (frame.getWidth() != kWidth || frame.cameraConfig->overlaps.size() != 1) ++changedReads;
    }
  });
  std::shared_ptr<const tracker::FrameSetConfig> latest = inFlight->config;
  for (int i = 0; i < 200; ++i) {
    FrameSpec resized = image;
    // Alternates between 65 and 66, so each pass differs from the configuration before it and the
    // previous one cannot be reused.
    resized.width = kWidth + 1 + i % 2;
    // The frame set is a temporary; the shared pointer taken from it keeps its configuration alive
    // for the next pass.
    latest = configure({image, resized}, latest, parameters)->config;
  }
  // Must come before join, or the reader would loop forever and join would not return.
  done.store(true);
  reader.join();
  EXPECT_EQ(changedReads, 0);
  EXPECT_EQ(inFlight->frames[1]->getWidth(), kWidth);
}

// A new camera is added with its overlaps but joins no group that is already set; afterwards a
// frame set without it no longer matches.
TEST(AutoConfigure, AddsALaterCameraWithoutRegroupingTheKnownOnes) {
  const odometry::TrackerParameters& parameters = support::defaultTrackerParameters();
  const FrameSpec image;
  const auto two = configure({image, image}, nullptr, parameters);
  const auto three = configure({image, image, image}, two->config, parameters);
  const tracker::FrameSetConfig& config = *three->config;
  ASSERT_EQ(config.cameras.size(), 3u);
  // Camera 2 has an entry in cameras but is not in these groups: the first frame set fixed them.
  EXPECT_EQ(config.trackedCameras.cameras, (Cameras{0, 1}));
  EXPECT_EQ(config.unrectifiedCameras.cameras, (Cameras{0, 1}));
  // The known cameras keep their overlap with each other and gain one with camera 2.
  ASSERT_EQ(config.cameras[0].overlaps.size(), 2u);
  EXPECT_EQ(config.cameras[0].overlaps[1].otherCamera, 2u);
  EXPECT_EQ(config.cameras[2].overlaps.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // For cameras 0 and 1, 1 - i is the other of the two. Their mutual overlap stays at index 0
    // and the one with camera 2 follows at index 1.
    EXPECT_EQ(config.cameras[i].overlaps[0].otherCamera, 1 - i);
  }
  // The configuration now has three cameras, so the two-frame layout it started from is refused.
  EXPECT_THROW(configure({image, image}, three->config, parameters), std::runtime_error);
}

// Frame sets that contradict the configuration are refused before anything changes: the
// configuration stays shared and the frames stay unlinked.
TEST(AutoConfigure, RefusesFrameSetsThatDoNotMatchTheConfiguration) {
  const odometry::TrackerParameters& parameters = support::defaultTrackerParameters();
  const FrameSpec image;
  FrameSpec noImage;
  noImage.image = false;
  FrameSpec rectified;
  rectified.rectifiedFrom = 0;
  FrameSpec depthOnly;
  depthOnly.image = false;
  depthOnly.depth = true;
  FrameSpec slot = noImage;
  slot.imageSlot = true;
  struct Case {
    const char* name;
    std::vector<FrameSpec> first;
    std::vector<FrameSpec> later;
  };
  // Each later set departs from its first one in a single respect. Since noImage still states its
  // size, the refusal comes from the missing image, depth or slot.
  const Case cases[] = {
      {"fewer frames", {image, image}, {image}},
      {"tracked camera without image", {image, image}, {image, noImage}},
      {"rectification changed", {image, image}, {image, rectified}},
      {"depth camera without depth", {image, depthOnly}, {image, noImage}},
      {"image slot empty", {slot, slot}, {slot, noImage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept outside the expected throw, so a failure while building the first configuration is not
    // mistaken for the refusal.
    const auto first = configure(c.first, nullptr, parameters);
    // Built by hand instead of through configure, which would lose the frame set when
    // autoConfigure throws; the checks below need to look at it afterwards.
    tracker::FrameSet later;
    later.reset(1, first->config, 0.0);
    fill(later, c.later);
    EXPECT_THROW(tracker::autoConfigure(later, calibration(c.later.size()), {}, parameters),
                 std::runtime_error);
    EXPECT_EQ(later.config, first->config);
    for (const auto& frame : later.frames) {
      EXPECT_EQ(frame->cameraConfig, nullptr);
    }
  }
}

TEST(AutoConfigure, NeedsTheSizeOfEveryCamera) {
  const odometry::TrackerParameters& parameters = support::defaultTrackerParameters();
  FrameSpec sizeless;
  sizeless.image = false;
  tracker::FrameSet frameSet;
  fill(frameSet, {sizeless});
  // Set after fill, which gives a frame without bitmaps a valid size.
  frameSet.frames[0]->frameWidth = -1;
  EXPECT_THAT([&] { tracker::autoConfigure(frameSet, calibration(1), {}, parameters); },
              testing::ThrowsMessage<std::runtime_error>(
                  testing::StrEq("Missing bitmaps and frame dimensions in Frame.")));
}

// Calibration values are taken when a camera is first seen; a frame's own transform wins.
TEST(AutoConfigure, TakesTheFramesOwnTransformOverTheCalibration) {
  const odometry::TrackerParameters& parameters = support::defaultTrackerParameters();
  tracker::FrameSet frameSet;
  fill(frameSet, {FrameSpec(), FrameSpec()});
  // Camera 1 brings its own transform, half a metre along z, which differs from its calibration
  // entry. Frame 0 sets none and so falls back to the calibration.
  frameSet.frames[1]->imuToCamera.setIdentity();
  frameSet.frames[1]->imuToCamera(2, 3) = 0.5;
  // The list covers camera 0 alone. Camera 1 lies beyond its end and gets a roll time of 0.
  const tracker::RollingShutter shutter{0.02, true};
  tracker::autoConfigure(frameSet, calibration(2), {shutter}, parameters);
  EXPECT_EQ(frameSet.frames[0]->getImuToCamera(), calibration(2)[0]);
  EXPECT_EQ(frameSet.frames[1]->getImuToCamera(), frameSet.frames[1]->imuToCamera);
  EXPECT_EQ(frameSet.frames[0]->getRollingShutter().shutterRollTimeSeconds, 0.02);
  EXPECT_EQ(frameSet.frames[1]->getRollingShutter().shutterRollTimeSeconds, 0.0);
}

TEST(FrameSetConfig, EqualityIsExactSoNaNDiffers) {
  tracker::FrameSetConfig config;
  config.cameras.resize(1);
  tracker::FrameSetConfig copy = config;
  EXPECT_TRUE(config == copy);
  // The overlaps take part in the comparison, so one extra rectangle is enough to make two
  // configurations differ.
  copy.cameras[0].overlaps.push_back({0, 1, 0.0f, 0.0f, 1.0f, 1.0f});
  EXPECT_FALSE(config == copy);
  config.cameras[0].imuToCamera(0, 0) = std::numeric_limits<double>::quiet_NaN();
  // Copied after the NaN was written, so the two hold the same values throughout. They still
  // differ, because NaN does not equal itself.
  const tracker::FrameSetConfig withNaN = config;
  EXPECT_FALSE(config == withNaN);
}
