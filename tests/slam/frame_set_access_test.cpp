/*
 * Checks the free functions that read camera images out of a tracker::FrameSet, either from its
 * frames or through the image slots in frameSet_.images. The fixture builds three frames and
 * tracks cameras 1 and 2, so an index given to an accessor is a position among the tracked cameras
 * and not a frame number. Each test begins with empty slots, and two of them then fill slots with
 * SlotImage stubs to move the accessors to the other source. Results are compared by pointer,
 * which shows which object was handed back and not what its pixels hold.
 */
#include "slam/frame_set_access.hpp"

#include "tracker/camera/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr int kWidth = 8;
constexpr int kHeight = 6;

std::shared_ptr<util::Bitmap> grayImage() {
  return util::Bitmap::createZeroedOfType(kWidth, kHeight, 1, util::Bitmap::DataType::UINT8);
}

std::shared_ptr<const tracker::Camera> pinhole() {
  api::CameraModelParameters parameters;
  parameters.focalLengthX = 10.0;
  parameters.focalLengthY = 10.0;
  parameters.principalPointX = kWidth / 2.0;
  parameters.principalPointY = kHeight / 2.0;
  return tracker::Camera::build(parameters, kWidth, kHeight);
}

// A slot image with pixels, depth frame and depth answer of the test's choosing.
class SlotImage final : public tracker::Image {
 public:
  // The depth frame and the depth answer are separate arguments, so a slot can report depth while
  // its depth frame holds no picture.
  SlotImage(int cameraIndex, std::shared_ptr<tracker::DepthFrame> depthFrame, bool depth)
      : Image(kWidth, kHeight, cameraIndex),
        bitmap_(grayImage()),
        depthFrame_(std::move(depthFrame)),
        depth_(depth) {}

  void detect(const std::vector<cv::Point2f>&,
              int,
              std::vector<cv::Point2f>&,
              api::FrameVisualizationData*) override {}
  void track(const tracker::Image&,
             const std::vector<cv::Point2f>&,
             std::vector<cv::Point2f>&,
             std::vector<tracker::Feature::Status>&,
             bool,
             int) override {}
  bool hasDepth() const override { return depth_; }
  float getDistance(const cv::Point2f&) const override { return 0.0f; }
  bool hasBitmap() const override { return true; }
  bool isPretracked() const override { return true; }
  bool isPlainImage() const override { return true; }
  bool differsFrom(const tracker::Image&) override { return true; }
  util::Bitmap* getRawBitmap() const override { return bitmap_.get(); }
  std::shared_ptr<util::Bitmap> getBitmap() const override { return bitmap_; }
  // With no camera here, the camera read through a filled slot has to come from the frame, which
  // WithSlotsAsksTheSlots checks against frame(1).camera.
  std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depthFrame_; }
  void visualize(cv::Mat&, int) override {}

 private:
  std::shared_ptr<util::Bitmap> bitmap_;
  std::shared_ptr<tracker::DepthFrame> depthFrame_;
  bool depth_;
};

// Three frames of which cameras 1 and 2 are tracked, so that "frame n" and "frame to track n"
// differ.
class FrameSetAccess : public testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<tracker::FrameSetConfig>();
    config->cameras.resize(3);
    // Index 0 of the images is therefore frame 1 and index 1 is frame 2; no accessor is expected
    // to return anything of frame 0.
    config->trackedCameras = {true, {1, 2}};
    frameSet_.config = config;
    frameSet_.resize(3);
    for (std::size_t i = 0; i < 3; ++i) {
      frameSet_.frames[i]->camera = pinhole();
      // A raw pointer into config->cameras, so that container must keep its size and place once
      // this loop has run.
      frameSet_.frames[i]->cameraConfig = &config->cameras[i];
      frameSet_.frames[i]->bitmap = grayImage();
    }
  }

  // A depth frame with (or without) a depth picture.
  std::shared_ptr<tracker::DepthFrame> depthFrame(bool withPicture) {
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters_);
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    depth->setup(kWidth, kHeight, true, pinhole(), pinhole(), &identity, nullptr, 0.001);
    // Skipping this leaves a depth frame that exists but has no picture, which lets the tests tell
    // the two conditions apart.
    if (withPicture) {
      depth->setDepthBitmap(
          util::Bitmap::createZeroedOfType(kWidth, kHeight, 1, util::Bitmap::DataType::UINT16),
          nullptr);
    }
    return depth;
  }

  const tracker::Frame& frame(std::size_t index) const { return *frameSet_.frames[index]; }

  const tracker::TrackerSettings parameters_ = support::trackerSettings();
  tracker::FrameSet frameSet_;
  // Reused by successive calls in a test without being cleared, so no result may depend on what an
  // earlier call left in it.
  std::vector<tracker::Frame*> scratch_;
};

