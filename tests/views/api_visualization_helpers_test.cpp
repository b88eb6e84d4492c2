#include "views/api_visualization_helpers.hpp"

#include "codegen/odometry_run_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include "view_fixtures.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using viewstest::matrixOf;

// A picture whose pixels tell it apart: (x + 2 y + 40 k) mod 256 in every channel.
cv::Mat picture(int k, int width, int height, int type = CV_8UC3) {
  cv::Mat image(height, width, type);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto value = static_cast<std::uint8_t>((x + 2 * y + 40 * k) % 256);
      for (int c = 0; c < image.channels(); ++c)
        image.ptr<std::uint8_t>(y)[x * image.channels() + c] = value;
    }
  }
  return image;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && viewstest::differingValues(a, b) == 0;
}

void monoRecord(support::ParameterRecord& parameters) {
  parameters.part<odometry::TrackerStereoParameters>().useStereo = false;
}

// A helper over a record whose keys `set` changed first.
struct Helper {
  Helper(int width,
         int height,
         const std::function<void(support::ParameterRecord&)>& set = nullptr) {
    if (set) set(parameters);
    helper = api::createVisualizationHelper(width, height, parameters.whole, {});
  }
  support::ParameterRecord parameters;
  std::unique_ptr<api::VisualizationHelper> helper;
};

// A mono picture: the record holds a copy, one region of the helper's size, and the render
// target then has the picture's size with four channels. A helper made at 320 x 200 before the
// first frame still gives the region the picture's size.
TEST(VisualizationHelper, BuildsMonoRecordsAndTheirRenderTarget) {
  const cv::Mat image = picture(0, 640, 480);
  Helper framed(640, 480);
  EXPECT_THROW(framed.helper->createRenderTarget(), std::runtime_error);
  const auto record = framed.helper->createFrameData(image);
  EXPECT_TRUE(same(record->image, image));
  EXPECT_NE(record->image.data, image.data);
  EXPECT_EQ(record->cameraRegions, (std::vector<cv::Rect>{{0, 0, 640, 480}}));
  const std::unique_ptr<quillmere::Bitmap> target = framed.helper->createRenderTarget();
  EXPECT_EQ(target->getWidth(), 640);
  EXPECT_EQ(target->getHeight(), 480);
  EXPECT_EQ(target->getColorFormat(), quillmere::ColorFormat::RGBA);

  Helper early(320, 200);
  EXPECT_EQ(early.helper->createFrameData(image)->cameraRegions,
            (std::vector<cv::Rect>{{0, 0, 640, 480}}));
}

// `rot` modulo 4 (negative counting from 4) places the second picture right, above, left or
// below the first. The helper was made before the first frame: the regions follow the pictures.
TEST(VisualizationHelper, JoinsStereoPicturesAsRotSays) {
  struct Case {
    int rot;
    cv::Size size;
    cv::Rect first;
    cv::Rect second;
  };
  const Case cases[] = {
      {0, {64, 24}, {0, 0, 32, 24}, {32, 0, 32, 24}},
      {1, {32, 48}, {0, 24, 32, 24}, {0, 0, 32, 24}},
      {2, {64, 24}, {32, 0, 32, 24}, {0, 0, 32, 24}},
      {3, {32, 48}, {0, 0, 32, 24}, {0, 24, 32, 24}},
      {-1, {32, 48}, {0, 0, 32, 24}, {0, 24, 32, 24}},
      {6, {64, 24}, {32, 0, 32, 24}, {0, 0, 32, 24}},
  };
  const cv::Mat a = picture(1, 32, 24);
  const cv::Mat b = picture(2, 32, 24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rot);
    Helper helper(320, 200, [&](support::ParameterRecord& p) {
      p.part<odometry::OdometryRunParameters>().rot = c.rot;
    });
    const auto record = helper.helper->createStereoFrameData(a, b);
    ASSERT_EQ(record->image.size(), c.size);
    EXPECT_EQ(record->cameraRegions, (std::vector<cv::Rect>{c.first, c.second}));
    EXPECT_TRUE(same(record->image(c.first), a));
    EXPECT_TRUE(same(record->image(c.second), b));
  }
}

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat& image) {
  return util::Bitmap::fromOpenCV(image.clone());
}

// Frames in a grid of cells of the largest frame: five 640 x 400 frames fill 3 x 2 cells, frame 4
// in the cell at (1280, 0); a frame of another size leaves its cell black.
TEST(VisualizationHelper, LaysFrameSetsOutInAGrid) {
  Helper helper(640, 400);
  tracker::FrameSet frameSet;
  frameSet.reset(0, std::make_shared<tracker::FrameSetConfig>(), 0.0);
  frameSet.resize(5);
  for (int k = 0; k < 5; ++k) {
    frameSet.frames[k]->bitmap = bitmapOf(picture(k, 640, 400, k == 2 ? CV_8UC1 : CV_8UC3));
  }
  frameSet.frames[3]->bitmap = bitmapOf(picture(3, 320, 240));
  const auto record = helper.helper->createFrameDataFromFrameSet(frameSet);
  ASSERT_EQ(record->image.size(), cv::Size(1920, 800));
  ASSERT_EQ(record->image.type(), CV_8UC3);
  ASSERT_EQ(record->cameraRegions.size(), 5u);
  EXPECT_EQ(record->cameraRegions[4], cv::Rect(1280, 0, 640, 400));
  EXPECT_EQ(record->cameraRegions[2], cv::Rect(0, 400, 640, 400));
  EXPECT_TRUE(same(record->image(record->cameraRegions[4]), picture(4, 640, 400)));
  // The grey frame is replicated into three channels.
  EXPECT_TRUE(same(record->image(record->cameraRegions[2]), picture(2, 640, 400)));
  EXPECT_EQ(cv::countNonZero(record->image(record->cameraRegions[3]).reshape(1)), 0);
  EXPECT_EQ(helper.helper->createRenderTarget()->getColorFormat(), quillmere::ColorFormat::RGB);

  frameSet.resize(10);
  EXPECT_THROW(helper.helper->createFrameDataFromFrameSet(frameSet), std::out_of_range);
}

