#include "odometry/duplicate_frame_detector.hpp"

#include "codegen/tracker_parameters.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace odometry {
namespace {

// A 64x48 grey picture, different for each `seed`.
cv::Mat picture(int seed) {
  cv::Mat image(48, 64, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// A frame set whose tracked cameras show the pictures of `seeds` (one per camera).
std::shared_ptr<tracker::FrameSet> trackedFrameSet(double time, const std::vector<int>& seeds) {
  auto config = std::make_shared<tracker::FrameSetConfig>();
  config->trackedCameras.isSet = true;
  auto frameSet = std::make_shared<tracker::FrameSet>();
  frameSet->resize(seeds.size());
  for (size_t i = 0; i < seeds.size(); ++i) {
    config->trackedCameras.cameras.push_back(i);
    frameSet->frames[i]->bitmap = util::Bitmap::fromOpenCV(picture(seeds[i]));
  }
  frameSet->config = config;
  frameSet->time = time;
  return frameSet;
}

// A processed image that compares by the picture it stands for.
class PictureImage final : public tracker::Image {
 public:
  explicit PictureImage(int picture) : Image(64, 48, 0), picture_(picture) {}
  void detect(const std::vector<cv::Point2f>&,
              int,
              std::vector<cv::Point2f>&,
              api::FrameVisualizationData*) override {}
  void track(const Image&,
             const std::vector<cv::Point2f>&,
             std::vector<cv::Point2f>&,
             std::vector<tracker::Feature::Status>&,
             bool,
             int) override {}
  float getDistance(const cv::Point2f&) const override { return 0; }
  bool hasBitmap() const override { return false; }
  bool isPretracked() const override { return false; }
  bool isPlainImage() const override { return true; }
  bool differsFrom(const Image& other) override {
    return picture_ != static_cast<const PictureImage&>(other).picture_;
  }
  util::Bitmap* getRawBitmap() const override { return nullptr; }
  std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat&, int) override {}

 private:
  int picture_;
};

// -1: no image in that slot.
std::shared_ptr<tracker::FrameSet> imageFrameSet(double time, int first, int second) {
  auto frameSet = std::make_shared<tracker::FrameSet>();
  frameSet->time = time;
  frameSet->config = std::make_shared<tracker::FrameSetConfig>();
  if (first >= 0) {
    frameSet->images[0] = std::make_shared<PictureImage>(first);
  }
  if (second >= 0) {
    frameSet->images[1] = std::make_shared<PictureImage>(second);
  }
  return frameSet;
}

struct Step {
  std::shared_ptr<tracker::FrameSet> frameSet;
  bool expectedNew;
};

// One unchanged camera makes a repeat; a repeat still passes when more than 0.1 s have gone by
// since the last accepted frame set; every frame set becomes the reference for the next. Frame
// sets that differ in what they carry are new, instead of one being read by the other's layout.
TEST(DuplicateFrameDetector, SkipsRepeatedFrameSets) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the same picture every 33 ms passes once per 0.1 s",
       {{trackedFrameSet(0.0, {1}), true},
        {trackedFrameSet(0.033, {1}), false},
        {trackedFrameSet(0.066, {1}), false},
        {trackedFrameSet(0.099, {1}), false},
        {trackedFrameSet(0.132, {1}), true},
        {trackedFrameSet(0.165, {1}), false}}},
      {"a repeat becomes the reference",
       {{trackedFrameSet(1.0, {1}), true},
        {trackedFrameSet(1.033, {2}), true},
        {trackedFrameSet(1.066, {2}), false}}},
      {"one unchanged camera of two is a repeat",
       {{trackedFrameSet(1.0, {1, 2}), true}, {trackedFrameSet(1.033, {3, 2}), false}}},
      {"both cameras changed",
       {{trackedFrameSet(1.0, {1, 2}), true}, {trackedFrameSet(1.033, {2, 1}), true}}},
      {"fewer tracked cameras than before",
       {{trackedFrameSet(1.0, {1, 2}), true}, {trackedFrameSet(1.033, {1}), true}}},
      {"more tracked cameras than before",
       {{trackedFrameSet(1.0, {1}), true}, {trackedFrameSet(1.033, {1, 2}), true}}},
      {"processed images: first unchanged",
       {{imageFrameSet(1.0, 1, 2), true}, {imageFrameSet(1.033, 1, 3), false}}},
      {"processed images: second unchanged",
       {{imageFrameSet(1.0, 1, 2), true}, {imageFrameSet(1.033, 4, 2), false}}},
      {"processed images: second missing now",
       {{imageFrameSet(1.0, 1, 2), true}, {imageFrameSet(1.033, 4, -1), true}}},
      {"processed images after tracked frames",
       {{trackedFrameSet(1.0, {1}), true}, {imageFrameSet(1.033, 1, -1), true}}},
      {"tracked frames after processed images",
       {{imageFrameSet(1.0, 1, -1), true}, {trackedFrameSet(1.033, {1}), true}}},
      {"no images and no tracked cameras",
       {{imageFrameSet(1.0, -1, -1), true}, {imageFrameSet(1.033, -1, -1), true}}},
  };
  const TrackerParameters parameters;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto detector = buildDuplicateFrameDetector(parameters);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(detector->isNewFrameSet(c.steps[i].frameSet), c.steps[i].expectedNew)
          << "frame set " << i;
    }
  }
}

// Each frame's pyramid is built once and kept in the frame for the rest of the back end.
// A frame set's pyramids are made in its own call, while no other thread reads them: the next
// call compares with them as they are, and the tracker reuses them.
TEST(DuplicateFrameDetector, BuildsEachFrameSetsPyramidsInItsOwnCall) {
  const TrackerParameters parameters;
  const auto detector = buildDuplicateFrameDetector(parameters);
  const auto first = trackedFrameSet(0.0, {1});
  const auto second = trackedFrameSet(0.033, {2});
  detector->isNewFrameSet(first);
  ASSERT_NE(first->frames[0]->imagePyramid, nullptr);
  const auto built = first->frames[0]->imagePyramid;
  const std::vector<cv::Mat>& levels = built->getLevels();
  EXPECT_FALSE(levels.back().empty()) << "the coarsest derivatives, which the comparison reads";
  EXPECT_TRUE(levels[1].empty()) << "full-resolution derivatives, which it does not";
  detector->isNewFrameSet(second);
  EXPECT_EQ(first->frames[0]->imagePyramid, built);
  ASSERT_NE(second->frames[0]->imagePyramid, nullptr);
}

// Two pictures within the per-pixel tolerance are the same picture.
TEST(DuplicateFrameDetector, ComparesWithinThePerPixelTolerance) {
  TrackerParameters parameters;
  parameters.duplicateFrameMaxErrorPerPixel = 2.0;
  const auto detector = buildDuplicateFrameDetector(parameters);
  const auto first = trackedFrameSet(1.0, {1});
  const auto second = trackedFrameSet(1.033, {1});
  cv::Mat noisy = picture(1).clone();
  noisy.at<uint8_t>(0, 0) ^= 1;
  second->frames[0]->bitmap = util::Bitmap::fromOpenCV(noisy);
  EXPECT_TRUE(detector->isNewFrameSet(first));
  EXPECT_FALSE(detector->isNewFrameSet(second)) << "one pixel off by one";
}

}  // namespace
}  // namespace odometry