TEST_F(FrameSetAccess, WithoutSlotsReadsTheFramesToTrack) {
  // The count follows the two tracked cameras, not the three frames.
  EXPECT_EQ(slam::getImageCount(frameSet_, scratch_), 2u);
  EXPECT_EQ(slam::getFrameCamera(frameSet_, scratch_, 0), frame(1).camera);
  EXPECT_EQ(slam::getFrameCamera(frameSet_, scratch_, 1), frame(2).camera);
  EXPECT_EQ(slam::getRawFrameImage(frameSet_, scratch_, 0), frame(1).bitmap.get());
  EXPECT_EQ(slam::getFrameImage(frameSet_, scratch_, 0), frame(1).bitmap);
  EXPECT_EQ(slam::getImageData(frameSet_, scratch_, 0), frame(1).bitmap.get());
  EXPECT_EQ(slam::getImageData(frameSet_, scratch_, 1), frame(2).bitmap.get());
  // A frame without a bitmap reads as null at its index and does not throw.
  frameSet_.frames[2]->bitmap.reset();
  EXPECT_EQ(slam::getFrameImage(frameSet_, scratch_, 1), nullptr);
  EXPECT_EQ(slam::getImageData(frameSet_, scratch_, 1), nullptr);
  EXPECT_EQ(slam::getOverride(frameSet_, scratch_, 0), nullptr);
  // With no slot filled, even index 5 gives null; once a slot is filled, an index past the end
  // throws instead.
  EXPECT_EQ(slam::getOverride(frameSet_, scratch_, 5), nullptr);

  // Without slots, depth means a picture inside the depth frame of frames[1], the first tracked
  // one: no depth frame and a depth frame without a picture both answer false.
  EXPECT_FALSE(slam::queryPrimaryFrame(frameSet_, scratch_));
  EXPECT_EQ(slam::getPrimaryFrameExtra(frameSet_, scratch_), nullptr);
  frameSet_.frames[1]->depthFrame = depthFrame(false);
  EXPECT_FALSE(slam::queryPrimaryFrame(frameSet_, scratch_));
  frameSet_.frames[1]->depthFrame = depthFrame(true);
  EXPECT_TRUE(slam::queryPrimaryFrame(frameSet_, scratch_));
  EXPECT_EQ(slam::getPrimaryFrameExtra(frameSet_, scratch_), frame(1).depthFrame);
}

TEST_F(FrameSetAccess, WithSlotsAsksTheSlots) {
  // This depth frame has no picture, so the true answer below can come only from the slot's
  // hasDepth(), not from the rule used for frames.
  const std::shared_ptr<tracker::DepthFrame> slotDepth = depthFrame(false);
  const auto first = std::make_shared<SlotImage>(0, slotDepth, true);
  frameSet_.images[0] = first;
  // One filled slot brings the count down to 1 although two cameras are tracked.
  EXPECT_EQ(slam::getImageCount(frameSet_, scratch_), 1u);
  EXPECT_TRUE(slam::queryPrimaryFrame(frameSet_, scratch_));
  EXPECT_EQ(slam::getPrimaryFrameExtra(frameSet_, scratch_), slotDepth);
  EXPECT_EQ(slam::getOverride(frameSet_, scratch_, 0), first);
  EXPECT_EQ(slam::getOverride(frameSet_, scratch_, 1), nullptr);
  EXPECT_EQ(slam::getRawFrameImage(frameSet_, scratch_, 0), first->getRawBitmap());
  // For the empty second slot this accessor gives null, unlike getImageData below.
  EXPECT_EQ(slam::getRawFrameImage(frameSet_, scratch_, 1), nullptr);
  EXPECT_EQ(slam::getFrameImage(frameSet_, scratch_, 0), first->getBitmap());
  EXPECT_EQ(slam::getImageData(frameSet_, scratch_, 0), first->getRawBitmap());
  // An empty second slot leaves its data to the frames.
  EXPECT_EQ(slam::getImageData(frameSet_, scratch_, 1), frame(2).bitmap.get());
  EXPECT_EQ(slam::getFrameCamera(frameSet_, scratch_, 0), frame(1).camera);

  const auto second = std::make_shared<SlotImage>(1, nullptr, false);
  frameSet_.images[1] = second;
  EXPECT_EQ(slam::getImageCount(frameSet_, scratch_), 2u);
  // Filling the slot moves index 1 from the bitmap of frame 2 to the slot's own.
  EXPECT_EQ(slam::getImageData(frameSet_, scratch_, 1), second->getRawBitmap());
}

TEST_F(FrameSetAccess, IndicesPastTheImagesThrow) {
  // Index 2 is the first one past the two tracked cameras, even though frameSet_.frames has an
  // entry at 2.
  EXPECT_THROW(slam::getFrameCamera(frameSet_, scratch_, 2), std::out_of_range);
  EXPECT_THROW(slam::getRawFrameImage(frameSet_, scratch_, 2), std::out_of_range);
  EXPECT_THROW(slam::getImageData(frameSet_, scratch_, 2), std::out_of_range);
  // One filled slot is enough to make getOverride check its index; slot 1 stays empty but remains
  // a valid index, so 2 is again the first to throw.
  frameSet_.images[0] = std::make_shared<SlotImage>(0, nullptr, false);
  EXPECT_THROW(slam::getOverride(frameSet_, scratch_, 2), std::out_of_range);
  EXPECT_THROW(slam::getRawFrameImage(frameSet_, scratch_, 2), std::out_of_range);
  EXPECT_THROW(slam::getFrameImage(frameSet_, scratch_, 2), std::out_of_range);
  EXPECT_THROW(slam::getImageData(frameSet_, scratch_, 2), std::out_of_range);
}

}  // namespace