// Depth in metres times 63.75 is the grey value: with 0.001 m per unit, 5000 (5 m) saturates at
// 255 and 800 (0.8 m) gives 51.
TEST(VisualizationHelper, ShowsDepthBesideTheColourPicture) {
  Helper helper(4, 2);
  cv::Mat depth(2, 4, CV_16UC1, cv::Scalar(800));
  depth.at<std::uint16_t>(0, 0) = 5000;
  const cv::Mat colour = picture(1, 4, 2);
  for (const bool aligned : {false, true}) {
    SCOPED_TRACE(aligned);
    const auto record = helper.helper->createDepthFrameData(colour, depth, aligned, 0.001);
    ASSERT_EQ(record->image.size(), cv::Size(8, 2));
    ASSERT_EQ(record->image.type(), CV_8UC4);
    EXPECT_EQ(record->image.at<cv::Vec4b>(0, 4), cv::Vec4b(255, 255, 255, 255));
    EXPECT_EQ(record->image.at<cv::Vec4b>(1, 5), cv::Vec4b(51, 51, 51, 255));
    EXPECT_EQ(record->cameraRegions[1], aligned ? cv::Rect() : cv::Rect(4, 0, 4, 2));
  }
  // A smaller depth image is padded with black to the colour picture's size, and the regions
  // follow the padded pictures.
  const auto padded = helper.helper->createDepthFrameData(picture(1, 6, 2), depth, false, 0.001);
  EXPECT_EQ(padded->image.size(), cv::Size(12, 2));
  EXPECT_EQ(padded->cameraRegions, (std::vector<cv::Rect>{{0, 0, 6, 2}, {6, 0, 6, 2}}));
  EXPECT_EQ(padded->image.at<cv::Vec4b>(0, 11), cv::Vec4b(0, 0, 0, 255));
}

TEST(VisualizationHelperDeathTest, DepthRecordsNeedTheStereoConfiguration) {
  Helper helper(4, 2, monoRecord);
  const cv::Mat depth(2, 4, CV_16UC1, cv::Scalar(0));
  EXPECT_DEATH(helper.helper->createDepthFrameData(picture(0, 4, 2), depth, true, 0.001),
               "Quillmere ERROR: .*api_visualization_helpers");
}

// A depth image larger than the helper is cropped to its top-left part, with a warning the first
// time; without `useStereo` the record shows the depth alone.
TEST(VisualizationHelper, CropsFeatureDepthToTheHelperSize) {
  Helper helper(640, 400, monoRecord);
  cv::Mat depth(800, 1280, CV_16UC1, cv::Scalar(0));
  depth(cv::Rect(0, 0, 640, 400)).setTo(1000);
  testing::internal::CaptureStderr();
  auto record = helper.helper->createFeatureFrameData(depth, false, {}, {}, 0.001);
  helper.helper->createFeatureFrameData(depth, false, {}, {}, 0.001);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: NOTE: depth image is cropped in visualization\n");
  ASSERT_EQ(record->image.size(), cv::Size(640, 400));
  EXPECT_EQ(cv::countNonZero(record->image.reshape(1) != 64), 0);
  EXPECT_EQ(record->cameraRegions, (std::vector<cv::Rect>{{0, 0, 640, 400}}));

  // Without depth: the blank panel.
  record = helper.helper->createFeatureFrameData({}, true, {}, {}, 0.001);
  EXPECT_EQ(cv::countNonZero(record->image.reshape(1)), 0);
}

// With `useStereo` and `useSlam` the depth and a blank panel make the bottom row and the two
// pictures the top row; four regions.
TEST(VisualizationHelper, LaysFeatureFramesOutForSlam) {
  Helper helper(8, 4, [](support::ParameterRecord& p) {
    p.part<odometry::SlamMapParameters>().useSlam = true;
  });
  const cv::Mat depth(4, 8, CV_16UC1, cv::Scalar(2000));
  const auto record = helper.helper->createFeatureFrameData(
      depth, true, picture(1, 8, 4), picture(2, 8, 4, CV_8UC1), 0.001);
  ASSERT_EQ(record->image.size(), cv::Size(16, 8));
  EXPECT_EQ(record->cameraRegions,
            (std::vector<cv::Rect>{{0, 0, 8, 4}, {8, 0, 8, 4}, {0, 4, 8, 4}, {8, 4, 8, 4}}));
  EXPECT_TRUE(same(record->image(cv::Rect(0, 0, 8, 4)), picture(1, 8, 4)));
  EXPECT_TRUE(same(record->image(cv::Rect(8, 0, 8, 4)), picture(2, 8, 4)));
  // 2 m: 127.5, rounded half to even.
  EXPECT_EQ(record->image.at<cv::Vec3b>(5, 1), cv::Vec3b(128, 128, 128));
  EXPECT_EQ(record->image.at<cv::Vec3b>(5, 9), cv::Vec3b(0, 0, 0));
}

}  // namespace
